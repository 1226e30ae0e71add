#!/usr/bin/env python3
"""Fails, naming the sources and clang's errors, when clang 16 cannot compile what the fuzz
build compiles: the engine's libraries and the fuzz harnesses.

    check-clang-compiles.py COMPILE_COMMANDS_JSON [CLANG]

The fuzz build (tools/dev fuzz) is the only build made with clang, and nothing else would
notice when a change that g++ accepts stops it from compiling. A full clang build with the
sanitizers costs more than the rest of the test run; the faults that part the two compilers are
in parsing and template instantiation, which clang's -fsyntax-only does whole, without the
code generation that makes up most of a sanitized build's cost. So the g++ build's own commands are replayed through clang in that mode.

A batch that passed is remembered by the hash of its preprocessed text and flags, in a folder
beside the compiler cache (MORVANE_CLANG_CHECK_CACHE, else ~/.cache/morvane/clang-check), so a
run over sources that did not change does not parse them again.
"""

import concurrent.futures
import hashlib
import json
import os
import pathlib
import shlex
import subprocess
import sys

# What the fuzz build compiles; the test programs, the window and the benchmarks are g++ only.
CHECKED = ("/MorvaneCore/src/", "/MorvaneProtocol.dir/", "/fuzz/")
LEFT_OUT = ("Tests.dir/", "Tests_batches/", "/MorvaneApp/", "/bench/")
# g++'s own options, which clang does not know or would read differently.
GNU_ONLY = ("-Wno-subobject-linkage", "-Wno-mismatched-new-delete", "-Wmissing-field-initializers")


def checked(entry):
    where = entry["file"] + " " + entry.get("output", "")
    return any(part in where for part in CHECKED) and not any(part in where for part in LEFT_OUT)


def clang_arguments(entry, clang):
    words = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
    while words and os.path.basename(words[0]) == "ccache":
        words = words[1:]
    out = [clang]
    skip = False
    for word in words[1:]:
        if skip:
            skip = False
            continue
        if word in ("-o", "-MT", "-MF", "-MQ"):
            skip = True
            continue
        if word in ("-MD", "-MMD", "-c") or word in GNU_ONLY or word.startswith(("-O", "-g", "-fuse-ld", "--param=ggc-")):
            continue
        out.append(word)
    return out


def check(entry, clang, cache):
    arguments = clang_arguments(entry, clang)
    directory = entry["directory"]
    source = arguments[-1] if arguments[-1] == entry["file"] else entry["file"]
    preprocessed = subprocess.run(arguments + ["-E", "-P"], cwd=directory, capture_output=True)
    if preprocessed.returncode != 0:
        return source, preprocessed.stderr.decode(errors="replace")
    key = hashlib.sha256()
    key.update(" ".join(word for word in arguments if word.startswith(("-std", "-D", "-W", "-f"))).encode())
    key.update(preprocessed.stdout)
    stamp = cache / key.hexdigest()
    if stamp.exists():
        return source, None
    result = subprocess.run(arguments + ["-fsyntax-only", "-Wno-everything"], cwd=directory, capture_output=True)
    if result.returncode != 0:
        return source, result.stderr.decode(errors="replace")
    stamp.touch()
    return source, None


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    clang = sys.argv[2] if len(sys.argv) == 3 else "clang++-16"
    entries = [entry for entry in json.loads(pathlib.Path(sys.argv[1]).read_text()) if checked(entry)]
    if not entries:
        print("check-clang-compiles: no source of the fuzz build in " + sys.argv[1], file=sys.stderr)
        return 1
    default = pathlib.Path(os.environ.get("XDG_CACHE_HOME", pathlib.Path.home() / ".cache")) / "morvane" / "clang-check"
    cache = pathlib.Path(os.environ.get("MORVANE_CLANG_CHECK_CACHE", default))
    cache.mkdir(parents=True, exist_ok=True)
    failures = []
    # One clang for each processor this process may run on: os.cpu_count() is the machine's, and
    # under a CPU set (taskset, a container's cpuset) it would start a clang of about 1 GB for each
    # processor of the host on the few it was given.
    workers = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, workers or 1)) as pool:
        for source, errors in pool.map(lambda entry: check(entry, clang, cache), entries):
            if errors is not None:
                failures.append((source, errors))
    for source, errors in failures:
        print(f"clang cannot compile {source}:\n{errors}", file=sys.stderr)
    if failures:
        print(f"check-clang-compiles: {len(failures)} of {len(entries)} sources fail under {clang}", file=sys.stderr)
        return 1
    print(f"check-clang-compiles: {len(entries)} sources compile under {clang}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
