"""Every public method of `_cloud_sdk` with arguments that reach the network,
and a runner that makes all of them at once against a misbehaving server.

The methods are listed from the classes themselves (`public_methods`); the
table `ARGS` says how to call each one. A row is a tuple of arguments, or a
`Local` / `Skip` marker with its reason. A method with no row is reported by
name, so a method added later cannot be left out silently.
"""
import asyncio
import inspect
import os
import threading
import time

import _cloud_sdk
from _cloud_sdk import (CloudApiClient, CloudDocumentAIClient, CloudSandboxClient,
                        CloudSandboxDesktopClient, CloudSandboxProxyClient, FunctionAgentCore)
from core_waits import this_thread_waited

# The time-out of the clients that meet a silent server: short, so that it
# costs the suite little. Clients that meet the other faults get a long one,
# so that a huge body is never cut by the clock on a loaded machine.
TIMEOUT_SEC = 0.5
LONG_TIMEOUT_SEC = 30.0
# Room for a fault server kept off the cores to meet the wait's first poll
# with its fault: under make stress's hog one left a poll unanswered for 16 s.
# A silent server holds the wait this long, within the run's other calls.
WAIT_BUDGET_SEC = 30.0
KEY = "key-1"
# The fault server answers a credential minted with this key soundly
# (tests/fakes/fault_server.py), so the repository request behind it meets
# the fault; with KEY the mint itself meets it.
MINTED_KEY = "key-minted"
MINTED = "CloudApiClient (minted)"


class Local:
    """Makes no request: called once against a closed port and must succeed."""

    def __init__(self, args=(), why=""):
        self.args, self.why = tuple(args), why


class Skip:
    def __init__(self, why):
        self.why = why


class Files:
    """Local files some methods read; made once per run."""

    def __init__(self, root):
        self.root = str(root)
        os.makedirs(os.path.join(self.root, "ctx"), exist_ok=True)
        os.makedirs(os.path.join(self.root, "tree"), exist_ok=True)
        with open(os.path.join(self.root, "ctx", "Dockerfile"), "w") as f:
            f.write("FROM base-img\nRUN true\n")
        with open(os.path.join(self.root, "tree", "a.txt"), "w") as f:
            f.write("a\n")
        with open(os.path.join(self.root, "upload.bin"), "wb") as f:
            f.write(b"u" * 4096)

    def path(self, *parts):
        return os.path.join(self.root, *parts)


def public_methods(cls):
    return sorted(n for n, v in vars(cls).items()
                  if not n.startswith("_") and callable(v) and not isinstance(v, type))


def public_functions():
    return sorted(n for n in dir(_cloud_sdk)
                  if not n.startswith("_") and inspect.isbuiltin(getattr(_cloud_sdk, n)))


CLASSES = {
    "CloudApiClient": CloudApiClient,
    "CloudSandboxClient": CloudSandboxClient,
    "CloudSandboxProxyClient": CloudSandboxProxyClient,
    "CloudDocumentAIClient": CloudDocumentAIClient,
    "CloudSandboxDesktopClient": CloudSandboxDesktopClient,
    "FunctionAgentCore": FunctionAgentCore,
}

EXC = {
    "CloudApiClient": _cloud_sdk.CloudApiClientError,
    MINTED: _cloud_sdk.CloudApiClientError,
    "CloudSandboxClient": _cloud_sdk.CloudSandboxClientError,
    "CloudSandboxProxyClient": _cloud_sdk.CloudSandboxClientError,
    "CloudDocumentAIClient": _cloud_sdk.CloudDocumentAIClientError,
    "CloudSandboxDesktopClient": _cloud_sdk.CloudSandboxClientError,
    "FunctionAgentCore": RuntimeError,
    "module": _cloud_sdk.CloudSandboxClientError,
}


