#!/usr/bin/env bash
# One entry for people and CI:
#   korva.sh run   install what is missing, build (Release), run the main job
#   korva.sh test  install what is missing, build with ASan+UBSan and -Werror, run every test;
#                  then the same with ThreadSanitizer (a build of its own: the two exclude
#                  each other)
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
    ctest --test-dir build/sanitize --output-on-failure -j "$jobs" --timeout 300
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVA_TSAN=ON -DKORVA_WERROR=ON
    cmake --build build/tsan -j "$jobs"
    # A race or lock-order report fails its test (ThreadSanitizer's exit code).
    TSAN_OPTIONS="halt_on_error=0 second_deadlock_stack=1 ${TSAN_OPTIONS:-}" \
        ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 300
    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
