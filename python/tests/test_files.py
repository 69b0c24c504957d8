"""The file runs (encode_file, decode_file, check_file) against the tool: the module's pairs decode
with the tool, the tool's with the module, under the settings' IV the same bytes; paths of every
spelling; the key file found as the tool finds it; a pair replaced as a whole."""

from __future__ import annotations

import os
from pathlib import Path

import pytest

import huffcrypt
from conftest import INPUT_IDS, INPUTS, version_1_counts


def leftovers(directory: Path) -> list[str]:
    return sorted(name for name in os.listdir(directory) if name.startswith(".huffcrypt-"))


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", INPUT_IDS)
def test_encode_file_makes_the_tools_pair(name, threads, key_file, run_tool, tmp_path):
    data = INPUTS[name]
    source, encoded, counts = tmp_path / "in", tmp_path / "in.hc", tmp_path / "in.hc.counts"
    source.write_bytes(data)
    huffcrypt.encode_file(source, encoded, counts, key_file, threads, settings_iv=True)
    tool_encoded, _ = run_tool.encode(data)
    assert encoded.read_bytes() == tool_encoded
    assert run_tool.decode(encoded.read_bytes(), counts.read_text()) == data
    huffcrypt.encode_file(source, encoded, counts, key_file, threads)
    assert run_tool.decode(encoded.read_bytes(), counts.read_text()) == data
    run_tool.run("-t", "--counts", counts, encoded)
    huffcrypt.check_file(encoded, counts, key_file, threads)
    assert leftovers(tmp_path) == []


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("name", INPUT_IDS)
def test_decode_file_gives_back_the_tools_pair(name, threads, key_file, run_tool, tmp_path):
    data = INPUTS[name]
    encoded, counts, decoded = tmp_path / "in.hc", tmp_path / "in.hc.counts", tmp_path / "back"
    tool_encoded, tool_counts = run_tool.encode(data, settings_iv=False)
    encoded.write_bytes(tool_encoded)
    counts.write_text(tool_counts)
    huffcrypt.check_file(encoded, counts, key_file, threads)
    huffcrypt.decode_file(encoded, decoded, counts, key_file, threads)
    assert decoded.read_bytes() == data
    assert leftovers(tmp_path) == []


def test_a_version_1_pair_decodes_with_unauthenticated(key_file, run_tool, tmp_path):
    data = INPUTS["text seed 7"]
    encoded, counts, decoded = tmp_path / "in.raw", tmp_path / "in.counts", tmp_path / "back"
    encoded.write_bytes(run_tool.encode_raw(data))
    counts.write_text(version_1_counts(data))
    huffcrypt.check_file(encoded, counts, key_file, unauthenticated=True)
    huffcrypt.decode_file(encoded, decoded, counts, key_file, unauthenticated=True)
    assert decoded.read_bytes() == data


@pytest.mark.parametrize("spelling", ["str", "Path", "bytes"])
def test_paths_of_every_spelling(spelling, key_file, tmp_path):
    spell = {"str": str, "Path": Path, "bytes": os.fsencode}[spelling]
    source = tmp_path / "ïnput"
    source.write_bytes(INPUTS["abracadabra"])
    encoded, counts, decoded = tmp_path / "ïnput.hc", tmp_path / "ïnput.hc.counts", tmp_path / "bäck"
    huffcrypt.encode_file(spell(source), spell(encoded), spell(counts), spell(key_file))
    huffcrypt.check_file(spell(encoded), spell(counts), key_path=spell(key_file))
    huffcrypt.decode_file(spell(encoded), spell(decoded), spell(counts), key_path=spell(key_file))
    assert decoded.read_bytes() == INPUTS["abracadabra"]


