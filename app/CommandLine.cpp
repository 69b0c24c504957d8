/*
 * Turns an argument list into one run of the tool, and the outcome of that run into an exit
 * status. runCommandLine parses the arguments, refuses combinations that do not fit together, and
 * then takes one path: many files, a new key, a new IV, a listing, or one encoding or decoding.
 * The order of the checks matters, because later steps index the operands and rely on earlier
 * returns having ruled cases out. Failures thrown by the key, listing, encoding and decoding steps
 * are caught here and become one-line messages on stderr. The small writers above it share errno
 * as the channel for the reason a write failed.
 */
#include "CommandLine.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string_view>

#include "Decoding.h"
#include "Encoding.h"
#include "KeyMaker.h"
#include "Listing.h"
#include "ManyFiles.h"
#include "Options.h"
#include "io/WriteAll.h"

#ifndef HUFFCRYPT_VERSION
// A build may define this itself, but only as a quoted string literal: the version line is made by
// joining it with the literals beside it.
#define HUFFCRYPT_VERSION "unknown"
#endif

namespace huffcrypt {

namespace {

// Shown when the number of operands does not fit, where no single option can be blamed. The other
// usage errors name their cause and add just the hint.
constexpr std::string_view kUsage = "Usage: huffcrypt [OPTIONS] INPUT OUTPUT\n";
constexpr std::string_view kHint = "Try 'huffcrypt --help'\n";

// Adjacent literals join into one string, so each line needs its own \n. The size formula rounds
// up to whole 32-bit words: 33 code bits take 4 * 2 = 8 bytes. The rules told here are enforced in
// runCommandLine, so a change to one needs the other changed by hand.
constexpr std::string_view kHelp =
    "Usage: huffcrypt [OPTIONS] INPUT OUTPUT\n"
    "       huffcrypt -d --counts FILE [OPTIONS] INPUT OUTPUT\n"
    "       huffcrypt -t --counts FILE [OPTIONS] INPUT\n"
    "       huffcrypt -l --counts FILE [INPUT]\n"
    "       huffcrypt [-d] --out-dir DIR [-r] [OPTIONS] FILE|DIR...\n"
    "       huffcrypt --new-key [PATH]\n"
    "       huffcrypt --new-iv\n"
    "Encode INPUT with a Huffman code built from its own byte counts, encrypt the\n"
    "code bits with the Rabbit stream cipher and write them to OUTPUT. Prints OK\n"
    "when done.\n"
    "\n"
    "OUTPUT holds only the encrypted bits: 4 * ceil(N/32) bytes for N code bits,\n"
    "no header. It cannot be decoded without its counts file: encode with\n"
    "--counts FILE and keep it. With --counts every encoding has a fresh IV, and\n"
    "the counts file (version 2) records it, the counts encrypted and a tag that\n"
    "decoding checks before it writes anything. A failure leaves an existing\n"
    "OUTPUT as it was. \"-\" as INPUT reads standard input, as OUTPUT writes\n"
    "standard output (OK then goes to stderr); ./- names a file called -.\n"
    "The encoding is never written to a terminal, nor over the key file.\n"
    "\n"
    "  -q, --quiet    no progress line and no OK; errors are still shown\n"
    "      --sync     put the new OUTPUT on the disk (fsync) before OK\n"
    "      --counts=FILE\n"
    "                 also write the counts file, which decoding needs, to FILE:\n"
    "                 a fresh IV, INPUT's byte counts encrypted and the pair's tag;\n"
    "                 FILE and OUTPUT become the new files together\n"
    "                 (- : standard output)\n"
    "      --settings-iv\n"
    "                 with --counts: encrypt under the settings' IV, not a fresh\n"
    "                 one (the data's keystream then repeats across files; see\n"
    "                 huffcrypt(1))\n"
    "  -d, --decode   decode: INPUT is an encoding, OUTPUT the original bytes\n"
    "                 again; needs --counts FILE of the encoding run (- : standard\n"
    "                 input) and the same key; nothing is written unless the\n"
    "                 pair's tag holds\n"
    "  -t, --test     check a pair as -d does (key, tag, every code), write nothing\n"
    "  -l, --list     show what the counts file tells: version, IV, sizes (with\n"
    "                 the key), and whether INPUT, if given, has the size the\n"
    "                 counts give\n"
    "      --unauthenticated\n"
    "                 with -d or -t: take a version 1 counts file, which has no\n"
    "                 tag (and needs the settings' IV)\n"
    "      --out-dir=DIR\n"
    "                 many files: each FILE (with -r, each file under each DIR) to\n"
    "                 DIR/NAME.hc and its counts file DIR/NAME.hc.counts, as\n"
    "                 --counts makes them; with -d, each NAME.hc to DIR/NAME; a\n"
    "                 DIR's files keep its name and their paths in it\n"
    "  -r, --recursive\n"
    "                 with --out-dir: the files in DIR operands and below them\n"
    "                 (symbolic links and special files there are passed over)\n"
    "  -f, --force    with --out-dir: replace existing outputs, and follow a\n"
    "                 symbolic link operand to a file\n"
    "  -v, --verbose  with --out-dir: a summary line at the end\n"
    "  -T, --threads=N\n"
    "                 encode or decode on N threads (0: one per core; at most 64);\n"
    "                 the output is the same for every N; default 1; with\n"
    "                 --out-dir, up to N files at once\n"
    "      --new-key  write a new key file (a random 128-bit key) at PATH, or at\n"
    "                 the default key path; an existing file is never overwritten\n"
    "      --new-iv   print two random IV words, for HUFFCRYPT_IV or a key file's\n"
    "                 iv line\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "      --         the arguments after it are not options\n"
    "\n"
    "Settings (see huffcrypt(1)):\n"
    "  HUFFCRYPT_KEY_FILE  the key file; default $XDG_CONFIG_HOME/huffcrypt/key,\n"
    "                      else $HOME/.config/huffcrypt/key (mode 0600 or stricter)\n"
    "  HUFFCRYPT_IV        two hex words that replace the key file's iv for a run\n"
    "                      without --counts (or with --settings-iv); decoding a\n"
    "                      version 1 pair needs the same\n"
    "  TMPDIR              where INPUT that can be read only once (a pipe) is kept\n"
    "                      beyond 16 MiB, in an unnamed file; default /tmp\n"
    "\n"
    "Examples:\n"
    "  huffcrypt --counts notes.txt.hc.counts notes.txt notes.txt.hc\n"
    "  huffcrypt -t --counts notes.txt.hc.counts notes.txt.hc\n"
    "  huffcrypt -l --counts notes.txt.hc.counts notes.txt.hc\n"
    "  huffcrypt -d --counts notes.txt.hc.counts notes.txt.hc notes.txt.back\n"
    "  huffcrypt --out-dir enc -r docs notes.txt\n"
    "  huffcrypt -d --out-dir back -r enc/docs enc/notes.txt.hc\n"
    "\n"
    "Exit status: 0 success, 1 failure, 2 wrong arguments.\n";

// Writes all of text to a descriptor. @return false on a write error, errno then telling which.
bool writeText(int descriptor, std::string_view text) {
    // writeAll hands back an error number, 0 for success. Copying it to errno lets the callers
    // build their message with strerror, but only until the next call that may set errno.
    int error = writeAll(descriptor, text.data(), text.size());
    errno = error;
    return error == 0;
}

// The message goes through printable because it may hold a file name, and a newline in a name
// would otherwise split the report in two. The result of the write is dropped: with stderr failing
// there is nowhere left to tell of it.
void reportFailure(std::string_view message) {
    std::string line = "huffcrypt: " + printable(message) + '\n';
    writeText(STDERR_FILENO, line);
}

// Prints a text on stdout or stderr; a failure to do so is a failure of the run.
int print(int descriptor, std::string_view text) {
    if (writeText(descriptor, text)) return kExitSuccess;
    // The reason is built before reportFailure runs, since that writes too and so overwrites
    // errno. If stderr itself was the descriptor that failed, the report may be lost as well, and
    // the exit status still tells.
    std::string reason = std::string(descriptor == STDOUT_FILENO ? "standard output: " : "standard error: ") +
                         std::strerror(errno);
    reportFailure(reason);
    return kExitFailure;
}

int printOnStdout(std::string_view text) { return print(STDOUT_FILENO, text); }

}  // namespace

std::string printable(std::string_view message) {
    std::string line;
    for (char c : message) {
        // Where char is signed, a byte from 0x80 up would be negative: it would fail the
        // comparison with 0x20 and give a negative index into kHex. As unsigned it passes
        // unchanged, which keeps UTF-8 names readable.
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
            // Two digits in each case, high half first: the escape byte 0x1B gives 1 and 11, hence
            // \x1b.
            line += "\\x";
            line += kHex[byte >> 4];
            line += kHex[byte & 15];
        }
    }
    return line;
}

