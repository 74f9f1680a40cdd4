#!/usr/bin/env bash
# One entry for people and CI:
#   korva.sh run   install what is missing, build (Release), run the main job
#   korva.sh test  install what is missing, build with ASan+UBSan and -Werror, run every test
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
what="${1:-run}"
bash scripts/install-deps.sh
jobs="$(nproc)"
case "$what" in
run)
    cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
    cmake --build build/release -j "$jobs"
    # The console program does not exist yet: the main job is building every deliverable.
    echo "korva: built every deliverable in build/release (no program to run yet)"
    ;;
test)
    cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVA_SANITIZE=ON -DKORVA_WERROR=ON
    cmake --build build/sanitize -j "$jobs"
    cd build/sanitize
    ctest --output-on-failure -j "$jobs" --timeout 300
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
