"""huffcrypt: files and bytes Huffman-coded from their own byte counts, the codes packed into
32-bit words and encrypted with Rabbit (RFC 4503), with a counts file beside each encoding that
records its IV and counts and carries a Poly1305 tag over both.

Whole pairs in memory: encode_bytes, decode_bytes (and encode_raw, the format without a counts
file). Files, with the command line's guarantees (temporary files, the pair committed together,
nothing left on a failure): encode_file, decode_file, check_file. Streams: ByteCounter, Encoder,
PairCheck, Decoder. The key: Key. Failures: Error and its subclasses; the system's are OSError.
Every call releases the GIL while it works. huffcrypt.dask encodes and decodes trees of files on a
Dask cluster.
"""

from ._huffcrypt import (
    MAX_THREADS,
    ByteCounter,
    Corrupt,
    Decoder,
    Encoder,
    Error,
    InputChanged,
    Key,
    MalformedCountsFile,
    PairCheck,
    Tampered,
    Unauthenticated,
    WrongKey,
    WrongLength,
    __version__,
    check_file,
    decode_bytes,
    decode_file,
    encode_bytes,
    encode_file,
    encode_raw,
)

__all__ = [
    "MAX_THREADS",
    "ByteCounter",
    "Corrupt",
    "Decoder",
    "Encoder",
    "Error",
    "InputChanged",
    "Key",
    "MalformedCountsFile",
    "PairCheck",
    "Tampered",
    "Unauthenticated",
    "WrongKey",
    "WrongLength",
    "__version__",
    "check_file",
    "decode_bytes",
    "decode_file",
    "encode_bytes",
    "encode_file",
    "encode_raw",
]
