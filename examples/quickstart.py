"""Quickstart: the SDK's native module against the local fake platform.

Creates a sandbox and waits for it, connects a proxy client, starts a
process, follows its output, writes and reads a file, lists the directory and
deletes the sandbox. `make run` runs it with build/python and tests/ on
PYTHONPATH; the fake platform plays a small in-memory sandbox for it.
"""

import json
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for extra in (os.path.join(ROOT, "build", "python"), os.path.join(ROOT, "tests")):
    if extra not in sys.path:
        sys.path.append(extra)

from fakes.control import FakePlatform  # noqa: E402


def main():
    with FakePlatform() as fake:
        fake.control("POST", "world", {"enabled": True})
        print(f"fake platform listening on {fake.base_url}")
        from _cloud_sdk import CloudSandboxClient

        sandboxes = CloudSandboxClient(fake.base_url, api_key="quickstart-key")
        trace_id, text = sandboxes.create_sandbox(json.dumps({"image": "python:3.11"}))
        created = json.loads(text)
        sandbox_id = created["sandbox_id"]
        print(f"created sandbox {sandbox_id} ({created['status']}, trace {trace_id})")
        _, text = sandboxes.wait_for_sandbox(sandbox_id, 10.0)
        waited = json.loads(text)
        print(f"sandbox {sandbox_id} is {waited['status']}")

        proxy_url = created.get("sandbox_url") or fake.base_url
        proxy = sandboxes.connect_proxy(proxy_url, sandbox_id)
        print(f"connected a proxy client to {proxy.base_url()} for sandbox {sandbox_id}")
        _, text = proxy.start_process_json(
            json.dumps({"command": "echo", "args": ["hello", "from", "the sandbox"]}))
        started = json.loads(text)
        pid = str(started["pid"])
        print(f"started process {pid}: {started['command']} {' '.join(started['args'])}")
        _, events = proxy.follow_output_json(pid)
        for event in events:
            line = json.loads(event)
            print(f"  [{line['stream']}] {line['line']}")

        note = b"written by the quickstart\n"
        proxy.write_file("/work/notes.txt", note)
        print(f"wrote {len(note)} bytes to /work/notes.txt")
        _, content = proxy.read_file_bytes("/work/notes.txt")
        print(f"read back /work/notes.txt: {content!r}")
        _, text = proxy.list_directory_json("/work")
        listing = json.loads(text)
        names = [entry["name"] for entry in listing.get("entries", [])]
        print(f"/work holds: {', '.join(names)}")

        sandboxes.delete_sandbox(sandbox_id)
        print(f"deleted sandbox {sandbox_id}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
