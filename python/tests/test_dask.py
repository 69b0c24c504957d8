"""huffcrypt.dask: on a local cluster of worker processes, dask_scenario.py, run as a script (a
LocalCluster's workers are spawned and import their main module again), with the checks it
prints; and without one, how files are batched into tasks and how a tree is walked."""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import need

SCENARIO = Path(__file__).with_name("dask_scenario.py")


def test_a_tree_encoded_and_decoded_on_a_local_cluster(tool, key_file, tmp_path):
    need(importlib.util.find_spec("distributed") is not None, "no distributed (Debian's python3-distributed)")
    work = tmp_path / "work"
    work.mkdir()
    run = subprocess.run([sys.executable, SCENARIO, work, key_file], env={**os.environ, "HUFFCRYPT_TOOL": tool},
                         capture_output=True, text=True, timeout=540)
    print(run.stdout)
    assert run.returncode == 0, run.stdout + run.stderr
    assert "FAILED" not in run.stdout


def dask_module():
    need(importlib.util.find_spec("distributed") is not None, "no distributed (Debian's python3-distributed)")
    import huffcrypt.dask

    return huffcrypt.dask


# name -> (file sizes, batch_files, batch_bytes, the batches' sizes)
BATCHES = {
    "64 small files a task": ([10] * 130, 64, 1 << 24, [[10] * 64, [10] * 64, [10] * 2]),
    "16 MiB a task": ([6 << 20] * 5, 64, 16 << 20, [[6 << 20] * 2, [6 << 20] * 2, [6 << 20]]),
    "a larger file alone": ([1, 20 << 20, 1], 64, 16 << 20, [[1], [20 << 20], [1]]),
    "one file a task": ([5, 6, 7], 1, 1 << 24, [[5], [6], [7]]),
    "no files": ([], 64, 1 << 24, []),
}


@pytest.mark.parametrize("case", list(BATCHES))
def test_small_files_are_batched(case):
    sizes, batch_files, batch_bytes, expected = BATCHES[case]
    files = [(f"f{index}", size) for index, size in enumerate(sizes)]
    batches = list(dask_module()._batches(files, batch_files, batch_bytes))
    assert [[size for _, size in batch] for batch in batches] == expected
    assert [file for batch in batches for file in batch] == files


def test_the_walk_takes_regular_files_and_passes_over_the_rest(tmp_path):
    tree = tmp_path / "tree"
    (tree / "sub" / "deeper").mkdir(parents=True)
    for path in ["a", "sub/b", "sub/deeper/c.hc", "sub/deeper/c.hc.counts"]:
        (tree / path).write_bytes(path.encode())
    (tree / "link").symlink_to("a")
    (tree / "dir-link").symlink_to("sub")
    os.mkfifo(tree / "fifo")
    (tree / "out").mkdir()
    (tree / "out" / "old.hc").write_bytes(b"an output")
    module = dask_module()
    files, passed = module._walk(str(tree), str(tree / "out"), lambda name: True)
    assert files == [("a", 1), ("sub/b", 5), ("sub/deeper/c.hc", 15), ("sub/deeper/c.hc.counts", 22)]
    assert sorted((record["path"], record["status"]) for record in passed) == [
        ("dir-link", "skipped: a symbolic link (not followed in a tree)"),
        ("fifo", "skipped: a FIFO (only regular files are taken)"),
        ("link", "skipped: a symbolic link (not followed in a tree)"),
        ("out", "skipped: the output directory"),
    ]
    files, _ = module._walk(str(tree), str(tmp_path / "elsewhere"), lambda name: name.endswith(".hc"))
    assert files == [("out/old.hc", 9), ("sub/deeper/c.hc", 15)]


@pytest.mark.parametrize("function", ["encode_tree", "decode_tree"])
def test_dst_may_not_be_src(function, tmp_path):
    with pytest.raises(ValueError, match="is src"):
        getattr(dask_module(), function)(tmp_path, tmp_path / ".", tmp_path / "key", client=None)
