"""Dumps the threads of a test process whose call outlives its limit.

Run beside `make stress`: every few seconds it finds the fault servers
(tests/fakes/fault_server.py) and the connections to their silent port
("slow_headers", which never answers). Every call against that port has a
limit of a second or less, so a connection that lives past --after seconds
belongs to a call whose limit did not end it. The client process's threads
are then dumped with gdb (one file per connection, in --out), while the
call still waits, together with its descriptors (what each epoll
instance watches, and when each timerfd fires next).

    python3 tests/stress/watch_held.py [--after S] [--out DIR]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
from fault_server import FAULTS  # noqa: E402

# The fault server opens its listening sockets in the order of FAULTS, then
# its control socket, before anything connects.
SILENT_INDEX = list(FAULTS).index("slow_headers")
FAULT_PORTS = len(FAULTS)


def run(*argv):
    return subprocess.run(argv, capture_output=True, text=True).stdout


def silent_port(pid):
    socks = []
    for line in run("ss", "-tlnpH").splitlines():
        m = re.search(r"pid=%d,fd=(\d+)" % pid, line)
        if m:
            socks.append((int(m.group(1)), int(line.split()[3].rsplit(":", 1)[1])))
    socks.sort()
    return socks[SILENT_INDEX][1] if len(socks) > FAULT_PORTS else None


def descriptors(pid):
    """The process's descriptors; for each epoll instance the descriptors it
    watches, and for each timerfd when it fires next: a timer that is never
    armed, or an instance that no longer watches its timerfd, shows here."""
    lines = []
    base = "/proc/%s/fd" % pid
    try:
        names = sorted(os.listdir(base), key=int)
    except OSError as e:
        return "descriptors unreadable: %s\n" % e
    for name in names:
        try:
            target = os.readlink(os.path.join(base, name))
        except OSError:
            continue
        line = "%s -> %s" % (name, target)
        if "eventpoll" in target or "timerfd" in target:
            try:
                with open("/proc/%s/fdinfo/%s" % (pid, name)) as f:
                    line += "  [" + " | ".join(f.read().split("\n")).strip(" |") + "]"
            except OSError:
                pass
        lines.append(line)
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--after", type=float, default=40.0, help="seconds a connection may live")
    ap.add_argument("--out", default="/tmp/held-calls", help="where the dumps go")
    args = ap.parse_args()
    if not shutil.which("gdb"):
        sys.exit("gdb is missing: apt-get install gdb")
    os.makedirs(args.out, exist_ok=True)
    first_seen, dumped = {}, set()
    while True:
        now = time.monotonic()
        for pid in map(int, run("pgrep", "-f", "fault_server.py").split()):
            port = silent_port(pid)
            if port is None:
                continue
            for line in run("ss", "-tnpeH", "state", "established", "( dport = :%d )" % port).splitlines():
                owner = re.search(r"pid=(\d+),fd=(\d+)", line)
                inode = re.search(r"ino:(\d+)", line)
                if not owner or not inode:
                    continue
                # By inode: a local port comes back for a new connection.
                key = inode.group(1)
                first_seen.setdefault(key, now)
                if now - first_seen[key] < args.after or key in dumped:
                    continue
                dumped.add(key)
                client = owner.group(1)
                path = os.path.join(args.out, "held-%s-%s.txt" % (client, key))
                with open(path, "w") as out:
                    out.write("%s\nheld %.0f s\n" % (line, now - first_seen[key]))
                    out.write(descriptors(client))
                    out.flush()
                    subprocess.run(["gdb", "-p", client, "-batch", "-ex", "info threads",
                                    "-ex", "thread apply all bt 30"],
                                   stdout=out, stderr=subprocess.STDOUT, timeout=300)
                print("dumped", path, flush=True)
        for key in [k for k, t in first_seen.items() if now - t > 600]:
            del first_seen[key]
        time.sleep(3)


if __name__ == "__main__":
    main()
