// The key file parser on arbitrary text: it never crashes; what it accepts reads back the same
// from its canonical form; what it rejects it rejects with one of its fixed messages, which
// quote nothing of the file.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <stdexcept>
#include <string>

#include "app/KeyFile.h"

namespace {

std::string canonical(const huffcrypt::KeyFileContents& contents) {
    std::string text = "key =";
    char word[16];
    for (std::uint32_t value : contents.settings.key) {
        std::snprintf(word, sizeof word, " %x", value);
        text += word;
    }
    if (contents.hasIv) {
        text += "\niv =";
        for (std::uint32_t value : contents.settings.iv) {
            std::snprintf(word, sizeof word, " %x", value);
            text += word;
        }
    }
    return text + "\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::regex allowed(
        "fuzz: (line [0-9]+: (the key must be 8 words of 1 to 8 hex digits, separated by spaces or commas, key\\[0\\] "
        "first; huffcrypt --new-key makes a key file|the iv must be 2 words of 1 to 8 hex digits, separated by spaces or "
        "commas, iv\\[0\\] first; huffcrypt --new-iv makes one|a second key line|a second iv line|not a 'key = "
        "\\.\\.\\.' or 'iv = \\.\\.\\.' line)|no 'key = \\.\\.\\.' line)");
    std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        huffcrypt::KeyFileContents contents = huffcrypt::parseKeyFile(text, "fuzz");
        huffcrypt::KeyFileContents again = huffcrypt::parseKeyFile(canonical(contents), "fuzz");
        if (!(again.settings == contents.settings) || again.hasIv != contents.hasIv) std::abort();
    } catch (const std::runtime_error& failure) {
        if (!std::regex_match(failure.what(), allowed)) {
            std::fprintf(stderr, "unexpected message: %s\n", failure.what());
            std::abort();
        }
    }
    std::uint32_t iv[2];
    huffcrypt::parseWords(text, iv);
    return 0;
}
