// The C API over the C++ one: every exception is caught here and becomes a status and a message.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "api/Internals.h"
#include "huffcrypt/huffcrypt.h"
#include "huffcrypt/huffcrypt.hpp"

// Wraps the C++ codec in opaque handles and plain functions a C caller can use. A call that can
// fail first passes its pointers through missing, clears its outputs, and then does its work
// inside guarded, which turns an exception into a status and fills the optional error. A code
// handle is made from counts first, and encoder and decoder handles are then made from it, fed by
// write calls and closed by finish. Both keep a reference to that code, so it must be freed after
// them. The pair functions do a whole job in one call and hand back malloc memory for
// huffcrypt_free.
struct huffcrypt_code {
    huffcrypt::Code code;
};

namespace {

using huffcrypt::Status;

// Thrown out of a C++ sink when the C sink asked to stop.
struct CallbackStopped {};

// Accepts a null error, so callers who want just the status can pass none. The message goes
// through "%s" so that a percent sign in it is not taken as a format, and snprintf cuts a long one
// to the array and still ends it with a zero.
huffcrypt_status fail(huffcrypt_error* error, huffcrypt_status status, const char* message) {
    if (error != nullptr) {
        error->status = status;
        std::snprintf(error->message, sizeof error->message, "%s", message);
    }
    return status;
}

// Runs body and turns what it throws into a status and a message.
template <typename Body>
huffcrypt_status guarded(huffcrypt_error* error, Body&& body) {
    try {
        body();
        // Success also resets the error, so one struct can serve many calls without showing an
        // earlier failure.
        if (error != nullptr) {
            error->status = HUFFCRYPT_OK;
            error->message[0] = '\0';
        }
        return HUFFCRYPT_OK;
    } catch (const huffcrypt::Error& failure) {
        // Caught first so that the library's own status survives instead of becoming
        // HUFFCRYPT_SYSTEM. The cast converts by number, so the C and C++ enums must give each
        // status the same value.
        return fail(error, static_cast<huffcrypt_status>(failure.status()), failure.what());
    } catch (const CallbackStopped&) {
        return fail(error, HUFFCRYPT_CALLBACK_FAILED, "the sink stopped the call");
    } catch (const std::bad_alloc&) {
        return fail(error, HUFFCRYPT_SYSTEM, "out of memory");
    } catch (const std::system_error& failure) {
        return fail(error, HUFFCRYPT_SYSTEM, failure.what());
    } catch (const std::exception& failure) {
        return fail(error, HUFFCRYPT_SYSTEM, failure.what());
    } catch (...) {
        // An exception must not leave for a C caller, whatever its type, so this last handler
        // takes what does not derive from std::exception.
        return fail(error, HUFFCRYPT_SYSTEM, "unknown failure");
    }
}

// The caller's key and IV, wiped when the call ends.
struct SettingsOf : huffcrypt::KeyCopy {
    // The base starts from empty settings and the C arrays, 8 elements of key and 2 of IV, are
    // copied in. The base's destructor does the wiping, also when the body of guarded throws.
    explicit SettingsOf(const huffcrypt_settings* from) : KeyCopy(huffcrypt::CipherSettings{}) {
        std::copy_n(from->key, 8, settings.key.begin());
        std::copy_n(from->iv, 2, settings.iv.begin());
    }
};

// Captures the function and its context by value. The context is handed on as it is, so it must
// stay valid as long as the encoder or decoder that holds this sink.
huffcrypt::ByteSink sinkOf(huffcrypt_sink sink, void* context) {
    return [sink, context](std::span<const std::uint8_t> bytes) {
        // A C function can't throw, so a nonzero return is its way to stop. The exception unwinds
        // the codec up to guarded, which reports HUFFCRYPT_CALLBACK_FAILED.
        if (sink(context, bytes.data(), bytes.size()) != 0) throw CallbackStopped{};
    };
}

// A copy in memory from malloc, which huffcrypt_free releases; extra zero bytes after it.
template <typename Byte>
Byte* mallocCopy(const void* bytes, std::size_t size, std::size_t extra = 0) {
    // One byte more than asked for keeps the size above zero, so an empty result still gets a
    // pointer of its own and null means out of memory. It also ends text with a zero: 5 bytes with
    // no extra take 6, the last one 0.
    void* copy = std::malloc(size + extra + 1);
    if (copy == nullptr) throw std::bad_alloc();
    // An empty vector may give a null data pointer, which memcpy must not get even for 0 bytes.
    if (size > 0) std::memcpy(copy, bytes, size);
    std::memset(static_cast<char*>(copy) + size, 0, extra + 1);
    return static_cast<Byte*>(copy);
}

// Returns true when the pointer is null, having set the status and error, so checks can be chained
// with || and the first null one ends the chain. The status is left untouched otherwise.
bool missing(const void* pointer, huffcrypt_error* error, huffcrypt_status* status) {
    if (pointer != nullptr) return false;
    *status = fail(error, HUFFCRYPT_INVALID_ARGUMENT, "a required pointer is NULL");
    return true;
}

}  // namespace

