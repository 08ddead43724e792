#!/usr/bin/env python3
"""Runs each fuzz target for a fixed time over its seeds and prints what it did.

Seeds are the committed corpus, the kept crashes and, where present, the
conformance data beside the checkout. A crash, leak or time-out is saved under
regressions/<target>/, where the normal build's replay test picks it up.
"""
import argparse
import json
import os
import re
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

HERE = Path(__file__).resolve().parent
TESTDATA = HERE.parent.parent.parent / "shared" / "testdata"


def url_seeds(out: Path) -> None:
    # The URL tables' inputs, each as "base\ninput".
    table = TESTDATA / "wpt-url" / "urltestdata.json"
    if not table.is_file():
        return
    out.mkdir(parents=True, exist_ok=True)
    for i, case in enumerate(c for c in json.loads(table.read_text()) if isinstance(c, dict)):
        text = (case.get("base") or "") + "\n" + case["input"]
        (out / f"wpt-{i:04d}").write_bytes(text.encode("utf-8", "surrogatepass"))


def extra_seeds(target: str, build: Path) -> list[Path]:
    if target in ("json", "json_record"):
        return [TESTDATA / "json-test-suite" / "test_parsing"]
    if target == "url":
        out = build / "seeds" / "url"
        url_seeds(out)
        return [out]
    return []


def replay(target: str, build: Path) -> int:
    """Runs the target once over its committed corpus and kept crashes, as the
    replay test of the build does; nothing is mutated or kept."""
    binary = build / "tests" / "fuzz" / f"fuzz_{target}"
    # libFuzzer writes inputs it finds new into its first folder: an empty
    # one of the build's, so that the committed corpus stays as it is.
    out = build / "replay" / target
    out.mkdir(parents=True, exist_ok=True)
    seeds = [HERE / "corpus" / target, HERE / "regressions" / target]
    cmd = [str(binary), "-runs=0", "-timeout=60", "-rss_limit_mb=2048", str(out)]
    cmd += [str(s) for s in seeds if s.is_dir()]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="print_stacktrace=1")
    run = subprocess.run(cmd, env=env, capture_output=True, text=True, errors="replace")
    print(run.stderr[-4000:] if run.returncode else f"{target}: replayed, exit 0", flush=True)
    return run.returncode


def run_target(target: str, build: Path, seconds: int) -> tuple[str, int, int]:
    binary = build / "tests" / "fuzz" / f"fuzz_{target}"
    work = build / "corpus" / target
    work.mkdir(parents=True, exist_ok=True)
    crashes = HERE / "regressions" / target
    crashes.mkdir(parents=True, exist_ok=True)
    seeds = [HERE / "corpus" / target, crashes] + extra_seeds(target, build)
    cmd = [str(binary), f"-max_total_time={seconds}", "-timeout=10", "-rss_limit_mb=2048",
           "-print_final_stats=1", f"-artifact_prefix={crashes}/", str(work)]
    cmd += [str(s) for s in seeds if s.is_dir()]
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=1", UBSAN_OPTIONS="print_stacktrace=1")
    run = subprocess.run(cmd, env=env, capture_output=True, text=True, errors="replace")
    log = build / "fuzz-logs"
    log.mkdir(exist_ok=True)
    (log / f"{target}.log").write_text(run.stderr)
    runs = re.findall(r"stat::number_of_executed_units:\s*(\d+)", run.stderr)
    if run.returncode != 0:
        # The fault itself, so that a CI log shows it without the file.
        for line in run.stderr.splitlines():
            if "ERROR:" in line or "SUMMARY:" in line or "property broken" in line:
                print(f"{target}: {line}", flush=True)
    return target, int(runs[-1]) if runs else 0, run.returncode


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, type=Path)
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--jobs", type=int, default=1, help="targets run at once")
    ap.add_argument("--replay", action="store_true", help="only replay the saved inputs")
    ap.add_argument("targets", nargs="+")
    args = ap.parse_args()
    if args.replay:
        return 1 if any(replay(t, args.build) for t in args.targets) else 0
    results = []
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for target, runs, rc in pool.map(lambda t: run_target(t, args.build, args.seconds), args.targets):
            results.append((target, runs, rc))
            print(f"{target}: {runs} inputs, exit {rc}", flush=True)
    failed = [t for t, _, rc in results if rc != 0]
    if failed:
        print("crashes kept under tests/fuzz/regressions/ for: " + ", ".join(failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
