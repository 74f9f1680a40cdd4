#!/usr/bin/env python3
"""HTTP server engine against nginx on loopback, measured with wrk.

Both servers serve the same bytes with the same number of workers, side by side in one
run: a small JSON page (through the engine's page routing) over keep-alive and with
"Connection: close", and a 1 KiB and a 1 MiB static file (through the site root). Prints
requests per second and p99 latency of each with the ratios, requests per second of the
JSON page at 1, 2, 4 and 8 workers, and the descriptors and resident memory of our server
over a long run under load.

    http_server_bench.py --server build/bench/bench/http_bench_server [--duration 10]
        [--connections 64] [--workers 2] [--soak 60] [--quick]

Servers are pinned to the first WORKERS of the processors this process may use (a caller's
taskset; the first KORVA_JOBS of them when that is set) and wrk to the others (when there
are others), so both servers get the same processors. Each case runs --repeat times, ours and
nginx in turn, and the table gives medians, with each server's CPU time and voluntary
context switches per request (figures that hold on a busy machine, where the ratios do not).
--quiet LOAD waits before each run for the load average to fall below LOAD. Exits 1 when a
target is missed: >= 0.8x nginx requests/s and <= 2x nginx p99 on every case, no growth of
descriptors or memory over the long run.
"""

import argparse
import dataclasses
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

JSON_PATH = "/json"
CASES = [
    # name, path, extra wrk arguments
    ("json keep-alive", JSON_PATH, []),
    ("json close", JSON_PATH, ["-H", "Connection: close"]),
    ("file 1 KiB", "/1k.png", []),
    ("file 1 MiB", "/1m.png", []),
]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_list(cpus):
    return ",".join(str(c) for c in cpus)


def bench_cpus():
    """The processors this process may use, in order; the first KORVA_JOBS of them when that
    is set. A larger KORVA_JOBS never reaches beyond them."""
    allowed = sorted(os.sched_getaffinity(0))
    jobs = os.environ.get("KORVA_JOBS", "")
    if not jobs:
        return allowed
    if not re.fullmatch(r"[1-9][0-9]*", jobs):
        sys.exit(f"KORVA_JOBS must be a positive integer, not {jobs!r}")
    if int(jobs) > len(allowed):
        print(f"(KORVA_JOBS={jobs}, but this process may use {len(allowed)} processors: "
              f"using {len(allowed)})")
    return allowed[:int(jobs)]


def pinned(cmd, cpu_list):
    if cpu_list and shutil.which("taskset"):
        return ["taskset", "-c", cpu_list] + cmd
    return cmd


def wait_http(url, timeout=30.0):
    end = time.monotonic() + timeout
    while True:
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                return r.read()
        except OSError:
            if time.monotonic() > end:
                raise
            time.sleep(0.1)


