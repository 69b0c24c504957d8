#include "app/CommandLine.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>

#include "app/InputFile.h"
#include "app/KeyMaker.h"
#include "app/Options.h"
#include "app/Progress.h"
#include "encoder/ByteHistogram.h"
#include "encoder/OutputFile.h"
#include "encoder/StreamEncoder.h"
#include "encoder/TerminatingSignals.h"
#include "platform/WriteAll.h"

#ifndef HUFFCRYPT_VERSION
#define HUFFCRYPT_VERSION "unknown"
#endif

namespace huffcrypt {

namespace {

constexpr std::string_view kUsage = "Usage: huffcrypt [OPTIONS] INPUT OUTPUT\n";
constexpr std::string_view kHint = "Try 'huffcrypt --help'\n";

constexpr std::string_view kHelp =
    "Usage: huffcrypt [OPTIONS] INPUT OUTPUT\n"
    "       huffcrypt --new-key [PATH]\n"
    "       huffcrypt --new-iv\n"
    "Encode INPUT with a Huffman code built from its own byte counts, encrypt the code bits\n"
    "with the Rabbit stream cipher and write them to OUTPUT. Prints OK when done.\n"
    "\n"
    "OUTPUT holds only the encrypted bits: 4 * ceil(N/32) bytes for N code bits, no header.\n"
    "A failure leaves an existing OUTPUT as it was. \"-\" as INPUT reads standard input, as\n"
    "OUTPUT writes standard output (OK then goes to stderr); ./- names a file called -.\n"
    "The encoding is never written to a terminal.\n"
    "\n"
    "  -q, --quiet    no progress line and no OK; errors are still shown\n"
    "      --sync     put the new OUTPUT on the disk (fsync) before OK\n"
    "      --new-key  write a new key file (random 128-bit key and IV) at PATH, or at the\n"
    "                 default key path; an existing file is never overwritten\n"
    "      --new-iv   print two random IV words, for HUFFCRYPT_IV\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "      --         the arguments after it are not options\n"
    "\n"
    "Settings (see huffcrypt(1)):\n"
    "  HUFFCRYPT_KEY_FILE  the key file; default $XDG_CONFIG_HOME/huffcrypt/key,\n"
    "                      else ~/.config/huffcrypt/key (mode 0600 or stricter)\n"
    "  HUFFCRYPT_IV        two hex words that replace the key file's iv for this run:\n"
    "                      HUFFCRYPT_IV=$(huffcrypt --new-iv) huffcrypt in out\n"
    "  TMPDIR              where INPUT that can be read only once (a pipe) is kept beyond\n"
    "                      16 MiB, in an unnamed file; default /tmp\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 wrong arguments.\n";

// Writes all of text to a descriptor. @return false on a write error, errno then telling which.
bool writeText(int descriptor, std::string_view text) {
    int error = writeAll(descriptor, text.data(), text.size());
    errno = error;
    return error == 0;
}

void reportFailure(std::string_view message) {
    std::string line = "huffcrypt: " + printable(message) + '\n';
    writeText(STDERR_FILENO, line);
}

// Prints a text on stdout or stderr; a failure to do so is a failure of the run.
int print(int descriptor, std::string_view text) {
    if (writeText(descriptor, text)) return kExitSuccess;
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

bool encodeFile(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment,
                const EncodeOptions& options) {
    // The input is opened, the settings are loaded and the output is found before any pass.
    std::unique_ptr<InputFile> opened =
        inputPath == "-" ? std::make_unique<InputFile>(STDIN_FILENO, "standard input", spillDirectory(environment))
                         : std::make_unique<InputFile>(inputPath, spillDirectory(environment));
    InputFile& input = *opened;
    cipherSettings() = loadCipherSettings(environment);
    std::unique_ptr<OutputFile> found = outputPath == "-"
                                            ? std::make_unique<OutputFile>(OutputFile::StandardOutput{}, &input.status())
                                            : std::make_unique<OutputFile>(outputPath, &input.status());
    OutputFile& output = *found;

    Progress::Style style = Progress::styleFor(environment("TERM"));
    style.shown = style.shown && options.progress;
    Progress progress(style);
    ByteHistogram histogram;
    progress.startPass(0, "counting", input.size());
    std::uint64_t countedBytes = input.readAll([&](std::span<const std::uint8_t> chunk) {
        histogram.add(chunk);
        progress.advance(chunk.size());
    });
    HuffmanTree tree(histogram.table());

    StreamEncoder encoder(tree, cipherSettings(), [&](std::span<const std::uint8_t> bytes) { output.write(bytes); });
    output.reserve(encoder.expectedOutputBytes());
    progress.startPass(1, "encoding", countedBytes);
    input.readAll([&](std::span<const std::uint8_t> chunk) {
        encoder.encode(chunk);
        progress.advance(chunk.size());
    });
    encoder.finish();
    if (!encoder.allBytesHadCodes()) input.failChanged();
    input.checkUnchanged();
    output.commit(options.durable);
    return output.isStandardOutput();
}

int runCommandLine(const std::vector<std::string>& arguments, const EnvironmentLookup& environment) {
    Options options = parseOptions(arguments);
    if (!options.unknownOption.empty()) {
        writeText(STDERR_FILENO, "huffcrypt: unknown option '" + printable(options.unknownOption) + "'\n" + std::string(kHint));
        return kExitUsage;
    }
    if (options.help) return printOnStdout(kHelp);
    if (options.version) return printOnStdout("huffcrypt " HUFFCRYPT_VERSION "\n");
    std::size_t operandCount = options.operands.size();
    bool operandsFit = options.newKey ? !options.newIv && operandCount <= 1 : options.newIv ? operandCount == 0 : operandCount == 2;
    if (!operandsFit) {
        writeText(STDERR_FILENO, std::string(kUsage) + std::string(kHint));
        return kExitUsage;
    }
    try {
        if (options.newKey) {
            std::string path = operandCount == 1 ? options.operands[0] : keyFilePath(environment);
            writeNewKeyFile(path);
            return printOnStdout(path + "\n");
        }
        if (options.newIv) return printOnStdout(newIvText() + "\n");
    } catch (const std::exception& failure) {
        reportFailure(failure.what());
        return kExitFailure;
    }

    const std::string& inputPath = options.operands[0];
    bool toStandardOutput = false;
    try {
        try {
            toStandardOutput = encodeFile(inputPath, options.operands[1], environment, {!options.quiet, options.sync});
        } catch (const std::bad_alloc&) {
            // Everything the run held has been released by now.
            throw std::runtime_error((inputPath == "-" ? "standard input" : inputPath) + ": out of memory");
        }
    } catch (const std::exception& failure) {
        reportFailure(failure.what());
        return kExitFailure;
    }
    if (options.quiet) return kExitSuccess;
    return print(toStandardOutput ? STDERR_FILENO : STDOUT_FILENO, "OK\n");
}

}  // namespace huffcrypt
