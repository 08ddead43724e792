"""Import-time surface of _cloud_sdk: names, exception types, class objects."""
import importlib.util
import inspect
import sys

import pytest

import _cloud_sdk

ALL = [
    "CloudApiClientError", "CloudSandboxClientError", "CloudDocumentAIClientError",
    "CloudApiClient", "CloudSandboxClient", "CloudSandboxProxyClient",
    "CloudSandboxDesktopClient", "CloudDocumentAIClient", "FunctionAgentCore",
    "create_image_context_file", "build_sandbox_image", "import_sandbox_image",
    "validate_managed_name",
]
EXCEPTIONS = ["CloudApiClientError", "CloudSandboxClientError", "CloudDocumentAIClientError"]

METHODS = {
    "CloudApiClient": "close (n), artifact_storage_project_id (n), upsert_application, delete_application, delete_sandbox_image, find_sandbox_image_by_name, list_sandbox_images, git_repo_url, create_git_repo, list_git_repos, delete_git_repo, fork_git_repo, archive_git_repo, restore_git_repo, git_repo_info, list_git_branches, list_git_refs, delete_git_branch, list_git_operations, git_credential, git_commit_status, push_git_worktree, create_filesystem, fork_filesystem, list_filesystems, filesystem_meta, delete_filesystem, filesystem_ref_status, retain_filesystem_snapshot, list_filesystem_snapshots, delete_filesystem_snapshot, read_filesystem_file, list_filesystem_tree, push_filesystem_files, push_filesystem_paths, merge_git_repo, git_commit_conflicts, applications_json (n), application_manifest_json, run_request, wait_on_request_completion, request_metadata_json, request_output_bytes, list_secrets_json, start_image_build, create_application_build, application_build_info_json, cancel_application_build, build_info_json, cancel_build, stream_build_logs_json, stream_build_logs_to_stderr, stream_build_logs_to_stderr_prefixed, endpoint_url",
    "CloudSandboxClient": "close (n), select_sandbox_proxy_url, create_sandbox, create_sandbox_no_wait, wait_for_sandbox, claim_sandbox, copy_sandbox, get_sandbox_json, list_sandboxes_json (n), list_archived_sandboxes_json, get_archived_sandbox_json, get_sandbox_logs_json, list_sandbox_log_processes_json, update_sandbox, delete_sandbox, suspend_sandbox, resume_sandbox, attach_file_system, detach_file_system, create_snapshot, get_snapshot_json, list_snapshots_json (n), delete_snapshot, create_pool, get_pool_json, list_pools_json (n), update_pool, delete_pool, create_sandbox_async, create_sandbox_no_wait_async, wait_for_sandbox_async, claim_sandbox_async, copy_sandbox_async, get_sandbox_json_async, list_sandboxes_json_async (n), list_archived_sandboxes_json_async, get_archived_sandbox_json_async, get_sandbox_logs_json_async, list_sandbox_log_processes_json_async, update_sandbox_async, delete_sandbox_async, suspend_sandbox_async, resume_sandbox_async, attach_file_system_async, detach_file_system_async, create_snapshot_async, get_snapshot_json_async, list_snapshots_json_async (n), delete_snapshot_async, create_pool_async, get_pool_json_async, list_pools_json_async (n), update_pool_async, delete_pool_async, connect_proxy",
    "CloudDocumentAIClient": "close (n), request_json, upload_file_json, parse_events_json",
    "CloudSandboxProxyClient": "close (n), base_url (n), start_process_json, list_processes_json (n), get_process_json, kill_process, restart_process_json, send_signal_json, write_stdin, close_stdin, get_stdout_json, get_stderr_json, get_output_json, follow_stdout_json, follow_stderr_json, follow_output_json, read_file_bytes, write_file, upload_file, delete_file, list_directory_json, create_pty_session_json, run_process_json, health_json (n), info_json (n), start_process_json_async, list_processes_json_async (n), get_process_json_async, kill_process_async, restart_process_json_async, send_signal_json_async, write_stdin_async, close_stdin_async, get_stdout_json_async, get_stderr_json_async, get_output_json_async, follow_stdout_json_async, follow_stderr_json_async, follow_output_json_async, read_file_bytes_async, write_file_async, upload_file_async, delete_file_async, list_directory_json_async, create_pty_session_json_async, run_process_json_async, health_json_async (n), info_json_async (n)",
    "CloudSandboxDesktopClient": "close (n), screenshot_png, move_mouse, mouse_press, mouse_release, click, double_click, scroll, key_down, key_up, press, type_text",
    "FunctionAgentCore": "next_input (n), submit_output",
}

