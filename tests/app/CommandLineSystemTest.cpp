// The binary under conditions the case table cannot set up: signals in the middle of a run, a
// full filesystem, running out of memory, a pipe at the bound of what is kept in memory, standard
// output a pipe that takes a page at a time, the progress line on terminals of every width.

#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "support/EncodingCheck.h"
#include "support/ToolRunner.h"

namespace huffcrypt {
namespace {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;

const char* const kKeyFile = "key = 1 2 3 4 5 6 7 8\niv = 9 a\n";
const CipherSettings kSettings = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10}};

// In the sanitizers' builds the tool's peak memory means nothing (they add their own), and runs
// are many times slower, so the long inputs are shorter.
#ifdef HUFFCRYPT_SANITIZE
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
// The tool's own memory: not under the sanitizers, nor under a wrapper (valgrind) that adds its own.
bool memoryIsMeasured() { return !kSanitized && testing::environmentWrapper().empty(); }

void expectPeakBelow(const ToolResult& result, long limitKiB) {
    if (memoryIsMeasured()) {
        EXPECT_LT(result.peakRssKiB, limitKiB);
    }
}
const char* const kPrecious = "precious old output\n";

ToolOptions withKey(Sandbox& sandbox) {
    sandbox.write("key", kKeyFile, 0600);
    ToolOptions options;
    options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
    return options;
}

// Long enough that a run is still in its second pass when the test acts on it.
constexpr off_t kLongInputSize = kSanitized ? off_t{128} << 20 : off_t{1} << 30;

// A sparse file of two byte values: quick to make, and long enough to encode that a signal
// arrives in the middle of the second pass.
void writeLongSparseInput(const Sandbox& sandbox, const std::string& name) {
    int descriptor = open(sandbox.path(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(ftruncate(descriptor, kLongInputSize), 0);
    ASSERT_EQ(pwrite(descriptor, "x", 1, 12345), 1);
    close(descriptor);
}

// The names in the sandbox but the tool's captured stdout and stderr.
std::set<std::string> namesIn(const Sandbox& sandbox) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.dir())) {
        std::string name = entry.path().filename().string();
        if (name != ".stdout" && name != ".stderr") names.insert(name);
    }
    return names;
}

// Starts a run on a long input "in" over an existing "out" (kPrecious) and waits until it has
// read more than `bytes` (kLongInputSize: its second pass over the input has begun). @return the
// run's process, or -1 if it ended first.
pid_t startReading(const Sandbox& sandbox, const ToolOptions& options, const std::vector<std::string>& arguments = {"in", "out"},
                   std::uint64_t bytes = kLongInputSize) {
    writeLongSparseInput(sandbox, "in");
    sandbox.write("out", kPrecious, 0640);
    ToolOptions watched = options;
    watched.watched = true;
    pid_t child = testing::startTool(sandbox, arguments, watched);
    if (testing::waitUntilRead(child, bytes)) return child;
    kill(child, SIGKILL);
    testing::finishTool(sandbox, child, options);
    return -1;
}

// Every signal that ends the process, SIGKILL too: nothing is left in the directory, and OUTPUT
// is as it was.
class SignalTest : public ::testing::TestWithParam<int> {};

TEST_P(SignalTest, LeavesNothingBehindAndEndsByTheSignal) {
    int signalNumber = GetParam();
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    pid_t child = startReading(sandbox, options);
    ASSERT_NE(child, -1) << "the run ended before its second pass";
    ino_t inode = sandbox.statusOf("out").st_ino;
    kill(child, signalNumber);
    ToolResult result = testing::finishTool(sandbox, child, options);

    EXPECT_EQ(result.signalNumber, signalNumber) << "exit status " << result.exitStatus << ": " << result.err;
    EXPECT_EQ(namesIn(sandbox), (std::set<std::string>{"in", "key", "out"}));
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_EQ(sandbox.statusOf("out").st_ino, inode);
}

INSTANTIATE_TEST_SUITE_P(Terminating, SignalTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT, SIGUSR1, SIGALRM, SIGXCPU, SIGVTALRM,
                                           SIGKILL),
                         [](const auto& signal) { return std::string(sigabbrev_np(signal.param)); });

// The input changes while it is read: longer, one byte rewritten in place, or cut to a sixteenth
// of its length (below where the first pass reads); in the first pass or in the second, on one
// thread or on four. On four, a cut in the first pass leaves pieces that still gave bytes after
// a short one, which that pass finds itself: it is reported as one thread reports a change.
enum class Change { kAppended, kRewrittenInPlace, kCut };
struct InputChangeCase {
    Change change;
    bool firstPass;
    const char* threads;
};

