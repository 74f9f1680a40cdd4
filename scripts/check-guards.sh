#!/usr/bin/env bash
# Lists the statics of the given libraries and programs that are made at run time behind a
# C++ guard (function-local ones with a dynamic initialiser), thread-local ones aside: a fork
# while another thread makes one leaves its guard held for ever in the child
# (korva/os/os_fork.h).
#
#     check-guards.sh <library or program>...
#
# Exits 1 when there are any.
set -euo pipefail
guards="$(readelf -sW "$@" | awk '$4 != "TLS" && $8 ~ /^_ZGV/ { print $8 }' | c++filt | sort -u)"
if [ -n "$guards" ]; then
    echo "check-guards: statics made behind a guard, which a fork may leave held:" >&2
    echo "$guards" >&2
    exit 1
fi
echo "check-guards: no guarded static in $*"
