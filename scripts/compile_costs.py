#!/usr/bin/env python3
"""Writes cmake/compile_costs.txt from a cold file-by-file build.

    cmake -S . -B /tmp/fbf -G Ninja -DCLOUD_SDK_UNITY=OFF -DCLOUD_SDK_TESTS=OFF
    CCACHE_DISABLE=1 cmake --build /tmp/fbf -j 3
    python3 scripts/compile_costs.py /tmp/fbf

cmake/sources.cmake cuts the batches by count and starts them costliest first
by these costs; only their ratios matter, so any quiet machine and any -j
serve.

    python3 scripts/compile_costs.py --check build

fails, naming them, when a batch of that configured tree includes a file the
cost list lacks (configure only warns and orders it as the median file).
"""
import glob
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(ROOT, "cmake", "compile_costs.txt")
HEADER = """\
# Milliseconds a cold file-by-file release build spent on each source
# (scripts/compile_costs.py writes this file). cmake/sources.cmake starts a
# target's batches costliest first by them (it cuts them by count); a file
# missing here is ordered as the median file, and configure names it.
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


def check(build):
    """The files the batches of `build` include that have no cost."""
    with open(OUT) as f:
        costed = {line.split(" ", 1)[1].rstrip("\n") for line in f if re.match(r"[0-9]+ ", line)}
    batched = set()
    for batch in glob.glob(os.path.join(build, "batches", "*.cpp")):
        with open(batch) as f:
            batched.update(re.findall(r'^#include "([^"]+)"$', f.read(), re.M))
    if not batched:
        sys.exit(f"{build} holds no batches: configure it with CLOUD_SDK_UNITY=ON first")
    # A batch left from an earlier configure may name a file since removed.
    return sorted(rel for rel in batched - costed if os.path.exists(os.path.join(ROOT, rel)))


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--check":
        missing = check(os.path.abspath(sys.argv[2]))
        for rel in missing:
            print(f"{rel}: no compile cost in {os.path.relpath(OUT, ROOT)}")
        sys.exit(1 if missing else 0)
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
