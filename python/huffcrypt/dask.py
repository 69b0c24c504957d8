"""Trees of files encoded and decoded on a Dask cluster (Debian's python3-distributed).

encode_tree(src, dst, key_path, client) encodes every regular file under src into the pair
dst/<relative path>.hc and dst/<relative path>.hc.counts; decode_tree(src, dst, key_path, client)
decodes every pair under src into dst/<relative path without .hc>: the layout of the command line's
`huffcrypt --out-dir DST -r .` run in src, whose walk they follow (symbolic links not followed,
only regular files taken, dst passed over where it lies inside src). Each file is one run of
encode_file or decode_file on a worker, committed as the command line commits it; small files
are batched, up to batch_files files or batch_bytes bytes a task. Only key_path travels in the
task graph: every worker reads the key file there itself. Both return one record per file, sorted
by path:

    {"path": relative path under src, "input_bytes": int or None, "output_bytes": int or None,
     "status": "encoded" | "decoded" | "skipped" | "skipped: REASON" | "failed: REASON"}

"skipped" is a file whose outputs were complete and correct already; "skipped: REASON" an entry
the walk passes over, as the command line notes it (a symbolic link, a FIFO, the output directory).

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

    As the command line's --out-dir takes a tree: symbolic links are not followed, and they, FIFOs,
    devices and sockets are passed over (recorded as "skipped: REASON"); dst may lie inside src,
    whose walk then passes it over, but may not be src. threads: encode_file's, on each worker.
    """
    source, target = _roots(src, dst)
    files, passed_over = _walk(source, target, lambda name: True)
    records = passed_over + _run(client, _encode_batch, files, batch_files, batch_bytes, source, target,
                                 os.path.abspath(key_path), threads, sync)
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

    The tree is walked as encode_tree walks it, taking the files named NAME.hc; an encoding without
    its counts file is recorded as failed.
    """
    source, target = _roots(src, dst)
    files, passed_over = _walk(source, target, lambda name: name.endswith(ENCODED_SUFFIX))
    records = passed_over + _run(client, _decode_batch, files, batch_files, batch_bytes, source, target,
                                 os.path.abspath(key_path), threads, sync)
    return sorted(records, key=lambda record: record["path"])


def _roots(src: str | os.PathLike[str], dst: str | os.PathLike[str]) -> tuple[str, str]:
    source, target = os.path.abspath(src), os.path.abspath(dst)
    if os.path.realpath(source) == os.path.realpath(target):
        raise ValueError(f"dst {target} is src: the outputs would be taken for inputs")
    return source, target


def _kind(mode: int) -> str:
    """What the command line calls an entry it does not take."""
    kinds = [(stat.S_ISLNK, "a symbolic link"), (stat.S_ISDIR, "a directory"), (stat.S_ISFIFO, "a FIFO"),
             (stat.S_ISSOCK, "a socket"), (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device")]
    return next((name for test, name in kinds if test(mode)), "not a regular file")


def _walk(root: str, output_directory: str,
          wanted: Callable[[str], bool]) -> tuple[list[tuple[str, int]], list[Record]]:
    """The regular files under root whose names are wanted, with their sizes, by their paths
    relative to root; and the records of what is passed over: the output directory (found by
    device and inode), symbolic links, and entries that are not regular files."""
    try:
        output = os.stat(output_directory)
        output_identity: tuple[int, int] | None = (output.st_dev, output.st_ino)
    except OSError:
        output_identity = None  # not made yet, so not inside the tree
    files: list[tuple[str, int]] = []
    passed_over: list[Record] = []
    directories = [(root, "")]
    while directories:
        directory, relative = directories.pop()
        try:
            with os.scandir(directory) as scan:
                entries = list(scan)
        except OSError as failure:
            passed_over.append(_record(relative or ".", None, None, f"failed: {failure}"))
            continue
        for entry in entries:
            path = os.path.join(relative, entry.name) if relative else entry.name
            try:
                status = entry.stat(follow_symlinks=False)
            except OSError as failure:
                passed_over.append(_record(path, None, None, f"failed: {failure}"))
                continue
            if stat.S_ISDIR(status.st_mode):
                if (status.st_dev, status.st_ino) == output_identity:
                    passed_over.append(_record(path, None, None, "skipped: the output directory"))
                else:
                    directories.append((entry.path, path))
            elif not wanted(entry.name):
                continue
            elif stat.S_ISREG(status.st_mode):
                files.append((path, status.st_size))
            elif stat.S_ISLNK(status.st_mode):
                passed_over.append(_record(path, None, None, "skipped: a symbolic link (not followed in a tree)"))
            else:
                passed_over.append(_record(path, None, None,
                                           f"skipped: {_kind(status.st_mode)} (only regular files are taken)"))
    return sorted(files), passed_over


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
