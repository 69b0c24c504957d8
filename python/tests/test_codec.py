"""Whole pairs in memory (encode_bytes, decode_bytes, encode_raw) against the tool's bytes, on the
table of inputs: the same encoding under the settings' IV, and each side's pair decoded by the other."""

from __future__ import annotations

import array

import pytest

import huffcrypt
from conftest import INPUT_IDS, INPUTS, IV_WORDS, iv_line, version_1_counts


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("name", INPUT_IDS)
def test_encode_bytes_under_the_settings_iv_gives_the_tools_bytes(name, threads, key, run_tool):
    data = INPUTS[name]
    encoded, counts_file = huffcrypt.encode_bytes(data, key, threads, settings_iv=True)
    tool_encoded, tool_counts = run_tool.encode(data)
    assert encoded == tool_encoded
    assert iv_line(counts_file) == f"iv {IV_WORDS[0]:08x} {IV_WORDS[1]:08x}"
    assert run_tool.decode(encoded, counts_file) == data
    assert huffcrypt.decode_bytes(tool_encoded, tool_counts, key, threads) == data


@pytest.mark.parametrize("name", INPUT_IDS)
def test_a_fresh_iv_pair_decodes_with_the_tool(name, key, run_tool):
    data = INPUTS[name]
    encoded, counts_file = huffcrypt.encode_bytes(data, key)
    again, again_counts = huffcrypt.encode_bytes(data, key)
    assert iv_line(counts_file) != iv_line(again_counts)
    assert iv_line(counts_file) != f"iv {IV_WORDS[0]:08x} {IV_WORDS[1]:08x}"
    assert len(counts_file) == 4231
    assert run_tool.decode(encoded, counts_file) == data
    assert huffcrypt.decode_bytes(encoded, counts_file, key) == data
    assert huffcrypt.decode_bytes(again, again_counts.encode(), key) == data


@pytest.mark.parametrize("name", INPUT_IDS)
def test_encode_raw_gives_the_tools_bytes(name, key, run_tool):
    data = INPUTS[name]
    assert huffcrypt.encode_raw(data, key) == run_tool.encode_raw(data)


@pytest.mark.parametrize("name", ["abracadabra", "random seed 11", "skewed 700 KiB seed 13"])
def test_a_version_1_pair_decodes_with_unauthenticated(name, key, run_tool):
    data = INPUTS[name]
    encoded = run_tool.encode_raw(data)
    counts_file = version_1_counts(data)
    assert huffcrypt.decode_bytes(encoded, counts_file, key, unauthenticated=True) == data
    assert huffcrypt.decode_bytes(encoded, counts_file, key, 3, unauthenticated=True) == data


def test_every_bytes_like_input_gives_the_same_encoding(key, run_tool):
    data = INPUTS["random seed 11"]
    expected, _ = run_tool.encode(data)
    inputs = {
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "memoryview slice": memoryview(b"--" + data + b"--")[2:-2],
        "array": array.array("B", data),
    }
    for kind, value in inputs.items():
        assert huffcrypt.encode_bytes(value, key, settings_iv=True)[0] == expected, kind
        assert huffcrypt.encode_raw(value, key) == huffcrypt.encode_raw(data, key), kind


@pytest.mark.parametrize("value", ["text", 12, None, [1, 2, 3]])
def test_what_is_not_bytes_like_is_a_type_error(value, key):
    with pytest.raises(TypeError):
        huffcrypt.encode_bytes(value, key)
    with pytest.raises(TypeError):
        huffcrypt.encode_raw(value, key)


def test_a_non_contiguous_buffer_is_refused(key):
    with pytest.raises(BufferError):
        huffcrypt.encode_bytes(memoryview(b"abcdef")[::2], key)

