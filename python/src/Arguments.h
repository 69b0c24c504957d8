#pragma once

// What the module's calls take, in the form the library takes it: bytes-like objects held for the
// length of a call, paths, thread counts, the 256 byte counts, a counts file's text, and the
// environment the command line's runs read. Every function here needs the GIL.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "KeyFile.h"
#include "huffcrypt/types.hpp"

namespace huffcrypt::python {

namespace py = pybind11;

// The bytes of a bytes-like object (anything with the buffer protocol, C-contiguous), valid
// while the GIL is released: a bytes object, which cannot change, is held as it is; any other
// (bytearray, memoryview, array, mmap, a NumPy array) is copied first, so that another thread
// changing it during the call changes nothing of the call's input.
// @pre the GIL is held when it is made and when it is destroyed.
// @throws TypeError for an object without the buffer protocol (str among them).
class HeldBytes {
public:
    explicit HeldBytes(const py::handle& data);

    std::span<const std::uint8_t> bytes() const { return view_; }

private:
    py::object held_;
    std::vector<std::uint8_t> copy_;
    std::span<const std::uint8_t> view_;
};

// Bytes for Python, copied from the library's output.
py::bytes bytesOf(std::span<const std::uint8_t> bytes);

// A path as the system takes it: str (encoded as os.fsencode does), bytes or os.PathLike.
// @throws TypeError for anything else, ValueError for an empty path or one with a NUL byte.
std::string pathArgument(const py::handle& path, const char* name);

// threads: 1 to kMaxThreads, or 0 for one per core, as the command line's -T takes it.
// @throws ValueError outside that.
unsigned threadsArgument(long threads);

// The 256 byte counts (byte value 0 first) from a sequence of ints, each 0 to 2^64 - 1.
// @throws TypeError, or ValueError for another length or counts that add up past 2^63 - 1.
ByteCounts countsArgument(const py::handle& counts);

// The counts as a list of 256 ints.
py::list countsList(const ByteCounts& counts);

// A counts file's text, from str or a bytes-like object.
std::string countsTextArgument(const py::handle& text);

// A copy of the process's environment, taken with the GIL held (os.environ keeps the C
// environment in step), so that a run reads it while other threads change it. set() replaces or
// adds a variable in the copy only.
class Environment {
public:
    static Environment ofProcess();
    Environment() = default;

    void set(const std::string& name, const std::string& value) { values_[name] = value; }

    // A lookup for the command line's runs; valid while this object lives.
    EnvironmentLookup lookup() const;

private:
    std::map<std::string, std::string, std::less<>> values_;
};

// Runs work with the GIL released, for a call on no shared object.
template <typename Work>
auto withoutGil(Work&& work) {
    py::gil_scoped_release released;
    return work();
}

// Runs work with the GIL released and the object's mutex held, so that one object is used by one
// thread at a time while other Python threads run. The mutex is taken after the GIL is let go,
// and let go before the GIL is taken back, so the two never wait on each other.
template <typename Work>
auto withoutGil(std::mutex& objectMutex, Work&& work) {
    py::gil_scoped_release released;
    std::lock_guard<std::mutex> locked(objectMutex);
    return work();
}

}  // namespace huffcrypt::python
