"""Trees of files encoded and decoded on a Dask cluster (Debian's python3-distributed).

encode_tree(src, dst, key_path, client) encodes every regular file under src into the pair
dst/<relative path>.hc and dst/<relative path>.hc.counts; decode_tree(src, dst, key_path, client)
decodes every pair under src into dst/<relative path without .hc>. Each file is one run of
encode_file or decode_file on a worker, committed as the command line commits it; small files
are batched, up to batch_files files or batch_bytes bytes a task. Only key_path travels in the
task graph: every worker reads the key file there itself. Both return one record per file, sorted
by path:

    {"path": relative path under src, "input_bytes": int or None, "output_bytes": int or None,
     "status": "encoded" | "decoded" | "skipped" | "failed: REASON"}

A rerun skips what is complete and correct, so a run that failed (or was stopped) is resumed by
running it again. An encoding is skipped when its pair's tag holds under the key (PairCheck over
the .hc with its .hc.counts), the counts add up to the input's size, and the input was not
modified after the .hc was written; a decoding when the decoded file is not older than the .hc,
the pair's tag holds, and the file has the pair's byte counts. Leftovers of a run that was killed
while it committed (.huffcrypt-new-..., -part-, -old-) are removed before a pair is written anew.

Workers need the module (python3-huffcrypt, or PYTHONPATH at a build) and the key file at
key_path; src and dst must be the same paths on the client and on every worker (a shared file
system). See doc/python.md.
"""

from __future__ import annotations

import os
import re
import stat
from collections.abc import Callable, Iterable, Iterator
from typing import Any

import distributed

from . import ByteCounter, Error, Key, PairCheck, decode_file, encode_file

ENCODED_SUFFIX = ".hc"
COUNTS_SUFFIX = ".hc.counts"
BATCH_FILES = 64
BATCH_BYTES = 16 * 1024 * 1024

_CHUNK_BYTES = 1024 * 1024
# A counts file of either version is at most 8 KiB.
_COUNTS_FILE_BYTES = 8 * 1024
# The names the command line gives its files while it writes and commits them: KIND, six letters
# or digits, and the file's own name, cut where the whole would pass the longest name.
_LEFTOVER = re.compile(r"\.huffcrypt-(part|new|old)-[A-Za-z0-9]{6}-(.*)")
_NAME_MAX = 255

Record = dict[str, Any]


def encode_tree(
    src: str | os.PathLike[str],
    dst: str | os.PathLike[str],
    key_path: str | os.PathLike[str],
    client: distributed.Client,
    *,
    threads: int = 1,
    sync: bool = False,
    batch_files: int = BATCH_FILES,
    batch_bytes: int = BATCH_BYTES,
) -> list[Record]:
    """Encodes every regular file under src into dst/<relative path>.hc and .hc.counts.

    dst may not be src nor lie inside it. threads: encode_file's, on each worker. Entries under
    src that are not regular files (FIFOs, sockets, dangling links) are recorded as failed.
    """
    source, target = os.path.abspath(src), os.path.abspath(dst)
    real_source = os.path.realpath(source)
    if os.path.commonpath([real_source, os.path.realpath(target)]) == real_source:
        raise ValueError(f"dst {target} is inside src {source}: a rerun would take the pairs for inputs")
    files, others = _walk(source, lambda name: True)
    records = [_record(path, None, None, "failed: not a regular file") for path in others]
    records += _run(client, _encode_batch, files, batch_files, batch_bytes, source, target, os.path.abspath(key_path),
                    threads, sync)
    return sorted(records, key=lambda record: record["path"])


def decode_tree(
    src: str | os.PathLike[str],
    dst: str | os.PathLike[str],
    key_path: str | os.PathLike[str],
    client: distributed.Client,
    *,
    threads: int = 1,
    sync: bool = False,
    batch_files: int = BATCH_FILES,
    batch_bytes: int = BATCH_BYTES,
) -> list[Record]:
    """Decodes every pair src/<path>.hc with src/<path>.hc.counts into dst/<path>.

    dst may be src (the decoded files beside their pairs). An encoding without its counts file is
    recorded as failed.
    """
    source, target = os.path.abspath(src), os.path.abspath(dst)
    files, _ = _walk(source, lambda name: name.endswith(ENCODED_SUFFIX))
    records = _run(client, _decode_batch, files, batch_files, batch_bytes, source, target, os.path.abspath(key_path),
                   threads, sync)
    return sorted(records, key=lambda record: record["path"])