class OurServer:
    def __init__(self, binary, root, workers, cpu_list):
        self.proc = subprocess.Popen(pinned([binary, root, "0", str(workers)], cpu_list),
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.strip().isdigit():
            self.stop()
            raise RuntimeError("our server gave no port")
        self.port = int(line)
        self.pid = self.proc.pid
        wait_http(f"http://127.0.0.1:{self.port}{JSON_PATH}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


class Nginx:
    def __init__(self, root, workers, cpu_list, work):
        self.port = free_port()
        self.prefix = tempfile.mkdtemp(prefix="nginx-", dir=work)
        os.chmod(self.prefix, 0o755)
        conf = os.path.join(self.prefix, "nginx.conf")
        user = "user root;\n" if os.geteuid() == 0 else ""
        with open(conf, "w") as f:
            f.write(f"""{user}worker_processes {workers};
daemon off;
pid {self.prefix}/nginx.pid;
error_log {self.prefix}/error.log warn;
events {{ worker_connections 4096; }}
http {{
    access_log off;
    sendfile on;
    tcp_nopush on;
    keepalive_requests 1000000;
    keepalive_timeout 60s;
    default_type application/octet-stream;
    types {{ image/png png; }}
    client_body_temp_path {self.prefix}/body;
    proxy_temp_path {self.prefix}/proxy;
    fastcgi_temp_path {self.prefix}/fastcgi;
    uwsgi_temp_path {self.prefix}/uwsgi;
    scgi_temp_path {self.prefix}/scgi;
    server {{
        listen 127.0.0.1:{self.port};
        root {root};
        location = {JSON_PATH} {{ default_type application/json; }}
    }}
}}
""")
        self.proc = subprocess.Popen(pinned(["nginx", "-p", self.prefix, "-c", conf], cpu_list),
                                     stderr=subprocess.DEVNULL)
        wait_http(f"http://127.0.0.1:{self.port}{JSON_PATH}")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGQUIT)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


UNITS = {"us": 1e-3, "ms": 1.0, "s": 1000.0}


@dataclasses.dataclass(frozen=True)
class WrkRun:
    """What one wrk run measured (read by name: the fields may grow)."""
    rps: float
    p99: float  # ms, NaN when wrk printed none
    errors: str  # wrk's socket error or non-2xx line, empty when none
    requests: int


def run_wrk(port, path, extra, args, cpu_list, duration=None):
    cmd = ["wrk", "-t", str(args.threads), "-c", str(args.connections),
           "-d", f"{duration or args.duration}s", "--latency"] + extra + \
          [f"http://127.0.0.1:{port}{path}"]
    out = subprocess.run(pinned(cmd, cpu_list), capture_output=True, text=True,
                         check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", out, re.M)
    p99 = float(m.group(1)) * UNITS[m.group(2)] if m else float("nan")
    m = re.search(r"(\d+) requests in", out)
    requests = int(m.group(1)) if m else 0
    errors = re.search(r"Socket errors:.*|Non-2xx.*", out)
    return WrkRun(rps, p99, errors.group(0) if errors else "", requests)


def measured(server_pid, port, path, extra, args, cpu_list):
    """One wrk run with the server's CPU and context switches per request."""
    before = cost(server_pid)
    run = run_wrk(port, path, extra, args, cpu_list)
    after = cost(server_pid)
    n = max(run.requests, 1)
    return {"rps": run.rps, "p99": run.p99, "errors": run.errors,
            "cpu_us": 1e6 * (after[0] - before[0]) / n,
            "vcs": (after[1] - before[1]) / n, "ivcs": (after[2] - before[2]) / n}


def median(values):
    v = sorted(values)
    return v[len(v) // 2] if len(v) % 2 else (v[len(v) // 2 - 1] + v[len(v) // 2]) / 2


def load_average():
    return os.getloadavg()[0]


def wait_quiet(args):
    """With --quiet LOAD: waits (up to --quiet-wait s) for the 1-minute load average to
    fall below LOAD, so that a run is taken when the machine is otherwise idle."""
    if args.quiet is None:
        return
    end = time.monotonic() + args.quiet_wait
    while load_average() >= args.quiet and time.monotonic() < end:
        time.sleep(5)
    if load_average() >= args.quiet:
        print(f"(load average still {load_average():.1f} after {args.quiet_wait}s: "
              f"measuring anyway)")


def process_tree(pid):
    """The process and its children (nginx's workers)."""
    pids = [pid]
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            pids += [int(p) for p in f.read().split()]
    except OSError:
        pass
    return pids


def cost(pid):
    """CPU seconds and context switches (voluntary, involuntary) of a server so far, all
    its threads and child processes summed: with the request count they give a cost per
    request that does not depend on how busy the machine is."""
    tick = os.sysconf("SC_CLK_TCK")
    cpu = 0.0
    switches = [0, 0]
    for p in process_tree(pid):
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            cpu += (int(fields[11]) + int(fields[12])) / tick
            for t in os.listdir(f"/proc/{p}/task"):
                with open(f"/proc/{p}/task/{t}/status") as f:
                    for line in f:
                        if line.startswith("voluntary_ctxt_switches:"):
                            switches[0] += int(line.split()[1])
                        elif line.startswith("nonvoluntary_ctxt_switches:"):
                            switches[1] += int(line.split()[1])
        except OSError:
            pass
    return cpu, switches[0], switches[1]


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def layout(workers, cpus):
    """Processors for the servers (the first WORKERS of CPUS) and for wrk (the rest); all of
    CPUS for both when there are no more than WORKERS."""
    if workers >= len(cpus):
        return cpu_list(cpus), cpu_list(cpus)
    return cpu_list(cpus[:workers]), cpu_list(cpus[workers:])


def compare(args, root, work):
    server_cpus, wrk_cpus = layout(args.workers, args.cpus)
    ours = OurServer(args.server, root, args.workers, server_cpus)
    nginx = Nginx(root, args.workers, server_cpus, work)
    failed = []
    try:
        print(f"\n== {args.workers} workers each, wrk -t{args.threads} -c{args.connections} "
              f"-d{args.duration}s, {args.repeat} interleaved runs, medians (servers on CPUs "
              f"{server_cpus}, wrk on {wrk_cpus}); load average "
              f"{load_average():.1f}")
        print(f"{'case':<16}{'ours req/s':>11}{'nginx req/s':>12}{'ratio':>6}"
              f"{'ours p99':>9}{'nginx p99':>10}{'ratio':>6}"
              f"{'ours us/req':>12}{'nginx us/req':>13}{'ours cs/req':>12}{'nginx cs/req':>13}")
        for name, path, extra in CASES:
            runs = {"ours": [], "nginx": []}
            for _ in range(args.repeat):
                wait_quiet(args)
                runs["ours"].append(measured(ours.pid, ours.port, path, extra, args, wrk_cpus))
                runs["nginx"].append(measured(nginx.proc.pid, nginx.port, path, extra, args,
                                              wrk_cpus))
            m = {who: {k: median([r[k] for r in rs]) for k in ("rps", "p99", "cpu_us", "vcs")}
                 for who, rs in runs.items()}
            o, n = m["ours"], m["nginx"]
            rate, lat = o["rps"] / n["rps"], o["p99"] / n["p99"]
            print(f"{name:<16}{o['rps']:>11.0f}{n['rps']:>12.0f}{rate:>6.2f}"
                  f"{o['p99']:>9.2f}{n['p99']:>10.2f}{lat:>6.2f}"
                  f"{o['cpu_us']:>12.1f}{n['cpu_us']:>13.1f}{o['vcs']:>12.2f}{n['vcs']:>13.2f}")
            if args.repeat > 1:
                print(f"{'':<16}ratios per run: " + " ".join(
                    f"{a['rps'] / b['rps']:.2f}/{a['p99'] / b['p99']:.2f}"
                    for a, b in zip(runs["ours"], runs["nginx"])))
            for who, rs in runs.items():
                for e in sorted({r["errors"] for r in rs if r["errors"]}):
                    print(f"    {who}: {e}")
            if rate < 0.8:
                failed.append(f"{name}: {rate:.2f}x nginx requests/s, target 0.8x")
            if lat > 2:
                failed.append(f"{name}: {lat:.2f}x nginx p99, target at most 2x")
        print(f"(p99 in ms; us/req: server CPU time per request, cs/req: its voluntary "
              f"context switches per request; load average now {load_average():.1f})")
    finally:
        ours.stop()
        nginx.stop()
    return failed


def scaling(args, root, work):
    print(f"\n== JSON page keep-alive by workers (wrk -c{args.connections} "
          f"-d{args.scale_duration}s)")
    print(f"{'workers':<9}{'ours req/s':>12}{'nginx req/s':>13}{'ratio':>7}"
          f"{'ours p99 ms':>13}{'nginx p99 ms':>14}")
    for workers in (1, 2, 4, 8):
        server_cpus, wrk_cpus = layout(workers, args.cpus)
        ours = OurServer(args.server, root, workers, server_cpus)
        nginx = Nginx(root, workers, server_cpus, work)
        try:
            wait_quiet(args)
            a = run_wrk(ours.port, JSON_PATH, [], args, wrk_cpus, args.scale_duration)
            b = run_wrk(nginx.port, JSON_PATH, [], args, wrk_cpus, args.scale_duration)
        finally:
            ours.stop()
            nginx.stop()
        print(f"{workers:<9}{a.rps:>12.0f}{b.rps:>13.0f}{a.rps / b.rps:>7.2f}"
              f"{a.p99:>13.2f}{b.p99:>14.2f}")


def soak(args, root):
    """Keep-alive and closing clients at once for the whole run; samples once a second."""
    server_cpus, wrk_cpus = layout(args.workers, args.cpus)
    ours = OurServer(args.server, root, args.workers, server_cpus)
    failed = []
    try:
        idle_fds = fd_count(ours.pid)
        print(f"\n== descriptors and memory of our server over {args.soak}s "
              f"(JSON keep-alive and Connection: close together); idle: {idle_fds} fds, "
              f"{rss_kib(ours.pid)} KiB")
        half = max(1, args.connections // 2)
        base = ["wrk", "-t", "1", "-c", str(half), "-d", f"{args.soak}s"]
        url = f"http://127.0.0.1:{ours.port}{JSON_PATH}"
        loads = [subprocess.Popen(pinned(base + [url], wrk_cpus), stdout=subprocess.DEVNULL),
                 subprocess.Popen(pinned(base + ["-H", "Connection: close", url], wrk_cpus),
                                  stdout=subprocess.DEVNULL)]
        samples = []
        start = time.monotonic()
        while any(p.poll() is None for p in loads):
            samples.append((time.monotonic() - start, fd_count(ours.pid), rss_kib(ours.pid)))
            time.sleep(1)
        for p in loads:
            p.wait()
        # Closed connections are freed on the next pass of the once-a-second task.
        after = fd_count(ours.pid)
        for _ in range(30):
            if after <= idle_fds:
                break
            time.sleep(1)
            after = fd_count(ours.pid)
        print(f"{'s':>5}{'fds':>8}{'RSS KiB':>10}")
        step = max(1, len(samples) // 12)
        for t, fds, rss in samples[::step]:
            print(f"{t:>5.0f}{fds:>8}{rss:>10}")
        # Growth: the last quarter against the second (the first warms the pools up).
        q = max(1, len(samples) // 4)
        early = samples[q:2 * q] or samples
        late = samples[-q:]
        early_rss = max(s[2] for s in early)
        late_rss = max(s[2] for s in late)
        early_fds = max(s[1] for s in early)
        late_fds = max(s[1] for s in late)
        print(f"max fds {early_fds} -> {late_fds}, max RSS {early_rss} -> {late_rss} KiB "
              f"({100.0 * (late_rss - early_rss) / early_rss:+.1f}%), fds after the load: "
              f"{after} (idle {idle_fds})")
        if after > idle_fds:
            failed.append(f"{after - idle_fds} descriptors left open after the load")
        # Closed connections wait up to a second for the freeing pass: the count swings
        # with it, so only a rise well beyond the swing counts as growth.
        if late_fds > early_fds * 1.5 + args.connections:
            failed.append(f"descriptors grew from {early_fds} to {late_fds}")
        if late_rss > early_rss * 1.10 + 4096:
            failed.append(f"memory grew from {early_rss} to {late_rss} KiB")
    finally:
        ours.stop()
    return failed


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--server", required=True, help="the http_bench_server program")
    ap.add_argument("--duration", type=int, default=10, help="seconds per case")
    ap.add_argument("--scale-duration", type=int, default=5, help="seconds per worker count")
    ap.add_argument("--connections", type=int, default=64)
    ap.add_argument("--threads", type=int, default=2, help="wrk threads")
    ap.add_argument("--workers", type=int, default=2, help="workers of each server")
    ap.add_argument("--soak", type=int, default=60, help="seconds of the long run")
    ap.add_argument("--repeat", type=int, default=3,
                    help="interleaved runs per case; the table shows medians")
    ap.add_argument("--quiet", type=float, metavar="LOAD",
                    help="before each run, wait for the 1-minute load average to fall below LOAD")
    ap.add_argument("--quiet-wait", type=int, default=600, metavar="S",
                    help="longest wait for --quiet, per run")
    ap.add_argument("--only", choices=("compare", "scaling", "soak"), action="append",
                    help="run only these parts (repeatable)")
    ap.add_argument("--quick", action="store_true", help="3 s cases, 10 s long run")
    args = ap.parse_args()
    if args.quick:
        args.duration, args.scale_duration, args.soak = 3, 3, 10
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"{tool} is missing: scripts/bench.sh installs it")
    args.cpus = bench_cpus()

    work = tempfile.mkdtemp(prefix="korva-http-bench-")
    try:
        os.chmod(work, 0o755)
        root = os.path.join(work, "site")
        os.mkdir(root)
        os.chmod(root, 0o755)
        for name, size in (("1k.png", 1024), ("1m.png", 1024 * 1024)):
            with open(os.path.join(root, name), "wb") as f:
                f.write(bytes((i * 7 + 3) & 0xFF for i in range(size)))
        # nginx serves exactly the bytes our JSON page gives.
        ours = OurServer(args.server, root, 1, cpu_list(args.cpus))
        try:
            page = wait_http(f"http://127.0.0.1:{ours.port}{JSON_PATH}")
        finally:
            ours.stop()
        with open(os.path.join(root, JSON_PATH.lstrip("/")), "wb") as f:
            f.write(page)
        for name in os.listdir(root):
            os.chmod(os.path.join(root, name), 0o644)
        print(f"JSON page ({len(page)} bytes): {page.decode()}")

        parts = args.only or ["compare", "scaling", "soak"]
        failed = []
        if "compare" in parts:
            failed += compare(args, root, work)
        if "scaling" in parts:
            scaling(args, root, work)
        if "soak" in parts:
            failed += soak(args, root)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if failed:
        print("\ntargets missed:\n  " + "\n  ".join(failed))
        return 1
    print("\nall targets met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