def make_client(cls_name, url, timeout):
    if cls_name in ("CloudApiClient", MINTED):
        return CloudApiClient(url, api_key=KEY if cls_name == "CloudApiClient" else MINTED_KEY,
                              organization_id="org-1", project_id="proj-1", namespace="ns")
    if cls_name == "CloudSandboxClient":
        return CloudSandboxClient(url, api_key=KEY, namespace="ns", request_timeout_sec=timeout)
    if cls_name == "CloudSandboxProxyClient":
        return CloudSandboxProxyClient(url, "sb-1", api_key=KEY, request_timeout_sec=timeout)
    if cls_name == "CloudDocumentAIClient":
        return CloudDocumentAIClient(url + "/", KEY)  # its paths are relative
    if cls_name == "FunctionAgentCore":
        return FunctionAgentCore(url, "registration-token")
    raise KeyError(cls_name)


SANDBOX_REQUEST = '{"image": "img", "resources": {"cpus": 1, "memory_mb": 512, "disk_mb": 1024}}'
POOL_REQUEST = SANDBOX_REQUEST
LOGS_REQUEST = '{"sandbox_id": "sb-1", "levels": [], "process_ids": []}'
APP_REQUEST = ('{"name": "app", "version": "1", "images": [{"key": "k", "name": "n-k", '
               '"context_tar_part_name": "p", "context_sha256": "d", "function_names": ["f"]}]}')
DESKTOP_SESSION = Skip("speaks RFB over the tunnel its constructor opened; the constructor is "
                       "the call that meets the HTTP faults")


def sandbox_args(f):
    a = {
        "close": Local(),
        "select_sandbox_proxy_url": Local(("sb-1", "http://127.0.0.1:9")),
        "connect_proxy": Local(("http://127.0.0.1:9", "sb-1")),
        "create_sandbox": (SANDBOX_REQUEST,),
        "create_sandbox_no_wait": (SANDBOX_REQUEST,),
        # The first poll's time limit is the budget, and it must meet the fault.
        "wait_for_sandbox": ("sb-1", WAIT_BUDGET_SEC, 0.1),
        "claim_sandbox": ("pool-1",),
        "copy_sandbox": ("sb-1", 1),
        "get_sandbox_json": ("sb-1",),
        "list_sandboxes_json": (),
        "list_archived_sandboxes_json": (),
        "get_archived_sandbox_json": ("sb-1",),
        "get_sandbox_logs_json": (LOGS_REQUEST,),
        "list_sandbox_log_processes_json": ("sb-1",),
        "update_sandbox": ("sb-1", '{"name": "n"}'),
        "delete_sandbox": ("sb-1",),
        "suspend_sandbox": ("sb-1",),
        "resume_sandbox": ("sb-1",),
        "attach_file_system": ("sb-1", "fs-1", "/mnt/fs"),
        "detach_file_system": ("sb-1", "/mnt/fs"),
        "create_snapshot": ("sb-1",),
        "get_snapshot_json": ("snap-1",),
        "list_snapshots_json": (),
        "delete_snapshot": ("snap-1",),
        "create_pool": (POOL_REQUEST,),
        "get_pool_json": ("pool-1",),
        "list_pools_json": (),
        "update_pool": ("pool-1", POOL_REQUEST),
        "delete_pool": ("pool-1",),
    }
    return with_async_twins(a)


def proxy_args(f):
    a = {
        "close": Local(),
        "base_url": Local(),
        "start_process_json": ('{"command": "echo", "args": ["hi"]}',),
        "list_processes_json": (),
        "get_process_json": ("100",),
        "kill_process": ("100",),
        "restart_process_json": ("100",),
        "send_signal_json": ("100", 15),
        "write_stdin": ("100", b"input\n"),
        "close_stdin": ("100",),
        "get_stdout_json": ("100",),
        "get_stderr_json": ("100",),
        "get_output_json": ("100",),
        "follow_stdout_json": ("100",),
        "follow_stderr_json": ("100",),
        "follow_output_json": ("100",),
        "read_file_bytes": ("/workspace/f",),
        "write_file": ("/workspace/f", b"data"),
        "upload_file": ("/workspace/u", f.path("upload.bin")),
        "delete_file": ("/workspace/f",),
        "list_directory_json": ("/workspace",),
        "create_pty_session_json": ('{"command": "/bin/sh"}',),
        "run_process_json": ('{"command": "echo", "args": ["hi"]}',),
        "health_json": (),
        "info_json": (),
    }
    return with_async_twins(a)


