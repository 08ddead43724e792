"""`make run` runs the quickstart: it must keep working as the module grows."""

import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def test_quickstart_runs_the_whole_sandbox_flow():
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "quickstart.py")],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    out = done.stdout
    # Every step is printed, in the order it is done.
    at = 0
    for expected in ("created sandbox sb-0001", "is running",
                     "connected a proxy client to http://127.0.0.1:", "started process 100",
                     "[stdout] hello", "[stdout] the sandbox",
                     "wrote 26 bytes to /work/notes.txt",
                     "read back /work/notes.txt: b'written by the quickstart\\n'",
                     "/work holds: notes.txt", "deleted sandbox sb-0001"):
        found = out.find(expected, at)
        assert found >= 0, (expected, out)
        at = found + len(expected)
