"""The one full sandbox record that tests, the fake's world and the benchmark
build on: every member in the platform's order, each in the form the module
writes it. As it stands it is the written form of the smallest record the
platform may send (id, namespace, status and resources). Standard library
only, imported both as `fakes.sandbox_record` and, by the fake's own modules,
as `sandbox_record`.
"""

import copy

SANDBOX_RECORD = {
    "sandbox_id": "sb-1", "namespace": "ns", "status": "running", "image": None,
    "resources": {"cpus": 1.0, "memory_mb": 512, "disk_mb": 1024}, "timeout_secs": None,
    "entrypoint": None, "network_policy": None, "pool_id": None, "outcome": None,
    "termination_reason": None, "error_details": None, "pending_reason": None,
    "created_at": None, "terminated_at": None, "name": None, "routing_hint": None,
    "allow_unauthenticated_access": False, "exposed_ports": None,
    "ingress_endpoint": None, "sandbox_url": None, "file_systems": [],
}


def sandbox_record(**members):
    """A fresh copy of the record with `members` in their places; a name the
    record has no member for is a mistake of the caller, not a new member."""
    unknown = sorted(set(members) - set(SANDBOX_RECORD))
    if unknown:
        raise KeyError(f"a sandbox record has no member {', '.join(unknown)}")
    record = copy.deepcopy(SANDBOX_RECORD)  # no caller changes the one every test shares
    record.update(members)
    return record
