// The progress line on terminals of every width and type: one line that fits and tells the
// whole run, resized, with INPUT from a pipe, the last column left free, and nothing with -q.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "CommandLineSystemFixture.h"
#include "support/DrawnLines.h"

namespace huffcrypt::commandLineSystemTests {
namespace {

// How a run looks on a terminal of some width and type: stderr on a pseudo-terminal.
struct TerminalCase {
    std::string name;
    unsigned short columns;
    std::optional<std::string> term;  // nullopt: TERM not set
    bool pipe = false;                // INPUT through a FIFO: its length is not known while it is read
    unsigned short resizeTo = 0;      // the width the terminal is given once a line is shown
};

std::ostream& operator<<(std::ostream& out, const TerminalCase& terminalCase) { return out << terminalCase.name; }

// Long enough a run for several redraws (every 250 ms) on an idle machine: under the sanitizers
// the long input of the other tests is encoded in about half a second, a single line or two.
inline constexpr off_t kProgressInputSize = kSanitized ? off_t{256} << 20 : kLongInputSize;

class ProgressTest : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(ProgressTest, OneLineThatFitsAndTellsTheWholeRun) {
    const TerminalCase& terminalCase = GetParam();
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    options.environment["TERM"] = terminalCase.term;
    pid_t writer = -1;
    std::vector<std::string> arguments = {"in", "out"};
    if (terminalCase.pipe) {
        options.environment["TMPDIR"] = sandbox.dir();
        writer = testing::feedFifo(sandbox, "fifo", static_cast<std::uint64_t>(kProgressInputSize) * 3 / 4);
        options.stdinPath = sandbox.path("fifo");
        arguments = {"-", "out"};
    } else {
        writeLongSparseInput(sandbox, "in", kProgressInputSize);
    }
    int terminal = testing::openPseudoTerminal();
    ASSERT_GE(terminal, 0);
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = terminalCase.columns;
    ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
    options.stderrPath = ptsname(terminal);

