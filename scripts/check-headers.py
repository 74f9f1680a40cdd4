#!/usr/bin/env python3
"""Compiles each installed header alone, as a user's first include of it would be.

    check-headers.py <include-dir> [<compiler>]

For every header under include-dir, a translation unit holding only `#include "<header>"` is
compiled with -fsyntax-only (warnings as errors), and then once more with a check that every
class its factory functions (static `Create...`) hand out is complete there: a caller must be
able to use the result as its base class (a typed value as `KoData*`) or throw it (an
exception) with that one include. A header that needs another one included before it fails
here. Prints each failing header with the compiler's first lines and exits 1 when any failed.
"""
import concurrent.futures
import os
import pathlib
import re
import subprocess
import sys


# `static T* CreateX(` in a header: what a factory hands out.
FACTORY = re.compile(r"static\s+(?:const\s+)?(\w+)\s*\*\s*Create\w*\s*\(")


def check(include_dir, compiler, header):
    made = sorted(set(FACTORY.findall((include_dir / header).read_text())) - {"void", "char"})
    source = f'#include "{header}"\n'
    source += "".join(f'static_assert(sizeof({t}) > 0, "{t} is complete");\n' for t in made)
    result = subprocess.run([compiler, "-std=c++20", "-fsyntax-only", "-Wall", "-Wextra", "-Werror",
                             "-I", str(include_dir), "-x", "c++", "-"],
                            input=source, capture_output=True, text=True)
    return header, result.returncode, result.stderr


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    include_dir = pathlib.Path(sys.argv[1])
    compiler = sys.argv[2] if len(sys.argv) == 3 else "g++"
    headers = sorted(str(p.relative_to(include_dir)) for p in include_dir.rglob("*.h"))
    if not headers:
        print(f"check-headers: no headers under {include_dir}", file=sys.stderr)
        return 1
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        for header, code, errors in pool.map(lambda h: check(include_dir, compiler, h), headers):
            if code != 0:
                failed.append(header)
                print(f"{header} does not compile on its own:", file=sys.stderr)
                print("\n".join(errors.splitlines()[:8]), file=sys.stderr)
    if failed:
        print(f"check-headers: {len(failed)} of {len(headers)} headers fail alone", file=sys.stderr)
        return 1
    print(f"check-headers: all {len(headers)} headers compile alone")
    return 0


if __name__ == "__main__":
    sys.exit(main())