int runCommandLine(const std::vector<std::string>& arguments, const EnvironmentLookup& environment) {
    Options options = parseOptions(arguments);
    // A parsing error is answered before --help and --version, and those two before the checks on
    // how options combine.
    if (!options.unknownOption.empty()) {
        writeText(STDERR_FILENO, "huffcrypt: unknown option '" + printable(options.unknownOption) + "'\n" + std::string(kHint));
        return kExitUsage;
    }
    if (!options.badValue.empty()) {
        writeText(STDERR_FILENO, "huffcrypt: " + printable(options.badValue) + "\n" + std::string(kHint));
        return kExitUsage;
    }
    if (options.help) return printOnStdout(kHelp);
    if (options.version) return printOnStdout("huffcrypt " HUFFCRYPT_VERSION "\n");
    std::size_t operandCount = options.operands.size();
    // Messages given to this are fixed text from the code below, so they skip printable. One that
    // quotes an argument would have to pass through it first.
    auto usageError = [&](const std::string& message) {
        writeText(STDERR_FILENO, "huffcrypt: " + message + "\n" + std::string(kHint));
        return kExitUsage;
    };
    // Each path in this block returns, so the code after it can take it that no --out-dir was
    // given.
    if (!options.outDir.empty()) {
        if (options.test || options.list) return usageError("--out-dir: with -d or to encode; -t and -l take one pair");
        if (!options.countsPath.empty()) {
            return usageError("--out-dir: every counts file goes beside its encoding, NAME.hc.counts; no --counts");
        }
        if (options.newKey || options.newIv) return usageError("--out-dir: not with --new-key or --new-iv");
        // Encoding may use --settings-iv here without --counts, since a counts file is made for
        // each input anyway.
        if (options.settingsIv && options.decode) {
            return usageError("--settings-iv: only when encoding (decoding takes the IV from the counts file)");
        }
        if (options.unauthenticated && !options.decode) {
            return usageError("--unauthenticated: only with -d or -t, to read a version 1 counts file");
        }
        if (operandCount == 0) {
            return usageError("--out-dir: expects the files or directories to work on: huffcrypt --out-dir DIR [-r] FILE|DIR...");
        }
        for (const std::string& operand : options.operands) {
            if (operand == "-") return usageError("--out-dir: standard input ('-') has no name to give its output; name a file");
        }
        return runManyFiles(options, environment);
    }
    // Of several such options, the message names the first in the order -r, -f, -v.
    if (options.recursive || options.force || options.verbose) {
        return usageError(std::string(options.recursive ? "-r" : options.force ? "-f" : "-v") + ": only with --out-dir DIR");
    }
    const bool reading = options.decode || options.test || options.list;  // reads a pair rather than makes one
    if (options.test && options.list) return usageError("-t and -l: one at a time");
    if (options.list && options.decode) return usageError("-l and -d: one at a time");
    // -d together with -t is not refused: it counts as a test, which is why -t is looked at before
    // -d here and in the operand count below.
    if (reading && options.countsPath.empty()) {
        const char* mode = options.list ? "-l" : options.test ? "-t" : "-d";
        return usageError(std::string(mode) + ": needs the counts file of the encoding run: --counts FILE");
    }
    if (options.settingsIv && (reading || options.countsPath.empty())) {
        return usageError("--settings-iv: only when encoding with --counts FILE (without it the settings' IV is used anyway; "
                          "decoding takes the IV from the counts file)");
    }
    if (options.unauthenticated && !(options.decode || options.test)) {
        return usageError("--unauthenticated: only with -d or -t, to read a version 1 counts file");
    }
    if (options.test && operandCount != 1) return usageError("-t: expects one INPUT: huffcrypt -t --counts FILE INPUT");
    if (options.list && operandCount > 1) return usageError("-l: expects at most one INPUT: huffcrypt -l --counts FILE [INPUT]");
    // The first mode that matches decides. --new-key takes no or one operand and excludes
    // --new-iv; plain encoding and decoding fall through to the last arm, so three operands fail
    // there as 3 != 2. The indexing of options.operands further down relies on this check.
    bool operandsFit = options.newKey ? !options.newIv && operandCount <= 1
                       : options.newIv ? operandCount == 0
                       : options.test  ? operandCount == 1
                       : options.list  ? operandCount <= 1
                                       : operandCount == 2;
    if (!operandsFit) {
        writeText(STDERR_FILENO, std::string(kUsage) + std::string(kHint));
        return kExitUsage;
    }
    try {
        if (options.newKey) {
            std::string path = operandCount == 1 ? options.operands[0] : keyFilePath(environment);
            struct stat made = writeNewKeyFile(path);
            // Printing the path is part of success. It is written as it is, without printable, so
            // that a script can use it as a file name.
            if (writeText(STDOUT_FILENO, path + "\n")) return kExitSuccess;
            // A key whose path the user never saw is of no use: it goes.
            std::string reason = std::strerror(errno);
            // The reason was copied before this call, because removing the file may change errno.
            removeNewKeyFile(path, made);
            reportFailure("standard output: " + reason + "; the new key file is removed");
            return kExitFailure;
        }
        if (options.newIv) return printOnStdout(newIvText() + "\n");
    } catch (const std::exception& failure) {
        reportFailure(failure.what());
        return kExitFailure;
    }

    if (options.list) {
        try {
            // An empty path stands for no INPUT: the listing is then of the counts file alone.
            Listing listing = listPair(options.countsPath, operandCount == 1 ? options.operands[0] : "", environment);
            int printed = printOnStdout(listing.text);
            // The condition groups as (print failed || sizes agree) ? printed : kExitFailure. A
            // failed print returns its own 1, agreeing sizes return 0, and a listing that printed
            // well but shows a size mismatch returns 1, so a script can test for it.
            return printed != kExitSuccess || listing.sizesAgree ? printed : kExitFailure;
        } catch (const std::exception& failure) {
            reportFailure(failure.what());
            return kExitFailure;
        }
    }

    // Key, IV and list runs have returned by now, so there is one operand for a test and two
    // otherwise.
    const std::string& inputPath = options.operands[0];
    bool toStandardOutput = false;
    try {
        // The inner try exists for std::bad_alloc, whose own text names no file. It is rethrown
        // with INPUT's name, and the outer handler reports it like other failures.
        try {
            // One struct serves both directions. encodeFile takes the counts path from it, while
            // decodeFile gets that path as an argument of its own; fields not set here keep their
            // defaults.
            EncodeOptions run;
            run.progress = !options.quiet;
            run.durable = options.sync;
            run.threads = options.threads;
            run.countsPath = options.countsPath;
            run.settingsIv = options.settingsIv;
            run.unauthenticated = options.unauthenticated;
            // A test decodes to nowhere.
            std::string outputPath = options.test ? "" : options.operands[1];
            // True when data went to standard output, which for encoding includes the counts file
            // alone going there. A test returns false, so its OK appears on stdout.
            toStandardOutput = options.decode || options.test
                                   ? decodeFile(inputPath, outputPath, options.countsPath, environment, run)
                                   : encodeFile(inputPath, outputPath, environment, run);
        } catch (const std::bad_alloc&) {
            // Everything the run held has been released by now.
            throw std::runtime_error((inputPath == "-" ? "standard input" : inputPath) + ": out of memory");
        }
    } catch (const std::exception& failure) {
        reportFailure(failure.what());
        return kExitFailure;
    }
    if (options.quiet) return kExitSuccess;
    // The output is already committed here. Failing to write OK still makes the exit status 1,
    // though the new files stay.
    return print(toStandardOutput ? STDERR_FILENO : STDOUT_FILENO, "OK\n");
}

}  // namespace huffcrypt
