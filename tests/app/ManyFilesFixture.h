#pragma once

// What the tests of runs over many files (--out-dir) share: a tree of every kind of entry a
// walk meets, the files found under a directory afterwards, and the checks of the pairs made,
// against the reference decoder (never against the tool's own output).

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "CommandLineSystemFixture.h"
#include "support/PairFile.h"

namespace huffcrypt::manyFilesTests {

using commandLineSystemTests::kSettings;
using commandLineSystemTests::withKey;
using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;

// Bytes of a few values, mostly one, from a fixed seed: each run of the tests sees the same.
inline std::string skewedBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, 'a');
    for (char& byte : bytes) {
        if (random() % 4 == 0) byte = static_cast<char>(random() % 7 * 37);
    }
    return bytes;
}

// The regular files of the tree "tree", by their path in it: nested directories, an empty file,
// a file of one byte value, names with spaces and a newline, and a file of several 256 KiB
// pieces (encoded on several threads where the run has them to spare).
inline std::map<std::string, std::string> treeFiles() {
    return {
        {"a.txt", "abracadabra\n"},
        {"empty", ""},
        {"one value", std::string(1000, 'z')},
        {"new\nline", "a name with a newline\n"},
        {"sub/deep/x.bin", skewedBytes(70000, 1)},
        {"sub/with space/f", "with space\n"},
        {"sub/pieces", skewedBytes(600000, 2)},
    };
}

// Makes "tree" in the sandbox with its files, and beside them a symbolic link to one (link) and
// a FIFO (fifo), which a walk passes over.
inline void makeTree(const Sandbox& sandbox, const std::string& root = "tree") {
    for (const char* directory : {"", "/sub", "/sub/deep", "/sub/with space"}) sandbox.makeDirectory(root + directory);
    for (const auto& [path, content] : treeFiles()) sandbox.write(root + "/" + path, content);
    sandbox.link("a.txt", root + "/link");
    ASSERT_EQ(mkfifo(sandbox.path(root + "/fifo").c_str(), 0644), 0);
}

// The notes of a walk over makeTree's tree.
inline std::string treeNotes(const std::string& root = "tree") {
    return "huffcrypt: " + root + "/fifo: skipped: a FIFO (only regular files are taken)\n" + "huffcrypt: " + root +
           "/link: skipped: a symbolic link (not followed in a tree)\n";
}

// Every entry under a directory of the sandbox that is not a directory, by its path inside it:
// the content of a regular file, "(other)" for anything else. Links are not followed.
inline std::map<std::string, std::string> filesUnder(const Sandbox& sandbox, const std::string& directory) {
    std::map<std::string, std::string> files;
    std::string root = sandbox.path(directory);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_directory() && !entry.is_symlink()) continue;
        std::string inside = entry.path().string().substr(root.size() + 1);
        files[inside] = entry.is_regular_file() && !entry.is_symlink() ? sandbox.read(directory + "/" + inside) : "(other)";
    }
    return files;
}

// Names under a directory that a run leaves only when it did not clean up.
inline std::vector<std::string> temporariesUnder(const Sandbox& sandbox, const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& [path, content] : filesUnder(sandbox, directory)) {
        if (std::filesystem::path(path).filename().string().starts_with(".huffcrypt-")) names.push_back(path);
    }
    return names;
}

// Each file is under `outDir` as NAME.hc with NAME.hc.counts, a pair of it under kSettings'
// key, and nothing else is there.
inline void expectPairsOf(const Sandbox& sandbox, const std::string& outDir, const std::map<std::string, std::string>& files) {
    std::map<std::string, std::string> found = filesUnder(sandbox, outDir);
    EXPECT_EQ(found.size(), 2 * files.size());
    for (const auto& [path, content] : files) {
        SCOPED_TRACE(outDir + "/" + path);
        ASSERT_EQ(found.count(path + ".hc"), 1U);
        ASSERT_EQ(found.count(path + ".hc.counts"), 1U);
        testing::expectPairOf(found[path + ".hc.counts"], found[path + ".hc"], content, kSettings);
    }
}

// The "iv" line of a counts file.
inline std::string ivLineOf(const std::string& countsText) {
    std::size_t start = countsText.find("\niv ");
    if (start == std::string::npos) return "";
    return countsText.substr(start + 1, countsText.find('\n', start + 1) - start - 1);
}

}  // namespace huffcrypt::manyFilesTests