def with_async_twins(a):
    out = dict(a)
    for name, row in a.items():
        if not isinstance(row, (Local, Skip)):
            out[name + "_async"] = row
    return out


def api_args(f):
    return {
        "close": Local(),
        "endpoint_url": Local(("v1/x",)),
        "git_repo_url": Local(("proj-1", "repo")),
        "artifact_storage_project_id": (),
        "upsert_application": ('{"name": "app"}', b"PK\x05\x06" + b"\0" * 18, False),
        "delete_application": ("app",),
        "delete_sandbox_image": ("img",),
        "find_sandbox_image_by_name": ("org-1", "proj-1", "img"),
        "list_sandbox_images": ("org-1", "proj-1"),
        "create_git_repo": ("proj-1", "repo"),
        "list_git_repos": ("proj-1",),
        "delete_git_repo": ("proj-1", "repo"),
        "fork_git_repo": ("proj-1", "repo", "base"),
        "archive_git_repo": ("proj-1", "repo"),
        "restore_git_repo": ("proj-1", "repo"),
        "git_repo_info": ("proj-1", "repo"),
        "list_git_branches": ("proj-1", "repo"),
        "list_git_refs": ("proj-1", "repo"),
        "delete_git_branch": ("proj-1", "repo", "feature"),
        "list_git_operations": ("proj-1", "repo"),
        "git_credential": ("proj-1", "repo"),
        "git_commit_status": ("proj-1", "repo", "job-1"),
        "push_git_worktree": ("proj-1", "repo", f.path("tree"), "main", "msg", None),
        "create_filesystem": ("proj-1", "fs"),
        "fork_filesystem": ("proj-1", "fs", "base"),
        "list_filesystems": ("proj-1",),
        "filesystem_meta": ("proj-1", "fs"),
        "delete_filesystem": ("proj-1", "fs"),
        "filesystem_ref_status": ("proj-1", "fs", "main"),
        "retain_filesystem_snapshot": ("proj-1", "fs", "msg", "req-1"),
        "list_filesystem_snapshots": ("proj-1", "fs"),
        "delete_filesystem_snapshot": ("proj-1", "fs", "0" * 64),
        "read_filesystem_file": ("proj-1", "fs", "a.txt", ""),
        "list_filesystem_tree": ("proj-1", "fs", "", ""),
        "push_filesystem_files": ("proj-1", "fs", [], [], [], [], "msg", "main"),
        "push_filesystem_paths": ("proj-1", "fs", [], "msg", "main"),
        "merge_git_repo": ("proj-1", "repo", "main", "feature"),
        "git_commit_conflicts": ("proj-1", "repo", "c0ffee"),
        "applications_json": (),
        "application_manifest_json": ("app",),
        "run_request": ("app", []),
        "wait_on_request_completion": ("app", "req-1"),
        "request_metadata_json": ("app", "req-1"),
        "request_output_bytes": ("app", "req-1"),
        "list_secrets_json": (),
        "start_image_build": ("/svc", "graph", "1", "fn", "img", "img-1", b"archive"),
        "create_application_build": ("/svc", APP_REQUEST, [("p", b"archive")]),
        "application_build_info_json": ("/svc", "ab-1"),
        "cancel_application_build": ("/svc", "ab-1"),
        "build_info_json": ("/svc", "b-1"),
        "cancel_build": ("/svc", "b-1"),
        "stream_build_logs_json": ("/svc", "b-1"),
        "stream_build_logs_to_stderr": ("/svc", "b-1"),
        "stream_build_logs_to_stderr_prefixed": ("/svc", "b-1", "img"),
    }


