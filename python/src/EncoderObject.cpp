/*
 * Encodes bytes streamed in from Python under counts taken beforehand, handing back from each call
 * what the encoder has put out so far. The encoder's sink appends to output_ and, for a paired
 * encoding, feeds the same bytes to the sealer, from which finish() makes the counts file. The
 * calls share mutex_ and a state that ends at kFinished or kFailed, after which write() and
 * finish() raise.
 */
#include "EncoderObject.h"

#include <utility>

#include "Arguments.h"

namespace huffcrypt::python {

EncoderObject::EncoderObject(const Key& key, const ByteCounts& counts, bool paired, bool settingsIv)
    : settings_(key.settings()) {
    if (!paired) {
        key.requireIv("an encoding without a counts file (paired=False)");
    } else if (settingsIv) {
        key.requireIv("settings_iv=True");
    } else {
        // Every pair its own keystream.
        settings_.value.iv = randomWordPair();
    }
    code_ = std::make_unique<Code>(counts);
    if (paired) sealer_.emplace(settings_.value, randomWordPair(), counts);
    // The sealer sees exactly the bytes handed out, in the same order, so its tag covers the
    // encoding the caller stores.
    encoder_ = std::make_unique<Encoder>(*code_, settings_.value, [this](std::span<const std::uint8_t> bytes) {
        output_.insert(output_.end(), bytes.begin(), bytes.end());
        if (sealer_) sealer_->add(bytes);
    });
}

template <typename Step>
void EncoderObject::step(Step&& work) {
    if (state_ == State::kFinished) throw py::value_error("the encoder is finished");
    if (state_ == State::kFailed) throw py::value_error("the encoder failed before: make a new one");
    try {
        work();
    } catch (...) {
        state_ = State::kFailed;
        throw;
    }
}

py::bytes EncoderObject::write(const py::handle& data) {
    HeldBytes input(data);
    std::vector<std::uint8_t> ready = withoutGil(mutex_, [&] {
        step([&] { encoder_->write(input.bytes()); });
        return std::exchange(output_, {});
    });
    return bytesOf(ready);
}

py::bytes EncoderObject::finish() {
    std::vector<std::uint8_t> rest = withoutGil(mutex_, [&] {
        step([&] {
            encoder_->finish();
            // Must follow encoder_->finish(), whose last bytes still reach the sealer through the
            // sink. Being inside the step, a failure to seal also marks the encoder failed.
            if (sealer_) countsFile_ = sealer_->finish().text();
        });
        state_ = State::kFinished;
        return std::exchange(output_, {});
    });
    return bytesOf(rest);
}

py::object EncoderObject::countsFile() {
    std::optional<std::string> text = withoutGil(mutex_, [&]() -> std::optional<std::string> {
        if (state_ != State::kFinished || !sealer_) return std::nullopt;
        return countsFile_;
    });
    if (!text) return py::none();
    return py::str(*text);
}

}  // namespace huffcrypt::python
