// Whole pairs in memory: the library's encodePair, decodePair and encodeBytes, run with the GIL
// released over input held for the call.

#include <vector>

#include "Arguments.h"
#include "Bindings.h"
#include "KeyObject.h"
#include "huffcrypt/huffcrypt.hpp"

namespace huffcrypt::python {

void bindCodec(py::module_& module) {
    module.def(
        "encode_bytes",
        [](const py::handle& data, const Key& key, long threads, bool settingsIv) {
            // The key's own IV is needed only on this path; otherwise the pair is made under a
            // fresh one and a key without an IV will do.
            if (settingsIv) key.requireIv("settings_iv=True");
            unsigned threadCount = threadsArgument(threads);
            // Made after the cheap checks, so a bad thread count is refused before a large
            // bytearray is copied. It stands outside the lambda because it must be built and
            // destroyed with the GIL held, while the work between reads only its span.
            HeldBytes input(data);
            Pair pair = withoutGil([&] { return encodePair(input.bytes(), key.settings(), threadCount, settingsIv); });
            // The Python objects are built from the finished Pair only here, once the GIL is back.
            return py::make_tuple(bytesOf(pair.encoded), py::str(pair.countsFile));
        },
        py::arg("data"), py::arg("key"), py::arg("threads") = 1, py::kw_only(), py::arg("settings_iv") = false,
        R"(Encodes data (any bytes-like object) into a pair: (encoded, counts_file).

encoded is the Huffman code of data, from data's own byte counts, in 32-bit words encrypted with
Rabbit under the key and a fresh IV; counts_file (str) records that IV, the counts encrypted and
a tag over both. With settings_iv=True the data is encrypted under the key's own IV instead (the
same bytes every time, as the command line's --settings-iv). threads: 1 to 64, 0 for one per core;
the bytes are the same for every count.)");

    module.def(
        "decode_bytes",
        [](const py::handle& encoded, const py::handle& countsFile, const Key& key, long threads, bool unauthenticated) {
            unsigned threadCount = threadsArgument(threads);
            // Taken into a std::string while the GIL is held, so that the decoding can read it
            // without touching a Python object.
            std::string text = countsTextArgument(countsFile);
            // A version 1 pair is decoded under the settings' IV.
            if (unauthenticated && !key.hasIv() && CountsFile::parse(text).version() == 1) key.requireIv("a version 1 pair");
            HeldBytes input(encoded);
            // The whole decoding comes back at once or an exception does. When decodePair throws,
            // unwinding takes the GIL back before the failure is turned into a Python exception.
            std::vector<std::uint8_t> decoded =
                withoutGil([&] { return decodePair(input.bytes(), text, key.settings(), threadCount, unauthenticated); });
            return bytesOf(decoded);
        },
        py::arg("encoded"), py::arg("counts_file"), py::arg("key"), py::arg("threads") = 1, py::kw_only(),
        py::arg("unauthenticated") = false,
        R"(The bytes of a pair, once every check holds: the counts file's form (MalformedCountsFile),
the key check (WrongKey), the tag over both (Tampered), then the length (WrongLength) and the
codes and counts (Corrupt). A version 1 counts file, which has no tag, only with
unauthenticated=True (else Unauthenticated), decoded under the key's IV.)");

    module.def(
        "encode_raw",
        [](const py::handle& data, const Key& key, long threads) {
            // Asked for without a condition: there is no counts file here to record a fresh IV, so
            // whoever decodes must already know the one used.
            key.requireIv("encode_raw");
            unsigned threadCount = threadsArgument(threads);
            HeldBytes input(data);
            std::vector<std::uint8_t> encoded =
                withoutGil([&] { return encodeBytes(input.bytes(), key.settings(), threadCount); });
            // The result is copied into a bytes object while the vector still lives, so for a
            // moment the encoding is in memory twice.
            return bytesOf(encoded);
        },
        py::arg("data"), py::arg("key"), py::arg("threads") = 1,
        R"(The encoding of data alone, under the key and the key's IV, with no counts file: the raw
format of the command line without --counts. Nothing can decode it but a program that has the
byte counts some other way.)");
}

}  // namespace huffcrypt::python