def document_ai_args(f):
    return {
        "close": Local(),
        "request_json": ("GET", "v1/things"),
        "upload_file_json": ("doc.pdf", b"%PDF-1.4\n"),
        "parse_events_json": ("parse-1",),
    }


def desktop_args(f):
    return {name: DESKTOP_SESSION for name in public_methods(CloudSandboxDesktopClient)}


AGENT_TASK = Skip("waits on the agent's own task, which registers and heartbeats by itself and "
                  "ends only on a signal or a fence; test_function_agent.py meets the Function "
                  "Service's faults in a runner process")


def agent_args(f):
    return {"next_input": AGENT_TASK, "submit_output": AGENT_TASK}


def function_args(f):
    return {
        "validate_managed_name": Local(("web-1",)),
        "create_image_context_file": Local(("base-img", "1.0", "[]", f.path("context.tar.gz"))),
        # The module functions take the URL themselves; see `call_for`.
        "build_sandbox_image": ("TOKEN", f.path("ctx", "Dockerfile")),
        "import_sandbox_image": ("TOKEN", "docker.io/library/alpine:3"),
    }


ARGS = {
    "CloudApiClient": api_args,
    MINTED: api_args,
    "CloudSandboxClient": sandbox_args,
    "CloudSandboxProxyClient": proxy_args,
    "CloudDocumentAIClient": document_ai_args,
    "CloudSandboxDesktopClient": desktop_args,
    "FunctionAgentCore": agent_args,
    "module": function_args,
}


def minted_methods():
    """The repository methods, which mint a credential before their own request."""
    return [m for m in public_methods(CloudApiClient)
            if "git" in m and m not in ("git_repo_url", "git_credential")]


def method_ids():
    """(owner, method) of every public method and module function; the
    repository methods a second time with their credential minted."""
    ids = [(c, m) for c, cls in CLASSES.items() for m in public_methods(cls)]
    ids += [(MINTED, m) for m in minted_methods()]
    ids += [("CloudSandboxDesktopClient", "__init__")]
    ids += [("module", n) for n in public_functions()]
    return ids


def row_for(files, owner, method):
    if owner == "CloudSandboxDesktopClient" and method == "__init__":
        return ()
    return ARGS[owner](files).get(method)


def call_for(owner, method, row, url, clients, timeout=LONG_TIMEOUT_SEC):
    """A no-argument callable making the call (an awaitable one for `_async`)."""
    if owner == "module":
        fn = getattr(_cloud_sdk, method)
        if method in ("build_sandbox_image", "import_sandbox_image"):
            return lambda: fn(url, *row, cpus=1.0, memory_mb=512, disk_mb=1024)
        return lambda: fn(*row)
    if owner == "CloudSandboxDesktopClient":
        return lambda: CloudSandboxDesktopClient(url, "sb-1", connect_timeout_sec=TIMEOUT_SEC,
                                                 api_key=KEY)
    client = clients.get((owner, url))
    if client is None:
        client = clients[(owner, url)] = make_client(owner, url, timeout)
    return lambda: getattr(client, method)(*row)


class Outcome:
    """What one call did, kept small: the type and arguments of its exception
    (the message cut to its first 500 characters), or the size of its result.
    Nothing refers back to the call, so its client can go away."""

    def __init__(self, value=None, error=None, seconds=0.0, finished=True, core_wait=0.0):
        # core_wait: of `seconds`, what the calling thread spent waiting for a
        # core (a blocking call drives its request on that thread; 0 for the
        # awaitable ones, whose requests run on the runtime's threads).
        self.seconds, self.finished, self.core_wait = seconds, finished, core_wait
        self.error_type = type(error) if error is not None else None
        self.error_args = None
        if error is not None:
            self.error_args = tuple(a[:500] if isinstance(a, str) else a for a in error.args)
        self.value_repr = repr(value)[:120] if error is None else None
        self.value_len = payload_len(value)

    @property
    def raised(self):
        return self.error_type is not None

    def __repr__(self):
        if not self.finished:
            return "<still running after %.1f s>" % self.seconds
        if self.raised:
            what = "raised %s%r" % (self.error_type.__name__, self.error_args)
        else:
            what = "returned %s" % self.value_repr
        if self.core_wait >= 0.01:
            return "<%s in %.2f s, %.2f s of them waiting for a core>" % (what, self.seconds, self.core_wait)
        return "<%s in %.2f s>" % (what, self.seconds)


