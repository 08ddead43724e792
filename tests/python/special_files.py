"""Things that are not regular files, placed under a name that a call expects
to read, and a guard that frees a call which opened a FIFO blocking, so that a
test of such a call fails on what the call returned instead of hanging."""

import os
import socket
import stat
import subprocess
import sys


def special_files(directory):
    """(kind, path) of a FIFO, a bound Unix socket and a link to /dev/zero in
    `directory`, with the kind as a refusal names it."""
    fifo = os.path.join(directory, "fifo")
    os.mkfifo(fifo)
    sock = os.path.join(directory, "socket")
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(sock)  # the socket file stays after close
    device = os.path.join(directory, "device")
    os.symlink("/dev/zero", device)
    return [("a FIFO", fifo), ("a socket", sock), ("a character device", device)]


_UNSTICK = """
import os, sys, time
path, patience = sys.argv[1], float(sys.argv[2])
time.sleep(patience)
reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
while True:
    try:
        if not os.read(reader, 65536):
            time.sleep(0.1)
    except BlockingIOError:
        time.sleep(0.1)
"""


def without_hanging(call, path, patience=20.0):
    """call()'s result, or the exception it raised. Should it still be running
    after `patience` seconds, `path`, when it is a FIFO, is opened for reading
    (and drained) and for writing (and closed again) by another process, which
    ends a blocking open of it for either end so that the call returns, even
    one that holds the interpreter's lock all along."""
    if not stat.S_ISFIFO(os.stat(path).st_mode):
        return call()
    helper = subprocess.Popen([sys.executable, "-c", _UNSTICK, path, str(patience)])
    try:
        return call()
    finally:
        helper.kill()
        helper.wait()
