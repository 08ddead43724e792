"""Group (d): hashing and chunking a worktree before a push.

Writes a worktree of mixed file sizes (deterministic content, half of it
random bytes, half base64 text), reads it once so that every row finds it in
the page cache, then measures, best of three runs each:
  - bench_ingest_hash (built with the project): the push's hashing phase,
    one job per file on the runtime's blocking pool, git blob ids and FastCDC
    chunks with their SHA-256 digests;
  - sha256sum over the same files on all cores (xargs -P), the floor;
  - git add -A of the tree in a fresh repository, what a user would do
    instead; its index also checks every blob id of the first row.
"""

import os
import random
import shutil
import subprocess
import tempfile
import time

MIB = 1 << 20
# (share of the bytes, smallest, largest file size)
SIZE_CLASSES = [(0.10, 1, 16 << 10), (0.30, 16 << 10, MIB), (0.60, MIB, 64 * MIB)]
FILES_PER_DIR = 100
RUNS = 3


def plan_worktree(total_bytes, seed=25):
    """[(relative path, size, kind)] whose sizes add up to total_bytes."""
    rng = random.Random(seed)
    sizes = []
    for share, low, high in SIZE_CLASSES:
        budget = int(total_bytes * share)
        while budget > 0:
            size = min(budget, rng.randint(low, high))
            sizes.append(size)
            budget -= size
    sizes[-1] += total_bytes - sum(sizes)
    rng.shuffle(sizes)
    return [(f"d{i // FILES_PER_DIR:03d}/f{i:05d}.{'txt' if i % 2 else 'bin'}", size,
             "text" if i % 2 else "binary") for i, size in enumerate(sizes)]


