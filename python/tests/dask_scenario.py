"""The scenario of test_dask.py: huffcrypt.dask on a LocalCluster of four worker processes.

A LocalCluster starts its workers by spawning, which imports this file again in each of them, so
the work is under `if __name__ == "__main__"` and test_dask.py runs it as a script:

    dask_scenario.py WORKDIR KEY_FILE     (HUFFCRYPT_TOOL: the built tool)

1. A tree of 500 files is encoded while one worker is killed (SIGKILL) in the middle of writing a
   pair: the run completes (the task is run again elsewhere), no partial file is left, and the
   tool decodes the pairs.
2. The tree is decoded back, byte for byte.
3. After damage (a changed encoding, a missing counts file, a changed input, the leftovers of a run
   killed between its two renames) and a failure (a directory where one encoding goes), a rerun
   encodes again exactly what is not complete and correct and skips the rest; once the failure is
   cleared, a third run encodes the one that failed. A rerun of the decoding decodes again what was
   encoded again.

Prints what it checks; exits 1 at the first check that fails.
"""

from __future__ import annotations

import logging
import os
import random
import signal
import subprocess
import sys
import threading
from pathlib import Path

FILES = 500
# The file whose encoding a worker is killed in the middle of, large enough to be caught writing.
KILL_TARGET = "d3/e1/big.bin"


def check(condition: bool, what: str) -> None:
    if not condition:
        print(f"FAILED: {what}", flush=True)
        sys.exit(1)
    print(f"ok: {what}", flush=True)


def make_tree(root: Path, seed: int = 23) -> list[str]:
    """FILES files in nested directories, of 0 to 40 000 bytes of skewed values, and the large
    one; some empty, some of one value. The seed is fixed."""
    generator = random.Random(seed)
    paths = []
    for index in range(FILES - 1):
        relative = f"d{index % 7}/e{index % 3}/file{index:03}.bin"
        size = int(40_000 * generator.random() ** 3)
        skew = bytes(min(255, int(256 * (value / 256) ** generator.choice([1, 3, 8]))) for value in range(256))
        data = generator.randbytes(size).translate(skew) if index % 50 else bytes([index % 256]) * (index % 3)
        path = root / relative
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
        paths.append(relative)
    (root / KILL_TARGET).write_bytes(generator.randbytes(8 * 1024 * 1024).translate(bytes(range(0, 256, 2)) * 2))
    paths.append(KILL_TARGET)
    return sorted(paths)


def files_under(root: Path) -> list[str]:
    return sorted(str(path.relative_to(root)) for path in root.rglob("*") if not path.is_dir())


def leftovers(root: Path) -> list[str]:
    return [path for path in files_under(root) if os.path.basename(path).startswith(".huffcrypt-")]


