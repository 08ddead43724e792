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
    for expected in ("is running", "[stdout] hello", "[stdout] the sandbox",
                     "read back /work/notes.txt: b'written by the quickstart\\n'",
                     "/work holds: notes.txt", "deleted sandbox"):
        assert expected in out, out
