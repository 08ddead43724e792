"""Group (e): the Image Service context archive of a build-context tree.

Writes a 1 GiB tree of mixed files once (the worktree of group d: the same
sizes and contents), reads it into the page cache, then times, best of three
runs each, with every archive written to a file in the same directory:
  - bench_context_tar (built with the project): the walk with its
    ".dockerignore", the uncompressed GNU tar archive and the read-back that
    gives its size and SHA-256, as a build does before its upload;
  - GNU tar -c of the same tree to a file, the comparison;
  - GNU tar -c to a file and sha256sum of it, the same work as ours.
The archive of the first row is checked: tar lists every file of the tree.
"""

import json
import os
import subprocess
import tempfile

import ingest_bench
from ingest_bench import MIB, measure, rate_row, timed


def run_ours(exe, root, out, total):
    took, text = timed([exe, root, out])
    r = json.loads(text)
    if r["bytes"] < total:
        raise RuntimeError(f"archive of {r['bytes']} bytes for {total} bytes of files")
    return rate_row(r["seconds"], total, files=r["files"], archive_bytes=r["bytes"],
                    process_seconds=round(took, 4))


def run_gnu_tar(root, out, total, hash_it=False):
    took, _ = timed(["tar", "-cf", out, "-C", root, "."])
    if hash_it:
        hashed, _ = timed(["sha256sum", out])
        took += hashed
    return rate_row(took, total, archive_bytes=os.path.getsize(out))


def bench_context(args, exe, set_ratio, workdir=None):
    rows = {}
    total = args.context_mib * MIB
    with tempfile.TemporaryDirectory(dir=workdir) as tmp:
        root = os.path.join(tmp, "tree")
        plan = ingest_bench.plan_worktree(total)
        print(f"  writing a {args.context_mib} MiB build context of {len(plan)} files ...",
              flush=True)
        ingest_bench.write_worktree(root, plan)
        for rel, _, _ in plan:
            with open(os.path.join(root, rel), "rb") as f:
                while f.read(8 * MIB):
                    pass
        out = os.path.join(tmp, "context.tar")
        if exe is None or not os.path.exists(exe):
            ours = {"error": f"bench_context_tar is not built ({exe})"}
        else:
            ours = measure(lambda: run_ours(exe, root, out, total))
            if "error" not in ours:
                listed = subprocess.run(["tar", "-tf", out], capture_output=True, text=True,
                                        check=True).stdout.split()
                if len(listed) != len(plan):
                    ours = {"error": f"tar lists {len(listed)} entries for {len(plan)} files"}
        tar = measure(lambda: run_gnu_tar(root, out, total))
        tar_hash = measure(lambda: run_gnu_tar(root, out, total, hash_it=True))
        rows["tree"] = {"files": len(plan), "bytes": total}
        rows["_cloud_sdk context archive"] = ours
        rows["GNU tar -c"] = tar
        rows["GNU tar -c + sha256sum"] = tar_hash
        if "error" not in ours:
            ours["printed_vs_tar"] = set_ratio(ours.setdefault("vs_tar", {}), tar.get("seconds", 0),
                                               ours["seconds"], "tar time / archive time",
                                               ">= 1.0x")
            ours["printed_vs_tar_hash"] = set_ratio(
                ours.setdefault("vs_tar_hash", {}), tar_hash.get("seconds", 0), ours["seconds"],
                "tar + sha256sum time / archive time")
    return rows


def report_context(rows):
    print("(e) Image Service context archive")
    t = rows["tree"]
    print(f"  {t['files']} files, {t['bytes'] // MIB} MiB")
    for name, r in rows.items():
        if name == "tree":
            continue
        if "error" in r:
            print(f"  {name:28} error: {r['error']}")
            continue
        line = f"  {name:28} {r['mib_per_s']:8.1f} MiB/s  {r['seconds']:7.3f} s"
        if "printed_vs_tar" in r:
            line += (f"  {r['printed_vs_tar']} of GNU tar's speed (target >= 1.0x),"
                     f" {r['printed_vs_tar_hash']} of tar + sha256sum")
        print(line)
