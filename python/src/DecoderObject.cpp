/*
 * Decodes a pair whose encoding is streamed in, moving through states that fix the order of calls.
 * A version 2 pair goes through check(), verify() and then write() and finish(); a version 1 pair
 * starts in the decoding state. Decoded bytes pass from the decoder's sink into output_, from
 * which write() and finish() take what is ready. mutex_ lets one call at a time use the object,
 * while outputMutex_ guards only output_, which the sink may fill from another thread.
 */
#include "DecoderObject.h"

#include <utility>

#include "Arguments.h"

namespace huffcrypt::python {

DecoderObject::DecoderObject(const Key& key, const std::string& countsText, unsigned threads, bool unauthenticated)
    : settings_(key.settings()), threads_(threads) {
    file_.emplace(CountsFile::parse(countsText));
    version_ = file_->version();
    if (version_ == 2) {
        // Set before the PairCheck is made and kept for later: startDecoding() hands these same
        // settings to the Decoder, so both work under the IV the counts file records.
        settings_.value.iv = file_->iv();
        check_ = std::make_unique<PairCheck>(*file_, settings_.value);
        return;
    }
    if (!unauthenticated) {
        throw Error(Status::kUnauthenticated,
                    "version 1 counts file, which has no tag: nothing would show a changed or mismatched pair; "
                    "decode it with unauthenticated=True if it is yours");
    }
    // On this path the IV in settings_ stays the one the key gave, so a key without one has to be
    // refused before decoding starts.
    key.requireIv("a version 1 pair");
    startDecoding(file_->plainCounts());
}

// Reached from the constructor for version 1 and from verify() for version 2. code_ is made first
// because the decoder is built on it, and the state changes last, so a throw from either
// constructor never leaves the object marked as decoding.
void DecoderObject::startDecoding(const ByteCounts& counts) {
    code_ = std::make_unique<Code>(counts);
    decoder_ = std::make_unique<Decoder>(
        *code_, settings_.value,
        [this](std::span<const std::uint8_t> bytes) {
            // Holding mutex_ would not help here: the calling thread has it while this may run on
            // the writer thread.
            std::lock_guard<std::mutex> locked(outputMutex_);
            output_.insert(output_.end(), bytes.begin(), bytes.end());
        },
        threads_);
    state_ = State::kDecoding;
}

std::vector<std::uint8_t> DecoderObject::takeOutput() {
    std::lock_guard<std::mutex> locked(outputMutex_);
    // Leaves output_ empty, so each decoded byte is handed out once.
    return std::exchange(output_, {});
}

// The caller holds mutex_. A call refused for its state throws before the try and changes nothing:
// write() before verify() raises ValueError, and check() can still go on. Only a throw from the
// work itself moves the state to kFailed.
template <typename Step>
void DecoderObject::step(State expected, Step&& work) {
    if (state_ == State::kFailed) throw py::value_error("the decoder failed before: make a new one");
    if (state_ == State::kFinished) throw py::value_error("the decoder is finished");
    if (state_ != expected) {
        throw py::value_error(expected == State::kDecoding
                                  ? "the pair is checked first: check() the whole encoding, then verify()"
                                  : "the pair was verified: its encoding is now decoded with write()");
    }
    try {
        work();
    } catch (...) {
        state_ = State::kFailed;
        throw;
    }
}

void DecoderObject::check(const py::handle& data) {
    HeldBytes input(data);
    withoutGil(mutex_, [&] {
        // Only a version 1 decoder still decoding skips the step; once finished or failed it falls
        // through, and step() raises as for version 2.
        if (version_ == 1 && state_ == State::kDecoding) return;  // no tag to take
        step(State::kChecking, [&] { check_->add(input.bytes()); });
    });
}

void DecoderObject::verify() {
    withoutGil(mutex_, [&] {
        if (version_ == 1 && state_ == State::kDecoding) return;
        // finish() has to return the counts before startDecoding() runs, so when it throws no Code
        // or Decoder is ever made.
        step(State::kChecking, [&] { startDecoding(check_->finish()); });
    });
}

py::bytes DecoderObject::write(const py::handle& data) {
    HeldBytes input(data);
    std::vector<std::uint8_t> ready = withoutGil(mutex_, [&] {
        step(State::kDecoding, [&] { decoder_->write(input.bytes()); });
        // Taken under the same hold of mutex_ as the write. What the writer thread adds afterwards
        // goes out with the next write() or finish().
        return takeOutput();
    });
    return bytesOf(ready);
}

py::bytes DecoderObject::finish() {
    std::vector<std::uint8_t> rest = withoutGil(mutex_, [&] {
        step(State::kDecoding, [&] { decoder_->finish(); });
        state_ = State::kFinished;
        return takeOutput();
    });
    return bytesOf(rest);
}

py::object DecoderObject::encodedBytes() {
    std::optional<std::uint64_t> bytes = withoutGil(mutex_, [&]() -> std::optional<std::uint64_t> {
        // code_ is null until startDecoding() has run; the lock is needed because verify() may be
        // setting it on another thread.
        if (!code_) return std::nullopt;
        return code_->outputBytes();
    });
    return bytes ? py::object(py::int_(*bytes)) : py::object(py::none());
}

py::object DecoderObject::decodedBytes() {
    std::optional<std::uint64_t> bytes = withoutGil(mutex_, [&]() -> std::optional<std::uint64_t> {
        if (!code_) return std::nullopt;
        return code_->inputBytes();
    });
    return bytes ? py::object(py::int_(*bytes)) : py::object(py::none());
}

}  // namespace huffcrypt::python
