#!/usr/bin/env bash
# One entry for people and CI:
#   korva.sh run   install what is missing, build the deliverables (Release, no tests),
#                  install them, and run the vehicle console program KIVRA-TD7 against the
#                  device simulator's TD7 with its HTTP API on, until Ctrl-C
#   korva.sh test  install what is missing, build with ASan+UBSan and -Werror, run every test,
#                  run the concurrency-heavy tests again under TSan, check the installed
#                  package from outside, and run each fuzz target briefly
# KORVA_JOBS=N sets the number of build jobs (default: the processors this process may use);
# tests run twice as many at once.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
what="${1:-run}"
jobs="${KORVA_JOBS:-$(nproc)}"
if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "korva.sh: KORVA_JOBS must be a positive integer (the build's job count), not '$jobs'" >&2
    exit 2
fi
export KORVA_JOBS="$jobs"
# Most tests spend their time waiting on a device, a socket or a clock: twice as many run at
# once as there are build jobs.
test_jobs=$((jobs * 2))
bash scripts/install-deps.sh

# The simulator runs in the background while a program talks to it; it is stopped on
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

# start_pvsim PROGRAM [ARGS...]: starts the simulator and sets pvsim_path to its pty, waiting
# for the first line of its output (up to 60 s on a busy machine).
start_pvsim() {
    pvsim_out="$(mktemp)"
    "$@" >"$pvsim_out" 2>&1 &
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

# run_api_host PROGRAM SIMULATOR: the C host program drives two vehicles at once, one on a
# sync-mode and one on a poll-mode simulator TD7, the first with its HTTP API on a free port.
run_api_host() {
    start_pvsim "$2" --personality td7
    local first="$pvsim_path" first_pid="$pvsim_pid" first_out="$pvsim_out" port status=0
    pvsim_pid="" pvsim_out=""
    start_pvsim "$2" --personality td7 --no-sync
    port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    echo "korva: API host program against the simulator's TD7 on $first and $pvsim_path"
    KORVA_SERIAL_PORTS="$first:$pvsim_path" timeout 300 "$1" "$port" || status=$?
    stop_pvsim
    pvsim_pid="$first_pid" pvsim_out="$first_out"
    stop_pvsim
    return "$status"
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

# run_online_example PROGRAM SIMULATOR PANEL: the online device program runs the task list of
# the control-panel simulator and reports to it, started in its own directory as
# docs/device-programs.md shows; the panel's log must then hold every call it made.
run_online_example() {
    local reply='{"errorno":"0","message":"","data":{"TaskList":[{"Set":"Output","Value":7},{"Read":"Voltage"},{"Move":"Arm"}]}}'
    start_pvsim "$2"
    local device="$pvsim_path" device_pid="$pvsim_pid" device_out="$pvsim_out" status=0 call
    pvsim_pid="" pvsim_out=""
    # The panel is started as the simulator is: its first line is its API URL.
    start_pvsim "$3" --reply "DownloadDeviceCommand=$reply"
    echo "korva: online device program against the simulator on $device and the control panel at $pvsim_path"
    rm -rf "$(dirname "$1")/PV-GM1.DIR"  # no list of an earlier run is resumed
    (cd "$(dirname "$1")" && KORVA_SERIAL_PORTS="$device" timeout 300 "./$(basename "$1")" "$pvsim_path") ||
        status=$?
    for call in 'GET /api/DownloadDeviceCommand?SN=' \
        '&SUCCESS=True 61 {"Command":{"Set":"Output","Value":7},"Response":{"Value":7}}' \
        '&SUCCESS=True 54 {"Command":{"Read":"Voltage"},"Response":{"Value":12}}' \
        '&SUCCESS=False 81 {"Command":{"Move":"Arm"}' 'POST /api/CommitDeviceStatus?SN=' \
        'POST /api/DeviceReport?SN=PV00000001&IsException=False 14 task list done'; do
        if [ "$status" = 0 ] && ! grep -qF -- "$call" "$pvsim_out"; then
            echo "korva: the control panel got no call with: $call" >&2
            cat "$pvsim_out" >&2
            status=1
        fi
    done
    stop_pvsim
    pvsim_pid="$device_pid" pvsim_out="$device_out"
    stop_pvsim
    return "$status"
}

# run_vehicle PROGRAM SIMULATOR: the vehicle console program against the simulator's TD7,
# with its HTTP API on a free port (written into PV-TD7.config beside the program), in a real
# window where there is a display and headless otherwise, until Ctrl-C or its window closes.
vehicle_pid=""
stop_vehicle() {
    if [ -n "$vehicle_pid" ]; then
        kill "$vehicle_pid" 2>/dev/null || true
        wait "$vehicle_pid" 2>/dev/null || true
        vehicle_pid=""
    fi
}
run_vehicle() {
    start_pvsim "$2" --personality td7
    local port config
    port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    config="$(dirname "$1")/PV-TD7.config"
    # The two keys of the API, set in place; every other key of an earlier run stays.
    python3 - "$config" "$port" <<'PY'
import os, sys
path, port = sys.argv[1], sys.argv[2]
records = open(path, "rb").read().decode("utf-8").split("\r\n") if os.path.exists(path) else []
records = [r for r in records if r and not r.startswith(("HOST ATTIVATO\uff1a", "PORTA HOST\uff1a"))]
records += ["HOST ATTIVATO\uff1asi;", "PORTA HOST\uff1a" + port + ";"]
open(path, "wb").write(("\r\n".join(records) + "\r\n").encode("utf-8"))
PY
    trap 'stop_vehicle; stop_pvsim' EXIT
    trap 'exit 0' INT TERM
    local api="http://127.0.0.1:$port" how
    # A window on the display when there is one; headless when there is none, or when the
    # display cannot be opened.
    for headless in ${DISPLAY:+""} 1; do
        how="headless (no display)"
        if [ -z "$headless" ]; then how="in a window on $DISPLAY"; fi
        KORVA_SERIAL_PORTS="$pvsim_path" KIVRA_HEADLESS="$headless" "$1" &
        vehicle_pid=$!
        for _ in $(seq 600); do
            curl -s -o /dev/null "$api/GetGear" && break 2
            kill -0 "$vehicle_pid" 2>/dev/null || break
            sleep 0.1
        done
        stop_vehicle
    done
    if [ -z "$vehicle_pid" ]; then
        echo "korva: KIVRA-TD7 did not start" >&2
        return 1
    fi
    # The API answers at once, but its sets get "503" "No device connected" until the vehicle
    # has found the simulated TD7 (a second or so). Nothing is printed when it does, so the
    # sign is the battery: it reads -127 until a connected vehicle has read it from the device.
    # Only reads: a probe must not move the vehicle.
    local reply="" connected="" deadline=$((SECONDS + 60))
    while [ "$SECONDS" -lt "$deadline" ]; do
        reply="$(curl -s "$api/GetElectricity")" || reply=""
        if [[ "$reply" == *'"errorno":"0"'* && "$reply" != *'"data":"-127"'* ]]; then
            connected=1
            break
        fi
        if ! kill -0 "$vehicle_pid" 2>/dev/null; then
            echo "korva: KIVRA-TD7 ended before it connected to the simulated TD7" >&2
            wait "$vehicle_pid" || true
            vehicle_pid=""
            return 1
        fi
        sleep 0.1
    done
    if [ -z "$connected" ]; then
        echo "korva: KIVRA-TD7 did not connect to the simulated TD7 on $pvsim_path within 60 s" >&2
        return 1
    fi
    echo "korva: KIVRA-TD7 drives the simulated TD7 on $pvsim_path, $how"
    echo "korva: the vehicle's HTTP API is at $api"
    for path in "/SetDirection?Value=-20" "/GetDirection" "/SetGear?Value=1" "/SetSwitch?Value=60" \
        "/HeadLamps?Value=true" "/GetTemperature" "/SetSwitch?Value=0"; do
        echo "    curl '$api$path'"
    done
    echo "korva: Ctrl-C ends the run"
    wait "$vehicle_pid" || true
    vehicle_pid=""
}

# install_and_build_example BUILD_DIR PREFIX [CXX flags]: installs the build into PREFIX and
# builds examples/ as a project of its own against it, as a user of the package would.
install_and_build_example() {
    rm -rf "$2"
    cmake --install "$1" --prefix "$2" >/dev/null
    cmake -S examples -B "$1/example" -G Ninja -DCMAKE_BUILD_TYPE=Release \
        -DCMAKE_PREFIX_PATH="$2" -DCMAKE_CXX_FLAGS="${3:-}" -DCMAKE_C_FLAGS="${3:-}" \
        -DCMAKE_EXE_LINKER_FLAGS="${3:-}" >/dev/null
    cmake --build "$1/example" -j "$jobs"
}

case "$what" in
run)
    cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVA_TESTS=OFF
    cmake --build build/run -j "$jobs"
    rm -rf build/run/prefix/include build/run/prefix/lib
    cmake --install build/run --prefix "$root/build/run/prefix" >/dev/null
    # The main job: the vehicle console program drives the simulated vehicle.
    run_vehicle build/run/prefix/bin/KIVRA-TD7 build/run/prefix/bin/pvsim
    ;;
test)
    cmake -S . -B build/sanitize -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVA_SANITIZE=ON -DKORVA_WERROR=ON
    cmake --build build/sanitize -j "$jobs"
    # Under a virtual X server, so that the real-window tests run (they skip without one).
    xvfb=(xvfb-run -a -s "-screen 0 1920x1080x24")
    (cd build/sanitize && "${xvfb[@]}" ctest --output-on-failure -j "$test_jobs" --timeout 300)

    # The concurrency-heavy tests (server engine, sockets, files made and pool settings changed
    # from several threads, threads, tasks, simulators, the toolkit and the whole framework
    # library) once more under ThreadSanitizer, which finds races the runs above pass by.
    cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKORVA_TSAN=ON -DKORVA_WERROR=ON
    tsan_tests='korva_net_|korva_db_ko_database_test|korva_graphics_ko_lattice_(first_use_)?test|korva_core_ko_memory_test|korva_services_ko_(critical_section|task|thread)|tools_|console_gui_|kivra_|console_vehicle_|console_app_pv_td7_test|^api_|^threads_abort'
    # shellcheck disable=SC2046
    cmake --build build/tsan -j "$jobs" --target \
        $(cd build/tsan && ctest -N -R "$tsan_tests" | sed -n 's/^ *Test *#[0-9]*: //p')
    (cd build/tsan && "${xvfb[@]}" ctest --output-on-failure -j "$test_jobs" --timeout 300 -R "$tsan_tests")

    # The tests that fork while the parent's threads run, left out of the sanitized builds
    # above, in a build without sanitizers that makes only those tests and what they link.
    # No debug information: the cheapest build that keeps the library's assertions.
    cmake -S . -B build/fork -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
        -DCMAKE_C_FLAGS_DEBUG=-O0 -DKORVA_WERROR=ON
    fork_targets="$(cd build/fork && ctest -N -R '_fork_test$' | sed -n 's/^ *Test *#[0-9]*: //p')"
    if [ -n "$fork_targets" ]; then
        # shellcheck disable=SC2086
        cmake --build build/fork -j "$jobs" --target $fork_targets
        (cd build/fork && ctest --output-on-failure -j "$test_jobs" --timeout 300 -R '_fork_test$')
    fi

    # The installed package as another program meets it: find_package, pkg-config, and
    # headers that declare only what the library exports.
    sanitize_flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined"
    prefix="$root/build/sanitize/prefix"
    install_and_build_example build/sanitize "$prefix" "$sanitize_flags"
    run_example build/sanitize/example/korva_example "$prefix/bin/pvsim"
    run_module_example build/sanitize/example/kivra_module_example "$prefix/bin/pvsim"
    run_online_example build/sanitize/example/kivra_online_example "$prefix/bin/pvsim" \
        "$prefix/bin/cpsim"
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
    # A host program in C drives the simulator's vehicle through the API library, found with
    # find_package and with pkg-config.
    run_api_host build/sanitize/example/kivraapi_host "$prefix/bin/pvsim"
    # shellcheck disable=SC2046,SC2086
    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" gcc -std=c11 -Wall -Wextra -Werror $sanitize_flags \
        -o build/sanitize/example/pkg_config_kivraapi_host examples/kivraapi_host.c \
        $(PKG_CONFIG_PATH="$prefix/lib/pkgconfig" pkg-config --cflags --libs kivraapi) -pthread -Wl,-rpath,"$prefix/lib"
    run_api_host build/sanitize/example/pkg_config_kivraapi_host "$prefix/bin/pvsim"
    python3 scripts/check-exports.py "$prefix/include" "$prefix/lib/libkorva.so" "$prefix/lib/libkivra.so" \
        "$prefix/lib/libKIVRAAPI.so"
    # Each installed header compiles alone, and what its factories hand out is complete there.
    python3 scripts/check-headers.py "$prefix/include"

    # Each fuzz target a fixed number of inputs from its seed corpus (scripts/fuzz.sh runs
    # them longer), with a fixed seed: a landing must not hang on what a random walk, or
    # a faster machine, happens to meet.
    FUZZ_SEED=1 FUZZ_RUNS=10000 bash scripts/fuzz.sh

    ;;
*)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