def _walk(root: str, wanted: Callable[[str], bool]) -> tuple[list[tuple[str, int]], list[str]]:
    """The regular files under root whose names are wanted, with their sizes, and the other
    entries (not directories) that are wanted, by their paths relative to root."""
    files: list[tuple[str, int]] = []
    others: list[str] = []
    for directory, subdirectories, names in os.walk(root):
        subdirectories.sort()
        for name in sorted(names):
            if not wanted(name):
                continue
            path = os.path.join(directory, name)
            relative = os.path.relpath(path, root)
            try:
                status = os.stat(path)
            except OSError:
                others.append(relative)
                continue
            if stat.S_ISREG(status.st_mode):
                files.append((relative, status.st_size))
            else:
                others.append(relative)
    return files, others


def _batches(files: list[tuple[str, int]], batch_files: int, batch_bytes: int) -> Iterator[list[tuple[str, int]]]:
    """Consecutive files, at most batch_files or batch_bytes together (a larger file alone)."""
    if batch_files < 1 or batch_bytes < 1:
        raise ValueError("batch_files and batch_bytes: at least 1")
    batch: list[tuple[str, int]] = []
    size = 0
    for file in files:
        if batch and (len(batch) == batch_files or size + file[1] > batch_bytes):
            yield batch
            batch, size = [], 0
        batch.append(file)
        size += file[1]
    if batch:
        yield batch


def _run(client: distributed.Client, task: Callable[..., list[Record]], files: list[tuple[str, int]],
         batch_files: int, batch_bytes: int, *arguments: Any) -> list[Record]:
    """One task per batch; a batch whose task failed as a whole (its workers died each time it
    ran, say) is recorded as failed, file by file."""
    batches = list(_batches(files, batch_files, batch_bytes))
    # Paths as str, so that the tasks hold nothing but their names.
    arguments = tuple(os.fspath(argument) if isinstance(argument, os.PathLike) else argument for argument in arguments)
    # Not pure: a rerun must run again, whatever ran with the same arguments before.
    futures = [client.submit(task, batch, *arguments, pure=False) for batch in batches]
    records: list[Record] = []
    for batch, future in zip(batches, futures):
        try:
            records += future.result()
        except Exception as failure:  # the task's own failure, or distributed's KilledWorker
            status = f"failed: {type(failure).__name__}: {failure}"
            records += [_record(path, size, None, status) for path, size in batch]
    return records


def _record(path: str, input_bytes: int | None, output_bytes: int | None, status: str) -> Record:
    return {"path": path, "input_bytes": input_bytes, "output_bytes": output_bytes, "status": status}


def _encode_batch(batch: list[tuple[str, int]], src: str, dst: str, key_path: str, threads: int,
                  sync: bool) -> list[Record]:
    key, leftovers = _load_key(key_path), _Leftovers()
    return [_encode_one(key, leftovers, src, dst, relative, key_path, threads, sync) for relative, _ in batch]


def _decode_batch(batch: list[tuple[str, int]], src: str, dst: str, key_path: str, threads: int,
                  sync: bool) -> list[Record]:
    key, leftovers = _load_key(key_path), _Leftovers()
    return [_decode_one(key, leftovers, src, dst, relative, key_path, threads, sync) for relative, _ in batch]


def _load_key(key_path: str) -> Key | Exception:
    """The key for the checks of a rerun, read on the worker; its failure is each file's."""
    try:
        return Key.from_file(key_path)
    except (Error, OSError) as failure:
        return failure


