/*
 * Builds the text of a listing for one counts file and, if a path is given, measures INPUT against
 * it. The parsed file's version decides how the counts are reached: read directly, or unsealed
 * with a key loaded from the environment. Counts that were obtained go through Code, which yields
 * both sizes; the encoded size then bounds the reading of INPUT and settles sizesAgree. A key that
 * cannot be loaded only changes what the size lines say, while a key that loads but fails its
 * check ends the listing with an exception.
 */
#include "Listing.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>

#include "KeyFile.h"
#include "huffcrypt/huffcrypt.hpp"
#include "io/CountsInput.h"
#include "io/InputFile.h"

namespace huffcrypt {

namespace {

std::string wordsText(const std::array<std::uint32_t, 2>& words) {
    char text[24];
    std::snprintf(text, sizeof text, "%08x %08x", static_cast<unsigned>(words[0]), static_cast<unsigned>(words[1]));
    return text;
}

std::string bytesText(std::uint64_t bytes) { return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes"); }

// Pads the name to 15 columns so that the values line up: "version" gets eight spaces after it,
// "encoded size" three.
void addLine(std::string& text, const char* name, const std::string& value) {
    char label[24];
    std::snprintf(label, sizeof label, "%-15s", name);
    text += label;
    text += value;
    text += '\n';
}

}  // namespace

Listing listPair(const std::string& countsPath, const std::string& inputPath, const EnvironmentLookup& environment) {
    std::string countsName = countsFileName(countsPath);
    std::string text = readCountsText(countsPath);
    // A failure names the file.
    auto named = [&](const auto& step) {
        try {
            return step();
        } catch (const Error& failure) {
            throw std::runtime_error(countsName + ": " + failure.what());
        }
    };
    CountsFile file = named([&] { return CountsFile::parse(text); });
    int version = file.version();
    Listing listing;
    addLine(listing.text, "version", std::to_string(version));

    // The counts, where they can be read: in the clear in version 1, with the key in version 2.
    std::optional<ByteCounts> counts;
    std::string withoutCounts;  // why there are none
    if (version == 1) {
        counts = file.plainCounts();
        addLine(listing.text, "iv", "none in the file (the settings' IV)");
    } else {
        addLine(listing.text, "iv", wordsText(file.iv()));
        std::optional<CipherSettings> key;
        KeyFileInUse keyFile;
        // A failed load is caught here and leaves key empty; its reason becomes the value of both
        // size lines below.
        try {
            bool hasIv = false;
            key = loadCipherSettings(environment, &keyFile, &hasIv);
        } catch (const std::exception& failure) {
            withoutCounts = std::string("needs the key (") + failure.what() + ")";
        }
        if (key) {
            // The result is kept in holds so that the key is wiped before the wrong-key exception
            // leaves this block.
            bool holds = file.keyHolds(*key);
            if (holds) counts = file.unsealedCounts(*key);
            secureZero(&*key, sizeof *key);
            if (!holds) throw std::runtime_error(countsName + ": " + wrongKeyReason(keyFile.path));
        }
    }

    std::optional<std::uint64_t> encodedBytes;
    if (counts) {
        Code code = named([&] { return Code(*counts); });
        std::uint64_t originalBytes = code.inputBytes();
        unsigned values = 0;
        for (std::uint64_t count : *counts) values += count != 0;
        encodedBytes = code.outputBytes();
        addLine(listing.text, "encoded size", bytesText(*encodedBytes));
        addLine(listing.text, "original size", bytesText(originalBytes));
        // Stays "-" for an empty original, which would otherwise be a division by zero; 50 encoded
        // bytes of 200 give "25.0%".
        char ratio[32] = "-";
        if (originalBytes != 0) {
            std::snprintf(ratio, sizeof ratio, "%.1f%%", 100.0 * static_cast<double>(*encodedBytes) / static_cast<double>(originalBytes));
        }
        addLine(listing.text, "ratio", ratio);
        addLine(listing.text, "byte values", std::to_string(values));
    } else {
        addLine(listing.text, "encoded size", withoutCounts);
        addLine(listing.text, "original size", withoutCounts);
    }
    if (version == 2) addLine(listing.text, "tag", "not checked here (huffcrypt -t checks the pair)");

    if (!inputPath.empty()) {
        auto input = inputPath == "-" ? std::make_unique<InputFile>(STDIN_FILENO, "standard input", "")
                                      : std::make_unique<InputFile>(inputPath, "");
        input->readOnlyOnce();
        // INPUT read once (a pipe, a device that never ends) is read no further than the counts
        // allow, and one byte more.
        std::uint64_t limit = encodedBytes ? *encodedBytes + 1 : UINT64_MAX;
        // A size of 0 leads to counting by reading, with the bytes themselves discarded; an input
        // that is really empty still comes out as 0.
        std::uint64_t size = input->size();
        if (size == 0) size = input->readAll([](std::span<const std::uint8_t>) {}, limit);
        // With counts giving 100 bytes the limit is 101, so a count of 101 says only that there
        // are more than 100.
        std::string value = size == limit ? "more than " + bytesText(*encodedBytes) : bytesText(size);
        // Without counts there is nothing to compare, and sizesAgree keeps its default of true.
        if (encodedBytes) {
            listing.sizesAgree = size == *encodedBytes;
            value += listing.sizesAgree ? ", as the counts give" : ", but the counts give " + bytesText(*encodedBytes);
        }
        addLine(listing.text, "INPUT size", value);
    }
    return listing;
}

}  // namespace huffcrypt
