// The streaming classes: ByteCounter (an encoding's first pass), Encoder (its second), PairCheck
// (a pair's tag alone) and Decoder (a pair checked, then decoded). Every call runs with the GIL
// released; an object is used by one thread at a time (another waits its turn).

#include <memory>
#include <mutex>

#include "Arguments.h"
#include "Bindings.h"
#include "DecoderObject.h"
#include "EncoderObject.h"
#include "KeyObject.h"
#include "huffcrypt/huffcrypt.hpp"

namespace huffcrypt::python {

namespace {

// Each use of the counter goes through withoutGil with this mutex. Once the GIL is released it no
// longer keeps two Python threads apart, so the mutex has to.
struct ByteCounterObject {
    std::mutex mutex;
    ByteCounter counter;
};

// Holds what one check needs from construction to finish(): its own copy of the settings, the
// parsed counts file and the running check. The constructor does the parsing, the version test and
// the key check in that order, so a Python PairCheck exists only for a version 2 file whose key
// check passed.
struct PairCheckObject {
    PairCheckObject(const Key& key, const std::string& countsText) : settings(key.settings()) {
        file.emplace(CountsFile::parse(countsText));
        // Tested before iv() is called: for a version 1 file both iv() and PairCheck fail with
        // kInvalidArgument, and the caller should see Unauthenticated.
        if (file->version() != 2) {
            throw Error(Status::kUnauthenticated, "version 1 counts file, which has no tag to check");
        }
        // The pair's IV is the one in its counts file, so a Key without an IV will do, and one
        // that has an IV has it replaced here. The change is made in this object's copy; the Key
        // stays as it was.
        settings.value.iv = file->iv();
        check = std::make_unique<PairCheck>(*file, settings.value);
    }

    std::mutex mutex;
    SettingsCopy settings;
    std::optional<CountsFile> file;
    // Declared after settings and file, so it is destroyed before the two it was made from.
    std::unique_ptr<PairCheck> check;
    // Read and written only under the mutex.
    bool finished = false;
};

// These texts are raw strings, so their line breaks reach Python's help() as they stand here.
constexpr const char* kByteCounterDoc = R"(Counts the 256 byte values of a stream fed in pieces of any size: the
first pass of an encoding, whose counts make the Encoder's code.)";

constexpr const char* kPairCheckDoc = R"(The check of a pair without decoding it: the key check when it is made
(WrongKey), then the tag over the counts file and the whole encoding, fed in pieces, at finish()
(Tampered), which gives the counts. A version 1 counts file has no tag (Unauthenticated).)";

constexpr const char* kEncoderDoc = R"(The second pass of an encoding, over bytes streamed in: counts (256 ints, a
ByteCounter's counts) are those of the whole input, taken in a first pass. write() gives the
encoding's bytes that are ready, finish() the rest; then counts_file is the pair's counts file.
The bytes joined are those of encode_bytes (with settings_iv=True, the same bytes), however the
input was split. paired=False: the raw format under the key's IV, with no counts file
(encode_raw).)";

constexpr const char* kDecoderDoc = R"(A pair decoded from its encoding streamed in twice. Made with the counts
file (str), it checks the file's form (MalformedCountsFile) and the key (WrongKey). check() takes
the whole encoding once for the tag, verify() checks it (Tampered); only then do write() (the
bytes decoded so far) and finish() (the rest; WrongLength, Corrupt) decode it. A version 1 counts
file needs unauthenticated=True (else Unauthenticated) and a key with an IV; it has no tag, so
check() and verify() do nothing and the encoding is streamed once. threads: decoding threads
beside a writer (1: the calling thread alone).)";

void bindByteCounter(py::module_& module) {
    py::class_<ByteCounterObject>(module, "ByteCounter", kByteCounterDoc)
        .def(py::init<>())
        .def(
            "add",
            [](ByteCounterObject& self, const py::handle& data) {
                // Made before the GIL is released and destroyed after it is held again, as taking
                // and giving back a Python object's bytes needs the GIL.
                HeldBytes input(data);
                withoutGil(self.mutex, [&] { self.counter.add(input.bytes()); });
            },
            py::arg("data"), "Counts the next bytes (any bytes-like object).")
        .def_property_readonly(
            "counts",
            [](ByteCounterObject& self) {
                // The lambda returns the counts by value, so they are copied under the lock and
                // the list is built afterwards with the GIL held. counts and total lock
                // separately: an add() from another thread between the two reads makes them
                // disagree.
                ByteCounts counts = withoutGil(self.mutex, [&] { return self.counter.counts(); });
                return countsList(counts);
            },
            "The counts so far: a list of 256 ints, byte value 0 first.")
        .def_property_readonly(
            "total", [](ByteCounterObject& self) { return withoutGil(self.mutex, [&] { return self.counter.total(); }); },
            "The number of bytes counted.");
}