def payload_len(value):
    """Length of a result's text or bytes (the longest part of a tuple)."""
    if isinstance(value, (str, bytes)):
        return len(value)
    if isinstance(value, tuple):
        return max([payload_len(v) for v in value] or [0])
    return 0


def run_all(calls, deadline_sec, throttle=None):
    """Makes every call at once: blocking ones each on a thread of their own,
    awaitable ones on one event loop. `calls`: {key: (is_async, callable)};
    `throttle`: {key: semaphore name} for calls that must not all run at once.
    Returns {key: Outcome}; a call still running at the deadline is reported
    unfinished (its thread is left to end by itself)."""
    results = {}
    lock = threading.Lock()
    limits = {}

    def blocking(key, fn, sem):
        t0 = time.monotonic()
        if sem is not None:
            sem.acquire()
        waited0 = this_thread_waited()
        value = error = None
        try:
            value = fn()
        except BaseException as e:  # noqa: B902: the outcome is what the test checks
            error = e
        out = Outcome(value=value, error=error, seconds=time.monotonic() - t0,
                      core_wait=this_thread_waited() - waited0)
        if sem is not None:
            sem.release()
        with lock:
            results[key] = out

    started = time.monotonic()
    threads = []
    async_calls = {}
    for key, (is_async, fn) in calls.items():
        group = (throttle or {}).get(key)
        if is_async:
            async_calls[key] = (fn, group)
            continue
        sem = None
        if group is not None:
            sem = limits.setdefault(("t",) + group, threading.Semaphore(group[1]))
        t = threading.Thread(target=blocking, args=(key, fn, sem), daemon=True)
        t.start()
        threads.append(t)

    async def one(key, fn, sem):
        t0 = time.monotonic()
        if sem is not None:
            await sem.acquire()
        try:
            value = await fn()
            out = Outcome(value=value, seconds=time.monotonic() - t0)
        except BaseException as e:  # noqa: B902
            out = Outcome(error=e, seconds=time.monotonic() - t0)
        finally:
            if sem is not None:
                sem.release()
        with lock:
            results[key] = out

    async def all_async():
        sems = {}
        tasks = []
        for key, (fn, group) in async_calls.items():
            sem = None
            if group is not None:
                sem = sems.setdefault(group, asyncio.Semaphore(group[1]))
            tasks.append(asyncio.ensure_future(one(key, fn, sem)))
        if tasks:
            await asyncio.wait(tasks, timeout=deadline_sec)
        return tasks

    if async_calls:
        asyncio.run(_bounded(all_async))
    for t in threads:
        t.join(max(0.0, deadline_sec - (time.monotonic() - started)))
    with lock:
        for key in calls:
            if key not in results:
                results[key] = Outcome(seconds=time.monotonic() - started, finished=False)
        return dict(results)


async def _bounded(make):
    # Tasks still pending at the deadline are left unfinished, not cancelled:
    # the report names them.
    tasks = await make()
    pending = [t for t in tasks if not t.done()]
    for t in pending:
        t.cancel()
    if pending:
        await asyncio.wait(pending, timeout=1.0)


