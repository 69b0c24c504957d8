#pragma once

// huffcrypt.Decoder: a pair decoded from an encoding streamed in twice, as the library decodes
// one. The first pass (check) takes the tag over the whole encoding; verify() checks it, and only
// then are the counts decrypted and the second pass (write) decodes. A version 1 pair, which has
// no tag, is taken with unauthenticated=True and decoded in one pass (check and verify do nothing).

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "KeyObject.h"
#include "huffcrypt/huffcrypt.hpp"

namespace huffcrypt::python {

class DecoderObject {
public:
    // @throws MalformedCountsFile, WrongKey, Unauthenticated (version 1 without unauthenticated),
    //         ValueError (version 1 and a key without an IV).
    DecoderObject(const Key& key, const std::string& countsText, unsigned threads, bool unauthenticated);

    void check(const pybind11::handle& data);
    // @throws Tampered when the tag over the bytes checked does not hold.
    void verify();
    pybind11::bytes write(const pybind11::handle& data);
    // @throws WrongLength, Corrupt.
    pybind11::bytes finish();

    int version() const { return version_; }
    // The encoding's and the decoded bytes' lengths, as the counts give them: None until verified.
    pybind11::object encodedBytes();
    pybind11::object decodedBytes();

private:
    enum class State { kChecking, kDecoding, kFinished, kFailed };

    // Runs a step allowed in state `expected`; a failure leaves the decoder failed for good.
    template <typename Step>
    void step(State expected, Step&& work);
    void startDecoding(const ByteCounts& counts);
    std::vector<std::uint8_t> takeOutput();

    std::mutex mutex_;
    SettingsCopy settings_;
    unsigned threads_;
    int version_ = 0;
    std::optional<CountsFile> file_;
    std::unique_ptr<PairCheck> check_;
    std::unique_ptr<Code> code_;
    // The sink runs on the decoder's writer thread when it has more than one thread.
    std::mutex outputMutex_;
    std::vector<std::uint8_t> output_;
    std::unique_ptr<Decoder> decoder_;
    State state_ = State::kChecking;
};

}  // namespace huffcrypt::python