std::string nameOf(const InputChangeCase& test) {
    const char* change = test.change == Change::kAppended ? "Appended" : test.change == Change::kCut ? "Cut" : "RewrittenInPlace";
    return std::string(change) + (test.firstPass ? "InFirstPass" : "InSecondPass") + "On" + test.threads + "Threads";
}

std::ostream& operator<<(std::ostream& out, const InputChangeCase& test) { return out << nameOf(test); }

class InputChangeTest : public ::testing::TestWithParam<InputChangeCase> {};

TEST_P(InputChangeTest, FailsAndLeavesTheOldOutput) {
    const InputChangeCase& test = GetParam();
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    // An eighth of the first pass read, or all of it.
    std::uint64_t read = test.firstPass ? kLongInputSize / 8 : kLongInputSize;
    pid_t child = startReading(sandbox, options, {"-T", test.threads, "in", "out"}, read);
    ASSERT_NE(child, -1) << "the run ended before it had read " << read << " bytes";
    int descriptor = open(sandbox.path("in").c_str(), O_WRONLY | (test.change == Change::kAppended ? O_APPEND : 0));
    ASSERT_GE(descriptor, 0);
    switch (test.change) {
        case Change::kAppended: ASSERT_EQ(write(descriptor, "yyyy", 4), 4); break;
        case Change::kRewrittenInPlace: ASSERT_EQ(pwrite(descriptor, "x", 1, 7), 1); break;
        case Change::kCut: ASSERT_EQ(ftruncate(descriptor, kLongInputSize / 16), 0); break;
    }
    close(descriptor);
    ToolResult result = testing::finishTool(sandbox, child, options);

    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "huffcrypt: in: the file changed while it was being read\n");
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

std::vector<InputChangeCase> inputChangeCases() {
    std::vector<InputChangeCase> cases;
    for (Change change : {Change::kAppended, Change::kRewrittenInPlace, Change::kCut}) {
        for (bool firstPass : {true, false}) {
            for (const char* threads : {"1", "4"}) cases.push_back({change, firstPass, threads});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, InputChangeTest, ::testing::ValuesIn(inputChangeCases()),
                         [](const auto& named) { return nameOf(named.param); });

// A write beyond RLIMIT_FSIZE fails like any write error, whatever the spelling of OUTPUT.
TEST(FileSizeLimitTest, IsAWriteError) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    std::mt19937 random(6);
    std::string input(1 << 20, '\0');
    for (char& c : input) c = static_cast<char>(random());
    sandbox.write("in", input);
    options.fileSizeLimit = 64 * 1024;
    sandbox.link("made", "dangling");
    // A new file, an existing one by two spellings, and a dangling link whose target the run
    // made to find its place, which goes again.
    for (const char* output : {"new", "out", "/proc/self/cwd/out", "dangling"}) {
        SCOPED_TRACE(output);
        sandbox.write("out", kPrecious, 0640);
        ToolResult result = testing::runTool(sandbox, {"in", output}, options);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, std::string("huffcrypt: ") + output + ": File too large\n");
        EXPECT_EQ(sandbox.read("out"), kPrecious);
        EXPECT_EQ(namesIn(sandbox), (std::set<std::string>{"dangling", "in", "key", "out"}));
    }
}

// How a run looks on a terminal of some width and type: stderr on a pseudo-terminal.
struct TerminalCase {
    std::string name;
    unsigned short columns;
    std::optional<std::string> term;  // nullopt: TERM not set
    bool pipe = false;                // INPUT through a FIFO: its length is not known while it is read
    unsigned short resizeTo = 0;      // the width the terminal is given once a line is shown
};

std::ostream& operator<<(std::ostream& out, const TerminalCase& terminalCase) { return out << terminalCase.name; }

