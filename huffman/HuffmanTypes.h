#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace huffcrypt {

// One symbol per input byte, in file order. The builder accepts any signed 32-bit values.
using SymbolSequence = std::vector<std::int32_t>;

// A string made only of the characters '0' and '1': one code, or a whole encoded sequence.
using BitString = std::string;

// Symbol -> number of occurrences, walked in ascending signed symbol order. Counts are 64-bit so
// that inputs of 2^31 bytes or more are counted exactly.
using FrequencyTable = std::map<std::int32_t, std::int64_t>;

// Symbol -> its code, walked in ascending signed symbol order.
using CodeTable = std::map<std::int32_t, BitString>;

}  // namespace huffcrypt
