#pragma once

// What the tests of getting the bytes back share: the key, and a fixture that runs the tool
// under it in a sandbox.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "huffcrypt/types.hpp"
#include "support/TestKeys.h"
#include "support/ToolRunner.h"

namespace huffcrypt::decodingTests {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;

inline const char* const kKey = "key = 1a2b 3c4d 5e6f 7a8b 9c0d 1e2f 3a4b 5c6d\niv = 01234567 89abcdef\n";
// kKey's words.
inline const CipherSettings kKeySettings = {{0x1a2b, 0x3c4d, 0x5e6f, 0x7a8b, 0x9c0d, 0x1e2f, 0x3a4b, 0x5c6d}, {0x01234567, 0x89abcdef}};
using testing::kPrecious;

class RoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        sandbox_.write("key", kKey, 0600);
        options_.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    }
    ToolResult run(std::vector<std::string> arguments) { return testing::runTool(sandbox_, arguments, options_); }
    Sandbox sandbox_;
    ToolOptions options_;
};

}  // namespace huffcrypt::decodingTests
