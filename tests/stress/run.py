#!/usr/bin/env python3
"""Runs the threaded C++ tests and the Python suites that time calls over and
over, several copies at once, under a CPU and scheduler hog (stress-ng).

    python3 tests/stress/run.py [BUILD ...] [--minutes M] [--copies N] ...

BUILD folders default to build, build-asan and build-tsan; a folder that does
not exist is skipped with a note. C++ tests are chosen by gtest suite filters
(--suites, e.g. "UploadBody.*:DesktopTunnel.*"): every program under
BUILD/tests/cpp is asked for its suites with --gtest_list_tests, so the
harness names no program. Python suites run only where the build holds the
extension module. Each build gets --minutes of rounds; a round runs every
selected program and suite --copies times at once. Everything, the hog too,
runs on the cores given by --cpus.

Prints runs, failures and hangs per test and build, keeps the output of every
failed or hung run under --logs, and exits 1 when anything failed or hung.
Loopback only: the tests start their own fake servers.
"""

import argparse
import fnmatch
import glob
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import xml.etree.ElementTree as ET
from collections import defaultdict

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# Suites whose cases run work on several threads or bound calls in time.
DEFAULT_SUITES = ":".join([
    "UploadBody.*", "UploadProgress.*", "ProxyFake.*", "ProxyUpload.*", "DesktopTunnel.*",
    "Runtime.*", "Channel.*", "AsyncMutex.*", "HttpOnFake.*", "SandboxApiTest.*", "WaitPollRetry.*",
    "ClientTest.*",
])
# NAME@N runs N copies at once instead of --copies. One fault table holds
# about 2000 threads and its fault server one more per call: with two copies
# under the hog, the fault servers were seen to leave calls unanswered for
# 30 s, so that the calls met a time-out instead of their faults.
DEFAULT_PYTHON = ["test_time_bounds.py", "test_desktop_client.py", "test_faults_on_every_call.py@1",
                  "test_proxy_client_async.py", "test_call_paths.py"]
SANITIZER_ENV = {
    "ASAN_OPTIONS": "detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1",
    "UBSAN_OPTIONS": "print_stacktrace=1:halt_on_error=1",
    "TSAN_OPTIONS": "halt_on_error=1 second_deadlock_stack=1 suppressions="
                    + os.path.join(ROOT, "tests", "cpp", "tsan.supp"),
}

# The kernel's own reports of a CPU or a task held up (its watchdogs'): under
# the hog a CPU's kernel workers were seen to wait 90 s, and a round that
# failed had them beside it.
KERNEL_STALL = re.compile(r"workqueue lockup|soft lockup|hard LOCKUP|detected stalls? on CPU|self-detected stall|"
                          r"blocked for more than")
STAMP = re.compile(r"^\[\s*(\d+\.\d+)\]")

RESULT = re.compile(r"^\[\s+(OK|FAILED|SKIPPED)\s+\] (\S+?\.\S+?)(?:, where .*?)?(?: \(\d+ ms\))?$")
STARTED = re.compile(r"^\[ RUN      \] (\S+\.\S+)$")


class Tally:
    def __init__(self):
        self.runs = defaultdict(int)
        self.failures = defaultdict(int)
        self.hangs = defaultdict(int)

    def bad(self):
        return sum(self.failures.values()) + sum(self.hangs.values())


def list_suites(program, timeout):
    """The suite names a gtest program holds; none when it cannot list them."""
    try:
        out = subprocess.run([program, "--gtest_list_tests"], capture_output=True, text=True,
                             timeout=timeout, cwd=os.path.dirname(program))
    except (OSError, subprocess.TimeoutExpired):
        return []
    return [line[:-1] for line in out.stdout.splitlines()
            if line and not line.startswith(" ") and line.endswith(".") and "main()" not in line]


def cpp_jobs(build, patterns, timeout):
    """(program, filter) for every program holding a suite the patterns name."""
    jobs = []
    for program in sorted(glob.glob(os.path.join(build, "tests", "cpp", "test_*"))):
        if not (os.path.isfile(program) and os.access(program, os.X_OK)):
            continue
        suites = list_suites(program, timeout)
        chosen = [p for p in patterns if any(fnmatch.fnmatchcase(s, p.split(".", 1)[0]) for s in suites)]
        if chosen:
            jobs.append((program, ":".join(chosen)))
    return jobs


def start(argv, env, cpus, log):
    return subprocess.Popen(["taskset", "-c", cpus] + argv, stdout=log, stderr=subprocess.STDOUT,
                            env=env, cwd=ROOT, start_new_session=True)