    pid_t child = testing::startTool(sandbox, arguments, options);
    std::string shown;
    std::size_t shownBeforeResize = std::string::npos;
    char buffer[4096];
    // Read while the run goes on, so that the terminal never fills up.
    int status = 0;
    auto readAvailable = [&](int timeout) {
        struct pollfd ready = {terminal, POLLIN, 0};
        while (poll(&ready, 1, timeout) > 0) {
            ssize_t count = read(terminal, buffer, sizeof buffer);
            if (count <= 0) break;
            shown.append(buffer, static_cast<std::size_t>(count));
            timeout = 0;
        }
    };
    while (waitpid(child, &status, WNOHANG) == 0) {
        readAvailable(50);
        if (terminalCase.resizeTo != 0 && shownBeforeResize == std::string::npos && shown.find('%') != std::string::npos) {
            // The tool has no controlling terminal here, so the test sends the signal itself.
            size.ws_col = terminalCase.resizeTo;
            ASSERT_EQ(ioctl(terminal, TIOCSWINSZ, &size), 0);
            shownBeforeResize = shown.size();
            kill(child, SIGWINCH);
        }
    }
    readAvailable(0);
    close(terminal);
    if (writer > 0) waitpid(writer, nullptr, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(sandbox.read(".stdout"), "OK\n");

    bool escapes = terminalCase.term && *terminalCase.term != "dumb";
    EXPECT_EQ(shown.find('\033') != std::string::npos, escapes) << "escape sequences only where TERM allows them";
    ASSERT_GE(shown.size(), 4U);
    if (escapes) {
        EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << "the line is erased at the end";
    } else {
        EXPECT_EQ(shown.back(), '\r');
        EXPECT_TRUE(testing::drawnLines(shown.substr(shown.rfind('\r', shown.size() - 2))).empty()) << "erased with spaces";
    }

    std::vector<std::string> lines = testing::drawnLines(shown);
    ASSERT_FALSE(lines.empty()) << shown;
    std::size_t widthAfterResize = terminalCase.resizeTo != 0 ? terminalCase.resizeTo : terminalCase.columns;
    std::vector<std::string> lastLines =
        terminalCase.resizeTo != 0 ? testing::drawnLines(shown.substr(shownBeforeResize)) : lines;
    for (const std::string& line : lines) EXPECT_LT(line.size(), terminalCase.columns) << line;
    ASSERT_GE(lastLines.size(), 2U) << shown;
    for (std::size_t i = 1; i < lastLines.size(); ++i) EXPECT_LT(lastLines[i].size(), widthAfterResize) << lastLines[i];

    // One percent for the whole run, which never goes back; the pipe's bytes while it is read.
    int percent = -1;
    bool readingShown = false;
    for (const std::string& line : lines) {
        std::smatch match;
        if (std::regex_search(line, match, std::regex("([0-9]+)%"))) {
            int now = std::stoi(match[1]);
            EXPECT_GE(now, percent) << line;
            percent = now;
        } else {
            readingShown = readingShown || std::regex_search(line, std::regex("[0-9]+ MB"));
        }
    }
    EXPECT_GE(percent, 40) << "the encoding pass follows the counting pass's 40%";
    if (terminalCase.pipe) {
        EXPECT_TRUE(readingShown) << shown;
    }
    if (terminalCase.columns >= 80 && terminalCase.resizeTo == 0) {
        EXPECT_TRUE(std::regex_search(shown, std::regex("huffcrypt: [0-9]+% (counting|encoding), [0-9]+ MB/s, [0-9]+:[0-9]{2} left")))
            << shown;
    }
}

INSTANTIATE_TEST_SUITE_P(Terminals, ProgressTest,
                         ::testing::Values(TerminalCase{"Wide", 120, "xterm"}, TerminalCase{"Narrow", 30, "xterm"},
                                           TerminalCase{"NarrowDumb", 30, "dumb"},
                                           TerminalCase{"NoTerm", 120, std::nullopt},
                                           TerminalCase{"PipeInput", 120, "xterm", true},
                                           TerminalCase{"Resized", 120, "xterm", false, 24}),
                         [](const auto& terminalCase) { return terminalCase.param.name; });

// With -q nothing is drawn.
TEST(ProgressTest, QuietDrawsNothing) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    options.environment["TERM"] = "xterm";
    writeLongSparseInput(sandbox, "in");
    int terminal = testing::openPseudoTerminal();
    ASSERT_GE(terminal, 0);
    options.stderrPath = ptsname(terminal);
    ToolResult result = testing::runTool(sandbox, {"-q", "in", "out"}, options);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.out, "");
    struct pollfd ready = {terminal, POLLIN, 0};
    poll(&ready, 1, 0);
    EXPECT_EQ(ready.revents & POLLIN, 0) << "nothing on the terminal";
    close(terminal);
}

// The last column stays free, also where a line would fill the width exactly. INPUT comes
// through a FIFO that the test feeds a byte at a time until a line is drawn (a second after the
// start), so that the line shows "0 MB" read: "huffcrypt: 0 MB" is 15 characters and "0 MB" 4.
// On each width the longest form shorter than the width is drawn, cut to it where none is. The
// widths run at once, each on a terminal of its own.
TEST(ProgressTest, LeavesTheLastColumnFree) {
    // A run that ended fails the feeding instead of ending the test by SIGPIPE.
    struct IgnoredSigpipe {
        struct sigaction previous {};
        IgnoredSigpipe() {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(SIGPIPE, &ignore, &previous);
        }
        ~IgnoredSigpipe() { sigaction(SIGPIPE, &previous, nullptr); }
    } ignoredSigpipe;
    struct Width {
        unsigned short columns;
        std::string line;  // drawn while the FIFO is read
        std::unique_ptr<Sandbox> sandbox = {};
        ToolOptions options = {};
        int terminal = -1, fifo = -1;
        pid_t child = -1;
        std::string shown = {};
    };
    std::vector<Width> widths;
    widths.push_back({4, "0 M"});
    widths.push_back({5, "0 MB"});
    widths.push_back({15, "0 MB"});
    widths.push_back({16, "huffcrypt: 0 MB"});
    auto readShown = [](Width& width, int timeout) {
        char buffer[4096];
        struct pollfd ready = {width.terminal, POLLIN, 0};
        while (poll(&ready, 1, timeout) > 0) {
            ssize_t count = read(width.terminal, buffer, sizeof buffer);
            if (count <= 0) break;
            width.shown.append(buffer, static_cast<std::size_t>(count));
            timeout = 0;
        }
    };
    for (Width& width : widths) {
        width.sandbox = std::make_unique<Sandbox>();
        width.options = withKey(*width.sandbox);
        width.options.environment["TERM"] = "xterm";
        ASSERT_EQ(mkfifo(width.sandbox->path("fifo").c_str(), 0600), 0);
        width.options.stdinPath = width.sandbox->path("fifo");
        // The runs get none of the others' descriptors: a FIFO's write end open in another run
        // would keep its reader from ever seeing the end.
        width.terminal = testing::openPseudoTerminal();
        ASSERT_GE(width.terminal, 0);
        ASSERT_EQ(fcntl(width.terminal, F_SETFD, FD_CLOEXEC), 0);
        struct winsize size = {};
        size.ws_row = 24;
        size.ws_col = width.columns;
        ASSERT_EQ(ioctl(width.terminal, TIOCSWINSZ, &size), 0);
        width.options.stderrPath = ptsname(width.terminal);
        width.child = testing::startTool(*width.sandbox, {"-", "out"}, width.options);
        width.fifo = open(width.sandbox->path("fifo").c_str(), O_WRONLY | O_CLOEXEC);  // once the tool has it open
        ASSERT_GE(width.fifo, 0);
    }
    // A byte to each run that has drawn nothing yet, every 20 ms, for 100 s at most.
    for (int round = 0; round < 5000; ++round) {
        bool waiting = false;
        for (Width& width : widths) {
            if (width.fifo < 0 || !width.shown.empty()) continue;
            if (write(width.fifo, "x", 1) != 1) {
                close(width.fifo);
                width.fifo = -1;
                continue;
            }
            waiting = true;
        }
        if (!waiting) break;
        for (Width& width : widths) readShown(width, round == 0 ? 0 : 20 / static_cast<int>(widths.size()));
    }
    for (Width& width : widths) {
        SCOPED_TRACE(std::to_string(width.columns) + " columns");
        readShown(width, 100);  // the rest of the line drawn
        std::vector<std::string> lines = testing::drawnLines(width.shown);
        if (width.fifo >= 0) close(width.fifo);
        int status = 0;
        while (waitpid(width.child, &status, WNOHANG) == 0) readShown(width, 50);
        readShown(width, 0);
        close(width.terminal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << width.sandbox->read(".stdout");
        EXPECT_EQ(width.sandbox->read(".stdout"), "OK\n");
        EXPECT_FALSE(lines.empty()) << "no line while the FIFO was read";
        for (const std::string& line : lines) EXPECT_EQ(line, width.line);
        for (const std::string& line : testing::drawnLines(width.shown)) EXPECT_LT(line.size(), width.columns) << line;
    }
}

}  // namespace
}  // namespace huffcrypt::commandLineSystemTests