CONSTRUCTORS = {
    "CloudApiClient": "(api_url, api_key=None, organization_id=None, project_id=None, namespace=None, user_agent=None)",
    "CloudSandboxClient": "(api_url, api_key=None, organization_id=None, project_id=None, namespace=None, user_agent=None, request_timeout_sec=None)",
    "CloudDocumentAIClient": "(api_url, api_key)",
    "CloudSandboxProxyClient": "(proxy_url, sandbox_id, api_key=None, organization_id=None, project_id=None, routing_hint=None, user_agent=None, request_timeout_sec=None)",
    "CloudSandboxDesktopClient": "(proxy_url, sandbox_id, port=5901, password=None, shared=True, connect_timeout_sec=10.0, api_key=None, organization_id=None, project_id=None, user_agent=None)",
    "FunctionAgentCore": "(function_service_url, registration_token, agent_id=None, incarnation=None, heartbeat_interval_ms=1000, request_timeout_ms=10000, io_transfer_timeout_ms=3600000, registration_attempts=120, registration_retry_ms=500, max_events_per_heartbeat=256, max_outbox_events=4096, shutdown_timeout_ms=10000, secret_service_workload_url=None, credential_request_timeout_ms=10000)",
}

# Signatures with defaults, and a sample of plain ones.
METHOD_SIGNATURES = [
    ("CloudApiClient", "create_git_repo", "($self, project_id, repo, default_branch=None)"),
    ("CloudApiClient", "git_credential", "($self, project_id, repo=None)"),
    ("CloudApiClient", "fork_filesystem", "($self, project_id, name, base, snapshot=None)"),
    ("CloudApiClient", "push_filesystem_files", "($self, project_id, name, files, deletes, moves, copies, message, branch, idempotency_key=None)"),
    ("CloudApiClient", "push_filesystem_paths", "($self, project_id, name, files, message, branch, idempotency_key=None)"),
    ("CloudApiClient", "merge_git_repo", "($self, project_id, repo, ours, theirs, preflight=False, deep=False, materialize=False, message=None, base=None)"),
    ("CloudApiClient", "list_secrets_json", "($self, organization_id=None, project_id=None, page_size=100)"),
    ("CloudApiClient", "stream_build_logs_to_stderr_prefixed", "($self, build_service_path, build_id, prefix, color=None)"),
    ("CloudApiClient", "close", "($self)"),
    ("CloudSandboxClient", "select_sandbox_proxy_url", "($self, sandbox_id, sandbox_url=None, ingress_endpoint=None, explicit_proxy_url=None)"),
    ("CloudSandboxClient", "wait_for_sandbox", "($self, sandbox_id, timeout_sec, poll_interval_sec=None)"),
    ("CloudSandboxClient", "wait_for_sandbox_async", "($self, sandbox_id, timeout_sec, poll_interval_sec=None)"),
    ("CloudSandboxClient", "claim_sandbox", "($self, pool_id, request_json=None)"),
    ("CloudSandboxClient", "list_archived_sandboxes_json", "($self, limit=None, cursor=None, direction=None)"),
    ("CloudSandboxClient", "attach_file_system", "($self, sandbox_id, file_system_id, mount_path, read_only=False, prefetch=False, snapshot_id=None, owner=None)"),
    ("CloudSandboxClient", "create_snapshot", "($self, sandbox_id, snapshot_type=None)"),
    ("CloudSandboxClient", "connect_proxy", "($self, proxy_url, sandbox_id, routing_hint=None, request_timeout_sec=None)"),
    ("CloudSandboxClient", "get_sandbox_json", "($self, sandbox_id)"),
    ("CloudSandboxClient", "list_sandboxes_json_async", "($self)"),
    ("CloudDocumentAIClient", "request_json", "($self, method, path, body_json=None)"),
    ("CloudSandboxProxyClient", "write_stdin_async", "($self, process, data)"),
    ("CloudSandboxDesktopClient", "mouse_press", "($self, button=\"left\", x=None, y=None)"),
    ("CloudSandboxDesktopClient", "click", "($self, button=\"left\", x=None, y=None)"),
    ("CloudSandboxDesktopClient", "double_click", "($self, button=\"left\", x=None, y=None, delay_ms=50)"),
    ("CloudSandboxDesktopClient", "scroll", "($self, steps, x=None, y=None)"),
    ("FunctionAgentCore", "submit_output", "($self, output_json)"),
]

