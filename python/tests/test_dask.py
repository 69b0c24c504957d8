"""huffcrypt.dask on a local cluster of worker processes: dask_scenario.py, run as a script (a
LocalCluster's workers are spawned and import their main module again), with the checks it
prints."""

from __future__ import annotations

import importlib.util
import os
import subprocess
import sys
from pathlib import Path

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
