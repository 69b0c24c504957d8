#include "app/CommandLine.h"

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
    "A failure leaves an existing OUTPUT as it was.\n"
    "\n"
    "Settings (see huffcrypt(1)):\n"
    "  HUFFCRYPT_KEY_FILE  the key file; default $XDG_CONFIG_HOME/huffcrypt/key,\n"
    "                      else ~/.config/huffcrypt/key (mode 0600 or stricter)\n"
    "  HUFFCRYPT_IV        two hex words that replace the key file's iv for this run\n"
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
    std::string line = "huffcrypt: ";
    line += message;
    line += '\n';
    writeAll(STDERR_FILENO, line);
}

// Prints a text on stdout; a failure to do so is a failure of the run.
int printOnStdout(std::string_view text) {
    if (writeAll(STDOUT_FILENO, text)) return kExitSuccess;
    std::string reason = std::string("standard output: ") + std::strerror(errno);
    reportFailure(reason);
    return kExitFailure;
}

void onTerminatingSignal(int signalNumber) {
    OutputFile::removeTemporaryFromSignalHandler();
    Progress::eraseFromSignalHandler();
    // The handler was reset to the default on entry and the signal is not blocked inside it,
    // so this ends the process by the same signal.
    raise(signalNumber);
}

}  // namespace

void installSignalHandlers() {
    struct sigaction action {};
    action.sa_handler = onTerminatingSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) {
        struct sigaction previous {};
        sigaction(signalNumber, nullptr, &previous);
        if (previous.sa_handler == SIG_IGN) continue;  // e.g. SIGHUP under nohup stays ignored
        sigaction(signalNumber, &action, nullptr);
    }
    // A file too large for RLIMIT_FSIZE then fails the write with EFBIG, like any write error.
    signal(SIGXFSZ, SIG_IGN);
}

void encodeFile(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment) {
    // The input is opened and the settings are loaded before anything is created.
    InputFile input(inputPath);
    cipherSettings() = loadCipherSettings(environment);

    Progress progress(input.size(), Progress::stderrIsTerminal());
    ByteHistogram histogram;
    progress.startPass("counting");
    std::uint64_t countedBytes = input.readAll([&](std::span<const std::uint8_t> chunk) {
        histogram.add(chunk);
        progress.advance(chunk.size());
    });
    HuffmanTree tree(histogram.table());

    OutputFile output(outputPath);
    StreamEncoder encoder(tree, cipherSettings(), [&](std::span<const std::uint8_t> bytes) { output.write(bytes); });
    output.reserve(encoder.expectedOutputBytes());
    progress.startPass("encoding");
    std::uint64_t encodedBytes = input.readAll([&](std::span<const std::uint8_t> chunk) {
        encoder.encode(chunk);
        progress.advance(chunk.size());
    });
    encoder.finish();
    if (encodedBytes != countedBytes || !encoder.allBytesHadCodes()) input.failChanged();
    input.checkUnchanged();
    output.commit();
}

int runCommandLine(const std::vector<std::string>& arguments, const EnvironmentLookup& environment) {
    if (arguments.size() == 1 && arguments[0] == "--help") return printOnStdout(kHelp);
    if (arguments.size() == 1 && arguments[0] == "--version") return printOnStdout("huffcrypt " HUFFCRYPT_VERSION "\n");
    if (arguments.size() != 2) {
        writeAll(STDERR_FILENO, kUsage);
        return kExitUsage;
    }
    try {
        try {
            encodeFile(arguments[0], arguments[1], environment);
        } catch (const std::bad_alloc&) {
            // Everything the run held has been released by now.
            throw std::runtime_error(arguments[0] + ": out of memory");
        }
    } catch (const std::exception& failure) {
        reportFailure(failure.what());
        return kExitFailure;
    }
    return printOnStdout("OK\n");
}

}  // namespace huffcrypt
