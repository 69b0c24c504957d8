"""What the module's tests share: the built tool (HUFFCRYPT_TOOL), whose bytes and decodings are
the expected values; key files of fixed words; the table of inputs.

Under CI=true a test that would be skipped for lack of something (the tool, Dask) fails instead.
"""

from __future__ import annotations

import collections
import os
import random
import subprocess
from pathlib import Path

import pytest

import huffcrypt

IN_CI = os.environ.get("CI") == "true"

KEY_WORDS = [0x3F2A, 0x9C01, 0x7BE4, 0x1D55, 0x0C9E, 0x6A72, 0xD1F0, 0x8B34]
IV_WORDS = [0x5D0E7A21, 0xC93B4F86]
OTHER_KEY_WORDS = [0x1111, 0x2222, 0x3333, 0x4444, 0x5555, 0x6666, 0x7777, 0x8888]
OTHER_IV_WORDS = [0x01234567, 0x89ABCDEF]


def need(available: bool, reason: str) -> None:
    """Skips the test when something it needs is not there; under CI, fails it."""
    if available:
        return
    if IN_CI:
        pytest.fail(f"CI=true: {reason}")
    pytest.skip(reason)


def seeded_bytes(seed: int, size: int, alphabet: int = 256, skew: float = 1.0) -> bytes:
    """size pseudo-random bytes from a fixed seed; a skew above 1 makes low values commoner."""
    generator = random.Random(seed)
    return bytes(min(alphabet - 1, int(alphabet * generator.random() ** skew)) for _ in range(size))


def words_text(words: list[int]) -> str:
    return " ".join(f"{word:x}" for word in words)


# name -> bytes: the inputs every codec test runs on. The seeds are in the names, so that a
# failure can be replayed.
INPUTS = {
    "empty": b"",
    "one byte": b"x",
    "one value": b"a" * 1000,
    "abracadabra": b"abracadabra\n",
    "every value thrice": bytes(range(256)) * 3,
    "text seed 7": " ".join(random.Random(7).choice(["the", "pair", "key", "counts", "tag", "Rabbit"])
                            for _ in range(30000)).encode(),
    "random seed 11": seeded_bytes(11, 100_000),
    "skewed 700 KiB seed 13": seeded_bytes(13, 700 * 1024, skew=4.0),
}
INPUT_IDS = list(INPUTS)


def write_key_file(path: Path, key: list[int], iv: list[int] | None = None) -> Path:
    """A key file in the form the command line reads, mode 0600."""
    text = f"# a key for the tests\nkey = {words_text(key)}\n"
    if iv is not None:
        text += f"iv  = {words_text(iv)}\n"
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(descriptor, "w") as file:
        file.write(text)
    return path


@pytest.fixture(scope="module")
def tool() -> str:
    path = os.environ.get("HUFFCRYPT_TOOL", "")
    need(bool(path) and os.access(path, os.X_OK), "HUFFCRYPT_TOOL names no built huffcrypt (ctest sets it)")
    return path


@pytest.fixture(scope="module")
def keys_dir(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return tmp_path_factory.mktemp("keys")


@pytest.fixture(scope="module")
def key_file(keys_dir: Path) -> Path:
    """The tests' key file, with an iv line, so that the tool's --settings-iv bytes compare."""
    return write_key_file(keys_dir / "key", KEY_WORDS, IV_WORDS)


@pytest.fixture(scope="module")
def other_key_file(keys_dir: Path) -> Path:
    return write_key_file(keys_dir / "other-key", OTHER_KEY_WORDS, IV_WORDS)


@pytest.fixture
def key(key_file: Path) -> huffcrypt.Key:
    return huffcrypt.Key.from_file(key_file)


@pytest.fixture
def other_key(other_key_file: Path) -> huffcrypt.Key:
    return huffcrypt.Key.from_file(other_key_file)


class Tool:
    """The built command line, run under one key file."""

    def __init__(self, path: str, key_file: Path, directory: Path) -> None:
        self.path, self.key_file, self.directory = path, key_file, directory
        self.runs = 0

    def run(self, *arguments: str | os.PathLike[str], check: bool = True) -> subprocess.CompletedProcess[bytes]:
        environment = {name: value for name, value in os.environ.items() if name != "HUFFCRYPT_IV"}
        environment["HUFFCRYPT_KEY_FILE"] = str(self.key_file)
        return subprocess.run([self.path, "-q", *map(str, arguments)], env=environment, capture_output=True,
                              check=check)

    def fresh(self, name: str) -> Path:
        self.runs += 1
        return self.directory / f"{self.runs}-{name}"

    def encode(self, data: bytes, settings_iv: bool = True) -> tuple[bytes, str]:
        """The tool's pair of data: with settings_iv, the data under the key file's IV."""
        source, encoded, counts = self.fresh("in"), self.fresh("in.hc"), self.fresh("in.hc.counts")
        source.write_bytes(data)
        self.run(*(["--settings-iv"] if settings_iv else []), "--counts", counts, source, encoded)
        return encoded.read_bytes(), counts.read_text()

    def encode_raw(self, data: bytes) -> bytes:
        source, encoded = self.fresh("in"), self.fresh("in.raw")
        source.write_bytes(data)
        self.run(source, encoded)
        return encoded.read_bytes()

    def decode(self, encoded: bytes, counts: str, *options: str) -> bytes:
        source, counts_path, decoded = self.fresh("in.hc"), self.fresh("in.hc.counts"), self.fresh("back")
        source.write_bytes(encoded)
        counts_path.write_text(counts)
        self.run("-d", *options, "--counts", counts_path, source, decoded)
        return decoded.read_bytes()


@pytest.fixture
def run_tool(tool: str, key_file: Path, tmp_path: Path) -> Tool:
    directory = tmp_path / "tool"
    directory.mkdir()
    return Tool(tool, key_file, directory)


def version_1_counts(data: bytes) -> str:
    """The version 1 counts file of data, written from its byte counts as the format gives it."""
    counts = collections.Counter(data)
    return "huffcrypt-counts 1\n" + "".join(f"{value:02x} {counts[value]}\n" for value in sorted(counts))


def counts_of(data: bytes) -> list[int]:
    counts = collections.Counter(data)
    return [counts[value] for value in range(256)]


def iv_line(counts_file: str) -> str:
    return next(line for line in counts_file.splitlines() if line.startswith("iv "))
