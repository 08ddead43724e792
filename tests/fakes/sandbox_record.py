"""The one full sandbox record that tests, the fake's world and the benchmark
build on: every member in the platform's order, each in the form the module
writes it, read from sandbox_record.json (which the C++ tests read too). As it
stands it is the written form of the smallest record the platform may send
(id, namespace, status and resources). Standard library only, imported both as
`fakes.sandbox_record` and, by the fake's own modules, as `sandbox_record`.
"""

import copy
import json
import os

with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox_record.json")) as f:
    SANDBOX_RECORD = json.load(f)


def sandbox_record(**members):
    """A fresh copy of the record with `members` in their places; a name the
    record has no member for is a mistake of the caller, not a new member."""
    unknown = sorted(set(members) - set(SANDBOX_RECORD))
    if unknown:
        raise KeyError(f"a sandbox record has no member {', '.join(unknown)}")
    record = copy.deepcopy(SANDBOX_RECORD)  # no caller changes the one every test shares
    record.update(members)
    return record
