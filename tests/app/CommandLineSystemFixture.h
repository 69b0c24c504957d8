#pragma once

// What the tests of the binary under conditions the case table cannot set up share: the key,
// a long input that is quick to make, the peak memory a run may take, and the names a run
// leaves in its sandbox.

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "huffcrypt/types.hpp"
#include "support/TestKeys.h"
#include "support/ToolRunner.h"

namespace huffcrypt::commandLineSystemTests {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;

using testing::kKeyFile;
using testing::kPrecious;
using testing::kSettings;

// In the sanitizers' builds the tool's peak memory means nothing (they add their own), and runs
// are many times slower, so the long inputs are shorter.
#ifdef HUFFCRYPT_SANITIZE
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
// The tool's own memory: not under the sanitizers, nor under a wrapper (valgrind) that adds its own.
inline bool memoryIsMeasured() { return !kSanitized && testing::environmentWrapper().empty(); }

inline void expectPeakBelow(const ToolResult& result, long limitKiB) {
    if (memoryIsMeasured()) {
        EXPECT_LT(result.peakRssKiB, limitKiB);
    }
}

inline ToolOptions withKey(Sandbox& sandbox) {
    sandbox.write("key", kKeyFile, 0600);
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    return options;
}

// Long enough that a run is still in its second pass when the test acts on it.
inline constexpr off_t kLongInputSize = kSanitized ? off_t{128} << 20 : off_t{1} << 30;

// A sparse file of two byte values: quick to make, and long enough to encode that a signal
// arrives in the middle of the second pass.
inline void writeLongSparseInput(const Sandbox& sandbox, const std::string& name, off_t size = kLongInputSize) {
    int descriptor = open(sandbox.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, size), 0);
    ASSERT_EQ(pwrite(descriptor, "x", 1, 12345), 1);
    close(descriptor);
}

// The names in the sandbox but the tool's captured stdout and stderr.
inline std::set<std::string> namesIn(const Sandbox& sandbox) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.dir())) {
        std::string name = entry.path().filename().string();
        if (name != ".stdout" && name != ".stderr") names.insert(name);
    }
    return names;
}

}  // namespace huffcrypt::commandLineSystemTests