def dump_stacks(proc, log):
    """Every thread's stack of every process of a hung run, into its log."""
    if not shutil.which("gdb"):
        return
    try:
        pids = subprocess.run(["pgrep", "-g", str(proc.pid)], capture_output=True, text=True,
                              timeout=30).stdout.split()
    except (OSError, subprocess.TimeoutExpired):
        return
    for pid in pids:
        log.write("\n==== stacks of %s (hung)\n" % pid)
        log.flush()
        try:
            subprocess.run(["gdb", "-p", pid, "-batch", "-ex", "thread apply all bt 30"],
                           stdout=log, stderr=subprocess.STDOUT, timeout=120)
        except (OSError, subprocess.TimeoutExpired):
            pass


def kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()


def read_cpp(text, name, tally, rc, hung):
    """Counts a gtest run's results; a crash or a hang goes to the case that
    was running (the program's name when none was)."""
    running = None
    failed = 0
    for line in text.splitlines():
        m = STARTED.match(line)
        if m:
            running = m.group(1)
            continue
        m = RESULT.match(line)
        if m and m.group(2) == running:
            key = (name, running)
            if m.group(1) != "SKIPPED":
                tally.runs[key] += 1
            if m.group(1) == "FAILED":
                tally.failures[key] += 1
                failed += 1
            running = None
    if hung:
        key = (name, running or "(program)")
        tally.runs[key] += 1
        tally.hangs[key] += 1
    elif rc != 0 and running is not None:
        key = (name, running)
        tally.runs[key] += 1
        tally.failures[key] += 1
    elif rc != 0 and not failed:
        key = (name, "(program exit %d)" % rc)
        tally.runs[key] += 1
        tally.failures[key] += 1


def read_pytest(xml_path, name, tally, rc, hung):
    try:
        cases = ET.parse(xml_path).getroot().iter("testcase")
    except (OSError, ET.ParseError):
        cases = []
    seen = 0
    for case in cases:
        seen += 1
        key = (name, case.get("name"))
        if case.find("skipped") is not None:
            continue
        tally.runs[key] += 1
        if case.find("failure") is not None or case.find("error") is not None:
            tally.failures[key] += 1
    if hung:
        key = (name, "(suite)")
        tally.runs[key] += 1
        tally.hangs[key] += 1
    elif rc not in (0, 5) and seen == 0:
        key = (name, "(suite exit %d)" % rc)
        tally.runs[key] += 1
        tally.failures[key] += 1


def keep_log(logs, label, path):
    os.makedirs(logs, exist_ok=True)
    target = os.path.join(logs, "%s-%d.log" % (re.sub(r"[^\w.-]", "_", label), int(time.time() * 1000)))
    shutil.copy(path, target)
    return target


def run_round(jobs, copies, cpus, timeout, tally, logs, work):
    """Every job `copies` times at once; waits for all, kills what overstays."""
    running = []
    for label, kind, argv, env, xml, own_copies in jobs:
        for i in range(own_copies or copies):
            log_path = os.path.join(work, "%d-%d.log" % (len(running), i))
            xml_path = xml and os.path.join(work, "%d-%d.xml" % (len(running), i))
            argv_i = argv + (["--junitxml", xml_path] if xml_path else [])
            log = open(log_path, "w")
            running.append((label, kind, start(argv_i, env, cpus, log), log, log_path, xml_path,
                            time.monotonic()))
    # A run hangs when its output stops growing for `timeout` seconds: a slow
    # run of many repeats under the hog is not a hang.
    grown = [(0, t0) for *_, t0 in running]
    hung = [False] * len(running)
    left = set(range(len(running)))
    while left:
        time.sleep(1.0)
        now = time.monotonic()
        for i in sorted(left):
            proc, log, log_path = running[i][2], running[i][3], running[i][4]
            if proc.poll() is not None:
                left.discard(i)
                continue
            size = os.path.getsize(log_path)
            if size != grown[i][0]:
                grown[i] = (size, now)
            elif now - grown[i][1] > timeout:
                hung[i] = True
                dump_stacks(proc, log)
                kill_group(proc)
                left.discard(i)
    for i, (label, kind, proc, log, log_path, xml_path, t0) in enumerate(running):
        log.close()
        hung_i = hung[i]
        before = tally.bad()
        if kind == "cpp":
            with open(log_path, errors="replace") as f:
                read_cpp(f.read(), label, tally, proc.returncode, hung_i)
        else:
            read_pytest(xml_path, label, tally, proc.returncode, hung_i)
        if tally.bad() != before:
            print("  kept %s" % keep_log(logs, label, log_path), flush=True)


