#pragma once

// huffcrypt.Encoder: the library's Encoder over bytes streamed in from Python, the second pass of
// an encoding whose counts the first pass took (ByteCounter). Each write hands back the encoding's
// bytes that are ready; finish() the rest, and then the counts file of the pair (PairSealer, its
// tag taken over the bytes as they went by).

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

class EncoderObject {
public:
    // paired: a counts file is made, under a fresh IV (settingsIv: the key's IV); else the raw
    // format under the key's IV. @throws ValueError where the key has no IV and one is needed.
    EncoderObject(const Key& key, const ByteCounts& counts, bool paired, bool settingsIv);

    pybind11::bytes write(const pybind11::handle& data);
    pybind11::bytes finish();

    // The counts file once finish() returned; None before, and for the raw format.
    pybind11::object countsFile();

    std::uint64_t inputBytes() const { return code_->inputBytes(); }
    std::uint64_t outputBytes() const { return code_->outputBytes(); }

private:
    enum class State { kOpen, kFinished, kFailed };

    // Runs a step of the encoder; a failure leaves it failed for good.
    template <typename Step>
    void step(Step&& work);

    std::mutex mutex_;
    SettingsCopy settings_;
    std::unique_ptr<Code> code_;
    std::optional<PairSealer> sealer_;
    std::vector<std::uint8_t> output_;  // handed out by the encoder since the last call
    std::unique_ptr<Encoder> encoder_;
    State state_ = State::kOpen;
    std::string countsFile_;
};

}  // namespace huffcrypt::python
