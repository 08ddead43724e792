#!/usr/bin/env python3
"""Writes cmake/compile_costs.txt from a cold file-by-file build.

    cmake -S . -B /tmp/fbf -G Ninja -DCLOUD_SDK_UNITY=OFF -DCLOUD_SDK_TESTS=OFF
    CCACHE_DISABLE=1 cmake --build /tmp/fbf -j 3
    python3 scripts/compile_costs.py /tmp/fbf

The batches (cmake/sources.cmake) are cut and ordered by these costs; only
their ratios matter, so any quiet machine and any -j serve.
"""
import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "cmake", "compile_costs.txt")
HEADER = """\
# Milliseconds a cold file-by-file release build spent on each source
# (scripts/compile_costs.py writes this file). cmake/sources.cmake cuts and
# orders the batches by them; a file missing here costs the median.
"""


def main(build):
    build = os.path.abspath(build)
    # The last record of an output is its latest build.
    took = {}
    with open(os.path.join(build, ".ninja_log")) as log:
        for line in log:
            if line.startswith("#"):
                continue
            start, end, _, output = line.rstrip("\n").split("\t")[:4]
            took[os.path.normpath(os.path.join(build, output))] = int(end) - int(start)
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    costs = {}
    for c in commands:
        src = os.path.normpath(os.path.join(c["directory"], c["file"]))
        out = os.path.normpath(os.path.join(c["directory"], c["output"]))
        rel = os.path.relpath(src, ROOT)
        if rel.startswith("..") or out not in took:
            continue
        costs[rel] = took[out]
    if not costs:
        sys.exit(f"{build} holds no compile of a source below {ROOT}")
    with open(OUT, "w") as f:
        f.write(HEADER)
        for rel in sorted(costs):
            f.write(f"{costs[rel]} {rel}\n")
    print(f"{len(costs)} sources -> {os.path.relpath(OUT, ROOT)}")


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
