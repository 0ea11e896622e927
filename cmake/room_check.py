#!/usr/bin/env python3
"""Compiler launcher: runs the compile, then checks every header the unit read against its rooms.

Usage (CMake puts it before the compiler): room_check.py RULES COMMAND...

The compiler's own dependency file (-MF) lists every header the unit read, however it was
included: quoted, angle, relative, from an .inl. A production target may read only its own
headers and those of the targets whose usage it has through its links (RULES, written at
configure time by cmake/room_includes.cmake), never a test's or testkit/'s, never the headers
under another target's detail/ folders, which are that target's own even where its links pass it
on, and never those of a target its layer rule puts above it, whatever its links say. A refusal
fails the compile, so the object is not used and the next build checks it again.
"""
import os
import re
import subprocess
import sys


def option(args, name):
    for i, arg in enumerate(args[:-1]):
        if arg == name:
            return args[i + 1]
    return None


def depfile_headers(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read().replace("\\\n", " ")
    # "object: dep dep ..." with spaces inside names escaped as "\ ".
    _, _, deps = text.partition(":")
    return [d.replace("\\ ", " ") for d in re.split(r"(?<!\\)\s+", deps) if d]


def read_rules(path):
    rules = {"root": "", "build": "", "checked": {}, "stems": {}, "dirs": {}, "above": {}}
    with open(path, encoding="utf-8") as f:
        for line in f:
            kind, _, rest = line.rstrip("\n").partition(" ")
            if kind in ("root", "build"):
                rules[kind] = rest
            elif kind == "check":
                target, _, allowed = rest.partition(" ")
                rules["checked"][target] = set(allowed.split(",")) if allowed else set()
            elif kind == "source":
                target, _, source = rest.partition(" ")
                stem, _ = os.path.splitext(source)
                rules["stems"].setdefault(stem, target)
                counts = rules["dirs"].setdefault(os.path.dirname(source), {})
                counts[target] = counts.get(target, 0) + 1
            elif kind == "above":
                # A target several layer rules name sits below what each of them names.
                target, _, pattern = rest.partition(" ")
                if target in rules["above"]:
                    pattern = f"(?:{rules['above'][target].pattern})|(?:{pattern})"
                rules["above"][target] = re.compile(pattern)
            elif kind == "dir":
                target, _, folder = rest.partition(" ")
                rules["dirs"].setdefault(folder, {}).setdefault(target, 0)
    return rules


def owner(rules, relative):
    stem, _ = os.path.splitext(relative)
    if stem in rules["stems"]:
        return rules["stems"][stem]
    folder = os.path.dirname(relative)
    while True:
        counts = rules["dirs"].get(folder)
        if counts:
            return max(sorted(counts), key=lambda t: counts[t])
        if not folder:
            return None
        folder = os.path.dirname(folder)


def refusals(rules, target, headers):
    root, build = rules["root"], rules["build"]
    allowed = rules["checked"][target] | {target}
    above = rules["above"].get(target)
    found = []
    for header in headers:
        path = os.path.normpath(os.path.abspath(header))
        if not path.startswith(root + os.sep) or path.startswith(build + os.sep):
            continue
        relative = os.path.relpath(path, root)
        parts = relative.split(os.sep)
        if parts[0] == "testkit" or "tests" in parts[:-1]:
            found.append(f"{relative} (test code)")
            continue
        held_by = owner(rules, relative)
        if held_by is None or held_by == target:
            continue
        if above is not None and above.fullmatch(held_by):
            found.append(f"{relative} (of {held_by}, which sits above {target})")
        elif held_by not in allowed:
            found.append(f"{relative} (of {held_by}, which {target} does not link)")
        elif "detail" in parts[:-1]:
            found.append(f"{relative} (private to {held_by})")
    return sorted(set(found))


def main():
    rules_path, command = sys.argv[1], sys.argv[2:]
    code = subprocess.call(command)
    if code != 0:
        return code
    depfile, output = option(command, "-MF"), option(command, "-o")
    if not depfile or not output or not os.path.exists(depfile):
        return 0
    match = re.search(r"CMakeFiles/([^/]+)\.dir/", output)
    if not match:
        return 0
    rules = read_rules(rules_path)
    target = match.group(1)
    if target not in rules["checked"]:
        return 0
    found = refusals(rules, target, depfile_headers(depfile))
    if not found:
        return 0
    print(f"{output}: {target} reads headers it may not (cmake/room_includes.cmake):", file=sys.stderr)
    for line in found:
        print(f"  {line}", file=sys.stderr)
    # The object must not stand as built.
    try:
        os.remove(output)
    except OSError:
        pass
    return 1


if __name__ == "__main__":
    sys.exit(main())
