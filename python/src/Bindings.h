#pragma once

// The parts of the extension _huffcrypt, each adding its functions and types to the module.

#include <pybind11/pybind11.h>

namespace huffcrypt::python {

// encode_bytes, decode_bytes, encode_raw: whole pairs in memory (Codec.cpp).
void bindCodec(pybind11::module_& module);

// ByteCounter, Encoder, PairCheck, Decoder: the streaming classes (Streams.cpp).
void bindStreams(pybind11::module_& module);

// encode_file, decode_file, check_file: the command line's runs (Files.cpp).
void bindFiles(pybind11::module_& module);

}  // namespace huffcrypt::python
