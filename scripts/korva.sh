#!/usr/bin/env bash
# One entry for people and CI:
#   korva.sh run   install what is missing, build the deliverables (Release, no tests),
#                  install them, and run the example program against the device simulator
#   korva.sh test  install what is missing, build with ASan+UBSan and -Werror, run every test,
#                  run the concurrency-heavy tests again under TSan, check the installed
#                  package from outside, and run each fuzz target briefly
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
what="${1:-run}"
bash scripts/install-deps.sh
jobs="$(nproc)"

# The simulator runs in the background while the example talks to it; it is stopped on
# every way out of this script.
pvsim_pid=""
pvsim_out=""
stop_pvsim() {
    if [ -n "$pvsim_pid" ]; then
        kill "$pvsim_pid" 2>/dev/null || true
        wait "$pvsim_pid" 2>/dev/null || true
        pvsim_pid=""
    fi
    if [ -n "$pvsim_out" ]; then
        rm -f "$pvsim_out"
        pvsim_out=""
    fi
}
trap stop_pvsim EXIT

# start_pvsim PROGRAM: starts the simulator and sets pvsim_path to its pty, waiting for the
# first line of its output (up to 60 s on a busy machine).
start_pvsim() {
    pvsim_out="$(mktemp)"
    "$1" >"$pvsim_out" 2>&1 &
    pvsim_pid=$!
    for _ in $(seq 600); do
        if [ "$(wc -l <"$pvsim_out")" -ge 1 ]; then
            pvsim_path="$(head -n 1 "$pvsim_out")"
            return 0
        fi
        if ! kill -0 "$pvsim_pid" 2>/dev/null; then
            echo "korva: the simulator ended before it gave its pty:" >&2
            cat "$pvsim_out" >&2
            return 1
        fi
        sleep 0.1
    done
    echo "korva: the simulator gave no pty path in time" >&2
    return 1
}

# run_example PROGRAM SIMULATOR [ARGUMENT...]: the example against a simulator of its own.
run_example() {
    start_pvsim "$2"
    echo "korva: example against the simulator on $pvsim_path"
    KORVA_SERIAL_PORTS="$pvsim_path" timeout 300 "$1" "${@:3}"
    stop_pvsim
}

# run_module_example PROGRAM SIMULATOR: the device program finds the simulated device on its
# own, shows its named values, and answers console commands that come through a pipe.
run_module_example() {
    start_pvsim "$2"
    echo "korva: device program against the simulator on $pvsim_path"
    printf '%s\n' 'value "Voltage"' 'write "Output" 7' 'value "output"' 'declare n int' \
        'set n 6' 'set n n * 7' 'print n' 'exit' |
        KORVA_SERIAL_PORTS="$pvsim_path" timeout 300 "$1"
    stop_pvsim
}

# install_and_build_example BUILD_DIR PREFIX [CXX flags]: installs the build into PREFIX and
# builds examples/ as a project of its own against it, as a user of the package would.
install_and_build_example() {
    rm -rf "$2"
    cmake --install "$1" --prefix "$2" >/dev/null
    cmake -S examples -B "$1/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$2" -DCMAKE_CXX_FLAGS="${3:-}" -DCMAKE_EXE_LINKER_FLAGS="${3:-}" >/dev/null
    cmake --build "$1/example" -j "$jobs"
}

case "$what" in
run)
    cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVA_TESTS=OFF
    cmake --build build/run -j "$jobs"
    # Until the console program exists, the main job is the example programs showing what
    # the libraries do with a device: korva's serial link, then a device program on kivra.
    install_and_build_example build/run "$root/build/run/prefix"
    run_example build/run/example/korva_example build/run/prefix/bin/pvsim
    run_module_example build/run/example/kivra_module_example build/run/prefix/bin/pvsim
    ;;
test)
    cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVA_SANITIZE=ON -DKORVA_WERROR=ON
    cmake --build build/sanitize -j "$jobs"
    # Under a virtual X server, so that the real-window tests run (they skip without one).
    xvfb=(xvfb-run -a -s "-screen 0 1920x1080x24")
    (cd build/sanitize && "${xvfb[@]}" ctest --output-on-failure -j "$jobs" --timeout 300)

    # The concurrency-heavy tests (server engine, sockets, threads, tasks, simulators, the
    # toolkit and the whole framework library) once more under ThreadSanitizer, which finds
    # races the runs above pass by.
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVA_TSAN=ON -DKORVA_WERROR=ON
    tsan_tests='korva_net_|korva_services_ko_(critical_section|task|thread)|tools_|console_gui_|kivra_'
    # shellcheck disable=SC2046
    cmake --build build/tsan -j "$jobs" --target \
        $(cd build/tsan && ctest -N -R "$tsan_tests" | sed -n 's/^ *Test *#[0-9]*: //p')
    (cd build/tsan && "${xvfb[@]}" ctest --output-on-failure -j "$jobs" --timeout 300 -R "$tsan_tests")

    # The installed package as another program meets it: find_package, pkg-config, and
    # headers that declare only what the library exports.
    sanitize_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
    prefix="$root/build/sanitize/prefix"
    install_and_build_example build/sanitize "$prefix" "$sanitize_flags"
    run_example build/sanitize/example/korva_example "$prefix/bin/pvsim"
    run_module_example build/sanitize/example/kivra_module_example "$prefix/bin/pvsim"
    # shellcheck disable=SC2046,SC2086
    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" g++ -std=c++20 $sanitize_flags -o build/sanitize/example/pkg_config_example \
        examples/korva_example.cpp $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs korva)
    # The gateway example (HTTP page, database table, device) the same two ways; a pkg-config
    # build finds the library at run time through LD_LIBRARY_PATH or an rpath (docs/guide.md).
    rm -f build/sanitize/example/gateway.db
    run_example build/sanitize/example/korva_gateway "$prefix/bin/pvsim" --db build/sanitize/example/gateway.db
    LD_LIBRARY_PATH="$prefix/lib" run_example build/sanitize/example/pkg_config_example "$prefix/bin/pvsim"
    # shellcheck disable=SC2046,SC2086
    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" g++ -std=c++20 $sanitize_flags -o build/sanitize/example/pkg_config_gateway \
        examples/korva_gateway.cpp $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs korva) \
        -Wl,-rpath,"$prefix/lib"
    run_example build/sanitize/example/pkg_config_gateway "$prefix/bin/pvsim" --db build/sanitize/example/gateway.db
    python3 scripts/check-exports.py "$prefix/include" "$prefix/lib/libkorva.so" "$prefix/lib/libkivra.so"
    # Each installed header compiles alone, and what its factories hand out is complete there.
    python3 scripts/check-headers.py "$prefix/include"

    # Each fuzz target a few seconds on its seed corpus (scripts/fuzz.sh runs them longer),
    # with a fixed seed: a landing must not hang on what a random walk happens to meet.
    FUZZ_SEED=1 bash scripts/fuzz.sh 8

    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
