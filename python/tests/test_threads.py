"""Python threads: every call lets other threads run while it works (the GIL is released), calls on
several threads at once give the tool's bytes, and one object used from several threads takes
them one at a time."""

from __future__ import annotations

import random
import sys
import threading

import pytest

import huffcrypt
from conftest import INPUTS, counts_of

# 20 MB with a skewed distribution of values, from a fixed seed.
_SKEW = bytes(min(255, int(256 * (value / 256) ** 4)) for value in range(256))
BIG = random.Random(17).randbytes(20_000_000).translate(_SKEW)

COUNT = 100_000


def counted_beside(call, attempts: int = 20) -> int:
    """How far another Python thread counted while call ran on this one, call being made again
    (up to attempts times) until the other thread got to run.

    The switch interval is set so long that the interpreter never takes the GIL from a thread on
    its own: the other thread can count only while call has let the GIL go, and once it runs it
    gives the GIL back only when it has counted COUNT. A call that holds the GIL gives 0 however
    often it is made; one that lets it go gives COUNT, unless the other thread was never woken
    while any of the calls ran (a short call on a busy machine), which the attempts make unlikely."""
    counter = 0
    go = threading.Event()

    def count():
        nonlocal counter
        go.wait()
        for _ in range(COUNT):
            counter += 1

    other = threading.Thread(target=count)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        other.start()
        go.set()
        before = after = counter
        for _ in range(attempts):
            call()
            after = counter
            if after > before:
                break
    finally:
        sys.setswitchinterval(interval)
        other.join()
    return after - before


@pytest.fixture(scope="module")
def big_pair(tmp_path_factory, key_file):
    key = huffcrypt.Key.from_file(key_file)
    encoded, counts_file = huffcrypt.encode_bytes(BIG, key, 0)
    directory = tmp_path_factory.mktemp("big")
    (directory / "in").write_bytes(BIG)
    (directory / "in.hc").write_bytes(encoded)
    (directory / "in.hc.counts").write_text(counts_file)
    return encoded, counts_file, directory


# name -> the call, given the key, the key file and the big pair (made before the call).
CALLS = {
    "encode_bytes": lambda key, key_file, pair: huffcrypt.encode_bytes(BIG, key),
    "encode_bytes on threads": lambda key, key_file, pair: huffcrypt.encode_bytes(BIG, key, 4),
    "encode_bytes of a bytearray": lambda key, key_file, pair: huffcrypt.encode_bytes(bytearray(BIG), key),
    "encode_raw": lambda key, key_file, pair: huffcrypt.encode_raw(BIG, key),
    "decode_bytes": lambda key, key_file, pair: huffcrypt.decode_bytes(pair[0], pair[1], key),
    "ByteCounter.add": lambda key, key_file, pair: huffcrypt.ByteCounter().add(BIG),
    "Encoder.write": lambda key, key_file, pair: huffcrypt.Encoder(key, counts_of(BIG)).write(BIG),
    "PairCheck.add": lambda key, key_file, pair: huffcrypt.PairCheck(key, pair[1]).add(pair[0]),
    "Decoder.check": lambda key, key_file, pair: huffcrypt.Decoder(key, pair[1]).check(pair[0]),
    "encode_file": lambda key, key_file, pair: huffcrypt.encode_file(pair[2] / "in", pair[2] / "out.hc",
                                                                     pair[2] / "out.hc.counts", key_file),
    "decode_file": lambda key, key_file, pair: huffcrypt.decode_file(pair[2] / "in.hc", pair[2] / "back",
                                                                     pair[2] / "in.hc.counts", key_file),
    "check_file": lambda key, key_file, pair: huffcrypt.check_file(pair[2] / "in.hc", pair[2] / "in.hc.counts",
                                                                   key_file),
}


@pytest.mark.parametrize("name", list(CALLS))
def test_a_call_lets_other_threads_run(name, key, key_file, big_pair):
    call = CALLS[name]
    assert counted_beside(lambda: call(key, key_file, big_pair)) > 0


def test_a_call_that_holds_the_gil_is_seen_as_such():
    # The measure itself: pure Python work never lets the other thread count.
    assert counted_beside(lambda: sum(range(200_000))) == 0


def test_two_threads_encoding_at_once_give_the_tools_bytes(key, key_file, run_tool, tmp_path):
    inputs = [INPUTS["skewed 700 KiB seed 13"], INPUTS["text seed 7"] * 20]
    expected = [run_tool.encode(data)[0] for data in inputs]
    for index, data in enumerate(inputs):
        (tmp_path / f"in{index}").write_bytes(data)
    start = threading.Barrier(len(inputs))
    results: dict[str, bytes] = {}
    failures: list[BaseException] = []

    def encode(index: int) -> None:
        try:
            start.wait()
            for round in range(3):
                results[f"{index} bytes {round}"] = huffcrypt.encode_bytes(inputs[index], key, 2, settings_iv=True)[0]
                output = tmp_path / f"out{index}.hc"
                huffcrypt.encode_file(tmp_path / f"in{index}", output, tmp_path / f"out{index}.hc.counts", key_file,
                                      settings_iv=True)
                results[f"{index} file {round}"] = output.read_bytes()
        except BaseException as failure:  # reported on the main thread
            failures.append(failure)

    threads = [threading.Thread(target=encode, args=(index,)) for index in range(len(inputs))]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert failures == []
    for name, encoded in results.items():
        assert encoded == expected[int(name.split()[0])], name


def test_one_counter_fed_from_four_threads_counts_every_byte():
    counter = huffcrypt.ByteCounter()
    piece = BIG[:2_000_000]
    threads = [threading.Thread(target=lambda: [counter.add(piece) for _ in range(3)]) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert counter.total == 12 * len(piece)
    assert counter.counts == [12 * count for count in counts_of(piece)]
