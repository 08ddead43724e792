"""Things that are not regular files, placed under a name that a call expects
to read, and a guard that frees a call which opened a FIFO blocking, so that a
test of such a call fails on what the call returned instead of hanging."""

import os
import socket
import stat
import threading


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


def without_hanging(call, path, patience=20.0):
    """call()'s result, or the exception it raised. While it is still running
    after `patience` seconds, `path`, when it is a FIFO, is opened for reading
    (and drained) and for writing (and closed again), which ends a blocking
    open of it for either end so that the call returns."""
    outcome = {}

    def run():
        try:
            outcome["value"] = call()
        except BaseException as e:  # handed to the test
            outcome["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(patience)
    readers = []
    if t.is_alive() and stat.S_ISFIFO(os.stat(path).st_mode):
        readers.append(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
    while t.is_alive():
        for r in readers:
            try:
                while os.read(r, 65536):
                    pass
            except BlockingIOError:
                pass
        t.join(0.1)
    for r in readers:
        os.close(r)
    if "error" in outcome:
        raise outcome["error"]
    return outcome.get("value")
