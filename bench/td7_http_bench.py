#!/usr/bin/env python3
"""The vehicle HTTP API of KIVRA-TD7 against nginx on loopback, measured with wrk.

The program runs headless against the device simulator's TD7 (sync mode, so a read is the
vehicle's cached value and no device exchange); "/GetSwitch" is asked over keep-alive
connections. nginx serves a static file holding exactly the same reply body, with the same
number of workers, in the same run. Prints requests per second and p99 latency of both and
their ratios.

    td7_http_bench.py --program build/bench/console/KIVRA-TD7 --pvsim build/bench/tools/pvsim/pvsim
        [--duration 10] [--connections 64] [--threads 2]
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_server_bench as hsb  # noqa: E402  (nginx, wrk and the CPU layout)

PATH = "/GetSwitch"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", required=True)
    parser.add_argument("--pvsim", required=True)
    parser.add_argument("--duration", type=int, default=10)
    parser.add_argument("--connections", type=int, default=64)
    parser.add_argument("--threads", type=int, default=2)
    args = parser.parse_args()

    cpus = hsb.bench_cpus()
    # The API's two workers on the first two processors, as nginx's.
    server_cpus, wrk_cpus = hsb.layout(2, cpus)
    work = tempfile.mkdtemp(prefix="td7-http-")
    sim = subprocess.Popen(hsb.pinned([args.pvsim, "--personality", "td7"], hsb.cpu_list(cpus)),
                           stdout=subprocess.PIPE, text=True)
    ours = nginx = None
    try:
        tty = sim.stdout.readline().strip()
        program = os.path.join(work, "KIVRA-TD7")
        shutil.copy(args.program, program)
        port = hsb.free_port()
        with open(os.path.join(work, "PV-TD7.config"), "wb") as f:
            f.write(f"HOST ATTIVATO\uff1asi;\r\nPORTA HOST\uff1a{port};\r\n".encode("utf-8"))
        env = dict(os.environ, KIVRA_HEADLESS="1", KORVA_SERIAL_PORTS=tty)
        ours = subprocess.Popen(hsb.pinned([program], server_cpus), env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        body = hsb.wait_http(f"http://127.0.0.1:{port}{PATH}")
        root = os.path.join(work, "site")
        os.makedirs(root)
        with open(os.path.join(root, "json"), "wb") as f:
            f.write(body)
        nginx = hsb.Nginx(root, 2, server_cpus, work)
        same = urllib.request.urlopen(f"http://127.0.0.1:{nginx.port}/json").read()
        assert same == body, "nginx must serve the same bytes"

        print(f"\n== {PATH} ({len(body)} bytes: {body.decode()}), wrk -t{args.threads} "
              f"-c{args.connections} -d{args.duration}s, servers on CPUs {server_cpus}, "
              f"wrk on {wrk_cpus}")
        print(f"{'':<10}{'req/s':>10}{'p99 ms':>10}")
        a = hsb.run_wrk(port, PATH, [], args, wrk_cpus)
        b = hsb.run_wrk(nginx.port, "/json", [], args, wrk_cpus)
        print(f"{'KIVRA-TD7':<10}{a.rps:>10.0f}{a.p99:>10.2f} {a.errors}")
        print(f"{'nginx':<10}{b.rps:>10.0f}{b.p99:>10.2f} {b.errors}")
        print(f"{'ratio':<10}{a.rps / b.rps:>10.2f}{a.p99 / b.p99:>10.2f}")
    finally:
        for p in (ours, sim):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                p.wait()
        if nginx:
            nginx.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
