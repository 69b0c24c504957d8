#include "app/CommandLine.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "app/InputFile.h"
#include "app/Progress.h"
#include "encoder/ByteHistogram.h"
#include "encoder/OutputFile.h"
#include "encoder/StreamEncoder.h"
#include "encoder/TerminatingSignals.h"

#ifndef HUFFCRYPT_VERSION
#define HUFFCRYPT_VERSION "unknown"
#endif

namespace huffcrypt {

namespace {

constexpr std::string_view kUsage = "Usage: huffcrypt INPUT OUTPUT\n";

constexpr std::string_view kHelp =
    "Usage: huffcrypt INPUT OUTPUT\n"
    "Encode INPUT with a Huffman code built from its own byte counts, encrypt the code bits\n"
    "with the Rabbit stream cipher and write them to OUTPUT. Prints OK when done.\n"
    "\n"
    "OUTPUT holds only the encrypted bits: 4 * ceil(N/32) bytes for N code bits, no header.\n"
    "A failure leaves an existing OUTPUT as it was. OUTPUT may be /dev/stdout; OK then goes\n"
    "to stderr.\n"
    "\n"
    "Settings (see huffcrypt(1)):\n"
    "  HUFFCRYPT_KEY_FILE  the key file; default $XDG_CONFIG_HOME/huffcrypt/key,\n"
    "                      else ~/.config/huffcrypt/key (mode 0600 or stricter)\n"
    "  HUFFCRYPT_IV        two hex words that replace the key file's iv for this run\n"
    "  TMPDIR              where INPUT that can be read only once (a pipe) is kept beyond\n"
    "                      16 MiB, in an unnamed file; default /tmp\n"
    "\n"
    "  --help     show this help and exit\n"
    "  --version  show the version and exit\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 wrong arguments.\n";

// Writes all of text to a descriptor. @return false on a write error.
bool writeAll(int descriptor, std::string_view text) {
    while (!text.empty()) {
        ssize_t written = write(descriptor, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void reportFailure(std::string_view message) {
    std::string line = "huffcrypt: " + printable(message) + '\n';
    writeAll(STDERR_FILENO, line);
}

// Prints a text on stdout or stderr; a failure to do so is a failure of the run.
int print(int descriptor, std::string_view text) {
    if (writeAll(descriptor, text)) return kExitSuccess;
    std::string reason = std::string(descriptor == STDOUT_FILENO ? "standard output: " : "standard error: ") +
                         std::strerror(errno);
    reportFailure(reason);
    return kExitFailure;
}

int printOnStdout(std::string_view text) { return print(STDOUT_FILENO, text); }

// Where a copy of input that can be read only once goes when it outgrows memory.
std::string spillDirectory(const EnvironmentLookup& environment) {
    const char* directory = environment("TMPDIR");
    return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

void onTerminatingSignal(int signalNumber) {
    OutputFile::removeTemporaryFromSignalHandler();
    Progress::eraseFromSignalHandler();
    // The handler was reset to the default on entry and the signal is not blocked inside it,
    // so this ends the process by the same signal.
    raise(signalNumber);
}

}  // namespace

std::string printable(std::string_view message) {
    std::string line;
    for (char c : message) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            line += c;
        } else if (c == '\n') {
            line += "\\n";
        } else if (c == '\t') {
            line += "\\t";
        } else if (c == '\r') {
            line += "\\r";
        } else {
            static constexpr char kHex[] = "0123456789abcdef";
            line += "\\x";
            line += kHex[byte >> 4];
            line += kHex[byte & 15];
        }
    }
    return line;
}

bool openStandardDescriptors() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor is this one, as the ones below it are open.
        int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened != descriptor) return false;
    }
    return true;
}

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int signalNumber : terminatingSignals()) {
        struct sigaction previous {};
        if (sigaction(signalNumber, nullptr, &previous) != 0) continue;
        // e.g. SIGHUP under nohup stays ignored
        if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
        sigaction(signalNumber, &action, nullptr);
    }
    // A file too large for RLIMIT_FSIZE then fails the write with EFBIG, like any write error.
    signal(SIGXFSZ, SIG_IGN);
}

bool encodeFile(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment) {
    // The input is opened, the settings are loaded and the output is found before any pass.
    InputFile input(inputPath, spillDirectory(environment));
    cipherSettings() = loadCipherSettings(environment);
    OutputFile output(outputPath, &input.status());

    Progress progress(input.size(), Progress::stderrIsTerminal());
    ByteHistogram histogram;
    progress.startPass("counting");
    input.readAll([&](std::span<const std::uint8_t> chunk) {
        histogram.add(chunk);
        progress.advance(chunk.size());
    });
    HuffmanTree tree(histogram.table());

    StreamEncoder encoder(tree, cipherSettings(), [&](std::span<const std::uint8_t> bytes) { output.write(bytes); });
    output.reserve(encoder.expectedOutputBytes());
    progress.startPass("encoding");
    input.readAll([&](std::span<const std::uint8_t> chunk) {
        encoder.encode(chunk);
        progress.advance(chunk.size());
    });
    encoder.finish();
    if (!encoder.allBytesHadCodes()) input.failChanged();
    input.checkUnchanged();
    output.commit();
    return output.isStandardOutput();
}

int runCommandLine(const std::vector<std::string>& arguments, const EnvironmentLookup& environment) {
    if (arguments.size() == 1 && arguments[0] == "--help") return printOnStdout(kHelp);
    if (arguments.size() == 1 && arguments[0] == "--version") return printOnStdout("huffcrypt " HUFFCRYPT_VERSION "\n");
    if (arguments.size() != 2) {
        writeAll(STDERR_FILENO, kUsage);
        return kExitUsage;
    }
    bool toStandardOutput = false;
    try {
        try {
            toStandardOutput = encodeFile(arguments[0], arguments[1], environment);
        } catch (const std::bad_alloc&) {
            // Everything the run held has been released by now.
            throw std::runtime_error(arguments[0] + ": out of memory");
        }
    } catch (const std::exception& failure) {
        reportFailure(failure.what());
        return kExitFailure;
    }
    return print(toStandardOutput ? STDERR_FILENO : STDOUT_FILENO, "OK\n");
}

}  // namespace huffcrypt
