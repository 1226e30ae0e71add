#!/usr/bin/env python3
"""Where a build's time went, from the logs of a build folder.

    build-cost.py BUILD_DIR [--top N] [--targets]

Prints the summed compile and link time (what the build costs in CPU time, whatever the number
of cores), the wall time of the last build, and the most expensive steps. Each compile and link
step runs under tools/step-cpu-time, which logs the user and system time its processes took to
.step_cpu_log; a step missing from that log (a custom command) counts its wall time from
.ninja_log, which steps running beside it inflate. For each output only its newest run counts, so
the figures describe a cold build only when the folder's last build compiled everything (a
compiler-cache hit costs almost nothing and reads as such).
"""

import argparse
import collections
import os
import re
import signal
import sys


def read_log(path):
    """The newest (start ms, end ms) of every output, and the wall time of the last build."""
    newest = {}
    previous_end = 0
    last_build_end = 0
    with open(path, encoding="utf-8", errors="replace") as log:
        header = log.readline()
        if not header.startswith("# ninja log v"):
            sys.exit(f"build-cost: {path} is not a ninja log")
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) < 5:
                continue
            start, end, _mtime, output = int(fields[0]), int(fields[1]), fields[2], fields[3]
            # A step that ran again (an edit, a rebuild) replaces its earlier run. Ninja writes a
            # line as a step ends and restarts its clock for each build, so an end earlier than
            # the line before marks the first step of a later build.
            newest[output] = (start, end)
            if end < previous_end:
                last_build_end = 0
            previous_end = end
            last_build_end = max(last_build_end, end)
    return newest, last_build_end


def read_cpu_log(path):
    """The newest CPU time in ms of every output that tools/step-cpu-time logged."""
    cpu = {}
    if not os.path.exists(path):
        return cpu
    with open(path, encoding="utf-8", errors="replace") as log:
        for line in log:
            fields = line.rstrip("\n").split("\t")
            if len(fields) == 2 and fields[1].isdigit():
                cpu[fields[0]] = int(fields[1])
    return cpu


def kind_of(output):
    if output.endswith((".o", ".obj")):
        return "compile"
    if output.endswith((".a", ".so")) or "/" not in output or re.search(r"(Tests|_replay_\w+|bench_\w+|morvane[\w-]*)$", output):
        return "link"
    return "other"


TARGET_DIR = re.compile(r"(?:^|/)CMakeFiles/([^/]+)\.dir/")


def target_of(output):
    match = TARGET_DIR.search(output)
    if match:
        return match.group(1)
    return os.path.basename(output)


def unit_name(output):
    """src/Foo.cpp.o → src/Foo.cpp, with the target's folder dropped so the line stays short."""
    name = TARGET_DIR.sub("/", output, count=1)
    return name[:-2] if name.endswith(".o") else name


def minutes(ms):
    return ms / 60000.0


def main():
    # Piped into head, the listing just stops.
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    parser = argparse.ArgumentParser(description="Where a build's time went.")
    parser.add_argument("build_dir")
    parser.add_argument("--top", type=int, default=20, help="how many of the costliest steps to list (20)")
    parser.add_argument("--targets", action="store_true", help="also list the cost of every target")
    args = parser.parse_args()

    log = os.path.join(args.build_dir, ".ninja_log")
    if not os.path.exists(log):
        sys.exit(f"build-cost: no {log}; build first")
    newest, wall = read_log(log)
    if not newest:
        sys.exit("build-cost: the ninja log is empty")
    cpu = read_cpu_log(os.path.join(args.build_dir, ".step_cpu_log"))
    # What each step cost: its CPU time where it was logged, else its wall time.
    steps = {output: cpu.get(output, max(0, end - start)) for output, (start, end) in newest.items()}
    timed = sum(1 for output in newest if output in cpu)

    by_kind = collections.Counter()
    count = collections.Counter()
    by_target = collections.Counter()
    units = collections.Counter()
    for output, took in steps.items():
        kind = kind_of(output)
        by_kind[kind] += took
        count[kind] += 1
        by_target[target_of(output)] += took
        if kind == "compile":
            units[target_of(output)] += 1
    total = sum(by_kind.values())

    print(f"build cost of {args.build_dir}: {minutes(total):.1f} CPU-minutes over {len(steps)} steps")
    print(f"  {timed} steps by their CPU time, {len(steps) - timed} by their wall time")
    for kind in ("compile", "link", "other"):
        if count[kind]:
            mean = by_kind[kind] / count[kind] / 1000.0
            print(f"  {kind:8} {minutes(by_kind[kind]):7.1f} min  {count[kind]:5} steps  {mean:6.2f} s each")
    print(f"  wall time of the last build: {minutes(wall):.1f} min")
    print(f"  on two cores a cold build takes at least {minutes(total) / 2:.1f} min")

    print(f"\nthe {args.top} costliest steps:")
    costliest = sorted(steps.items(), key=lambda item: item[1], reverse=True)[: args.top]
    for output, took in costliest:
        print(f"  {took / 1000.0:7.1f} s  {unit_name(output)}")

    if args.targets:
        print("\nby target:")
        for target, took in by_target.most_common():
            print(f"  {minutes(took):7.1f} min  {units[target]:4} units  {target}")


if __name__ == "__main__":
    main()