@pytest.mark.parametrize("variable", ["HUFFCRYPT_KEY_FILE", "XDG_CONFIG_HOME", "HOME"])
def test_without_key_path_the_key_file_is_the_tools(variable, keys_dir, key_file, run_tool, tmp_path, monkeypatch):
    # The tool's lookup: HUFFCRYPT_KEY_FILE, else XDG_CONFIG_HOME/huffcrypt/key, else
    # HOME/.config/huffcrypt/key, read from os.environ as it is at the call.
    home = tmp_path / "home"
    place = {"HUFFCRYPT_KEY_FILE": key_file, "XDG_CONFIG_HOME": home / "huffcrypt" / "key",
             "HOME": home / ".config" / "huffcrypt" / "key"}[variable]
    if place != key_file:
        place.parent.mkdir(parents=True)
        os.link(key_file, place)
    for name in ["HUFFCRYPT_KEY_FILE", "XDG_CONFIG_HOME", "HOME", "HUFFCRYPT_IV"]:
        monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv(variable, str(place if variable == "HUFFCRYPT_KEY_FILE" else home))
    source, encoded, counts = tmp_path / "in", tmp_path / "in.hc", tmp_path / "in.hc.counts"
    source.write_bytes(INPUTS["text seed 7"])
    huffcrypt.encode_file(source, encoded, counts, settings_iv=True)
    assert encoded.read_bytes() == run_tool.encode(INPUTS["text seed 7"])[0]
    assert repr(huffcrypt.Key.from_environment()) == f"<huffcrypt.Key from key file {place}, with an IV>"


def test_huffcrypt_iv_is_the_settings_iv_as_for_the_tool(key_file, tmp_path, monkeypatch):
    monkeypatch.setenv("HUFFCRYPT_IV", "1 2")
    source, encoded, counts = tmp_path / "in", tmp_path / "in.hc", tmp_path / "in.hc.counts"
    source.write_bytes(INPUTS["random seed 11"])
    huffcrypt.encode_file(source, encoded, counts, key_file, settings_iv=True)
    assert "\niv 00000001 00000002\n" in counts.read_text()
    under_words = huffcrypt.Key.from_file(key_file)  # the file alone: HUFFCRYPT_IV is not read
    assert under_words.has_iv
    assert huffcrypt.encode_bytes(INPUTS["random seed 11"], under_words, settings_iv=True)[0] != encoded.read_bytes()


def test_an_existing_pair_is_replaced_as_a_whole(key_file, tmp_path):
    source, encoded, counts = tmp_path / "in", tmp_path / "in.hc", tmp_path / "in.hc.counts"
    source.write_bytes(b"first")
    huffcrypt.encode_file(source, encoded, counts, key_file)
    first = encoded.read_bytes(), counts.read_text()
    source.write_bytes(INPUTS["random seed 11"])
    huffcrypt.encode_file(source, encoded, counts, key_file)
    assert (encoded.read_bytes(), counts.read_text()) != first
    decoded = tmp_path / "back"
    huffcrypt.decode_file(encoded, decoded, counts, key_file)
    assert decoded.read_bytes() == INPUTS["random seed 11"]
    assert leftovers(tmp_path) == []


def test_a_new_pair_is_as_private_as_its_input(key_file, tmp_path):
    source, encoded, counts = tmp_path / "in", tmp_path / "in.hc", tmp_path / "in.hc.counts"
    source.write_bytes(b"secret")
    source.chmod(0o600)
    huffcrypt.encode_file(source, encoded, counts, key_file, sync=True)
    assert encoded.stat().st_mode & 0o777 == 0o600
    assert counts.stat().st_mode & 0o777 == 0o600


# name -> (what exists before, encode or decode)
KEPT = {
    "an encoding": (["in.hc"], "encode"),
    "a counts file": (["in.hc.counts"], "encode"),
    "a decoded file": (["back"], "decode"),
}


@pytest.mark.parametrize("case", list(KEPT))
def test_force_false_keeps_what_exists(case, key_file, tmp_path):
    existing, mode = KEPT[case]
    source, encoded, counts, decoded = tmp_path / "in", tmp_path / "in.hc", tmp_path / "in.hc.counts", tmp_path / "back"
    source.write_bytes(INPUTS["text seed 7"])
    if mode == "decode":
        huffcrypt.encode_file(source, encoded, counts, key_file)
    for name in existing:
        (tmp_path / name).write_bytes(b"what was there")
    call = (lambda force: huffcrypt.encode_file(source, encoded, counts, key_file, force=force)) if mode == "encode" \
        else (lambda force: huffcrypt.decode_file(encoded, decoded, counts, key_file, force=force))
    with pytest.raises(FileExistsError) as raised:
        call(False)
    assert raised.value.strerror.startswith(str(tmp_path / existing[0]))
    for name in existing:
        assert (tmp_path / name).read_bytes() == b"what was there"
    call(True)
    huffcrypt.check_file(encoded, counts, key_file)