def kernel_stalls(since):
    """The kernel log's stall reports stamped after `since` (seconds since
    boot), and the last stamp seen; none where the log cannot be read."""
    try:
        text = subprocess.run(["dmesg"], capture_output=True, text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return [], since
    found, last = [], since
    for line in text.splitlines():
        m = STAMP.match(line)
        if not m or float(m.group(1)) <= since:
            continue
        last = float(m.group(1))
        if KERNEL_STALL.search(line):
            found.append(line.strip())
    return found, last


def hog_start(args):
    if not shutil.which("stress-ng"):
        sys.exit("stress-ng is missing: run scripts/setup.sh")
    argv = ["taskset", "-c", args.cpus, "stress-ng", "--cpu", str(args.hog), "--yield", str(args.hog),
            "--switch", str(max(1, args.hog // 2)), "--quiet"]
    return subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("builds", nargs="*", default=["build", "build-asan", "build-tsan"])
    ap.add_argument("--minutes", type=float, default=20.0, help="rounds per build for this long")
    ap.add_argument("--copies", type=int, default=4, help="copies of each program at once")
    ap.add_argument("--repeat", type=int, default=20, help="--gtest_repeat of each C++ run")
    ap.add_argument("--suites", default=DEFAULT_SUITES, help="gtest suite filters, ':'-separated")
    ap.add_argument("--python", default=",".join(DEFAULT_PYTHON),
                    help="Python suites under tests/python, ','-separated ('' for none)")
    ap.add_argument("--cpus", default="4-7", help="cores for the tests and the hog (taskset -c)")
    ap.add_argument("--hog", type=int, default=8, help="stress-ng workers of each kind")
    ap.add_argument("--timeout", type=float, default=600.0,
                    help="a run whose output has not grown for this long hangs")
    ap.add_argument("--logs", help="where failed runs' output goes (default: FIRST_BUILD/stress-logs)")
    args = ap.parse_args()
    args.logs = args.logs or os.path.join(os.path.abspath(args.builds[0]), "stress-logs")
    patterns = [p for p in args.suites.split(":") if p]
    python_suites = [p for p in args.python.split(",") if p]

    hog = hog_start(args)
    _, kernel_seen = kernel_stalls(0.0)
    kernel_reports = []
    tallies = {}
    started = time.monotonic()
    try:
        for build in args.builds:
            build = os.path.abspath(build)
            if not os.path.isdir(build):
                print("%s: no such build, skipped" % build)
                continue
            env = dict(os.environ, **SANITIZER_ENV)
            jobs = [(os.path.basename(p), "cpp",
                     [p, "--gtest_filter=" + f, "--gtest_repeat=%d" % args.repeat], env, False, None)
                    for p, f in cpp_jobs(build, patterns, 120)]
            module = glob.glob(os.path.join(build, "python", "_cloud_sdk*.so"))
            if module:
                py_env = dict(env, PYTHONPATH=os.path.join(build, "python") + ":" +
                              os.path.join(ROOT, "tests"), CLOUD_SDK_UNDER_HOG="1",
                              PYTHONUNBUFFERED="1")
                for entry in python_suites:
                    suite, _, own = entry.partition("@")
                    path = os.path.join(ROOT, "tests", "python", suite)
                    if os.path.exists(path):
                        jobs.append((suite, "py", [sys.executable, "-m", "pytest", "-q", "-p",
                                                   "no:cacheprovider", path], py_env, True,
                                     int(own) if own else None))
            print("%s: %s" % (os.path.basename(build), ", ".join(
                "%s [%s]" % (j[0], j[2][1][len("--gtest_filter="):]) if j[1] == "cpp" else j[0]
                for j in jobs) or "nothing to run"), flush=True)
            tally = tallies[build] = Tally()
            deadline = time.monotonic() + args.minutes * 60
            rounds = 0
            t0 = time.monotonic()
            with tempfile.TemporaryDirectory() as work:
                while jobs and time.monotonic() < deadline:
                    run_round(jobs, args.copies, args.cpus, args.timeout, tally, args.logs, work)
                    rounds += 1
                    print("  round %d done after %.0f s: %d failures or hangs so far"
                          % (rounds, time.monotonic() - t0, tally.bad()), flush=True)
                    stalls, kernel_seen = kernel_stalls(kernel_seen)
                    for line in stalls:
                        print("    kernel: %s" % line, flush=True)
                    kernel_reports += stalls
            tally.seconds = time.monotonic() - t0
            tally.rounds = rounds
    finally:
        kill_group(hog)

    bad = 0
    print("\n%-10s %-22s %-90s %6s %6s %6s" % ("build", "program", "test", "runs", "fail", "hang"))
    for build, tally in tallies.items():
        for key in sorted(tally.runs):
            print("%-10s %-22s %-90s %6d %6d %6d" % (os.path.basename(build), key[0][:22], key[1][:90],
                                                   tally.runs[key], tally.failures[key],
                                                   tally.hangs[key]))
        print("%-10s %d rounds in %.0f s, %d test runs, %d failures, %d hangs" % (
            os.path.basename(build), tally.rounds, tally.seconds, sum(tally.runs.values()),
            sum(tally.failures.values()), sum(tally.hangs.values())))
        bad += tally.bad()
    if kernel_reports:
        print("the kernel reported %d stalls of its own meanwhile (printed after their rounds)"
              % len(kernel_reports))
    print("total %.0f s; %s" % (time.monotonic() - started, "FAILED" if bad else "no failure or hang"))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
