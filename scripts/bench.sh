#!/usr/bin/env bash
# Installs the benchmark tools and peers when missing, builds Release and runs every benchmark.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh libbenchmark-dev rapidjson-dev nlohmann-json3-dev nginx-light wrk \
    libpixman-1-dev
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVA_BENCH=ON -DKORVA_TESTS=OFF
cmake --build build/bench -j "$(nproc)"
# A filter may match nothing in some programs: run them all, fail at the end if one failed.
status=0
for b in build/bench/bench/*_bench; do
    echo "== $b"
    "$b" "$@" || status=1
done
exit $status
