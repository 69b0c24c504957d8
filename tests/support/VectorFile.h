#pragma once

// Reader for the test vector files in tests/data: '#' comments, [section] headers and
// "Name = value" lines. A record starts at each "Key =" line and takes every line up to the next
// one; the RFC's octet strings are turned into the cipher's words as the file's header says, or
// kept as octets in order.

#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace huffcrypt::testing {

struct VectorRecord {
    std::string section;
    int line = 0;
    std::map<std::string, std::string> fields;

    const std::string& at(const std::string& name) const {
        auto found = fields.find(name);
        if (found == fields.end()) throw std::runtime_error("vector at line " + std::to_string(line) + " has no " + name);
        return found->second;
    }
    bool has(const std::string& name) const { return fields.count(name) != 0; }
};

inline std::ostream& operator<<(std::ostream& out, const VectorRecord& record) {
    return out << record.section << " line " << record.line;
}

inline std::string trim(const std::string& text) {
    auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

inline std::vector<VectorRecord> readVectorFile(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot open " + path);
    std::vector<VectorRecord> records;
    std::string section;
    std::string line;
    for (int number = 1; std::getline(file, line); ++number) {
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        if (line.front() == '[') {
            section = line.substr(1, line.size() - 2);
            continue;
        }
        auto equals = line.find('=');
        if (equals == std::string::npos) throw std::runtime_error(path + ":" + std::to_string(number) + ": no '='");
        std::string name = trim(line.substr(0, equals));
        std::string value = trim(line.substr(equals + 1));
        if (name == "Key") records.push_back({section, number, {}});
        if (records.empty()) throw std::runtime_error(path + ":" + std::to_string(number) + ": value before any Key");
        records.back().fields[name] = value;
    }
    return records;
}

inline std::string withoutSpaces(const std::string& text) {
    std::string result;
    for (char c : text) {
        if (c != ' ') result += c;
    }
    return result;
}

// The value of the digits hex digits that end fromRight digits before the end of hex.
inline std::uint32_t hexField(const std::string& hex, std::size_t fromRight, std::size_t digits) {
    return static_cast<std::uint32_t>(std::stoul(hex.substr(hex.size() - fromRight - digits, digits), nullptr, 16));
}

// 16 octets, most significant first: key word j is bits 16j..16j+15.
inline std::array<std::uint32_t, 8> keyWords(const std::string& text) {
    std::string hex = withoutSpaces(text);
    std::array<std::uint32_t, 8> words{};
    for (std::size_t j = 0; j < 8; ++j) words[j] = hexField(hex, 4 * j, 4);
    return words;
}

// 8 octets, most significant first: iv word 0 is bits 0..31, word 1 bits 32..63.
inline std::array<std::uint32_t, 2> ivWords(const std::string& text) {
    std::string hex = withoutSpaces(text);
    return {hexField(hex, 0, 8), hexField(hex, 8, 8)};
}

// Blocks of 16 octets, each most significant first: word m of a block is its bits 32m..32m+31.
inline std::vector<std::uint32_t> keystreamWords(const std::string& text) {
    std::vector<std::uint32_t> words;
    std::istringstream blocks(text);
    std::string block;
    while (blocks >> block) {
        for (std::size_t m = 0; m < 4; ++m) words.push_back(hexField(block, 8 * m, 8));
    }
    return words;
}

// An octet string written in order, two hex digits an octet (spaces ignored).
inline std::vector<std::uint8_t> octets(const std::string& text) {
    std::string hex = withoutSpaces(text);
    if (hex.size() % 2 != 0) throw std::runtime_error("odd number of hex digits: " + hex);
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// Eight words written in order, each as 8 hex digits.
inline std::array<std::uint32_t, 8> stateWords(const std::string& text) {
    std::array<std::uint32_t, 8> words{};
    std::istringstream in(text);
    std::string word;
    for (auto& value : words) {
        in >> word;
        value = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
    }
    return words;
}

}  // namespace huffcrypt::testing
