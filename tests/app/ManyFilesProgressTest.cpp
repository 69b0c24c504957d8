// The progress line of a run over many files, on a pseudo-terminal: one line for the whole set,
// whose percent never goes back from one file to the next, erased before the one OK.

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "ManyFilesFixture.h"
#include "support/DrawnLines.h"

namespace huffcrypt::manyFilesTests {
namespace {

TEST(ManyFilesProgressTest, OneLineForTheWholeSet) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    options.environment["TERM"] = "xterm";
    sandbox.makeDirectory("tree");
    // Two long files, one after the other on one thread: a line of each would go back to 0%.
    commandLineSystemTests::writeLongSparseInput(sandbox, "tree/first");
    commandLineSystemTests::writeLongSparseInput(sandbox, "tree/second");
    int terminal = testing::openPseudoTerminal();
    ASSERT_GE(terminal, 0);
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = 120;
    ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
    options.stderrPath = ptsname(terminal);

    pid_t child = testing::startTool(sandbox, {"--out-dir", "out", "-r", "tree"}, options);
    std::string shown;
    char buffer[4096];
    auto readAvailable = [&](int timeout) {
        struct pollfd ready = {terminal, POLLIN, 0};
        while (poll(&ready, 1, timeout) > 0) {
            ssize_t count = read(terminal, buffer, sizeof buffer);
            if (count <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(count));
            timeout = 0;
        }
    };
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) readAvailable(50);
    readAvailable(0);
    close(terminal);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(sandbox.read(".stdout"), "OK\n");
    ASSERT_GE(shown.size(), 4U);
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the line is erased at the end";

    int percent = -1;
    std::vector<std::string> lines = testing::drawnLines(shown);
    ASSERT_GE(lines.size(), 2U) << shown;
    for (const std::string& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, std::regex("huffcrypt: ([0-9]+)% encoding, [0-9]+ MB/s(, [0-9]+:[0-9]{2} left)?")))
            << line;
        int now = std::stoi(match[1]);
        EXPECT_GE(now, percent) << line;
        percent = now;
    }
    EXPECT_GE(percent, 50) << "the line went on into the second file";
}

}  // namespace
}  // namespace huffcrypt::manyFilesTests
