"""What spreading files over a Dask cluster costs: huffcrypt.dask.encode_tree on a LocalCluster of
worker processes against `huffcrypt --out-dir -r -T N` on the same cores and the same tree, best of
RUNS each, in turns, and the overhead per file, so that a user can tell when a cluster pays.

    PYTHONPATH=build/python /usr/bin/python3 bench/dask_overhead.py TOOL KEY_FILE TREE [WORKERS]

TREE is a directory of files (bench/compare.sh makes them: many4k, many1m). Loopback only.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time


def main():
    tool, key_file, tree = sys.argv[1:4]
    workers = int(sys.argv[4]) if len(sys.argv) > 4 else os.cpu_count() or 1
    runs = int(os.environ.get("RUNS", "5"))

    import distributed
    import huffcrypt.dask

    files = sum(len(names) for _, _, names in os.walk(tree))
    scratch = tempfile.mkdtemp(prefix="dask-overhead-")
    env = dict(os.environ, HUFFCRYPT_KEY_FILE=key_file)
    cluster = distributed.LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                       host="127.0.0.1", dashboard_address=None)
    client = distributed.Client(cluster)
    try:
        def with_tool():
            out = os.path.join(scratch, "tool")
            shutil.rmtree(out, ignore_errors=True)
            start = time.perf_counter()
            subprocess.run([tool, "-q", "-T", str(workers), "-r", "--out-dir", out, tree], env=env, check=True)
            return time.perf_counter() - start

        def with_dask():
            out = os.path.join(scratch, "dask")
            shutil.rmtree(out, ignore_errors=True)
            start = time.perf_counter()
            records = huffcrypt.dask.encode_tree(tree, out, key_file, client)
            elapsed = time.perf_counter() - start
            failed = [r for r in records if r["status"] != "encoded"]
            if failed:
                raise SystemExit(f"dask_overhead: {len(failed)} files not encoded: {failed[0]}")
            return elapsed

        tool_best = dask_best = float("inf")
        for _ in range(runs):
            tool_best = min(tool_best, with_tool())
            dask_best = min(dask_best, with_dask())
        overhead = (dask_best - tool_best) / files
        name = os.path.basename(os.path.normpath(tree))
        print(f"| {name} ({files} files) | {workers} | {tool_best:.3f} s | {dask_best:.3f} s | "
              f"{dask_best / tool_best:.2f} | {overhead * 1e3:.3f} ms |")
    finally:
        client.close()
        cluster.close()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
