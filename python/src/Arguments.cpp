/*
 * Turns Python arguments into checked C++ values, turns results back into Python objects, and
 * takes a snapshot of the process environment. Bad arguments become Python exceptions, most with a
 * message that starts with the argument's name. The functions that handle Python objects call the
 * interpreter's C API, so they need the GIL held.
 */
#include "Arguments.h"

#include <cstring>
#include <limits>

#include "huffcrypt/huffcrypt.hpp"

extern char** environ;

namespace huffcrypt::python {

HeldBytes::HeldBytes(const py::handle& data) {
    if (PyBytes_Check(data.ptr())) {
        // A bytes object is immutable, so holding a reference is enough to keep the view valid.
        // Other buffers, such as a bytearray, can change under the reader and are copied below.
        held_ = py::reinterpret_borrow<py::object>(data);
        view_ = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr())),
                 static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()))};
        return;
    }
    if (!PyObject_CheckBuffer(data.ptr())) {
        throw py::type_error(std::string("expected a bytes-like object, not '") + Py_TYPE(data.ptr())->tp_name + "'");
    }
    Py_buffer buffer;
    // PyBUF_SIMPLE asks for one contiguous run of bytes, so a strided view such as
    // memoryview(b)[::2] fails here with Python's own exception.
    if (PyObject_GetBuffer(data.ptr(), &buffer, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const auto* first = static_cast<const std::uint8_t*>(buffer.buf);
    copy_.assign(first, first + buffer.len);
    PyBuffer_Release(&buffer);
    view_ = copy_;
}

py::bytes bytesOf(std::span<const std::uint8_t> bytes) {
    return py::bytes(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string pathArgument(const py::handle& path, const char* name) {
    py::object spelled = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!spelled) throw py::error_already_set();
    // PyOS_FSPath gives either str or bytes. A str is encoded the way Python encodes file names;
    // bytes are taken as they are.
    if (PyUnicode_Check(spelled.ptr())) {
        spelled = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(spelled.ptr()));
        if (!spelled) throw py::error_already_set();
    }
    std::string text(PyBytes_AS_STRING(spelled.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(spelled.ptr())));
    if (text.empty()) throw py::value_error(std::string(name) + ": an empty path");
    // A C call would end the path at the null byte and so open a different file from the one
    // named.
    if (text.find('\0') != std::string::npos) throw py::value_error(std::string(name) + ": embedded null byte");
    return text;
}

unsigned threadsArgument(long threads) {
    if (threads < 0 || threads > static_cast<long>(kMaxThreads)) {
        throw py::value_error("threads: 1 to " + std::to_string(kMaxThreads) + ", or 0 for one per core");
    }
    return static_cast<unsigned>(threads);
}

ByteCounts countsArgument(const py::handle& counts) {
    // str and bytes are sequences too. Without this test a bytes object of length 256 would pass
    // as counts, since its items are ints.
    if (!PySequence_Check(counts.ptr()) || PyUnicode_Check(counts.ptr()) || PyBytes_Check(counts.ptr())) {
        throw py::type_error("counts: expected a sequence of 256 ints");
    }
    py::sequence values = py::reinterpret_borrow<py::sequence>(counts);
    if (values.size() != 256) throw py::value_error("counts: 256 counts, byte value 0 first");
    ByteCounts result{};
    std::uint64_t total = 0;
    for (std::size_t value = 0; value < result.size(); ++value) {
        py::object item = values[value];
        if (!PyLong_Check(item.ptr())) throw py::type_error("counts: expected a sequence of 256 ints");
        unsigned long long count = PyLong_AsUnsignedLongLong(item.ptr());
        // The value returned on failure is also a valid count, 2^64 - 1, so only the error flag
        // tells them apart. Negative and oversized ints end here, and the flag is cleared because
        // value_error takes its place.
        if (PyErr_Occurred()) {
            PyErr_Clear();
            throw py::value_error("counts: each count is 0 to 2^64 - 1");
        }
        result[value] = count;
        if (count > kMaxCountsTotal - total) throw py::value_error("counts: they add up to more than 2^63 - 1");
        total += count;
    }
    return result;
}

py::list countsList(const ByteCounts& counts) {
    py::list result(counts.size());
    for (std::size_t value = 0; value < counts.size(); ++value) result[value] = py::int_(counts[value]);
    return result;
}

std::string countsTextArgument(const py::handle& text) {
    if (PyUnicode_Check(text.ptr())) return text.cast<std::string>();
    if (!PyObject_CheckBuffer(text.ptr())) throw py::type_error("counts_file: expected str or a bytes-like object");
    HeldBytes held(text);
    return {reinterpret_cast<const char*>(held.bytes().data()), held.bytes().size()};
}

Environment Environment::ofProcess() {
    Environment copy;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // Splits at the first equals sign, so A=b=c gives the name A and the value b=c. Both are
        // copied, so later changes to the environment do not reach the snapshot.
        const char* equals = std::strchr(*entry, '=');
        if (equals == nullptr) continue;
        copy.values_.emplace(std::string(*entry, static_cast<std::size_t>(equals - *entry)), std::string(equals + 1));
    }
    return copy;
}

EnvironmentLookup Environment::lookup() const {
    // The returned function keeps a pointer to this Environment and hands out pointers into its
    // strings, so the object must outlive both. An unset name gives null, while one set to nothing
    // gives an empty string.
    return [this](const char* name) -> const char* {
        auto found = values_.find(std::string_view(name));
        return found == values_.end() ? nullptr : found->second.c_str();
    };
}

}  // namespace huffcrypt::python
