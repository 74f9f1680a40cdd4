#!/usr/bin/env python3
"""The HTTP benchmark scripts run end to end against stand-ins for the programs they start
(our servers, nginx, wrk, taskset, the simulator), which answer at once: every wrk result
reaches the tables, and every process is placed on the processors the caller allows.

    python3 bench/http_bench_scripts_test.py
"""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# One stand-in, its part chosen by the name it is started under.
STAND_IN = r'''
import functools, http.server, os, re, signal, sys, urllib.request

role = os.path.basename(sys.argv[0])
for s in (signal.SIGTERM, signal.SIGQUIT):
    signal.signal(s, lambda *_: os._exit(0))


def serve(port, root, pages):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def do_GET(self):
            if self.path in pages:
                body = pages[self.path]
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            else:
                super().do_GET()

        def log_message(self, *_):
            pass

    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", port), functools.partial(Handler, directory=root))
    if port == 0:  # asked for any free port: tells which
        print(server.server_address[1], flush=True)
    server.serve_forever()


if role == "taskset":  # taskset -c LIST program...: records LIST
    with open(os.environ["STAND_IN_TASKSET_LOG"], "a") as f:
        f.write(sys.argv[2] + "\n")
    os.execvp(sys.argv[3], sys.argv[3:])
elif role == "wrk":  # one request, so a wrong port fails; then a fixed report
    request = urllib.request.Request(sys.argv[-1])
    for i, a in enumerate(sys.argv):
        if a == "-H":
            name, value = sys.argv[i + 1].split(": ", 1)
            request.add_header(name, value)
    urllib.request.urlopen(request, timeout=30).read()
    print("  Latency Distribution\n     50%  500.00us\n     99%    2.50ms\n"
          "  1000 requests in 1.00s, 100.00KB read\nRequests/sec:   1000.00")
elif role == "pvsim":
    print("/dev/null", flush=True)
    signal.pause()
elif role == "nginx":
    conf = open(sys.argv[sys.argv.index("-c") + 1]).read()
    serve(int(re.search(r"listen 127\.0\.0\.1:(\d+);", conf).group(1)),
          re.search(r"root (\S+);", conf).group(1), {})
elif role == "http_bench_server":  # ROOT PORT WORKERS
    serve(int(sys.argv[2]), sys.argv[1], {"/json": b'{"page":1}'})
elif role == "KIVRA-TD7":  # the port from the configuration beside the program
    with open(os.path.join(os.path.dirname(sys.argv[0]), "PV-TD7.config"), encoding="utf-8") as f:
        port = int(re.search("PORTA HOST\uff1a(\\d+)", f.read()).group(1))
    serve(port, "/nonexistent", {"/GetSwitch": b'{"Switch":1}'})
'''

SCRIPTS = {
    "td7": ["td7_http_bench.py", "--program", "{dir}/KIVRA-TD7", "--pvsim", "{dir}/pvsim",
            "--duration", "1"],
    "server": ["http_server_bench.py", "--server", "{dir}/http_bench_server", "--duration", "1",
               "--scale-duration", "1", "--repeat", "1", "--only", "compare", "--only",
               "scaling"],
}


def run(script, cpus, jobs):
    """Runs a script on CPUS with KORVA_JOBS=JOBS (None: unset); returns the finished
    process and the processor sets it gave taskset."""
    with tempfile.TemporaryDirectory() as d:
        for role in ("taskset", "wrk", "pvsim", "nginx", "http_bench_server", "KIVRA-TD7"):
            path = os.path.join(d, role)
            with open(path, "w") as f:
                f.write(f"#!{sys.executable}\n{STAND_IN}")
            os.chmod(path, 0o755)
        log = os.path.join(d, "taskset.log")
        env = dict(os.environ, PATH=d + os.pathsep + os.environ["PATH"], STAND_IN_TASKSET_LOG=log)
        env.pop("KORVA_JOBS", None)
        if jobs is not None:
            env["KORVA_JOBS"] = jobs
        name, *args = SCRIPTS[script]
        proc = subprocess.run([sys.executable, os.path.join(HERE, name)] +
                              [a.replace("{dir}", d) for a in args],
                              env=env, capture_output=True, text=True, timeout=300,
                              preexec_fn=lambda: os.sched_setaffinity(0, cpus))
        placed = []
        if os.path.exists(log):
            with open(log) as f:
                placed = [{int(c) for c in line.split(",")} for line in f.read().split()]
    return proc, placed


class HttpBenchScriptsTest(unittest.TestCase):
    def test_runs_to_the_end_on_the_allowed_processors(self):
        allowed = sorted(os.sched_getaffinity(0))
        # Leave out the first allowed processor where there are enough: a script that
        # places from CPU 0 shows.
        cpus = allowed[1:4] if len(allowed) >= 4 else allowed
        cases = [
            # script, KORVA_JOBS, processors it may place on, text in its output
            ("td7", None, cpus, "ratio"),
            ("td7", "2", cpus[:2], "ratio"),
            ("td7", "99", cpus, "KORVA_JOBS=99"),
            ("server", None, cpus, "all targets met"),
        ]
        for script, jobs, within, text in cases:
            with self.subTest(script=script, jobs=jobs):
                proc, placed = run(script, cpus, jobs)
                self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
                self.assertIn(text, proc.stdout)
                self.assertTrue(placed)
                for p in placed:
                    self.assertLessEqual(p, set(within), proc.stdout)

    def test_refuses_a_job_count_that_is_not_a_positive_integer(self):
        cpus = sorted(os.sched_getaffinity(0))
        for jobs in ("0", "-2", "two", "1.5"):
            with self.subTest(jobs=jobs):
                proc, placed = run("td7", cpus, jobs)
                self.assertNotEqual(proc.returncode, 0)
                self.assertIn("KORVA_JOBS must be a positive integer", proc.stderr)
                self.assertEqual(placed, [])


if __name__ == "__main__":
    unittest.main()
