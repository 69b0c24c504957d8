// The authenticated counts file's parser on arbitrary text: it never crashes; what it accepts is
// exactly the text its fields give back (one form only); what it rejects it rejects with a
// message naming a line and, beyond the line's fixed form, quoting nothing of the file.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

#include "pair/CountsFileV2.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::regex allowed(
        "fuzz: line [1-7]: (the first line must be \"huffcrypt-counts 2\"|expected \"(iv|salt)\" and two words of 8 "
        "lowercase hex digits|expected \"key-check\" and 16 lowercase hex digits|expected \"counts\" and 4096 lowercase "
        "hex digits|expected \"tag\" and 32 lowercase hex digits|missing; a version 2 counts file has six lines|the line "
        "does not end with a newline|nothing may follow the tag line)");
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        huffcrypt::AuthenticatedCounts file = huffcrypt::parseCountsV2(text, "fuzz");
        if (huffcrypt::countsTextV2(file) != text) std::abort();
    } catch (const std::runtime_error& failure) {
        if (!std::regex_match(failure.what(), allowed)) {
            std::fprintf(stderr, "unexpected message: %s\n", failure.what());
            std::abort();
        }
    }
    return 0;
}