FUNCTIONS = {
    "create_image_context_file": "(base_image, sdk_version, operations_json, file_path)",
    "validate_managed_name": "(name)",
    "import_sandbox_image": "(api_url, token, image_reference, registered_name=None, disk_mb=None, builder_disk_mb=None, cpus=None, memory_mb=None, is_public=False, organization_id=None, project_id=None, namespace=None, use_scope_headers=False, user_agent=None, docker_compat=False, cas=False, emit=None)",
}


def test_all_names_in_order_and_star_import():
    assert _cloud_sdk.__all__ == ALL
    namespace = {}
    exec("from _cloud_sdk import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(ALL)
    assert _cloud_sdk.__doc__ == ""


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_types(name):
    exc = getattr(_cloud_sdk, name)
    assert exc.__module__ == "_cloud_sdk"
    assert exc.__name__ == name
    assert exc.__doc__ is None
    assert exc.__bases__ == (Exception,)
    for other in EXCEPTIONS:
        if other != name:
            assert not issubclass(exc, getattr(_cloud_sdk, other))


def test_reimport_into_fresh_module_shares_types():
    spec = importlib.util.find_spec("_cloud_sdk")
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh is not _cloud_sdk
    assert fresh.__all__ == ALL
    for name in EXCEPTIONS + list(CONSTRUCTORS):
        assert getattr(fresh, name) is getattr(_cloud_sdk, name)
    # Functions are new objects bound to the new module.
    assert fresh.validate_managed_name is not _cloud_sdk.validate_managed_name
    assert fresh.validate_managed_name.__self__ is fresh
    assert fresh.validate_managed_name.__module__ == "_cloud_sdk"


@pytest.mark.parametrize("cls_name,signature", CONSTRUCTORS.items())
def test_class_objects(cls_name, signature):
    cls = getattr(_cloud_sdk, cls_name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls_name
    assert cls.__text_signature__ == signature
    assert not cls.__doc__  # no text beyond the signature
    assert str(inspect.signature(cls)) == signature


@pytest.mark.parametrize("cls_name", METHODS)
def test_method_tables_in_order(cls_name):
    cls = getattr(_cloud_sdk, cls_name)
    expected = [m.replace(" (n)", "") for m in METHODS[cls_name].split(", ")]
    present = [k for k, v in vars(cls).items() if inspect.ismethoddescriptor(v)]
    assert present == expected
    for entry in METHODS[cls_name].split(", "):
        name = entry.replace(" (n)", "")
        doc = getattr(cls, name).__text_signature__
        if entry.endswith(" (n)"):
            assert doc == "($self)", name
        else:
            assert doc.startswith("($self"), name
        if name.endswith("_async"):
            twin = getattr(cls, name[: -len("_async")]).__text_signature__
            assert doc == twin, name


@pytest.mark.parametrize("cls_name,method,signature", METHOD_SIGNATURES)
def test_method_text_signatures(cls_name, method, signature):
    assert getattr(getattr(_cloud_sdk, cls_name), method).__text_signature__ == signature


def test_documentation_texts():
    api = _cloud_sdk.CloudApiClient
    assert api.artifact_storage_project_id.__doc__.startswith(
        "Return the project selected by ingress for Artifact Storage operations.\n\n")
    assert api.list_filesystems.__doc__ == "List every filesystem in the project (all pages, cache-fenced)."
    sandbox = _cloud_sdk.CloudSandboxClient
    assert sandbox.wait_for_sandbox_async.__doc__ == "Awaitable counterpart of `wait_for_sandbox`."
    assert sandbox.get_sandbox_json.__doc__ is None
    assert _cloud_sdk.validate_managed_name.__doc__.startswith(
        "Validate a managed-process name client-side, raising `ValueError` on failure.")


# Methods whose docstring goes on after the signature, with their whole text.
DOCUMENTED = [
    ("CloudApiClient", "artifact_storage_project_id",
     "Return the project selected by ingress for Artifact Storage operations.\n"
     "\n"
     "This uses the ordinary short-lived Artifact Storage credential mint. It does not\n"
     "introspect the API key, and the resulting credential remains cached for subsequent\n"
     "repository/filesystem requests."),
    ("CloudApiClient", "find_sandbox_image_by_name",
     "Look up a registered sandbox image (template) by name.\n"
     "\n"
     "Returns the template JSON, or `None` when no image with that name\n"
     "exists. When organization/project are both omitted, the authenticated\n"
     "API key supplies the scope through the token-scoped Platform API route."),
    ("CloudApiClient", "list_sandbox_images",
     "List all registered sandbox images (templates) for the given scope.\n"
     "\n"
     "Returns a JSON array of templates. When organization/project are both\n"
     "omitted, the authenticated API key supplies the scope."),
    ("CloudApiClient", "create_filesystem",
     'Create a filesystem (an artifact-storage repo of kind "filesystem").\n'
     "\n"
     'Returns JSON `{"trace_id", "default_branch"}` \u2014 the effective default\n'
     'branch differs from "main" only when a lost-response retry adopted a\n'
     "pre-existing filesystem."),
    ("CloudApiClient", "list_filesystems",
     "List every filesystem in the project (all pages, cache-fenced)."),
    ("CloudApiClient", "filesystem_meta",
     "Point-read one filesystem's identity (name, status, kind, default branch)."),
    ("CloudApiClient", "filesystem_ref_status",
     "One ref's head + movement generation for a filesystem branch."),
    ("CloudApiClient", "read_filesystem_file",
     "Raw file bytes at `version` (branch, ref, or commit)."),
    ("CloudApiClient", "list_filesystem_tree",
     "One directory's full listing at `version` (all pages), as\n"
     '`{"entries": [...]}`.'),
    ("CloudApiClient", "push_filesystem_files",
     "Write `files` and delete `deletes` in one atomic commit on `branch`.\n"
     "\n"
     "`idempotency_key` must be stable for one logical write: it is what\n"
     "makes a retried submit reattach to the same durable commit job."),
    ("CloudSandboxClient", "create_sandbox_no_wait",
     "Wait-free create (ADR 0086): sends `wait: false` and returns the\n"
     "acknowledgement as soon as the sandbox is durable. Like the blocking\n"
     "create it is not idempotent, so only failures that provably never\n"
     "reached the server are replayed."),
    ("CloudSandboxClient", "wait_for_sandbox",
     "Poll the sandbox every `poll_interval_sec` until it leaves `pending`\n"
     "or `timeout_sec` elapses (ADR 0086), returning the last observed\n"
     "`SandboxInfo`. A still-pending result means the budget ran out while\n"
     "the sandbox kept its place in the queue; nothing here deletes it."),
    ("CloudSandboxClient", "create_sandbox_no_wait_async",
     "Awaitable counterpart of `create_sandbox_no_wait`."),
    ("CloudSandboxClient", "wait_for_sandbox_async",
     "Awaitable counterpart of `wait_for_sandbox`."),
]


@pytest.mark.parametrize("cls_name,method,text", DOCUMENTED, ids=[d[1] for d in DOCUMENTED])
def test_documentation_text_in_full(cls_name, method, text):
    assert getattr(getattr(_cloud_sdk, cls_name), method).__doc__ == text


@pytest.mark.parametrize("name,signature", FUNCTIONS.items())
def test_module_functions(name, signature):
    fn = getattr(_cloud_sdk, name)
    assert fn.__text_signature__ == signature
    assert fn.__module__ == "_cloud_sdk"


def test_dropping_last_reference_frees_the_instance():
    import gc
    import weakref

    class Sub(_cloud_sdk.CloudApiClient):
        pass

    client = Sub("http://127.0.0.1:1")
    ref = weakref.ref(client)
    del client
    gc.collect()
    assert ref() is None


# A child under a limit that leaves room for only some of the runtime's
# threads: `room` more threads than it has, as a user of its own (the limit
# counts every thread of the user; root has none), or `room` more bytes of
# address space once the module's file is mapped (thread stacks take it). It
# imports the module twice with another thread of its own serving meanwhile,
# and prints what each import raised.
# The user of its own keeps root's right to read and search every directory
# (and nothing else: with CAP_SYS_RESOURCE or CAP_SYS_ADMIN the thread limit
# would not hold), so the module and the interpreter's library are reached
# wherever the checkout lies, a directory only root may enter too. A child
# that cannot set itself up exits with SETUP_FAILED and says why.
SETUP_FAILED = 3
UNDER_A_THREAD_LIMIT = r"""
import ctypes, importlib.util, os, queue, resource, sys, threading
limit, room = sys.argv[1], int(sys.argv[2])

def cannot_set_up(why):
    print(f"cannot set up the child: {why}", file=sys.stderr)
    sys.exit(SETUP_FAILED)

if limit == "threads":
    uid = int(sys.argv[3])
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_KEEPCAPS, CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH = 8, 1, 2
    if libc.prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0:
        cannot_set_up(f"prctl(PR_SET_KEEPCAPS): {os.strerror(ctypes.get_errno())}")
    os.setgroups([])
    os.setresgid(uid, uid, uid)
    os.setresuid(uid, uid, uid)

    class CapHeader(ctypes.Structure):
        _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]

    class CapData(ctypes.Structure):
        _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32),
                    ("inheritable", ctypes.c_uint32)]

    header, data = CapHeader(0x20080522, 0), (CapData * 2)()
    data[0].effective = data[0].permitted = (1 << CAP_DAC_OVERRIDE) | (1 << CAP_DAC_READ_SEARCH)
    if libc.capset(ctypes.byref(header), data) != 0:
        cannot_set_up(f"capset(CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH): {os.strerror(ctypes.get_errno())}")
    spec = importlib.util.find_spec("_cloud_sdk")
    try:
        open(spec.origin, "rb").close()
    except (AttributeError, OSError) as e:
        cannot_set_up(f"uid {uid} cannot read the module on {sys.path}: {e!r}")
asks, answers = queue.Queue(), queue.Queue()
echo = threading.Thread(target=lambda: [answers.put(n) for n in iter(asks.get, None)], daemon=True)
echo.start()
if limit == "threads":
    threads = len(os.listdir("/proc/self/task"))
    resource.setrlimit(resource.RLIMIT_NPROC, (threads + room, threads + room))
else:
    ctypes.CDLL(importlib.util.find_spec("_cloud_sdk").origin)
    with open("/proc/self/status") as f:
        mapped = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))
    resource.setrlimit(resource.RLIMIT_AS, (mapped + room, mapped + room))
outcomes = []
for attempt in range(2):
    try:
        import _cloud_sdk
        outcomes.append("imported")
    except BaseException as e:
        outcomes.append(f"{type(e).__name__}: {e}")
    sys.modules.pop("_cloud_sdk", None)
    asks.put(attempt)
    outcomes.append(f"echo {answers.get(timeout=30)}")
print("\n".join(outcomes))
""".replace("SETUP_FAILED", str(SETUP_FAILED))


def _thread_limit_cases():
    import os
    n = max(2, os.cpu_count() or 1)
    return [
        ("threads", 0, f"cannot create runtime worker thread 1 of {n}: "),
        ("threads", 3, f"cannot create runtime worker thread 4 of {n}: "),
        ("threads", n + 2, f"cannot create blocking-pool thread 3 of {n}: "),
        ("threads", 2 * n - 1, f"cannot create blocking-pool thread {n} of {n}: "),
        # Room for a few stacks of 8 MiB, the usual size; smaller ones fill
        # it later, still among the workers.
        ("memory", 28 << 20, "cannot create runtime worker thread "),
    ]


@pytest.mark.parametrize("limit,room,refusal", _thread_limit_cases())
def test_import_under_a_thread_limit_raises_every_time(limit, room, refusal):
    import os
    import random
    import subprocess

    args = [limit, str(room)]
    if limit == "threads":
        if os.geteuid() != 0:
            pytest.skip("needs root to become a user with no other threads")
        args.append(str(random.randrange(10 ** 6, 2 * 10 ** 9)))
    # A hang is the fault: the child is killed after the limit.
    done = subprocess.run([sys.executable, "-c", UNDER_A_THREAD_LIMIT, *args],
                          capture_output=True, text=True, timeout=60)
    if done.returncode == SETUP_FAILED:
        pytest.fail(f"the test could not set itself up: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[1::2] == ["echo 0", "echo 1"]
    for line in lines[0::2]:
        assert line.startswith(f"InternalFault: {refusal}"), lines
