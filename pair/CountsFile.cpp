/*
 * Converts between 256 byte counts and the version 1 text, and tells from a text's first line
 * which version it is. countsText and parseCounts mirror each other: the parser accepts a single
 * spelling for each set of counts, so parsing a text and writing it again gives the same bytes.
 * Failures are std::runtime_error with a reason built by namedReason, to which lineError adds the
 * line number.
 */
#include "pair/CountsFile.h"

#include <cerrno>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace huffcrypt {

namespace {

constexpr std::string_view kHeader = "huffcrypt-counts 1";

std::runtime_error lineError(const std::string& name, std::size_t line, const std::string& reason) {
    return std::runtime_error(namedReason(name, "line " + std::to_string(line) + ": " + reason));
}

}  // namespace

std::string namedReason(const std::string& name, const std::string& reason) {
    return name.empty() ? reason : name + ": " + reason;
}

std::uint64_t countsTotal(const ByteCounts& counts, const std::string& name) {
    std::uint64_t total = 0;
    for (std::uint64_t count : counts) {
        // Compares with the room left instead of adding first, so the sum cannot wrap; total stays
        // at or below kMaxCountsTotal, which keeps the subtraction from going below zero.
        if (count > kMaxCountsTotal - total) throw std::runtime_error(namedReason(name, "the counts add up to more than 2^63 - 1"));
        total += count;
    }
    return total;
}

std::string countsText(const ByteCounts& counts) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text(kHeader);
    text += '\n';
    for (std::size_t value = 0; value < 256; ++value) {
        if (counts[value] == 0) continue;
        text += kHex[value >> 4];
        text += kHex[value & 15];
        text += ' ';
        text += std::to_string(counts[value]);
        text += '\n';
    }
    return text;
}

ByteCounts parseCounts(std::string_view text, const std::string& name) {
    ByteCounts counts{};
    const std::string form = "expected a line \"HH COUNT\": a byte value as two lowercase hex digits, one space, a count "
                             "from 1 in decimal, byte values in increasing order";
    std::size_t lineNumber = 0;
    // Below every byte value, so that 00 is accepted on the first count line.
    int previous = -1;
    std::uint64_t total = 0;
    while (!text.empty()) {
        ++lineNumber;
        std::size_t end = text.find('\n');
        if (end == std::string_view::npos) throw lineError(name, lineNumber, "the line does not end with a newline");
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        if (lineNumber == 1) {
            if (line != kHeader) {
                throw lineError(name, 1, "not a counts file of this version (the first line must be \"huffcrypt-counts 1\")");
            }
            continue;
        }
        if (line.size() < 4 || line[2] != ' ' || hexDigit(line[0]) < 0 || hexDigit(line[1]) < 0) {
            throw lineError(name, lineNumber, form);
        }
        int value = hexDigit(line[0]) * 16 + hexDigit(line[1]);
        if (value <= previous) throw lineError(name, lineNumber, "byte values must be in increasing order, each once");
        std::string_view digits = line.substr(3);
        // Refuses a zero count and leading zeros alike: "0a 0" and "0a 007" both fail. The size
        // test above guarantees that there is a first digit.
        if (digits[0] == '0') throw lineError(name, lineNumber, form);
        if (digits.find_first_not_of("0123456789") != std::string_view::npos) throw lineError(name, lineNumber, form);
        std::uint64_t count = 0;
        for (char c : digits) {
            // Tests before multiplying, so count * 10 + digit cannot pass the limit or wrap. The
            // limit is 9223372036854775807: with count at 922337203685477580 a final 7 still fits,
            // but for an 8 the bound drops to 922337203685477579 and the line is refused.
            if (count > (kMaxCountsTotal - static_cast<std::uint64_t>(c - '0')) / 10) {
                throw lineError(name, lineNumber, "the count is larger than 2^63 - 1");
            }
            count = count * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (count > kMaxCountsTotal - total) throw lineError(name, lineNumber, "the counts add up to more than 2^63 - 1");
        total += count;
        counts[static_cast<std::size_t>(value)] = count;
        previous = value;
    }
    if (lineNumber == 0) throw lineError(name, 1, "empty; a counts file starts with \"huffcrypt-counts 1\"");
    return counts;
}

int countsVersion(std::string_view text, const std::string& name) {
    // Without a newline, find gives npos and substr takes the whole text, so a bare header still
    // names its version here, though parseCounts would refuse it.
    std::string_view first = text.substr(0, text.find('\n'));
    if (first == "huffcrypt-counts 2") return 2;
    if (first == kHeader) return 1;
    throw lineError(name, 1, "not a counts file (the first line must be \"huffcrypt-counts 2\", or \"huffcrypt-counts 1\" "
                             "in a file of the first version)");
}

}  // namespace huffcrypt
