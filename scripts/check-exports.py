#!/usr/bin/env python3
"""Lists what the installed headers declare but the shared library does not export.

    check-exports.py <include-dir> <libkorva.so> [<libkivra.so> ...]

Parses every header under include-dir with clang's JSON AST and compares each declared
function and variable that has no body in the header with `nm -DC` of the libraries. Prints
the names users could not link and exits 1 when there are any.
"""
import json
import pathlib
import subprocess
import sys
import tempfile


def declared(include_dir):
    headers = sorted(p.relative_to(include_dir) for p in pathlib.Path(include_dir).rglob("*.h"))
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as tu:
        for h in headers:
            tu.write(f'#include "{h}"\n')
    out = subprocess.run(["clang++", "-std=c++20", "-fsyntax-only", "-I", str(include_dir),
                          "-Xclang", "-ast-dump=json", tu.name],
                         check=True, capture_output=True, text=True).stdout
    pathlib.Path(tu.name).unlink()
    names = {}
    include_dir = str(pathlib.Path(include_dir).resolve())

    # The dump names a file only where it changes from the location printed before, in
    # document order: follow every location in that order.
    state = {"file": None}

    def track(value):
        if isinstance(value, dict):
            for key, item in value.items():
                if key == "includedFrom":
                    continue
                if key == "file":
                    state["file"] = item
                else:
                    track(item)

    def walk(node, scope):
        track(node.get("loc", {}))
        file = state["file"]
        track(node.get("range", {}))
        ours = file is not None and file.startswith(include_dir)
        kind = node.get("kind")
        name = node.get("name")
        inner_scope = scope
        if kind == "FriendDecl":
            scope = None  # a friend names the function; its declaration is elsewhere
        if kind in ("NamespaceDecl", "CXXRecordDecl", "ClassTemplateDecl",
                    "FunctionTemplateDecl", "LinkageSpecDecl"):
            # Anonymous namespaces are never exported; templates live in the header.
            hidden = (kind == "NamespaceDecl" and not name) or kind.endswith("TemplateDecl")
            inner_scope = scope + [name] if name and scope is not None else scope
            for child in node.get("inner", []):
                walk(child, None if hidden or scope is None else inner_scope)
            return
        if scope is not None and ours and not node.get("isImplicit") and kind in (
                "FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl",
                "VarDecl"):
            inner = node.get("inner", [])
            has_body = any(c.get("kind") == "CompoundStmt" for c in inner)
            if kind == "VarDecl":
                skip = node.get("constexpr") or node.get("inline") or node.get("init") \
                    or node.get("storageClass") not in ("extern", "static")
            else:
                skip = has_body or node.get("explicitlyDeleted") or node.get("explicitlyDefaulted") \
                    or node.get("inline") or node.get("constexpr") or node.get("pure")
            if not skip:
                names.setdefault("::".join(scope + [name]), file)
        for child in node.get("inner", []):
            walk(child, scope)

    walk(json.loads(out), [])
    return names


def exported(library):
    out = subprocess.run(["nm", "-DC", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3:
            names.add(parts[2].split("(")[0])
    return names


def main():
    include_dir = sys.argv[1]
    have = set()
    for library in sys.argv[2:]:
        have |= exported(library)
    missing = {n: f for n, f in declared(include_dir).items() if n not in have}
    for n, f in sorted(missing.items(), key=lambda kv: (kv[1], kv[0])):
        print(f"{pathlib.Path(f).relative_to(pathlib.Path(include_dir).resolve())}: {n}")
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
