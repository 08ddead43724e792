"""Reports threads that the scheduler leaves waiting: runnable, yet barely run.

Run beside `make stress`: once a second it reads every thread's scheduler
statistics (/proc/PID/task/TID/schedstat) of the processes whose command
line holds --match, and reports a thread that for more than --after seconds
in a row spent most of each second waiting on a run queue while running
less than a tenth of a millisecond. No time limit of a call can end sooner
than its thread is run again, so such a stretch beside a late call names
the scheduler, not the call, as the cause.

    python3 tests/stress/watch_starved.py [--match TEXT] [--after S]
"""

import argparse
import os
import time

INTERVAL_S = 1.0
RAN_AT_MOST_S = 1e-4  # "barely run": less than this in an interval
WAITED_AT_LEAST = 0.8  # of the interval, on a run queue


def command(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def sample(match):
    """{(pid, tid): (seconds run, seconds waited, cpu)} of the matching processes."""
    out = {}
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid() or match not in command(int(name)):
            continue
        base = "/proc/%s/task" % name
        try:
            tids = os.listdir(base)
        except OSError:
            continue
        for tid in tids:
            try:
                with open("%s/%s/schedstat" % (base, tid)) as f:
                    ran, waited = f.read().split()[:2]
                with open("%s/%s/stat" % (base, tid)) as f:
                    stat = f.read()
                cpu = int(stat[stat.rfind(")") + 2:].split()[36])
            except (OSError, ValueError, IndexError):
                continue  # ended meanwhile
            out[(int(name), int(tid))] = (int(ran) / 1e9, int(waited) / 1e9, cpu)
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--match", default="python", help="text the processes' command lines hold")
    ap.add_argument("--after", type=float, default=10.0, help="seconds of waiting worth a report")
    args = ap.parse_args()
    since = {}  # (pid, tid) -> (start of the stretch, last cpu)
    prev, t_prev = sample(args.match), time.monotonic()
    while True:
        time.sleep(INTERVAL_S)
        cur, now = sample(args.match), time.monotonic()
        dt = now - t_prev
        for key, (ran, waited, cpu) in cur.items():
            if key not in prev:
                continue
            starved = ran - prev[key][0] < RAN_AT_MOST_S and waited - prev[key][1] > WAITED_AT_LEAST * dt
            if starved:
                since[key] = (since.get(key, (t_prev, cpu))[0], cpu)
                continue
            start, last_cpu = since.pop(key, (None, None))
            if start is not None and t_prev - start > args.after:
                print("%s pid %d thread %d (%s): runnable, barely run, for %.0f s on cpu %d" % (
                    time.strftime("%H:%M:%S"), key[0], key[1], command(key[0])[:100], t_prev - start,
                    last_cpu), flush=True)
        for key in [k for k in since if k not in cur]:
            start, last_cpu = since.pop(key)
            if now - start > args.after:
                print("%s pid %d thread %d: ended after %.0f s runnable and barely run, on cpu %d" % (
                    time.strftime("%H:%M:%S"), key[0], key[1], now - start, last_cpu), flush=True)
        prev, t_prev = cur, now


if __name__ == "__main__":
    main()