// The lines drawn, in order, as the terminal shows them: the text between carriage returns,
// without "erase to the end of the line" and without the spaces that pad or erase a line.
std::vector<std::string> drawnLines(const std::string& shown) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < shown.size()) {
        std::size_t end = shown.find('\r', start + 1);
        std::string line = shown.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line[0] == '\r') line.erase(0, 1);
        if (line.size() >= 3 && line.compare(line.size() - 3, 3, "\033[K") == 0) line.erase(line.size() - 3);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end == std::string::npos ? shown.size() : end;
    }
    return lines;
}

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
        writer = testing::feedFifo(sandbox, "fifo", static_cast<std::uint64_t>(kLongInputSize) * 3 / 4);
        options.stdinPath = sandbox.path("fifo");
        arguments = {"-", "out"};
    } else {
        writeLongSparseInput(sandbox, "in");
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
        EXPECT_TRUE(drawnLines(shown.substr(shown.rfind('\r', shown.size() - 2))).empty()) << "erased with spaces";
    }

    std::vector<std::string> lines = drawnLines(shown);
    ASSERT_FALSE(lines.empty()) << shown;
    std::size_t widthAfterResize = terminalCase.resizeTo != 0 ? terminalCase.resizeTo : terminalCase.columns;
    std::vector<std::string> lastLines = terminalCase.resizeTo != 0 ? drawnLines(shown.substr(shownBeforeResize)) : lines;
    for (const std::string& line : lines) EXPECT_LT(line.size(), terminalCase.columns) << line;
    ASSERT_GE(lastLines.size(), 2U);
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
        std::vector<std::string> lines = drawnLines(width.shown);
        if (width.fifo >= 0) close(width.fifo);
        int status = 0;
        while (waitpid(width.child, &status, WNOHANG) == 0) readShown(width, 50);
        readShown(width, 0);
        close(width.terminal);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << width.sandbox->read(".stdout");
        EXPECT_EQ(width.sandbox->read(".stdout"), "OK\n");
        EXPECT_FALSE(lines.empty()) << "no line while the FIFO was read";
        for (const std::string& line : lines) EXPECT_EQ(line, width.line);
        for (const std::string& line : drawnLines(width.shown)) EXPECT_LT(line.size(), width.columns) << line;
    }
}

class SmallFilesystem {
public:
    explicit SmallFilesystem(const std::string& path) : path_(path) {
        mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallFilesystem() {
        if (mounted_) umount(path_.c_str());
    }
    bool mounted() const { return mounted_; }

private:
    std::string path_;
    bool mounted_ = false;
};

TEST(FullFilesystemTest, KeepsTheOldOutputAndLeavesNoTemporaryFile) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    sandbox.makeDirectory("small");
    SmallFilesystem filesystem(sandbox.path("small"));
    if (!filesystem.mounted()) HUFFCRYPT_SKIP_UNLESS_CI("cannot mount a tmpfs here (needs root)");

    std::mt19937 random(5);
    std::string input(4 << 20, '\0');
    for (char& c : input) c = static_cast<char>(random());
    sandbox.write("in", input);
    sandbox.write("small/out", kPrecious, 0640);
    ino_t inode = sandbox.statusOf("small/out").st_ino;

    ToolResult result = testing::runTool(sandbox, {"in", "small/out"}, options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "huffcrypt: small/out: No space left on device\n");
    EXPECT_EQ(sandbox.read("small/out"), kPrecious);
    EXPECT_EQ(sandbox.statusOf("small/out").st_ino, inode);
    EXPECT_EQ(sandbox.statusOf("small/out").st_mode & 07777, 0640U);
    for (const auto& entry : std::filesystem::directory_iterator(sandbox.path("small"))) {
        EXPECT_EQ(entry.path().filename(), "out");
    }
}

// Out of memory is reported like any failure: here a pipe's bytes kept in memory outgrow a small
// address space, where a regular file of the same size still fits.
TEST(OutOfMemoryTest, IsReportedLikeAnyFailure) {
#ifdef HUFFCRYPT_SANITIZE
    GTEST_SKIP() << "the sanitizers need more address space than the limit leaves";
#endif
    if (!testing::environmentWrapper().empty()) {
        GTEST_SKIP() << "the tool runs under HUFFCRYPT_TEST_WRAPPER (valgrind, qemu), which needs more address space than the "
                        "limit leaves";
    }
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    options.addressSpaceLimit = rlim_t{24} << 20;
    sandbox.write("in", std::string(16 << 20, 'a') + "b");
    ToolResult fromFile = testing::runTool(sandbox, {"in", "from-file"}, options);
    EXPECT_EQ(fromFile.exitStatus, 0) << fromFile.err;

    pid_t writer = testing::feedFifo(sandbox, "fifo", 16 << 20);
    ASSERT_GT(writer, 0);
    options.stdinPath = sandbox.path("fifo");
    ToolResult result = testing::runTool(sandbox, {"/dev/stdin", "out"}, options);
    waitpid(writer, nullptr, 0);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "huffcrypt: /dev/stdin: out of memory\n");
    EXPECT_FALSE(sandbox.exists("out"));
    EXPECT_TRUE(sandbox.temporaryFiles().empty());
}

