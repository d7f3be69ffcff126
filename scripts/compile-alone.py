#!/usr/bin/env python3
"""Compiles each source file of src/ and app/ alone, syntax only, with the flags its build
gives it: a unity build compiles eight files to a unit, where a file that misses an
include still compiles beside the others, and the bench, ThreadSanitizer and plain builds,
which compile each file alone, would stop on it.

Usage: compile-alone.py <build folder> [jobs]. The build folder's compile_commands.json
names each unit; a unit's sources are the files its generated source includes. Exit
status 1, with each failing file and its compiler output, when a file does not compile.
A file that compiled alone is checked again only once its command or a file it includes
changed (its stamp and the compiler's list of its includes are kept in the build folder).
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys
import time


def own_file(path, root):
    relative = os.path.relpath(path, root)
    return relative.endswith(".cpp") and relative.split(os.sep)[0] in ("src", "app")


def sources_of(entry):
    """The files a compile command compiles: the unit's included files for a unity unit."""
    path = os.path.join(entry["directory"], entry["file"])
    if "/Unity/unity_" not in path:
        return [path]
    with open(path, encoding="utf-8") as unit:
        return re.findall(r'^#include "([^"]+)"', unit.read(), re.MULTILINE)


def alone(entry, source):
    """The unit's command turned into a syntax-only compile of the one source."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    out, skip = [], False
    for arg in args:
        if skip:
            skip = False
            continue
        if arg in ("-o", "-c", "-MF", "-MT", "-MQ"):
            skip = True
            continue
        if arg in ("-MD", "-MMD") or arg == entry["file"]:
            continue
        out.append(arg)
    return out + ["-fsyntax-only", source]


def included(depfile):
    """The files a compiler's dependency list names."""
    with open(depfile, encoding="utf-8") as deps:
        text = deps.read().replace("\\\n", " ")
    return text.split(":", 1)[1].split() if ":" in text else []


def up_to_date(stamp, depfile, command):
    try:
        with open(stamp, encoding="utf-8") as kept:
            if kept.read() != command:
                return False
        checked = os.path.getmtime(stamp)
        return all(os.path.getmtime(path) <= checked for path in included(depfile))
    except (OSError, IndexError):
        return False


def main():
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else os.cpu_count() or 1
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as commands:
        entries = json.load(commands)
    checks = {}
    for entry in entries:
        for source in sources_of(entry):
            if own_file(source, root) and source not in checks:
                checks[source] = (entry["directory"], alone(entry, source))
    if not checks:
        print(f"compile-alone: no source of src/ or app/ in {build}/compile_commands.json", file=sys.stderr)
        return 1

    state = os.path.abspath(os.path.join(build, "compile-alone"))
    os.makedirs(state, exist_ok=True)

    def run(source):
        directory, command = checks[source]
        name = os.path.join(state, hashlib.sha1(source.encode()).hexdigest())
        stamp, depfile, text = name + ".stamp", name + ".d", json.dumps(command)
        if up_to_date(stamp, depfile, text):
            return source, 0, ""
        started = time.time()
        done = subprocess.run(command + ["-MD", "-MF", depfile], cwd=directory, capture_output=True, text=True)
        if done.returncode == 0:
            with open(stamp, "w", encoding="utf-8") as kept:
                kept.write(text)
            # A file changed while it compiled is checked again next time.
            os.utime(stamp, (started, started))
        return source, done.returncode, done.stdout + done.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for source, status, output in pool.map(run, sorted(checks)):
            if status != 0:
                failed += 1
                print(f"compile-alone: {os.path.relpath(source, root)} does not compile alone:\n{output}",
                      file=sys.stderr)
    print(f"compile-alone: {len(checks) - failed} of {len(checks)} files of src/ and app/ compile alone")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
