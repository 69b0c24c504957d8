// Files that are not plain regular files: standard output a non-blocking pipe that takes a page
// at a time, a block device as INPUT, and links planted in a sticky world-writable directory.

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "CommandLineSystemFixture.h"
#include "support/EncodingCheck.h"

namespace huffcrypt::commandLineSystemTests {
namespace {

// Standard output a non-blocking pipe that takes a page at a time, as a reader downstream may
// leave it: each write of the encoding (or of the decoded bytes) is short or finds the pipe full,
// and every byte still arrives, on one thread and with a writer thread.
TEST(OutputPipeTest, ShortWritesLoseNothing) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    std::mt19937 random(17);
    std::string input(1 << 20, '\0');
    for (char& c : input) c = static_cast<char>(random() % 3 == 0 ? random() : 'a' + random() % 8);
    sandbox.write("in", input);
    // The settings' IV, which the runs without a counts file below use too.
    ASSERT_EQ(testing::runTool(sandbox, {"-q", "--settings-iv", "--counts", "counts", "in", "encoded"}, options).exitStatus, 0);
    const std::string encoded = sandbox.read("encoded");
    struct Run {
        std::vector<std::string> arguments;
        const std::string& expected;
    };
    for (const Run& run : {Run{{"in", "-"}, encoded}, Run{{"-T", "3", "in", "-"}, encoded},
                           Run{{"-d", "--counts", "counts", "encoded", "-"}, input},
                           Run{{"-d", "-T", "3", "--counts", "counts", "encoded", "-"}, input}}) {
        SCOPED_TRACE(run.arguments[0] + " " + run.arguments[1]);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
        ASSERT_GT(fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(sysconf(_SC_PAGESIZE))), 0);
        ASSERT_EQ(fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
        ToolOptions piped = options;
        piped.stdoutPath = "/dev/null";
        const int writeEnd = ends[1];
        piped.inChild = [writeEnd] { dup2(writeEnd, STDOUT_FILENO); };
        pid_t child = testing::startTool(sandbox, run.arguments, piped);
        close(ends[1]);
        std::string got;
        char buffer[1000];
        for (ssize_t count; (count = read(ends[0], buffer, sizeof buffer)) != 0;) {
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                ADD_FAILURE() << "read: " << std::strerror(errno);
                break;
            }
            got.append(buffer, static_cast<std::size_t>(count));
        }
        close(ends[0]);
        ToolResult result = testing::finishTool(sandbox, child, piped);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.err, "OK\n");
        EXPECT_EQ(got.size(), run.expected.size());
        EXPECT_TRUE(got == run.expected);
    }
}

// A loop device over a regular file.
class LoopDevice {
public:
    explicit LoopDevice(const std::string& file) {
        int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) return;
        int number = ioctl(control, LOOP_CTL_GET_FREE);
        close(control);
        if (number < 0) return;
        path_ = "/dev/loop" + std::to_string(number);
        int backing = open(file.c_str(), O_RDONLY | O_CLOEXEC);
        descriptor_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        if (backing < 0 || descriptor_ < 0 || ioctl(descriptor_, LOOP_SET_FD, backing) != 0) path_.clear();
        if (backing >= 0) close(backing);
    }
    ~LoopDevice() {
        if (!path_.empty()) ioctl(descriptor_, LOOP_CLR_FD, 0);
        if (descriptor_ >= 0) close(descriptor_);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int descriptor_ = -1;
};

// A block device has a size and is read twice in place, like a regular file, in bounded memory.
TEST(BlockDeviceInputTest, IsReadInPlace) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    {
        std::mt19937 random(8);
        std::string input(kSanitized ? 8 << 20 : 64 << 20, 'a');
        for (std::size_t i = 0; i < input.size(); i += 97) input[i] = static_cast<char>(random());
        sandbox.write("in", input);
    }  // released before the run, whose peak RSS counts what it shares with this process
    LoopDevice device(sandbox.path("in"));
    if (device.path().empty()) HUFFCRYPT_SKIP_UNLESS_CI("cannot set up a loop device here (needs root)");
    ToolResult result = testing::runTool(sandbox, {device.path(), "out"}, options);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    expectPeakBelow(result, 32 * 1024);
    testing::expectEncodingOf(sandbox.read("out"), sandbox.read("in"), kSettings);
}

// Links in a sticky world-writable directory are followed exactly where the kernel follows them
// (fs.protected_symlinks=1): not when another user planted them, dangling or not.
TEST(ProtectedSymlinksTest, PlantedLinksAreNotFollowed) {
    if (!testing::runningAsRoot()) HUFFCRYPT_SKIP_UNLESS_CI("needs root to plant another user's links");
    const char* const kSetting = "/proc/sys/fs/protected_symlinks";
    std::string before;
    std::ifstream(kSetting) >> before;
    if (before.empty() || !(std::ofstream(kSetting) << "1")) HUFFCRYPT_SKIP_UNLESS_CI("cannot set fs.protected_symlinks");
    struct Restore {
        std::string value;
        ~Restore() { std::ofstream("/proc/sys/fs/protected_symlinks") << value; }
    } restore{before};

    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    sandbox.write("in", "abracadabra");
    sandbox.write("victim", kPrecious, 0600);
    sandbox.makeDirectory("shared", 01777);
    for (const auto& [link, target] : std::vector<std::pair<std::string, std::string>>{
             {"shared/planted", "../victim"}, {"shared/dangling", "../made"}, {"shared/own", "../victim"}}) {
        sandbox.link(target, link);
        if (link != "shared/own") {
            ASSERT_EQ(lchown(sandbox.path(link).c_str(), testing::kUnprivilegedId, testing::kUnprivilegedId), 0);
        }
    }
    for (const char* link : {"shared/planted", "shared/dangling"}) {
        SCOPED_TRACE(link);
        ToolResult result = testing::runTool(sandbox, {"in", link}, options);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, std::string("huffcrypt: ") + link + ": Permission denied\n");
        EXPECT_EQ(sandbox.read("victim"), kPrecious);
        EXPECT_FALSE(sandbox.exists("made"));
        EXPECT_TRUE(S_ISLNK(sandbox.statusOf(link).st_mode));
    }
    // A link of the running user's own is followed as before.
    ToolResult result = testing::runTool(sandbox, {"in", "shared/own"}, options);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    testing::expectEncodingOf(sandbox.read("victim"), "abracadabra", kSettings);
}

}  // namespace
}  // namespace huffcrypt::commandLineSystemTests
