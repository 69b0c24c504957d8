"""The streaming classes against the tool: ByteCounter's counts against Python's own count, Encoder's
bytes joined against the tool's however the input is split, Decoder and PairCheck over the tool's
pairs, and the order of their steps."""

from __future__ import annotations

import pytest

import huffcrypt
from conftest import INPUT_IDS, INPUTS, counts_of, version_1_counts

# name -> the sizes of the pieces an input is fed in, cycled; 0: the whole at once.
SPLITS = {"whole": [0], "single bytes then more": [1, 1, 1, 7, 4093], "64 KiB": [65536], "odd": [3, 1000, 77777]}


def pieces(data: bytes, sizes: list[int]) -> list[bytes]:
    if sizes == [0]:
        return [data]
    result, offset, turn = [], 0, 0
    while offset < len(data):
        size = sizes[turn % len(sizes)]
        result.append(data[offset : offset + size])
        offset += size
        turn += 1
    return result


@pytest.mark.parametrize("split", list(SPLITS))
@pytest.mark.parametrize("name", INPUT_IDS)
def test_byte_counter_counts_as_python_does(name, split):
    data = INPUTS[name]
    counter = huffcrypt.ByteCounter()
    for piece in pieces(data, SPLITS[split]):
        counter.add(piece)
    assert counter.counts == counts_of(data)
    assert counter.total == len(data)


@pytest.mark.parametrize("split", list(SPLITS))
@pytest.mark.parametrize("name", INPUT_IDS)
def test_encoder_gives_the_tools_bytes_however_split(name, split, key, run_tool):
    data = INPUTS[name]
    encoder = huffcrypt.Encoder(key, counts_of(data), settings_iv=True)
    assert encoder.counts_file is None
    encoded = b"".join(encoder.write(piece) for piece in pieces(data, SPLITS[split])) + encoder.finish()
    tool_encoded, _ = run_tool.encode(data)
    assert encoded == tool_encoded
    assert (encoder.input_bytes, encoder.output_bytes) == (len(data), len(tool_encoded))
    assert run_tool.decode(encoded, encoder.counts_file) == data


@pytest.mark.parametrize("name", INPUT_IDS)
def test_an_encoder_with_a_fresh_iv_makes_a_pair_the_tool_decodes(name, key, run_tool):
    data = INPUTS[name]
    counter = huffcrypt.ByteCounter()
    counter.add(data)
    encoder = huffcrypt.Encoder(key, counter.counts)
    encoded = encoder.write(data) + encoder.finish()
    assert run_tool.decode(encoded, encoder.counts_file) == data


@pytest.mark.parametrize("name", ["empty", "abracadabra", "random seed 11"])
def test_an_unpaired_encoder_gives_the_raw_format(name, key, run_tool):
    data = INPUTS[name]
    encoder = huffcrypt.Encoder(key, counts_of(data), paired=False)
    assert encoder.write(data) + encoder.finish() == run_tool.encode_raw(data)
    assert encoder.counts_file is None


@pytest.mark.parametrize("threads", [1, 3])
@pytest.mark.parametrize("split", list(SPLITS))
@pytest.mark.parametrize("name", INPUT_IDS)
def test_decoder_gives_back_the_tools_pair(name, split, threads, key, run_tool):
    data = INPUTS[name]
    encoded, counts_file = run_tool.encode(data, settings_iv=False)
    decoder = huffcrypt.Decoder(key, counts_file, threads)
    assert (decoder.version, decoder.decoded_bytes) == (2, None)
    for piece in pieces(encoded, SPLITS[split]):
        decoder.check(piece)
    decoder.verify()
    assert (decoder.encoded_bytes, decoder.decoded_bytes) == (len(encoded), len(data))
    decoded = b"".join(decoder.write(piece) for piece in pieces(encoded, SPLITS[split])) + decoder.finish()
    assert decoded == data


@pytest.mark.parametrize("name", ["abracadabra", "skewed 700 KiB seed 13"])
def test_a_version_1_decoder_streams_once(name, key, run_tool):
    data = INPUTS[name]
    encoded = run_tool.encode_raw(data)
    decoder = huffcrypt.Decoder(key, version_1_counts(data), 2, unauthenticated=True)
    assert decoder.version == 1
    decoder.check(encoded)  # nothing to check: no tag
    decoder.verify()
    assert decoder.write(encoded) + decoder.finish() == data


@pytest.mark.parametrize("name", INPUT_IDS)
def test_pair_check_gives_the_counts_of_the_tools_pair(name, key, run_tool):
    data = INPUTS[name]
    encoded, counts_file = run_tool.encode(data, settings_iv=False)
    check = huffcrypt.PairCheck(key, counts_file)
    for piece in pieces(encoded, SPLITS["odd"]):
        check.add(piece)
    assert check.finish() == counts_of(data)


# step name -> what a Decoder of a version 2 pair is given, in order, and where ValueError comes.
DECODER_ORDERS = {
    "write before verify": (["write"], 0),
    "finish before verify": (["finish"], 0),
    "check after verify": (["check", "verify", "check"], 2),
    "verify twice": (["check", "verify", "verify"], 2),
    "write after finish": (["check", "verify", "write", "finish", "write"], 4),
    "finish twice": (["check", "verify", "write", "finish", "finish"], 4),
}


@pytest.mark.parametrize("order", list(DECODER_ORDERS))
def test_a_decoder_takes_its_steps_in_order(order, key):
    encoded, counts_file = huffcrypt.encode_bytes(INPUTS["abracadabra"], key)
    steps, failing = DECODER_ORDERS[order]
    decoder = huffcrypt.Decoder(key, counts_file)
    calls = {"check": lambda: decoder.check(encoded), "verify": decoder.verify,
             "write": lambda: decoder.write(encoded), "finish": decoder.finish}
    for index, step in enumerate(steps):
        if index == failing:
            with pytest.raises(ValueError):
                calls[step]()
        else:
            calls[step]()


@pytest.mark.parametrize("step", ["write", "finish"])
def test_an_encoder_takes_nothing_after_finish(step, key):
    encoder = huffcrypt.Encoder(key, counts_of(b"abc"))
    encoder.write(b"abc")
    encoder.finish()
    with pytest.raises(ValueError):
        encoder.write(b"abc") if step == "write" else encoder.finish()


def test_a_failed_encoder_stays_failed(key):
    encoder = huffcrypt.Encoder(key, counts_of(b"abc"))
    with pytest.raises(huffcrypt.InputChanged):
        encoder.write(b"abd")
        encoder.finish()
    with pytest.raises(ValueError):
        encoder.finish()