// A pipe longer than what is kept in memory: the rest goes to an unnamed file in TMPDIR, memory
// stays bounded, and the output is that of the same bytes in a regular file.
TEST(PipeInputTest, SpillsBeyondMemoryAndStaysBounded) {
    constexpr std::uint64_t kSize = std::uint64_t{96} << 20;
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    sandbox.makeDirectory("spill", 0700);
    options.environment["TMPDIR"] = sandbox.path("spill");
    pid_t writer = testing::feedFifo(sandbox, "fifo", kSize);
    ASSERT_GT(writer, 0);
    options.stdinPath = sandbox.path("fifo");
    ToolResult result = testing::runTool(sandbox, {"/dev/stdin", "from-pipe"}, options);
    waitpid(writer, nullptr, 0);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    expectPeakBelow(result, 64 * 1024);
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.path("spill"))) << "the copy has no name";

    // The same bytes from a regular file, read in place.
    sandbox.write("in", testing::fifoBytes(kSize));
    options.stdinPath = "/dev/null";
    ASSERT_EQ(testing::runTool(sandbox, {"in", "from-file"}, options).exitStatus, 0);
    EXPECT_TRUE(sandbox.read("from-pipe") == sandbox.read("from-file"));
}

// /dev/zero never ends: its copy fills the spill directory, which fails the run cleanly.
TEST(PipeInputTest, FullSpillDirectoryFailsTheRun) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    sandbox.makeDirectory("spill");
    SmallFilesystem filesystem(sandbox.path("spill"));
    if (!filesystem.mounted()) HUFFCRYPT_SKIP_UNLESS_CI("cannot mount a tmpfs here (needs root)");
    options.environment["TMPDIR"] = sandbox.path("spill");
    sandbox.write("out", kPrecious, 0640);
    ToolResult result = testing::runTool(sandbox, {"/dev/zero", "out"}, options);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "huffcrypt: TMPDIR " + sandbox.path("spill") + ": cannot keep a copy of /dev/zero: No space left on device\n");
    expectPeakBelow(result, 64 * 1024);
    EXPECT_EQ(sandbox.read("out"), kPrecious);
    EXPECT_TRUE(std::filesystem::is_empty(sandbox.path("spill")));
}

// A pipe of exactly what is kept in memory (16 MiB) stays in memory, and one byte more goes to
// TMPDIR: here a directory that does not exist, so that a copy there fails the run.
TEST(PipeInputTest, SixteenMiBStayInMemoryAndOneByteMoreSpills) {
    Sandbox sandbox;
    ToolOptions options = withKey(sandbox);
    options.environment["TMPDIR"] = sandbox.path("missing");
    const std::uint64_t kept = std::uint64_t{16} << 20;
    for (std::uint64_t size : {kept, kept + 1}) {
        SCOPED_TRACE(std::to_string(size) + " bytes");
        pid_t writer = testing::feedFifo(sandbox, "fifo", size);
        ASSERT_GT(writer, 0);
        options.stdinPath = sandbox.path("fifo");
        sandbox.write("from-pipe", kPrecious, 0640);
        ToolResult result = testing::runTool(sandbox, {"/dev/stdin", "from-pipe"}, options);
        waitpid(writer, nullptr, 0);
        unlink(sandbox.path("fifo").c_str());
        options.stdinPath = "/dev/null";
        if (size > kept) {
            // The one line names the spill directory and the error.
            const std::string reason = sandbox.path("missing") + ": cannot keep a copy of /dev/stdin: " + std::strerror(ENOENT) + "\n";
            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.err.rfind("huffcrypt: ", 0), 0U) << result.err;
            EXPECT_TRUE(result.err.ends_with(reason)) << result.err;
            EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
            EXPECT_EQ(sandbox.read("from-pipe"), kPrecious);
            continue;
        }
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        // The same bytes from a regular file, read in place.
        sandbox.write("in", testing::fifoBytes(size));
        ASSERT_EQ(testing::runTool(sandbox, {"in", "from-file"}, options).exitStatus, 0);
        EXPECT_TRUE(sandbox.read("from-pipe") == sandbox.read("from-file"));
    }
}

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
}  // namespace huffcrypt
