#!/usr/bin/env bash
# Installs the benchmark tools and peers when missing, builds Release and runs every benchmark.
#   bench.sh                            every benchmark, then the HTTP server against nginx
#   bench.sh [benchmark flags]          every benchmark program with these flags
#   bench.sh --http-server [options]    only the HTTP server against nginx (options of
#                                       bench/http_server_bench.py, e.g. --quick)
#   bench.sh --td7-http [options]       only the vehicle HTTP API of KIVRA-TD7 against nginx
#                                       (options of bench/td7_http_bench.py)
# Runs on the processors it is given (taskset -c ...). KORVA_JOBS=N builds with N jobs and keeps
# the HTTP runs' servers and wrk on the first N of those processors (default: all of them).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
# nproc counts only the processors this process may use.
allowed="$(nproc)"
jobs="${KORVA_JOBS:-$allowed}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "bench.sh: KORVA_JOBS must be a positive integer (the build's job count), not '$jobs'" >&2
    exit 2
fi
# Compared by length first: a long number would overflow the shell's arithmetic.
if [ "${#jobs}" -gt "${#allowed}" ] || [ "$jobs" -gt "$allowed" ]; then
    echo "bench.sh: KORVA_JOBS=$jobs, but this process may use $allowed processors:" \
        "using $allowed" >&2
    jobs="$allowed"
fi
export KORVA_JOBS="$jobs"
bash scripts/install-deps.sh libbenchmark-dev rapidjson-dev nlohmann-json3-dev nginx-light wrk \
    libpixman-1-dev libenet-dev libsqlite3-dev libsdl2-dev
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVA_BENCH=ON -DKORVA_TESTS=OFF
cmake --build build/bench -j "$jobs"
http_server() {
    python3 bench/http_server_bench.py --server build/bench/bench/http_bench_server "$@"
}
td7_http() {
    python3 bench/td7_http_bench.py --program build/bench/console/KIVRA-TD7 \
        --pvsim build/bench/tools/pvsim/pvsim "$@"
}
if [ "${1:-}" = "--http-server" ]; then
    shift
    http_server "$@"
    exit
fi
if [ "${1:-}" = "--td7-http" ]; then
    shift
    td7_http "$@"
    exit
fi
# A filter may match nothing in some programs: run them all, fail at the end if one failed.
status=0
for b in build/bench/bench/*_bench; do
    echo "== $b"
    run=("$b")
    # The window benchmarks present to real windows: on a virtual X server of their own.
    if [[ "$b" == *window_bench || "$b" == *td7_bench ]]; then run=(xvfb-run -a -s "-screen 0 1920x1080x24" "$b"); fi
    "${run[@]}" "$@" || status=1
done
# The server run takes minutes: only with no benchmark flags, or on its own (--http-server).
if [ $# -eq 0 ]; then
    echo "== bench/http_server_bench.py"
    http_server || status=1
    echo "== bench/td7_http_bench.py"
    td7_http || status=1
fi
exit $status
