// Output files made and committed from many threads at once, as --out-dir and a program's
// threads make them: the umask is never changed on the way (a file another thread made in that
// moment would take mode 0666), pairs committed side by side into one directory are all whole,
// two threads committing one pair leave one thread's pair, and a terminating signal's handler
// knows the temporary names of every thread. And a failed commit keeps no descriptor open.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "io/OutputFile.h"
#include "io/TemporaryName.h"
#include "support/TempDirectory.h"

namespace huffcrypt {
namespace {

constexpr int kThreads = 8;

void writeText(OutputFile& file, const std::string& text) {
    file.write(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs work(thread) on kThreads threads at once and waits for them.
template <typename Work>
void onThreads(Work work) {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) threads.emplace_back(work, thread);
    for (std::thread& thread : threads) thread.join();
}

TEST(OutputFileThreadsTest, NewFilesSideBySideLeaveTheUmaskAlone) {
    testing::TempDirectory directory;
    const mode_t before = umask(022);
    std::atomic<bool> done{false};
    std::atomic<int> seenChanged{0};
    std::thread watcher([&] {
        while (!done) {
            if (OutputFile::currentUmask() != 022) ++seenChanged;
        }
    });
    constexpr int kFiles = 100;
    onThreads([&](int thread) {
        for (int file = 0; file < kFiles; ++file) {
            OutputFile output(directory.path() + "/f" + std::to_string(thread) + "-" + std::to_string(file), nullptr);
            writeText(output, "x");
            output.commit();
        }
    });
    done = true;
    watcher.join();
    umask(before);
    EXPECT_EQ(seenChanged, 0);
    for (int thread = 0; thread < kThreads; ++thread) {
        for (int file = 0; file < kFiles; ++file) {
            struct stat status {};
            std::string path = directory.path() + "/f" + std::to_string(thread) + "-" + std::to_string(file);
            ASSERT_EQ(stat(path.c_str(), &status), 0) << path;
            EXPECT_EQ(status.st_mode & 07777, 0644U) << path;
        }
    }
}

TEST(OutputFileThreadsTest, PairsCommittedSideBySideIntoOneDirectoryAreWhole) {
    testing::TempDirectory directory;
    constexpr int kPairs = 50;
    auto path = [&](const char* kind, int thread, int pair) {
        return directory.path() + "/" + kind + std::to_string(thread) + "-" + std::to_string(pair);
    };
    // Each pair twice: made new, then replaced.
    for (const char* round : {"new ", "again "}) {
        onThreads([&](int thread) {
            for (int pair = 0; pair < kPairs; ++pair) {
                OutputFile counts(path("c", thread, pair), nullptr), output(path("o", thread, pair), nullptr);
                std::string text = round + std::to_string(thread) + "-" + std::to_string(pair);
                writeText(counts, text);
                writeText(output, text);
                OutputFile::commitTogether(counts, output);
            }
        });
        for (int thread = 0; thread < kThreads; ++thread) {
            for (int pair = 0; pair < kPairs; ++pair) {
                std::string text = round + std::to_string(thread) + "-" + std::to_string(pair);
                EXPECT_EQ(readFile(path("c", thread, pair)), text);
                EXPECT_EQ(readFile(path("o", thread, pair)), text);
            }
        }
    }
}

TEST(OutputFileThreadsTest, OnePairCommittedByManyThreadsIsOneThreadsPair) {
    testing::TempDirectory directory;
    const std::string counts = directory.path() + "/c", output = directory.path() + "/o";
    constexpr int kCommits = 100;
    onThreads([&](int thread) {
        for (int commit = 0; commit < kCommits; ++commit) {
            OutputFile newCounts(counts, nullptr), newOutput(output, nullptr);
            std::string text = std::to_string(thread) + "-" + std::to_string(commit);
            writeText(newCounts, text);
            writeText(newOutput, text);
            OutputFile::commitTogether(newCounts, newOutput);
        }
    });
    EXPECT_EQ(readFile(counts), readFile(output));
    auto entries = std::distance(std::filesystem::directory_iterator(directory.path()), std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 2) << "no temporary file left beside the pair";
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator()));
}

// The second file's rename fails (a directory took its name meanwhile): the first file is taken
// back out, and no descriptor of either directory stays open, however many commits fail.
TEST(OutputFileCommitTest, AFailedSecondRenameKeepsNoDescriptor) {
    testing::TempDirectory directory;
    const std::string counts = directory.path() + "/c", output = directory.path() + "/o";
    const std::size_t before = openDescriptors();
    for (int commit = 0; commit < 3; ++commit) {
        OutputFile newCounts(counts, nullptr), newOutput(output, nullptr);
        writeText(newCounts, "counts");
        writeText(newOutput, "output");
        ASSERT_EQ(mkdir(output.c_str(), 0700), 0);
        ASSERT_EQ(mkdir((output + "/in").c_str(), 0700), 0);
        EXPECT_THROW(OutputFile::commitTogether(newCounts, newOutput), std::system_error);
        EXPECT_FALSE(std::filesystem::exists(counts));
        std::filesystem::remove_all(output);
    }
    EXPECT_EQ(openDescriptors(), before);
}

// Every thread's file under a temporary name at once: the handler removes them all.
TEST(TemporaryNameTest, TheSignalHandlerRemovesEveryThreadsNames) {
    testing::TempDirectory directory;
    int held = open(directory.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    constexpr int kNames = 128;  // two for each of the 64 runs a --out-dir run may have in flight
    std::barrier named(kNames + 1), removed(kNames + 1);
    std::vector<std::thread> threads;
    for (int index = 0; index < kNames; ++index) {
        threads.emplace_back([&, index] {
            std::string name = "t" + std::to_string(index);
            close(openat(held, name.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            TemporaryName temporary;
            temporary.remember(held, name);
            named.arrive_and_wait();
            removed.arrive_and_wait();
            temporary.forget();
        });
    }
    named.arrive_and_wait();
    TemporaryName::removeAllFromSignalHandler();
    removed.arrive_and_wait();
    for (std::thread& thread : threads) thread.join();
    for (int index = 0; index < kNames; ++index) {
        std::string name = "t" + std::to_string(index);
        EXPECT_NE(faccessat(held, name.c_str(), F_OK, 0), 0) << name << " is still there";
    }
    close(held);
}

}  // namespace
}  // namespace huffcrypt