void bindPairCheck(py::module_& module) {
    py::class_<PairCheckObject>(module, "PairCheck", kPairCheckDoc)
        .def(py::init([](const Key& key, const py::handle& countsFile) {
                 // The Python argument is turned into text first, so the object itself is built
                 // from C++ values alone. It is made on the heap and handed over by pointer
                 // because its mutex can be neither copied nor moved.
                 return std::make_unique<PairCheckObject>(key, countsTextArgument(countsFile));
             }),
             py::arg("key"), py::arg("counts_file"))
        .def(
            "add",
            [](PairCheckObject& self, const py::handle& data) {
                HeldBytes input(data);
                withoutGil(self.mutex, [&] {
                    // Tested inside the lock, so that a finish() on another thread cannot come
                    // between the test and the add. Throwing here without the GIL works because
                    // py::value_error is a plain C++ exception until pybind11 translates it.
                    if (self.finished) throw py::value_error("the check is finished");
                    self.check->add(input.bytes());
                });
            },
            py::arg("data"), "Takes the encoding's next bytes.")
        .def(
            "finish",
            [](PairCheckObject& self) {
                ByteCounts counts = withoutGil(self.mutex, [&] {
                    if (self.finished) throw py::value_error("the check is finished");
                    // Set before the tag is checked, so a failed check finishes the object too:
                    // after Tampered, a further add() or finish() raises ValueError.
                    self.finished = true;
                    return self.check->finish();
                });
                // Reached only when finish() returned, so counts whose tag failed never get to
                // Python.
                return countsList(counts);
            },
            R"(The counts (256 ints, byte value 0 first) once the tag over every byte added holds.)");
}

// paired and settings_iv come after kw_only, so a call has to name them and cannot swap the two
// flags by position. The methods are bound without lambdas: state and call order are kept in
// EncoderObject.
void bindEncoder(py::module_& module) {
    py::class_<EncoderObject>(module, "Encoder", kEncoderDoc)
        .def(py::init([](const Key& key, const py::handle& counts, bool paired, bool settingsIv) {
                 return std::make_unique<EncoderObject>(key, countsArgument(counts), paired, settingsIv);
             }),
             py::arg("key"), py::arg("counts"), py::kw_only(), py::arg("paired") = true, py::arg("settings_iv") = false)
        .def("write", &EncoderObject::write, py::arg("data"), "Encodes the next bytes; returns the bytes ready.")
        .def("finish", &EncoderObject::finish, R"(Pads the last word and returns the last bytes. Raises InputChanged
when the bytes written are not those the counts were taken from.)")
        .def_property_readonly("counts_file", &EncoderObject::countsFile, "The counts file (str) once finished; else None.")
        .def_property_readonly("input_bytes", &EncoderObject::inputBytes, "The input's length, as the counts give it.")
        .def_property_readonly("output_bytes", &EncoderObject::outputBytes, "The encoding's length.");
}

void bindDecoder(py::module_& module) {
    py::class_<DecoderObject>(module, "Decoder", kDecoderDoc)
        .def(py::init([](const Key& key, const py::handle& countsFile, long threads, bool unauthenticated) {
                 // threads arrives as a signed long, so a negative number reaches threadsArgument;
                 // an unsigned parameter would have pybind11 refuse it with its general TypeError
                 // about the arguments.
                 return std::make_unique<DecoderObject>(key, countsTextArgument(countsFile), threadsArgument(threads),
                                                        unauthenticated);
             }),
             py::arg("key"), py::arg("counts_file"), py::arg("threads") = 1, py::kw_only(),
             py::arg("unauthenticated") = false)
        .def("check", &DecoderObject::check, py::arg("data"), "Takes the encoding's next bytes for the tag (first pass).")
        .def("verify", &DecoderObject::verify, "Checks the tag over every byte checked; raises Tampered when it fails.")
        .def("write", &DecoderObject::write, py::arg("data"), "Decodes the encoding's next bytes (second pass).")
        .def("finish", &DecoderObject::finish, "Returns the last bytes, once the whole has been checked.")
        .def_property_readonly("version", &DecoderObject::version, "The counts file's version, 1 or 2.")
        .def_property_readonly("encoded_bytes", &DecoderObject::encodedBytes,
                               "The encoding's length as the counts give it; None until verified.")
        .def_property_readonly("decoded_bytes", &DecoderObject::decodedBytes,
                               "The decoded length as the counts give it; None until verified.");
}

}  // namespace

// The four can be bound in any order, as none has another's type in a signature: a ByteCounter's
// counts reach the Encoder as a plain list. Three of them take a Key, which the module binds
// earlier.
void bindStreams(py::module_& module) {
    bindByteCounter(module);
    bindEncoder(module);
    bindPairCheck(module);
    bindDecoder(module);
}

}  // namespace huffcrypt::python