def _encode_one(key: Key | Exception, leftovers: _Leftovers, src: str, dst: str, relative: str, key_path: str,
                threads: int, sync: bool) -> Record:
    source = os.path.join(src, relative)
    encoded = os.path.join(dst, relative + ENCODED_SUFFIX)
    counts = os.path.join(dst, relative + COUNTS_SUFFIX)
    size = None
    try:
        if isinstance(key, Exception):
            raise key
        status = os.stat(source)
        size = status.st_size
        if _encoding_holds(key, status, encoded, counts):
            return _record(relative, size, os.path.getsize(encoded), "skipped")
        os.makedirs(os.path.dirname(encoded), exist_ok=True)
        leftovers.remove(encoded, counts)
        encode_file(source, encoded, counts, key_path, threads, sync=sync)
        return _record(relative, size, os.path.getsize(encoded), "encoded")
    except (Error, OSError) as failure:
        return _record(relative, size, None, f"failed: {failure}")


def _decode_one(key: Key | Exception, leftovers: _Leftovers, src: str, dst: str, relative: str, key_path: str,
                threads: int, sync: bool) -> Record:
    encoded = os.path.join(src, relative)
    counts = encoded[: -len(ENCODED_SUFFIX)] + COUNTS_SUFFIX
    output = os.path.join(dst, relative[: -len(ENCODED_SUFFIX)])
    size = None
    try:
        if isinstance(key, Exception):
            raise key
        status = os.stat(encoded)
        size = status.st_size
        if not os.path.exists(counts):
            return _record(relative, size, None, f"failed: no counts file {os.path.relpath(counts, src)}")
        if _decoding_holds(key, status, encoded, counts, output):
            return _record(relative, size, os.path.getsize(output), "skipped")
        os.makedirs(os.path.dirname(output), exist_ok=True)
        leftovers.remove(output)
        decode_file(encoded, output, counts, key_path, threads, sync=sync)
        return _record(relative, size, os.path.getsize(output), "decoded")
    except (Error, OSError) as failure:
        return _record(relative, size, None, f"failed: {failure}")


def _pair_counts(key: Key, encoded: str, counts: str) -> list[int] | None:
    """The counts of the pair when its tag holds under the key; None when it does not, or a file
    of it is missing or cannot be read."""
    try:
        with open(counts, "rb") as file:
            check = PairCheck(key, file.read(_COUNTS_FILE_BYTES + 1))
        with open(encoded, "rb") as file:
            for chunk in _chunks(file):
                check.add(chunk)
        return check.finish()
    except (Error, OSError):
        return None


def _encoding_holds(key: Key, source: os.stat_result, encoded: str, counts: str) -> bool:
    try:
        if os.stat(encoded).st_mtime_ns < source.st_mtime_ns:
            return False
    except OSError:
        return False
    pair = _pair_counts(key, encoded, counts)
    return pair is not None and sum(pair) == source.st_size


def _decoding_holds(key: Key, encoded_status: os.stat_result, encoded: str, counts: str, output: str) -> bool:
    try:
        output_status = os.stat(output)
    except OSError:
        return False
    if not os.path.isfile(output) or output_status.st_mtime_ns < encoded_status.st_mtime_ns:
        return False
    pair = _pair_counts(key, encoded, counts)
    if pair is None or sum(pair) != output_status.st_size:
        return False
    counter = ByteCounter()
    try:
        with open(output, "rb") as file:
            for chunk in _chunks(file):
                counter.add(chunk)
    except OSError:
        return False
    return counter.counts == pair


def _chunks(file: Any) -> Iterable[bytes]:
    while chunk := file.read(_CHUNK_BYTES):
        yield chunk


class _Leftovers:
    """What runs killed while they wrote or committed a file left beside it, removed before the
    file is written anew; each directory of a batch is listed once."""

    def __init__(self) -> None:
        self._names: dict[str, list[str]] = {}

    def remove(self, *paths: str) -> None:
        for path in paths:
            directory, name = os.path.split(path)
            if directory not in self._names:
                try:
                    self._names[directory] = [entry for entry in os.listdir(directory) if entry.startswith(".huffcrypt-")]
                except OSError:
                    self._names[directory] = []
            for entry in self._names[directory]:
                match = _LEFTOVER.fullmatch(entry)
                if not match:
                    continue
                cut = len(entry.encode(errors="surrogateescape")) >= _NAME_MAX
                if match.group(2) == name or (cut and name.startswith(match.group(2))):
                    try:
                        os.unlink(os.path.join(directory, entry))
                    except FileNotFoundError:
                        pass
