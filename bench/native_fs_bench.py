"""Group (f): reading a native filesystem file in ranged parts.

The large file nginx serves is described as one native filesystem file: the
read plan comes from the fake storage service (tests/fakes/fake_platform.py,
one scripted page), its parts are ranged GETs of the file on nginx, each part
with its BLAKE3 content id and the file with its own (computed with b3sum,
as the fake's storage world does). Rows, best of three runs each:
  - curl fetching the same ranges, 8 at a time (curl --parallel, one
    process, every part to /dev/null): the floor;
  - _cloud_sdk CloudApiClient.read_filesystem_file (its git credential from
    the environment): the read plan, 8 part fetches in flight, each part's
    content id checked and the whole file's, the bytes in one buffer. Until
    that method is built the row is the same read driven from C++
    (bench_native_read, built with the project), without the credential step
    and the Python call.
"""

import json
import os
import subprocess
import sys
import time

MIB = 1 << 20
PART_MIB = 8
IN_FLIGHT = 8
RUNS = 3
DOMAIN = b"quillmarsh.fs.file-content.v1\0"
PROJECT, FILESYSTEM, PATH = "bench", "fs", "big.bin"
GOAL = ">= 0.8x curl's rate, peak RSS growth <= 1.5x the file"


def blake3_content_id(chunks):
    """The content id of the bytes the chunks make up, by b3sum."""
    p = subprocess.Popen(["b3sum", "--no-names"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    p.stdin.write(DOMAIN)
    for c in chunks:
        p.stdin.write(c)
    p.stdin.close()
    out = p.stdout.read().decode().strip()
    if p.wait() != 0 or len(out) != 64:
        raise RuntimeError("b3sum failed")
    return out


def read_plan(big_path, blob_url):
    """The one-page read plan of the file, and the ranges of its parts."""
    size = os.path.getsize(big_path)
    parts, ranges = [], []
    with open(big_path, "rb") as f:
        for offset in range(0, size, PART_MIB * MIB):
            data = f.read(PART_MIB * MIB)
            parts.append({"url": blob_url, "offset": offset, "stored_len": len(data),
                          "logical_len": len(data), "compression": "raw",
                          "content_id": blake3_content_id([data]), "hash_algorithm": "blake3"})
            ranges.append((offset, offset + len(data) - 1))

    def whole():
        with open(big_path, "rb") as f:
            while chunk := f.read(MIB):
                yield chunk
    page = {"logical_len": size, "content_id": blake3_content_id(whole()),
            "hash_algorithm": "blake3", "parts": parts}
    return page, ranges, size


def curl_parallel(url, ranges):
    """One curl process fetching every range, IN_FLIGHT at a time; its wall time."""
    cmd = ["curl", "--parallel", "--parallel-max", str(IN_FLIGHT)]
    for i, (first, last) in enumerate(ranges):
        if i:
            cmd.append("--next")
        cmd += ["-s", "--fail", "-r", f"{first}-{last}", "-o", "/dev/null",
                "-w", "%{http_code} %{size_download}\\n", url]
    start = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=600)
    seconds = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError(f"curl exited {r.returncode}: {r.stderr.strip()[-300:]}")
    lines = [ln.split() for ln in r.stdout.strip().splitlines()]
    if len(lines) != len(ranges) or any(code != "206" for code, _ in lines):
        raise RuntimeError(f"curl did not get every part as 206: {r.stdout[-300:]}")
    got = sum(int(n) for _, n in lines)
    return {"seconds": round(seconds, 4), "bytes": got, "processes": 1}


PY_CHILD = r"""
try:
    from _cloud_sdk import CloudApiClient
    if not hasattr(CloudApiClient, "read_filesystem_file"):
        raise NotImplementedError("CloudApiClient.read_filesystem_file is not built yet")
    client = CloudApiClient(sys.argv[1], api_key="bench-key")
    reset_peak()
    base = status_kib("VmRSS")
    t0 = time.perf_counter()
    data = client.read_filesystem_file(sys.argv[2], sys.argv[3], sys.argv[4], "")
    seconds = time.perf_counter() - t0
    peak = status_kib("VmHWM")
except Exception as e:
    na = isinstance(e, (NotImplementedError, ImportError)) or "not implemented" in str(e).lower()
    print(json.dumps({"not_available" if na else "error": f"{type(e).__name__}: {e}"}))
    sys.exit(0)
print(json.dumps({"seconds": seconds, "bytes": len(data), "baseline_rss_kib": base,
                  "peak_rss_kib": peak}))
"""


def python_read(root, prelude, storage_url):
    """One read by CloudApiClient.read_filesystem_file in a child of its own; the
    git credential comes from the environment, so no token is minted."""
    env = dict(os.environ, BENCH_MODULE_DIR=os.path.join(root, "build", "python"),
               QUILLMARSH_GIT_TOKEN="bench-token", QUILLMARSH_GIT_USERNAME="bench")
    r = subprocess.run([sys.executable, "-c", prelude + PY_CHILD, storage_url, PROJECT, FILESYSTEM, PATH],
                       env=env, capture_output=True, text=True, timeout=600)
    line = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
    if not line:
        return {"error": r.stderr.strip()[-300:] or f"the child exited {r.returncode}"}
    return json.loads(line)


def sdk_read(exe, storage_url):
    """One read by bench_native_read; its own figures."""
    if not os.path.exists(exe):
        return {"error": f"{exe} is not built (make build)"}
    r = subprocess.run([exe, storage_url, PROJECT, FILESYSTEM, PATH], capture_output=True,
                       text=True, timeout=600)
    line = r.stdout.strip().splitlines()[-1] if r.stdout.strip() else ""
    if not line:
        return {"error": r.stderr.strip()[-300:] or f"bench_native_read exited {r.returncode}"}
    return json.loads(line)


def best(runs):
    return dict(min(runs, key=lambda r: r["seconds"]))


def bench_native_fs(ng, root, prelude):
    """The rows; `prelude` starts the Python child (run.py's peak-measuring helpers)."""
    sys.path.insert(0, os.path.join(root, "tests"))
    from fakes.control import FakePlatform  # noqa: E402  (the tests' own fake)

    big_path = os.path.join(ng.dir, "static", "big.bin")
    blob_url = ng.url("/static/big.bin") + "?X-Amz-Signature=bench"
    page, ranges, size = read_plan(big_path, blob_url)
    rows = {"parts": len(ranges), "part_bytes": PART_MIB * MIB, "file_bytes": size}

    curl_runs = []
    try:
        for _ in range(RUNS):
            curl_runs.append(curl_parallel(ng.url("/static/big.bin"), ranges))
        row = best(curl_runs)
        if row["bytes"] != size:
            raise RuntimeError(f"curl got {row['bytes']} of {size} bytes")
        row["mib_per_s"] = round(size / row["seconds"] / MIB, 1)
        rows["curl --parallel"] = row
    except Exception as e:
        rows["curl --parallel"] = {"error": f"{type(e).__name__}: {e}"}

    exe = os.path.join(root, "build", "bench", "bench_native_read")
    with FakePlatform() as fake:
        fake.script("GET", f"/project/{PROJECT}/repos/{FILESYSTEM}/fs/read-plan/{PATH}",
                    {"status": 200, "json": page}, query="after_offset=0&limit=4096")
        # The Python method once it is built; until then the same read from C++.
        name, read = "_cloud_sdk read_filesystem_file", lambda: python_read(root, prelude, fake.base_url)
        if "not_available" in read():
            name, read = "_cloud_sdk read_native_file (C++)", lambda: sdk_read(exe, fake.base_url)
        runs = []
        for _ in range(RUNS):
            out = read()
            if "error" in out:
                break
            if out["bytes"] != size:
                out = {"error": f"the read returned {out['bytes']} of {size} bytes"}
                break
            out["peak_growth_bytes"] = max(out["peak_rss_kib"] - out["baseline_rss_kib"], 0) * 1024
            runs.append(out)
        if "error" in out:
            rows[name] = out
        else:
            row = best(runs)
            row["runs"] = len(runs)
            row["peak_growth_bytes"] = max(r["peak_growth_bytes"] for r in runs)
            row["growth_per_file_byte"] = round(row["peak_growth_bytes"] / size, 2)
            row["mib_per_s"] = round(size / row["seconds"] / MIB, 1)
            rows[name] = row
    return rows


def report_native_fs(rows, set_ratio):
    print(f"\n(f) native filesystem read of {rows['file_bytes'] // MIB} MiB in {rows['parts']} ranged"
          f" parts of {rows['part_bytes'] // MIB} MiB from nginx, {IN_FLIGHT} in flight;"
          "\n    ratio = rate / the rate of curl fetching the same parts")
    base = rows.get("curl --parallel", {}).get("mib_per_s")
    for name, r in rows.items():
        if not isinstance(r, dict):
            continue
        is_sdk = name.startswith("_cloud_sdk")
        target = f"  [target: {GOAL}]" if is_sdk else ""
        if "mib_per_s" not in r:
            print(f"    {name:36} error: {r.get('error', '?')}{target}")
            continue
        ratio = set_ratio(r, r["mib_per_s"], base, "MiB/s / curl --parallel's MiB/s",
                          GOAL if is_sdk else None)
        extra = (f"  peak RSS growth {r['peak_growth_bytes'] / MIB:.1f} MiB = "
                 f"{r['growth_per_file_byte']}x the file") if is_sdk else "  (wall time, one process)"
        print(f"    {name:36} {ratio:>7}  {r['mib_per_s']:>8.1f} MiB/s  "
              f"({r['seconds'] * 1e3:.0f} ms){extra}{target}")
