"""Key: from a key file, the environment or words, the same key for each; its repr shows none of
its words, and it is neither pickled nor copied."""

from __future__ import annotations

import copy
import importlib.util
import pickle

import pytest

import huffcrypt
from conftest import INPUTS, IV_WORDS, KEY_WORDS, need, write_key_file


def shown(key: huffcrypt.Key) -> str:
    return repr(key) + str(key) + format(key)


def test_a_key_from_words_is_the_key_files(key):
    data = INPUTS["random seed 11"]
    from_words = huffcrypt.Key(KEY_WORDS, IV_WORDS)
    assert huffcrypt.encode_bytes(data, from_words, settings_iv=True)[0] == \
        huffcrypt.encode_bytes(data, key, settings_iv=True)[0]
    assert huffcrypt.encode_raw(data, from_words) == huffcrypt.encode_raw(data, key)


@pytest.mark.parametrize("with_iv", [True, False])
def test_a_key_file_with_and_without_an_iv_line(with_iv, tmp_path):
    path = write_key_file(tmp_path / "key", KEY_WORDS, IV_WORDS if with_iv else None)
    key = huffcrypt.Key.from_file(path)
    assert key.has_iv is with_iv
    assert repr(key) == f"<huffcrypt.Key from key file {path}, {'with' if with_iv else 'without'} an IV>"
    encoded, counts_file = huffcrypt.encode_bytes(INPUTS["text seed 7"], key)  # a fresh IV needs none
    assert huffcrypt.decode_bytes(encoded, counts_file, key) == INPUTS["text seed 7"]


@pytest.mark.parametrize("made", ["file", "words"])
def test_nothing_shows_the_words(made, key):
    if made == "words":
        key = huffcrypt.Key(KEY_WORDS, IV_WORDS)
    text = shown(key).lower()
    for word in KEY_WORDS + IV_WORDS:
        assert f"{word:x}" not in text and str(word) not in text


@pytest.mark.parametrize("how", ["pickle", "copy", "deepcopy"])
def test_a_key_is_not_pickled_nor_copied(how, key):
    with pytest.raises(TypeError, match="key file's path"):
        {"pickle": pickle.dumps, "copy": copy.copy, "deepcopy": copy.deepcopy}[how](key)


def test_dask_does_not_pickle_a_key_either(key):
    need(importlib.util.find_spec("distributed") is not None, "no distributed (Debian's python3-distributed)")
    from distributed.protocol import pickle as dask_pickle

    with pytest.raises(Exception, match="key file's path"):
        dask_pickle.dumps(key)
