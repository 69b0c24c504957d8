#pragma once

// A test over every API input on one thread and on three.

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "api/Inputs.h"

namespace huffcrypt::testing {

using ThreadedParam = std::tuple<NamedInput, unsigned>;

class ThreadedInputTest : public ::testing::TestWithParam<ThreadedParam> {
protected:
    const Bytes& input() const { return std::get<0>(GetParam()).bytes; }
    unsigned threads() const { return std::get<1>(GetParam()); }
};

inline std::string threadedName(const ::testing::TestParamInfo<ThreadedParam>& testCase) {
    const auto& [input, threads] = testCase.param;
    return input.name + "_" + std::to_string(threads) + "Threads";
}

}  // namespace huffcrypt::testing
