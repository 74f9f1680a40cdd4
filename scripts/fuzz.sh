#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each on its seed corpus.
#   fuzz.sh [seconds] [name...]   each target this many seconds (default 60); all targets
#                                 unless names are given (json for fuzz/json_fuzz.cpp)
# FUZZ_SEED=N fixes libFuzzer's seed. FUZZ_RUNS=N runs each target N inputs instead of a
# time, from its seeds alone: a run's length does not hang on the machine's speed.
# New inputs go to build/fuzz/corpus/<name>/, failing ones to build/fuzz/artifacts/.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
seconds="${1:-60}"
shift || true
bash scripts/install-deps.sh
cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build build/fuzz -j "${KORVA_JOBS:-$(nproc)}"

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
    for src in fuzz/*_fuzz.cpp; do
        names+=("$(basename "$src" _fuzz.cpp)")
    done
fi
mkdir -p build/fuzz/artifacts
seed=()
[ -z "${FUZZ_SEED:-}" ] || seed=(-seed="$FUZZ_SEED")
status=0
for name in "${names[@]}"; do
    mkdir -p "build/fuzz/corpus/$name" "fuzz/corpus/$name"
    # The first directory collects what the run finds; the seeds are only read.
    if [ -n "${FUZZ_RUNS:-}" ]; then
        echo "== fuzz $name (${FUZZ_RUNS} runs)"
        found="build/fuzz/runs/$name"
        rm -rf "$found"
        mkdir -p "$found"
        limit=(-runs="$FUZZ_RUNS")
    else
        echo "== fuzz $name (${seconds} s)"
        found="build/fuzz/corpus/$name"
        limit=(-max_total_time="$seconds")
    fi
    if ! "build/fuzz/${name}_fuzz" "${limit[@]}" -timeout=60 -print_final_stats=1 "${seed[@]}" \
        -artifact_prefix="build/fuzz/artifacts/${name}-" \
        "$found" "fuzz/corpus/$name" 2>"build/fuzz/$name.log"; then
        tail -n 60 "build/fuzz/$name.log" >&2
        status=1
    else
        grep -E "^stat::number_of_executed_units|^Done" "build/fuzz/$name.log" || true
    fi
done
exit $status
