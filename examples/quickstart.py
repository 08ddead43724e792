"""Quickstart: runs the SDK's native module against the local fake platform.

A placeholder until the sandbox clients land: it starts the fake platform,
imports _cloud_sdk and prints what the module offers, then stops the fake.
`make run` runs it with build/python and tests/ on PYTHONPATH.
"""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for extra in (os.path.join(ROOT, "build", "python"), os.path.join(ROOT, "tests")):
    if extra not in sys.path:
        sys.path.append(extra)

from fakes.control import FakePlatform  # noqa: E402


def main():
    with FakePlatform() as fake:
        print(f"fake platform listening on {fake.base_url}")
        import _cloud_sdk

        names = list(getattr(_cloud_sdk, "__all__", []))
        classes = sorted(n for n, v in vars(_cloud_sdk).items()
                         if isinstance(v, type) and not n.startswith("_"))
        print(f"_cloud_sdk from {_cloud_sdk.__file__}")
        print(f"__all__: {', '.join(names) if names else '(empty)'}")
        print(f"classes: {', '.join(classes) if classes else '(none yet)'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