def write_worktree(root, plan, seed=25):
    import base64
    rng = random.Random(seed)
    for rel, size, kind in plan:
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if kind == "text":
            data = base64.encodebytes(rng.randbytes(size * 3 // 4 + 3))[:size]
        else:
            data = rng.randbytes(size)
        with open(path, "wb") as f:
            f.write(data)


def timed(cmd, **kw):
    start = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    took = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError(f"{cmd[0]} exited with {r.returncode}: {r.stderr.strip()[-300:]}")
    return took, r.stdout


def rate_row(seconds, total_bytes, **extra):
    return {"seconds": round(seconds, 4), "mib_per_s": round(total_bytes / MIB / seconds, 1),
            **extra}


def best(runs):
    """The fastest run; a failed run makes the row its error."""
    for r in runs:
        if "error" in r:
            return r
    row = dict(min(runs, key=lambda r: r["seconds"]))
    row["runs"] = len(runs)
    return row


def measure(fn, runs=RUNS):
    out = []
    for _ in range(runs):
        try:
            out.append(fn())
        except Exception as e:  # a tool that fails is an error row, not a rate
            out.append({"error": f"{type(e).__name__}: {e}"})
            break
    return best(out)


def run_ours(exe, list_file, total_bytes, args):
    import json
    took, out = timed([exe, list_file, str(args.cdc_min), str(args.cdc_avg), str(args.cdc_max),
                       str(args.small_file_max)])
    r = json.loads(out)
    if r["bytes"] != total_bytes:
        raise RuntimeError(f"hashed {r['bytes']} bytes of {total_bytes}")
    row = rate_row(r["seconds"], total_bytes, files=r["files"], chunks=r["chunks"],
                   jobs=r["jobs"], process_seconds=round(took, 4))
    row["_blob_ids"] = r["blob_ids"]
    return row


def run_sha256sum(root, rels, total_bytes):
    cpus = os.cpu_count() or 1
    per_call = max(1, min(64, len(rels) // (cpus * 4) or 1))
    start = time.perf_counter()
    r = subprocess.run(["xargs", "-0", "-P", str(cpus), "-n", str(per_call), "sha256sum"],
                       input="\0".join(rels).encode(), cwd=root, capture_output=True)
    took = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError(f"sha256sum exited with {r.returncode}: {r.stderr.decode()[-300:]}")
    lines = r.stdout.count(b"\n")
    if lines != len(rels):
        raise RuntimeError(f"sha256sum printed {lines} digests for {len(rels)} files")
    return rate_row(took, total_bytes, processes=cpus)


def run_git_add(root, total_bytes, files):
    shutil.rmtree(os.path.join(root, ".git"), ignore_errors=True)
    timed(["git", "init", "-q", "."], cwd=root)
    took, _ = timed(["git", "add", "-A"], cwd=root)
    _, listing = timed(["git", "ls-files", "-s"], cwd=root)
    ids = {}
    for line in listing.splitlines():
        meta, name = line.split("\t", 1)
        ids[name] = meta.split()[1]
    if len(ids) != files:
        raise RuntimeError(f"git indexed {len(ids)} files of {files}")
    row = rate_row(took, total_bytes)
    row["_ids"] = ids
    return row


def mismatched_blob_ids(ours, git_ids, root):
    """Paths whose blob id differs from git's (both keyed by path below root)."""
    bad = []
    for path, oid in ours.items():
        if git_ids.get(os.path.relpath(path, root)) != oid:
            bad.append(os.path.relpath(path, root))
    return bad


def bench_ingest(args, exe, set_ratio, workdir=None):
    """Rows of group (d); `exe` is the built bench_ingest_hash."""
    rows = {}
    total = args.ingest_mib * MIB
    with tempfile.TemporaryDirectory(dir=workdir) as tmp:
        root = os.path.join(tmp, "tree")
        plan = plan_worktree(total)
        print(f"  writing a {args.ingest_mib} MiB worktree of {len(plan)} files ...", flush=True)
        write_worktree(root, plan)
        rels = [rel for rel, _, _ in plan]
        list_file = os.path.join(tmp, "files.txt")
        with open(list_file, "w") as f:
            f.write("".join(os.path.join(root, rel) + "\n" for rel in rels))
        for rel in rels:  # into the page cache, for every row alike
            with open(os.path.join(root, rel), "rb") as f:
                while f.read(8 * MIB):
                    pass

        if exe is None or not os.path.exists(exe):
            ours = {"error": f"bench_ingest_hash is not built ({exe})"}
        else:
            ours = measure(lambda: run_ours(exe, list_file, total, args))
        floor = measure(lambda: run_sha256sum(root, rels, total))
        git = measure(lambda: run_git_add(root, total, len(plan)))

        ids = ours.pop("_blob_ids", None)
        git_ids = git.pop("_ids", None)
        if ids is not None and git_ids is not None:
            bad = mismatched_blob_ids(ids, git_ids, root)
            ours["blob_ids_match_git"] = not bad
            if bad:
                ours = {"error": f"{len(bad)} blob ids differ from git's, e.g. {bad[0]}"}
        rows["worktree"] = {"files": len(plan), "bytes": total,
                            "largest": max(s for _, s, _ in plan),
                            "cdc": [args.cdc_min, args.cdc_avg, args.cdc_max],
                            "small_file_max": args.small_file_max}
        rows["_cloud_sdk hash+chunk"] = ours
        rows[f"sha256sum x{os.cpu_count()}"] = floor
        rows["git add"] = git
        if "error" not in ours:
            ours["printed_vs_sha256sum"] = set_ratio(
                ours.setdefault("vs_sha256sum", {}), ours["mib_per_s"],
                floor.get("mib_per_s"), "rate / parallel sha256sum rate", ">= 0.5x")
            ours["printed_vs_git_add"] = set_ratio(
                ours.setdefault("vs_git_add", {}), git.get("seconds", 0),
                ours["seconds"], "git add time / hashing time", ">= 2x")
    return rows


def report_ingest(rows):
    print("(d) hashing and chunking a worktree")
    w = rows["worktree"]
    print(f"  {w['files']} files, {w['bytes'] // MIB} MiB, chunk sizes {w['cdc']}, "
          f"small files below {w['small_file_max']} bytes")
    for name, r in rows.items():
        if name == "worktree":
            continue
        if "error" in r:
            print(f"  {name:24} error: {r['error']}")
            continue
        line = f"  {name:24} {r['mib_per_s']:8.1f} MiB/s  {r['seconds']:7.3f} s"
        if "printed_vs_sha256sum" in r:
            line += (f"  {r['printed_vs_sha256sum']} of sha256sum (target >= 0.5x),"
                     f" {r['printed_vs_git_add']} faster than git add (target >= 2x)")
        print(line)
