"""The typed errors, case by case: each bad pair raises its kind from every way of decoding it
(decode_bytes, Decoder, decode_file, check_file), the file functions with the tool's own message
and leaving nothing behind; the system's refusals are OSError, the settings' huffcrypt.Error; bad
arguments are TypeError or ValueError; no message shows key material."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import huffcrypt
from conftest import (INPUTS, IV_WORDS, KEY_WORDS, OTHER_IV_WORDS, Tool, counts_of, version_1_counts, words_text,
                      write_key_file)

DATA = INPUTS["text seed 7"]
OTHER_DATA = INPUTS["random seed 11"][: len(DATA)]


def flip_byte(encoded: bytes, index: int) -> bytes:
    return encoded[:index] + bytes([encoded[index] ^ 0x20]) + encoded[index + 1 :]


def change_line(counts_file: str, label: str, change) -> str:
    return "".join(change(line) if line.startswith(label + " ") else line for line in counts_file.splitlines(True))


def other_hex_digit(line: str, position: int) -> str:
    digit = line[position]
    return line[:position] + ("0" if digit != "0" else "1") + line[position + 1 :]


# name -> (key file, version, what is done to the pair (encoded, counts, other pair's counts),
#          unauthenticated, expected error)
CASES = {
    "another key": ("other-key", 2, lambda e, c, o: (e, c), False, huffcrypt.WrongKey),
    "a byte of the encoding changed": ("key", 2, lambda e, c, o: (flip_byte(e, 100), c), False, huffcrypt.Tampered),
    "the encoding cut short by a word": ("key", 2, lambda e, c, o: (e[:-4], c), False, huffcrypt.Tampered),
    "the encoding a word longer": ("key", 2, lambda e, c, o: (e + bytes(4), c), False, huffcrypt.Tampered),
    "another pair's counts file": ("key", 2, lambda e, c, o: (e, o), False, huffcrypt.Tampered),
    "a counts digit changed": ("key", 2, lambda e, c, o: (e, change_line(c, "counts", lambda l: other_hex_digit(l, 40))),
                               False, huffcrypt.Tampered),
    "the iv changed": ("key", 2, lambda e, c, o: (e, change_line(c, "iv", lambda l: other_hex_digit(l, 3))), False,
                       huffcrypt.Tampered),
    "the tag changed": ("key", 2, lambda e, c, o: (e, change_line(c, "tag", lambda l: other_hex_digit(l, 4))), False,
                        huffcrypt.Tampered),
    "the salt changed": ("key", 2, lambda e, c, o: (e, change_line(c, "salt", lambda l: other_hex_digit(l, 5))), False,
                         huffcrypt.WrongKey),
    "the key check changed": ("key", 2, lambda e, c, o: (e, change_line(c, "key-check", lambda l: other_hex_digit(l, 10))),
                              False, huffcrypt.WrongKey),
    "not a counts file": ("key", 2, lambda e, c, o: (e, "hello\n"), False, huffcrypt.MalformedCountsFile),
    "a counts file without its tag line": ("key", 2, lambda e, c, o: (e, c[: c.index("tag ")]), False,
                                           huffcrypt.MalformedCountsFile),
    "uppercase hex": ("key", 2, lambda e, c, o: (e, change_line(c, "tag", str.upper)), False,
                      huffcrypt.MalformedCountsFile),
    "an empty counts file": ("key", 2, lambda e, c, o: (e, ""), False, huffcrypt.MalformedCountsFile),
    "version 1 without unauthenticated": ("key", 1, lambda e, c, o: (e, c), False, huffcrypt.Unauthenticated),
    "version 1 cut short": ("key", 1, lambda e, c, o: (e[:-4], c), True, huffcrypt.WrongLength),
    "version 1 a word longer": ("key", 1, lambda e, c, o: (e + bytes(4), c), True, huffcrypt.WrongLength),
    "version 1 under another IV": ("other-iv", 1, lambda e, c, o: (e, c), True, huffcrypt.Corrupt),
    "version 1 with another input's counts": ("key", 1, lambda e, c, o: (e, version_1_counts(OTHER_DATA)), True,
                                              (huffcrypt.WrongLength, huffcrypt.Corrupt)),
}
WAYS = ["decode_bytes", "Decoder", "decode_file", "check_file"]


@pytest.fixture
def key_files(key_file, other_key_file, tmp_path):
    return {"key": key_file, "other-key": other_key_file,
            "other-iv": write_key_file(tmp_path / "other-iv", KEY_WORDS, OTHER_IV_WORDS)}


@pytest.fixture
def pairs(run_tool):
    """The tool's pairs of DATA: version 2 (with another pair's counts file), and version 1."""
    encoded, counts = run_tool.encode(DATA, settings_iv=False)
    _, other_counts = run_tool.encode(OTHER_DATA, settings_iv=False)
    return {2: (encoded, counts, other_counts), 1: (run_tool.encode_raw(DATA), version_1_counts(DATA), None)}


def decode(way: str, encoded: bytes, counts: str, key_file: Path, unauthenticated: bool, directory: Path):
    key = huffcrypt.Key.from_file(key_file)
    if way == "decode_bytes":
        return huffcrypt.decode_bytes(encoded, counts, key, unauthenticated=unauthenticated)
    if way == "Decoder":
        decoder = huffcrypt.Decoder(key, counts, unauthenticated=unauthenticated)
        decoder.check(encoded)
        decoder.verify()
        return decoder.write(encoded) + decoder.finish()
    encoded_path, counts_path, output = directory / "in.hc", directory / "in.hc.counts", directory / "out"
    encoded_path.write_bytes(encoded)
    counts_path.write_text(counts)
    if way == "decode_file":
        return huffcrypt.decode_file(encoded_path, output, counts_path, key_file, unauthenticated=unauthenticated)
    return huffcrypt.check_file(encoded_path, counts_path, key_file, unauthenticated=unauthenticated)


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("case", list(CASES))
def test_a_bad_pair_raises_its_kind(case, way, key_files, pairs, run_tool, tmp_path):
    key_name, version, change, unauthenticated, expected = CASES[case]
    encoded, counts, other_counts = pairs[version]
    encoded, counts = change(encoded, counts, other_counts)
    directory = tmp_path / "pair"
    directory.mkdir()
    if way == "decode_file":
        (directory / "out").write_bytes(b"what was there")
    with pytest.raises(expected) as raised:
        decode(way, encoded, counts, key_files[key_name], unauthenticated, directory)
    assert isinstance(raised.value, huffcrypt.Error)
    assert words_text(KEY_WORDS) not in str(raised.value)
    if way in ("decode_file", "check_file"):
        # The tool's message for the same files, and nothing left but what was there.
        tool = Tool(run_tool.path, key_files[key_name], run_tool.directory)
        run = tool.run("-d" if way == "decode_file" else "-t", *(["--unauthenticated"] if unauthenticated else []),
                       "--counts", directory / "in.hc.counts", directory / "in.hc",
                       *([directory / "out"] if way == "decode_file" else []), check=False)
        assert run.stderr.decode() == f"huffcrypt: {raised.value}\n"
        expected_names = ["in.hc", "in.hc.counts"] + (["out"] if way == "decode_file" else [])
        assert sorted(os.listdir(directory)) == expected_names
        if way == "decode_file":
            assert (directory / "out").read_bytes() == b"what was there"


def test_input_that_is_not_what_was_counted(key):
    encoder = huffcrypt.Encoder(key, counts_of(DATA))
    with pytest.raises(huffcrypt.InputChanged):
        encoder.write(OTHER_DATA)
        encoder.finish()
    encoder = huffcrypt.Encoder(key, counts_of(DATA))
    with pytest.raises(huffcrypt.InputChanged):
        encoder.write(DATA[:-1])
        encoder.finish()


def test_the_kinds_are_errors_and_not_os_errors():
    kinds = [huffcrypt.MalformedCountsFile, huffcrypt.WrongKey, huffcrypt.Tampered, huffcrypt.WrongLength,
             huffcrypt.Corrupt, huffcrypt.InputChanged, huffcrypt.Unauthenticated]
    for kind in kinds:
        assert issubclass(kind, huffcrypt.Error) and not issubclass(kind, OSError)
        assert kind.__module__ == "huffcrypt" and kind.__doc__
    assert len(set(kinds)) == len(kinds)
    assert issubclass(huffcrypt.Error, Exception) and not issubclass(huffcrypt.Error, OSError)


# name -> (encode or decode, how the directory is laid out, the call's paths, the exception)
FILE_CASES = {
    "encode: no input": ("encode", lambda d: None, ("missing", "o", "c"), FileNotFoundError),
    "encode: an input directory": ("encode", lambda d: (d / "dir").mkdir(), ("dir", "o", "c"), IsADirectoryError),
    "encode: no output directory": ("encode", lambda d: None, ("in", "none/o", "c"), FileNotFoundError),
    "encode: no counts directory": ("encode", lambda d: None, ("in", "o", "none/c"), FileNotFoundError),
    "decode: no input": ("decode", lambda d: None, ("missing", "o", "c"), FileNotFoundError),
    "decode: an input directory": ("decode", lambda d: (d / "dir").mkdir(), ("dir", "o", "c"), IsADirectoryError),
    "decode: no counts file": ("decode", lambda d: None, ("in", "o", "missing"), FileNotFoundError),
    "decode: no output directory": ("decode", lambda d: (d / "c").write_text("x"), ("in", "none/o", "c"),
                                    FileNotFoundError),
}


@pytest.mark.parametrize("case", list(FILE_CASES))
def test_what_the_system_refuses(case, key_file, run_tool, tmp_path):
    mode, lay_out, (source, output, counts), expected = FILE_CASES[case]
    (tmp_path / "in").write_bytes(DATA)
    lay_out(tmp_path)
    paths = [tmp_path / source, tmp_path / output, tmp_path / counts]
    call = huffcrypt.encode_file if mode == "encode" else huffcrypt.decode_file
    with pytest.raises(expected) as raised:
        call(*paths, key_file)
    tool = run_tool.run(*(["-d"] if mode == "decode" else []), "--counts", paths[2], paths[0], paths[1], check=False)
    assert tool.stderr.decode() == f"huffcrypt: {raised.value.strerror}\n"
    assert not (tmp_path / "o").exists()


def key_file_cases(directory: Path) -> dict[str, tuple[Path, type]]:
    too_open = write_key_file(directory / "too-open", KEY_WORDS)
    too_open.chmod(0o644)
    malformed = directory / "malformed"
    malformed.write_text("key = 1 2 3\n")
    malformed.chmod(0o600)
    return {"missing": (directory / "missing", FileNotFoundError), "too open": (too_open, huffcrypt.Error),
            "malformed": (malformed, huffcrypt.Error), "a directory": (directory, huffcrypt.Error)}


@pytest.mark.parametrize("case", ["missing", "too open", "malformed", "a directory"])
def test_a_key_file_that_cannot_be_used(case, tool, tmp_path):
    path, expected = key_file_cases(tmp_path)[case]
    (tmp_path / "in").write_bytes(DATA)
    with pytest.raises(expected) as from_file:
        huffcrypt.Key.from_file(path)
    with pytest.raises(expected) as encoding:
        huffcrypt.encode_file(tmp_path / "in", tmp_path / "o", tmp_path / "c", path)
    assert type(from_file.value) is expected  # the settings' failures are no kind of a pair's
    assert str(from_file.value) == str(encoding.value)
    assert words_text(KEY_WORDS) not in str(from_file.value)
    assert not (tmp_path / "o").exists() and not (tmp_path / "c").exists()


def test_an_output_that_is_the_key_file(key_file, tmp_path):
    (tmp_path / "in").write_bytes(DATA)
    before = key_file.read_bytes()
    with pytest.raises(huffcrypt.Error, match="would be the key file in use"):
        huffcrypt.encode_file(tmp_path / "in", key_file, tmp_path / "c", key_file)
    assert key_file.read_bytes() == before


# name -> (call, exception)
ARGUMENT_CASES = {
    "threads above 64": (lambda k: huffcrypt.encode_bytes(b"a", k, 65), ValueError),
    "threads below 0": (lambda k: huffcrypt.encode_bytes(b"a", k, -1), ValueError),
    "threads not an int": (lambda k: huffcrypt.encode_bytes(b"a", k, 1.5), TypeError),
    "a str to encode": (lambda k: huffcrypt.encode_bytes("a", k), TypeError),
    "not a key": (lambda k: huffcrypt.encode_bytes(b"a", "key"), TypeError),
    "a counts file of another type": (lambda k: huffcrypt.decode_bytes(b"", 12, k), TypeError),
    "7 key words": (lambda k: huffcrypt.Key(KEY_WORDS[:7]), ValueError),
    "a key word past 32 bits": (lambda k: huffcrypt.Key(KEY_WORDS[:7] + [1 << 32]), ValueError),
    "a negative key word": (lambda k: huffcrypt.Key(KEY_WORDS[:7] + [-1]), ValueError),
    "3 IV words": (lambda k: huffcrypt.Key(KEY_WORDS, IV_WORDS + [1]), ValueError),
    "255 counts": (lambda k: huffcrypt.Encoder(k, [0] * 255), ValueError),
    "a negative count": (lambda k: huffcrypt.Encoder(k, [-1] + [0] * 255), ValueError),
    "counts past 2^63 - 1": (lambda k: huffcrypt.Encoder(k, [1 << 62, 1 << 62] + [0] * 254), ValueError),
    "settings_iv without an IV": (lambda k: huffcrypt.encode_bytes(b"a", huffcrypt.Key(KEY_WORDS), settings_iv=True),
                                  ValueError),
    "encode_raw without an IV": (lambda k: huffcrypt.encode_raw(b"a", huffcrypt.Key(KEY_WORDS)), ValueError),
    "an unpaired encoder without an IV": (lambda k: huffcrypt.Encoder(huffcrypt.Key(KEY_WORDS), [0] * 256, paired=False),
                                          ValueError),
    "an empty path": (lambda k: huffcrypt.encode_file("", "o", "c"), ValueError),
    "a path with a NUL": (lambda k: huffcrypt.check_file("a\0b", "c"), ValueError),
    "a path of another type": (lambda k: huffcrypt.check_file(3, "c"), TypeError),
}


@pytest.mark.parametrize("case", list(ARGUMENT_CASES))
def test_bad_arguments(case, key):
    call, expected = ARGUMENT_CASES[case]
    with pytest.raises(expected):
        call(key)


def test_a_version_1_pair_under_a_key_without_an_iv(run_tool):
    encoded = run_tool.encode_raw(DATA)
    with pytest.raises(ValueError, match="IV"):
        huffcrypt.decode_bytes(encoded, version_1_counts(DATA), huffcrypt.Key(KEY_WORDS), unauthenticated=True)
    with pytest.raises(ValueError, match="IV"):
        huffcrypt.Decoder(huffcrypt.Key(KEY_WORDS), version_1_counts(DATA), unauthenticated=True)
