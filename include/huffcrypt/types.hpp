#pragma once

// The vocabulary every part of the library and its callers share: byte counts, the key and IV, a
// byte sink, and the error a call throws.

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <stdexcept>
#include <string>

// What the shared library exports; everything else in it is hidden.
#define HUFFCRYPT_API __attribute__((visibility("default")))

namespace huffcrypt {

// How often each byte value occurs in an input, byte value 0 first.
using ByteCounts = std::array<std::uint64_t, 256>;

// Two 32-bit words: an IV (word 0 = bits 0-31), a salt, a key check.
using WordPair = std::array<std::uint32_t, 2>;

// The most bytes one input may hold (and its counts add up to): 2^63 - 1.
inline constexpr std::uint64_t kMaxCountsTotal = (std::uint64_t{1} << 63) - 1;

// Key and IV of the cipher. They are only ever filled from outside (a key file, say): no value is
// built in.
struct CipherSettings {
    std::array<std::uint32_t, 8> key{};  // key[0] .. key[7]
    std::array<std::uint32_t, 2> iv{};   // iv[0] = IV bits 0-31, iv[1] = IV bits 32-63
    bool operator==(const CipherSettings&) const = default;
};

// Takes bytes the library hands out, in order. It may throw; the call that fed it then stops and
// throws the sink's exception as it was.
using ByteSink = std::function<void(std::span<const std::uint8_t>)>;

// What went wrong, for a caller that acts on the kind of failure.
enum class Status : int {
    kOk = 0,
    kInvalidArgument = 1,     // a value outside what a call takes (a count past 2^63 - 1, say)
    kMalformedCountsFile = 2,  // a counts file that is not one, or not of a version this reads
    kWrongKey = 3,            // the counts file's key check fails under the key given
    kTampered = 4,            // the pair's tag fails: OUTPUT or the counts file changed
    kWrongLength = 5,         // an encoding of another length than its counts give
    kCorrupt = 6,             // codes or counts that do not match: another key, IV or counts file
    kInputChanged = 7,        // the bytes of a second pass are not those the first one counted
    kUnauthenticated = 8,     // a version 1 counts file, which has no tag, where one is needed
    kSystem = 9,              // what the system refused: a thread, memory, random bytes
    kCallbackFailed = 10,     // a sink or reader given by the caller failed (C API only)
};

// What every call of the library throws for its own failures (the caller's sinks and readers may
// throw their own exceptions, which pass through as they were). what() says why, without the
// caller's file names: the caller knows which files it gave.
class HUFFCRYPT_API Error : public std::runtime_error {
public:
    Error(Status status, const std::string& reason) : std::runtime_error(reason), status_(status) {}
    Status status() const noexcept { return status_; }

private:
    Status status_;
};

}  // namespace huffcrypt
