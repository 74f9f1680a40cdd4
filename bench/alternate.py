#!/usr/bin/env python3
"""Runs benchmark programs of several builds in turn, round after round, and prints each row's
median per build and its ratio to the first build's.

    alternate.py [--rounds N] [--filter REGEX] [--counter NAME ...] NAME=COMMAND ...

Each COMMAND is a Google Benchmark program with its arguments (the same program built at
two or more commits, say); it is run once a round, the order turning each round, so that a
machine's drift falls on every build alike. A row reports its named counters where it has
them (--counter queue_s, ...), else its real time.
"""
import argparse
import json
import os
import shlex
import statistics
import subprocess
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--filter", default=".")
    parser.add_argument("--counter", action="append", default=[])
    parser.add_argument("builds", nargs="+", metavar="NAME=COMMAND")
    args = parser.parse_args()
    builds = [b.split("=", 1) for b in args.builds]
    if any(len(b) != 2 for b in builds):
        parser.error("each build is NAME=COMMAND")
    values = {}
    for r in range(args.rounds):
        turn = r % len(builds)
        for name, command in builds[turn:] + builds[:turn]:
            run = subprocess.run(shlex.split(command) + ["--benchmark_filter=" + args.filter,
                                                         "--benchmark_format=json"],
                                 capture_output=True, text=True, env=os.environ)
            if run.returncode != 0:
                sys.exit(f"alternate.py: {name} failed:\n{run.stderr}")
            # Some programs print a figure of their own after the report.
            report, _ = json.JSONDecoder().raw_decode(run.stdout[run.stdout.index("{"):])
            for b in report["benchmarks"]:
                if b.get("run_type") == "aggregate":
                    continue
                found = [(c, b[c]) for c in args.counter if c in b]
                for label, value in found or [("real " + b.get("time_unit", ""), b["real_time"])]:
                    row = values.setdefault(f"{b['name']} ({label})", {})
                    row.setdefault(name, []).append(value)
        print(f"round {r + 1} of {args.rounds}", file=sys.stderr)
    names = [n for n, _ in builds]
    print("\t".join(["row"] + names + [f"{n}/{names[0]}" for n in names[1:]]))
    for row, by in values.items():
        medians = [statistics.median(by[n]) if n in by else float("nan") for n in names]
        print("\t".join([row] + [f"{m:.4g}" for m in medians] +
                        [f"{m / medians[0]:.3f}" for m in medians[1:]]))


if __name__ == "__main__":
    main()