# How a method's result depends on the answer body. A method not named here
# decodes a JSON record from the body.
UNREAD = "unread"          # the status alone decides; the body is not read
TEXT = "text"              # the body is handed back as it came
JSON_VALUE = "json_value"  # any JSON value is handed back
EVENTS = "events"          # an event stream; a body that is not one holds no events
TYPED_EVENTS = "typed_events"  # an event stream whose content type is checked first
PROGRESS = "progress"      # an event stream that must end with the request's completion
ENVELOPE = "envelope"      # status, headers and body handed back, for any status
CHECKED_BODY = "checked_body"  # a body that cannot be read or decoded is "bad response body"

RESULT_KINDS = {
    ("CloudApiClient", "cancel_build"): UNREAD,
    ("CloudApiClient", "delete_application"): UNREAD,
    ("CloudApiClient", "delete_sandbox_image"): UNREAD,
    ("CloudApiClient", "upsert_application"): UNREAD,
    ("CloudApiClient", "application_manifest_json"): TEXT,
    ("CloudApiClient", "applications_json"): TEXT,
    ("CloudApiClient", "build_info_json"): TEXT,
    ("CloudApiClient", "request_metadata_json"): TEXT,
    ("CloudApiClient", "request_output_bytes"): TEXT,
    ("CloudApiClient", "start_image_build"): TEXT,
    ("CloudApiClient", "stream_build_logs_json"): EVENTS,
    ("CloudApiClient", "stream_build_logs_to_stderr"): EVENTS,
    ("CloudApiClient", "stream_build_logs_to_stderr_prefixed"): EVENTS,
    ("CloudApiClient", "wait_on_request_completion"): PROGRESS,
    ("CloudSandboxClient", "delete_pool"): UNREAD,
    ("CloudSandboxClient", "delete_sandbox"): UNREAD,
    ("CloudSandboxClient", "delete_snapshot"): UNREAD,
    ("CloudSandboxClient", "suspend_sandbox"): UNREAD,
    ("CloudSandboxClient", "resume_sandbox"): UNREAD,
    ("CloudSandboxProxyClient", "close_stdin"): UNREAD,
    ("CloudSandboxProxyClient", "kill_process"): UNREAD,
    ("CloudSandboxProxyClient", "write_stdin"): UNREAD,
    ("CloudSandboxProxyClient", "write_file"): UNREAD,
    ("CloudSandboxProxyClient", "upload_file"): UNREAD,
    ("CloudSandboxProxyClient", "delete_file"): UNREAD,
    ("CloudSandboxProxyClient", "read_file_bytes"): TEXT,
    ("CloudSandboxProxyClient", "create_pty_session_json"): JSON_VALUE,
    ("CloudSandboxProxyClient", "follow_stdout_json"): TYPED_EVENTS,
    ("CloudSandboxProxyClient", "follow_stderr_json"): TYPED_EVENTS,
    ("CloudSandboxProxyClient", "follow_output_json"): TYPED_EVENTS,
    ("CloudSandboxProxyClient", "run_process_json"): TYPED_EVENTS,
    ("CloudDocumentAIClient", "request_json"): ENVELOPE,
    ("CloudDocumentAIClient", "upload_file_json"): ENVELOPE,
    ("CloudDocumentAIClient", "parse_events_json"): EVENTS,
    # Past the mint, the repository answers themselves.
    (MINTED, "create_git_repo"): UNREAD,
    (MINTED, "fork_git_repo"): UNREAD,
    (MINTED, "archive_git_repo"): UNREAD,
    (MINTED, "restore_git_repo"): UNREAD,
    (MINTED, "delete_git_repo"): UNREAD,
    (MINTED, "delete_git_branch"): UNREAD,
    (MINTED, "git_commit_status"): CHECKED_BODY,
    (MINTED, "git_commit_conflicts"): CHECKED_BODY,
    (MINTED, "merge_git_repo"): CHECKED_BODY,
    (MINTED, "push_git_worktree"): CHECKED_BODY,
}


def result_kind(owner, method):
    base = method[:-len("_async")] if method.endswith("_async") else method
    return RESULT_KINDS.get((owner, base), "record")
