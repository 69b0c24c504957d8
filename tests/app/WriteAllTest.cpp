// Writing a whole buffer: into a pipe that takes a page at a time, where each write is short or
// finds the pipe full (non-blocking) or waits for room (blocking), every byte arrives in order;
// a write that fails gives its errno.

#include "app/io/WriteAll.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace huffcrypt {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A pipe whose capacity is one page, so that a larger write into it is short.
struct SmallPipe {
    int readEnd = -1;
    int writeEnd = -1;
    SmallPipe() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) return;
        readEnd = ends[0];
        writeEnd = ends[1];
        fcntl(writeEnd, F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE)));
    }
    ~SmallPipe() {
        if (readEnd >= 0) close(readEnd);
        if (writeEnd >= 0) close(writeEnd);
    }
};

// Reads the pipe until its write end is closed, `bytesAtOnce` at a time.
Bytes readToEnd(int descriptor, std::size_t bytesAtOnce) {
    Bytes got;
    std::vector<std::uint8_t> buffer(bytesAtOnce);
    for (ssize_t count; (count = read(descriptor, buffer.data(), buffer.size())) != 0;) {
        if (count < 0) {
            if (errno == EINTR) continue;
            ADD_FAILURE() << "read: " << errno;
            break;
        }
        got.insert(got.end(), buffer.begin(), buffer.begin() + count);
    }
    return got;
}

TEST(WriteAllTest, ShortWritesIntoASmallPipeLoseNothing) {
    const std::uint32_t seed = 4096;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Bytes bytes(1 << 20);
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
    struct Case {
        std::string name;
        bool nonBlocking;
        std::size_t readBytes;  // what the reader takes at once
    };
    for (const Case& test : {Case{"non-blocking, read a page at a time", true, 4096},
                             Case{"non-blocking, read slowly", true, 1000}, Case{"blocking", false, 1000}}) {
        SCOPED_TRACE(test.name);
        SmallPipe pipe;
        ASSERT_GE(pipe.writeEnd, 0);
        ASSERT_EQ(fcntl(pipe.writeEnd, F_GETPIPE_SZ), sysconf(_SC_PAGESIZE));
        if (test.nonBlocking) {
            ASSERT_EQ(fcntl(pipe.writeEnd, F_SETFL, O_NONBLOCK), 0);
        }
        Bytes got;
        std::thread reader([&] { got = readToEnd(pipe.readEnd, test.readBytes); });
        EXPECT_EQ(writeAll(pipe.writeEnd, bytes.data(), bytes.size()), 0);
        close(pipe.writeEnd);
        pipe.writeEnd = -1;
        reader.join();
        EXPECT_EQ(got.size(), bytes.size());
        EXPECT_TRUE(got == bytes);
    }
}

TEST(WriteAllTest, AFailedWriteGivesItsError) {
    // A pipe whose reader is gone: EPIPE, with SIGPIPE ignored as long as the test runs.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    SmallPipe pipe;
    ASSERT_GE(pipe.writeEnd, 0);
    close(pipe.readEnd);
    pipe.readEnd = -1;
    const Bytes bytes(10000, 'x');
    EXPECT_EQ(writeAll(pipe.writeEnd, bytes.data(), bytes.size()), EPIPE);
    sigaction(SIGPIPE, &previous, nullptr);

    EXPECT_EQ(writeAll(-1, bytes.data(), bytes.size()), EBADF);
    EXPECT_EQ(writeAll(-1, bytes.data(), 0), 0) << "nothing to write: no write at all";
}

}  // namespace
}  // namespace huffcrypt