def kill_while_encoding(target: str, dst: str, marker: str) -> None:
    """Run on every worker: the first encoding of target (claimed by creating marker) runs on a
    thread of its own, and the worker kills itself (SIGKILL) as soon as the output's temporary file
    is open, or when the encoding is done."""
    import huffcrypt.dask

    encode_file = huffcrypt.dask.encode_file

    def writing() -> bool:
        for descriptor in os.listdir("/proc/self/fd"):
            try:
                link = os.readlink(f"/proc/self/fd/{descriptor}")
            except OSError:
                continue
            if link.startswith(dst) and ("(deleted)" in link or ".huffcrypt-part-" in link):
                return True
        return False

    def claimed() -> bool:
        try:
            os.close(os.open(marker, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            return True
        except FileExistsError:
            return False

    def encode_or_die(source, *arguments, **options):
        if not source.endswith(target) or not claimed():
            return encode_file(source, *arguments, **options)
        done = threading.Event()
        threading.Thread(target=lambda: (encode_file(source, *arguments, **options), done.set()), daemon=True).start()
        while not done.is_set() and not writing():
            pass
        with open(marker, "w") as file:
            file.write("after the pair was written" if done.is_set() else "while it wrote the pair")
        os.kill(os.getpid(), signal.SIGKILL)

    huffcrypt.dask.encode_file = encode_or_die


def statuses(records: list[dict]) -> dict[str, str]:
    return {record["path"]: record["status"] for record in records}


def tool_decodes(tool: str, key_file: str, encoded: Path, source: Path, scratch: Path) -> bool:
    environment = {**os.environ, "HUFFCRYPT_KEY_FILE": key_file}
    environment.pop("HUFFCRYPT_IV", None)
    back = scratch / "back"
    run = subprocess.run([tool, "-q", "-d", "--counts", f"{encoded}.counts", encoded, back], env=environment)
    return run.returncode == 0 and back.read_bytes() == source.read_bytes()


def main() -> None:
    work, key_file = Path(sys.argv[1]), sys.argv[2]
    tool = os.environ["HUFFCRYPT_TOOL"]
    from distributed import Client, LocalCluster

    import huffcrypt.dask

    src, enc, dec = work / "src", work / "enc", work / "dec"
    paths = make_tree(src)
    check(len(paths) == FILES, f"a tree of {FILES} files")

    cluster = LocalCluster(n_workers=4, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address=None, local_directory=str(work / "dask"), silence_logs=logging.ERROR)
    client = Client(cluster)
    try:
        check(len(client.scheduler_info()["workers"]) == 4, "four worker processes")
        marker = work / "killed"
        client.run(kill_while_encoding, KILL_TARGET, str(enc), str(marker))

        # 1. Encoding with a worker killed in the middle.
        records = huffcrypt.dask.encode_tree(src, enc, key_file, client, batch_files=16)
        check(marker.exists() and marker.read_text() == "while it wrote the pair",
              "a worker was killed while it wrote a pair")
        found = statuses(records)
        check(sorted(found) == paths, "a record for every file")
        check(set(found.values()) <= {"encoded", "skipped"}, "every file encoded (or found complete on the retry)")
        check(found[KILL_TARGET] == "encoded", "the file whose worker was killed encoded on the retry")
        check(leftovers(enc) == [], "no partial or temporary file left")
        check(files_under(enc) == sorted(p + suffix for p in paths for suffix in (".hc", ".hc.counts")),
              "exactly a pair for every file")
        check(all(r["input_bytes"] == (src / r["path"]).stat().st_size and
                  r["output_bytes"] == (enc / (r["path"] + ".hc")).stat().st_size for r in records),
              "the records' sizes are the files'")
        sample = paths[::25] + [KILL_TARGET]
        check(all(tool_decodes(tool, key_file, enc / (p + ".hc"), src / p, work) for p in sample),
              f"the tool decodes {len(sample)} of the pairs, the killed one among them")

        # 2. Decoding back.
        records = huffcrypt.dask.decode_tree(enc, dec, key_file, client)
        check(set(statuses(records).values()) == {"decoded"} and len(records) == FILES, "every pair decoded")
        check(files_under(dec) == paths and all((dec / p).read_bytes() == (src / p).read_bytes() for p in paths),
              "the decoded tree is the source, byte for byte")

        # 3. Damage, a failure, and the runs that resume.
        # Of files whose encodings are not empty (an input of one byte value has none).
        coded = [p for p in paths if (enc / (p + ".hc")).stat().st_size > 0]
        tampered, changed = coded[10], coded[30]
        uncounted, interrupted, blocked = paths[20], paths[40], paths[50]
        encoded = bytearray((enc / (tampered + ".hc")).read_bytes())
        encoded[len(encoded) // 2] ^= 1
        (enc / (tampered + ".hc")).write_bytes(bytes(encoded))
        (enc / (uncounted + ".hc.counts")).unlink()
        # The same size and counts: only the time tells that it changed. The encoding is dated back
        # (a source dated ahead would still be newer than the rerun's encoding when the rerun comes
        # within that time, and the third run would encode it once more).
        (src / changed).write_bytes(bytes(reversed((src / changed).read_bytes())))
        stamp = (src / changed).stat().st_mtime_ns - 10**9
        os.utime(enc / (changed + ".hc"), ns=(stamp, stamp))
        # What a run killed between renaming the counts file and the encoding into place leaves.
        left = enc / (interrupted + ".hc")
        left.rename(left.with_name(f".huffcrypt-new-Ab12Cd-{left.name}"))
        (enc / (blocked + ".hc")).unlink()
        (enc / (blocked + ".hc")).mkdir()

        again = {tampered, uncounted, changed, interrupted}
        records = statuses(huffcrypt.dask.encode_tree(src, enc, key_file, client))
        check(records[blocked].startswith("failed: "),
              f"the run with a directory in the way fails that file ({records[blocked]})")
        check({p for p, s in records.items() if s == "encoded"} == again,
              "the rerun encodes again the changed, incomplete and interrupted pairs")
        check({p for p, s in records.items() if s == "skipped"} == set(paths) - again - {blocked},
              "and skips every pair that is complete and correct")
        check(leftovers(enc) == [], "the interrupted run's leftover is gone")
        (enc / (blocked + ".hc")).rmdir()
        records = statuses(huffcrypt.dask.encode_tree(src, enc, key_file, client))
        done = {p: s for p, s in records.items() if s != "skipped"}
        check(done == {blocked: "encoded"}, f"after the failure is cleared, a third run encodes that file alone ({done})")

        records = statuses(huffcrypt.dask.decode_tree(enc, dec, key_file, client))
        check({p[: -len(".hc")] for p, s in records.items() if s == "decoded"} == again | {blocked},
              "a rerun of the decoding decodes again what was encoded again, and skips the rest")
        check(all((dec / p).read_bytes() == (src / p).read_bytes() for p in paths), "the decoded tree is the source again")
    finally:
        client.close()
        cluster.close()


if __name__ == "__main__":
    main()