struct huffcrypt_encoder {
    huffcrypt::Encoder encoder;
};

struct huffcrypt_decoder {
    huffcrypt::Decoder decoder;
};

extern "C" {

const char* huffcrypt_version(void) { return huffcrypt::versionString(); }

// The strings are literals, not to be freed. The switch has no default, and a number from C that
// matches no case falls through to the text at the end.
const char* huffcrypt_status_name(huffcrypt_status status) {
    switch (status) {
        case HUFFCRYPT_OK: return "ok";
        case HUFFCRYPT_INVALID_ARGUMENT: return "invalid argument";
        case HUFFCRYPT_MALFORMED_COUNTS_FILE: return "malformed counts file";
        case HUFFCRYPT_WRONG_KEY: return "wrong key";
        case HUFFCRYPT_TAMPERED: return "tampered";
        case HUFFCRYPT_WRONG_LENGTH: return "wrong length";
        case HUFFCRYPT_CORRUPT: return "corrupt";
        case HUFFCRYPT_INPUT_CHANGED: return "input changed";
        case HUFFCRYPT_UNAUTHENTICATED: return "unauthenticated";
        case HUFFCRYPT_SYSTEM: return "system";
        case HUFFCRYPT_CALLBACK_FAILED: return "callback failed";
    }
    return "unknown status";
}

void huffcrypt_free(void* memory) { std::free(memory); }

// Adds to what the array already holds, so the caller zeroes it once and may then count an input
// in several pieces.
void huffcrypt_count_bytes(uint64_t counts[256], const uint8_t* bytes, size_t size) {
    for (size_t i = 0; i < size; ++i) ++counts[bytes[i]];
}

huffcrypt_status huffcrypt_code_new(const uint64_t counts[256], huffcrypt_code** code, huffcrypt_error* error) {
    huffcrypt_status status;
    // Outputs are cleared after these checks, so a null argument leaves the caller's handle as it
    // was, while a later failure leaves it null, which the free function accepts.
    if (missing(counts, error, &status) || missing(code, error, &status)) return status;
    *code = nullptr;
    return guarded(error, [&] {
        // The counts are copied into the C++ array type, so the caller may reuse its own array
        // after the call.
        huffcrypt::ByteCounts own;
        std::copy_n(counts, 256, own.begin());
        *code = new huffcrypt_code{huffcrypt::Code(own)};
    });
}

uint64_t huffcrypt_code_output_bytes(const huffcrypt_code* code) { return code->code.outputBytes(); }

void huffcrypt_code_free(huffcrypt_code* code) { delete code; }

huffcrypt_status huffcrypt_encoder_new(const huffcrypt_code* code, const huffcrypt_settings* settings, huffcrypt_sink sink,
                                       void* context, huffcrypt_encoder** encoder, huffcrypt_error* error) {
    huffcrypt_status status;
    // The sink is a function pointer and is cast to void* just to share the null check.
    if (missing(code, error, &status) || missing(settings, error, &status) || missing(reinterpret_cast<void*>(sink), error, &status) ||
        missing(encoder, error, &status)) {
        return status;
    }
    *encoder = nullptr;
    return guarded(error, [&] {
        SettingsOf own(settings);
        *encoder = new huffcrypt_encoder{huffcrypt::Encoder(code->code, own.settings, sinkOf(sink, context))};
    });
}

huffcrypt_status huffcrypt_encoder_write(huffcrypt_encoder* encoder, const uint8_t* bytes, size_t size,
                                         huffcrypt_error* error) {
    huffcrypt_status status;
    // Null bytes are accepted with size 0, which makes an empty span.
    if (missing(encoder, error, &status) || (size > 0 && missing(bytes, error, &status))) return status;
    return guarded(error, [&] { encoder->encoder.write(std::span(bytes, size)); });
}

// Call it after the last write. Besides finishing the output, it compares what was written with
// the counts: a code built from 10 bytes but given 9 fails with the input changed status, though
// the sink may already have received data.
huffcrypt_status huffcrypt_encoder_finish(huffcrypt_encoder* encoder, huffcrypt_error* error) {
    huffcrypt_status status;
    if (missing(encoder, error, &status)) return status;
    return guarded(error, [&] { encoder->encoder.finish(); });
}

void huffcrypt_encoder_free(huffcrypt_encoder* encoder) { delete encoder; }

huffcrypt_status huffcrypt_decoder_new(const huffcrypt_code* code, const huffcrypt_settings* settings, unsigned threads,
                                       huffcrypt_sink sink, void* context, huffcrypt_decoder** decoder,
                                       huffcrypt_error* error) {
    huffcrypt_status status;
    if (missing(code, error, &status) || missing(settings, error, &status) || missing(reinterpret_cast<void*>(sink), error, &status) ||
        missing(decoder, error, &status)) {
        return status;
    }
    *decoder = nullptr;
    // The limit is checked after the handle is cleared. 64 passes and 65 is refused; 0 passes too
    // and means one thread per core. The text repeats the number, so it must change along with
    // kMaxThreads.
    if (threads > huffcrypt::kMaxThreads) return fail(error, HUFFCRYPT_INVALID_ARGUMENT, "threads: at most 64");
    return guarded(error, [&] {
        SettingsOf own(settings);
        *decoder = new huffcrypt_decoder{huffcrypt::Decoder(code->code, own.settings, sinkOf(sink, context), threads)};
    });
}

// Bytes beyond the length the counts give are counted but not decoded, so too long an input shows
// up as an error in finish, not here.
huffcrypt_status huffcrypt_decoder_write(huffcrypt_decoder* decoder, const uint8_t* bytes, size_t size,
                                         huffcrypt_error* error) {
    huffcrypt_status status;
    if (missing(decoder, error, &status) || (size > 0 && missing(bytes, error, &status))) return status;
    return guarded(error, [&] { decoder->decoder.write(std::span(bytes, size)); });
}

// Length and counts are compared here, so what the sink got earlier is provisional until this
// succeeds. A code of one value has no encoded bytes and gets its whole output here: 100000
// repeats reach the sink as 65536 and then 34464 bytes.
huffcrypt_status huffcrypt_decoder_finish(huffcrypt_decoder* decoder, huffcrypt_error* error) {
    huffcrypt_status status;
    if (missing(decoder, error, &status)) return status;
    return guarded(error, [&] { decoder->decoder.finish(); });
}

void huffcrypt_decoder_free(huffcrypt_decoder* decoder) { delete decoder; }

huffcrypt_status huffcrypt_encode_pair(const uint8_t* input, size_t size, const huffcrypt_settings* settings,
                                       unsigned threads, uint8_t** encoded, size_t* encoded_size, char** counts_file,
                                       huffcrypt_error* error) {
    huffcrypt_status status;
    if ((size > 0 && missing(input, error, &status)) || missing(settings, error, &status) ||
        missing(encoded, error, &status) || missing(encoded_size, error, &status) || missing(counts_file, error, &status)) {
        return status;
    }
    *encoded = nullptr;
    *encoded_size = 0;
    *counts_file = nullptr;
    if (threads > huffcrypt::kMaxThreads) return fail(error, HUFFCRYPT_INVALID_ARGUMENT, "threads: at most 64");
    return guarded(error, [&] {
        SettingsOf own(settings);
        huffcrypt::Pair pair = huffcrypt::encodePair(std::span(input, size), own.settings, threads);
        // Held in a local until the second copy succeeds, so the caller gets all the outputs or
        // finds them still null and 0. The added zero byte is not part of encoded_size, and it
        // lets counts_file be returned without a size.
        uint8_t* bytes = mallocCopy<uint8_t>(pair.encoded.data(), pair.encoded.size());
        try {
            *counts_file = mallocCopy<char>(pair.countsFile.data(), pair.countsFile.size());
        } catch (...) {
            // A raw malloc pointer has no destructor to release it if the second copy fails.
            std::free(bytes);
            throw;
        }
        *encoded = bytes;
        *encoded_size = pair.encoded.size();
    });
}

huffcrypt_status huffcrypt_decode_pair(const uint8_t* encoded, size_t encoded_size, const char* counts_file,
                                       size_t counts_file_size, const huffcrypt_settings* settings, unsigned threads,
                                       uint8_t** output, size_t* output_size, huffcrypt_error* error) {
    huffcrypt_status status;
    // counts_file must not be null even with size 0. Its length is passed along, so it needs no
    // ending zero.
    if ((encoded_size > 0 && missing(encoded, error, &status)) || missing(counts_file, error, &status) ||
        missing(settings, error, &status) || missing(output, error, &status) || missing(output_size, error, &status)) {
        return status;
    }
    *output = nullptr;
    *output_size = 0;
    if (threads > huffcrypt::kMaxThreads) return fail(error, HUFFCRYPT_INVALID_ARGUMENT, "threads: at most 64");
    return guarded(error, [&] {
        SettingsOf own(settings);
        std::vector<std::uint8_t> bytes =
            huffcrypt::decodePair(std::span(encoded, encoded_size), std::string_view(counts_file, counts_file_size), own.settings, threads);
        *output = mallocCopy<uint8_t>(bytes.data(), bytes.size());
        *output_size = bytes.size();
    });
}

}  // extern "C"
