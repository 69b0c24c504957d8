// The case table's arguments: usage errors, help and version, thread counts in every spelling,
// values that look like options, what -t, -l and --unauthenticated need, and --new-key and
// --new-iv with their operands.

#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandLineCases.h"

namespace huffcrypt::commandLineTests {

// Each row is one run of the program: what to put in the sandbox, the arguments, then the exit
// status, the standard output, the standard error and a check of the files left behind. Status 2
// stands for a command line that is refused, and 1 for a run that was accepted but failed, such as
// a missing input or a key file that exists already. The expected standard error is a pattern, so
// literal parentheses are escaped and .* skips wording a row does not fix; a new row with
// parentheses in its message must escape them too.
std::vector<CliCase> argumentCases() {
    // Messages name the option as it was given for threads: -T65 is reported as -T and
    // --threads=65 as --threads, while --list is reported as -l. The accepted thread counts are
    // tried at both ends, 0 and 64, and just past the upper one, 65. Rows are positional, so a
    // field inserted in the middle of CliCase would shift them; the row that needs a late field
    // names its fields instead. The last row sends standard output to /dev/full, where each write
    // fails for lack of space, to make printing the path fail after the key file was made.
    return {
        // Arguments.
        {"NoArguments", writeInput, {}, {}, 2, "", kUsage, expectNoOutput},
        {"OneArgument", writeInput, {"in"}, {}, 2, "", kUsage, expectNoOutput},
        {"ThreeArguments", writeInput, {"in", "out", "more"}, {}, 2, "", kUsage, expectNoOutput},
        {"Help", writeInput, {"--help"}, {}, 0, kHelpText, "", expectNoOutput},
        {"Version", writeInput, {"--version"}, {}, 0, "huffcrypt 1.0.0\n", "", expectNoOutput},
        {"HelpAnywhereOnTheLine", writeInput, {"in", "--help"}, {}, 0, kHelpText, "", expectNoOutput},
        {"HelpBeforeVersion", writeInput, {"--help", "--version"}, {}, 0, kHelpText, "", expectNoOutput},
        {"ShortHelp", writeInput, {"-h"}, {}, 0, kHelpText, "", expectNoOutput},
        {"ShortVersion", writeInput, {"-V"}, {}, 0, "huffcrypt 1.0.0\n", "", expectNoOutput},
        {"UnknownOption", writeInput, {"in", "out", "-x"}, {}, 2, "", "huffcrypt: unknown option '-x'\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"UnknownLetterAmongShortOptions", writeInput, {"-qz", "in", "out"}, {}, 2, "",
         "huffcrypt: unknown option '-z'\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"UnknownLongOption", writeInput, {"--frobnicate", "in", "out"}, {}, 2, "",
         "huffcrypt: unknown option '--frobnicate'\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"DoubleDashEndsTheOptions", [](Sandbox& s) { s.write("-name", "abracadabra"); }, {"--", "-name", "out"}, {}, 0, "OK\n", "",
         expectAbracadabra},
        {"DotSlashDashNamesAFile", [](Sandbox& s) { s.write("-", "abracadabra"); }, {"./-", "out"}, {}, 0, "OK\n", "",
         expectAbracadabra},
        {"QuietPrintsNothing", writeInput, {"-q", "in", "out"}, {}, 0, "", "", expectAbracadabra},
        {"QuietStillShowsErrors", writeInput, {"missing", "out", "--quiet"}, {}, 1, "",
         "huffcrypt: missing: No such file or directory\n", expectNoOutput},
        {"Sync", writeInput, {"--sync", "in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        // Threads, in every spelling; the output is that of one thread.
        {"ThreadsJoined", writeInput, {"-T4", "in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {"ThreadsSeparate", writeInput, {"in", "-T", "3", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {"ThreadsAfterShortOptions", writeInput, {"-qT2", "in", "out"}, {}, 0, "", "", expectAbracadabra},
        {"ThreadsLong", writeInput, {"--threads=7", "in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {"ThreadsLongSeparate", writeInput, {"--threads", "0", "in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {.name = "ThreadsOnStandardInput",
         .prepare = writeInput,
         .arguments = {"-T", "4", "-", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = expectAbracadabra,
         .inChild = descriptorOn(0, "in", O_RDONLY)},
        {"ThreadsNotANumber", writeInput, {"-T", "many", "in", "out"}, {}, 2, "",
         "huffcrypt: -T: expects a number of threads from 0 \\(one per core\\) to 64\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"ThreadsTooMany", writeInput, {"--threads=65", "in", "out"}, {}, 2, "",
         "huffcrypt: --threads: expects a number of threads from 0 \\(one per core\\) to 64\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"ThreadsEmpty", writeInput, {"--threads=", "in", "out"}, {}, 2, "",
         "huffcrypt: --threads: expects a number of threads from 0 \\(one per core\\) to 64\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"ThreadsWithoutValue", writeInput, {"in", "out", "-T"}, {}, 2, "", "huffcrypt: -T: expects a value\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"ThreadsAtTheLimit", writeInput, {"-T", "64", "in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {"ThreadsFarTooMany", writeInput, {"-T", "1024", "in", "out"}, {}, 2, "",
         "huffcrypt: -T: expects a number of threads from 0 \\(one per core\\) to 64\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"DecodingThreadsTooMany", writeInput, {"-d", "--counts", "c", "-T65", "in", "out"}, {}, 2, "",
         "huffcrypt: -T: expects a number of threads from 0 \\(one per core\\) to 64\nTry 'huffcrypt --help'\n", expectNoOutput},
        // A value that looks like an option is far more likely a forgotten value than a file name.
        {"CountsValueLooksLikeAnOption", writeInput, {"--counts", "-q", "in", "out"}, {}, 2, "",
         "huffcrypt: --counts: expects a file name, not an option \\('-q'\\); a file whose name starts with '-' is written "
         "\\./-q\nTry 'huffcrypt --help'\n",
         [](Sandbox& s) {
             // The refusal has to come before anything is written. If -q were taken as the counts
             // file's name, the run would have its two operands, in and out, and could go ahead,
             // so a forgotten value would pass unnoticed and leave a strangely named file behind.
             // The message therefore also tells how to write such a name on purpose.
             expectNoOutput(s);
             // Checked apart from the output, because the counts file is a second file the run
             // could leave. Here -q must be neither a file name nor the quiet option: the command
             // line is refused as a whole, and the error is still printed. The row with -- as the
             // value makes the same check for a file of that name.
             EXPECT_FALSE(s.exists("-q"));
         }},
        {"CountsValueIsDoubleDash", writeInput, {"--counts", "--", "in", "out"}, {}, 2, "",
         "huffcrypt: --counts: expects a file name, not an option \\('--'\\); .*\nTry 'huffcrypt --help'\n",
         [](Sandbox& s) { EXPECT_FALSE(s.exists("--")); }},
        {"CountsJoinedValueLooksLikeAnOption", writeInput, {"--counts=-x", "in", "out"}, {}, 2, "",
         "huffcrypt: --counts: expects a file name, not an option \\('-x'\\); .*\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"CountsFileWhoseNameStartsWithADash", writeInput, {"--counts", "./-q", "in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             // The counterpart of the refused -q: with ./ in front, the value no longer starts
             // with a dash and is taken as a file name. The check uses the bare name -q, since
             // both spellings lead to the same file in the sandbox. The run must also print OK,
             // which shows that -q did not act as the quiet option on the way.
             expectAbracadabraPair(s, "-q");
         }},
        {"NewIvWithAnOperand", writeInput, {"--new-iv", "x"}, {}, 2, "", kUsage, nullptr},
        // Reading a pair: what each mode needs, and the options that belong to another.
        {"TestNeedsTheCountsFile", writeInput, {"-t", "in"}, {}, 2, "",
         "huffcrypt: -t: needs the counts file of the encoding run: --counts FILE\nTry 'huffcrypt --help'\n", nullptr},
        {"ListNeedsTheCountsFile", writeInput, {"--list"}, {}, 2, "",
         "huffcrypt: -l: needs the counts file of the encoding run: --counts FILE\nTry 'huffcrypt --help'\n", nullptr},
        {"TestTakesOneInput", writeInput, {"-t", "--counts", "c", "in", "out"}, {}, 2, "",
         "huffcrypt: -t: expects one INPUT: .*\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"ListTakesAtMostOneInput", writeInput, {"-l", "--counts", "c", "in", "out"}, {}, 2, "",
         "huffcrypt: -l: expects at most one INPUT: .*\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"TestAndListTogether", writeInput, {"-t", "-l", "--counts", "c", "in"}, {}, 2, "",
         "huffcrypt: -t and -l: one at a time\nTry 'huffcrypt --help'\n", nullptr},
        {"SettingsIvWhenDecoding", writeInput, {"-d", "--settings-iv", "--counts", "c", "in", "out"}, {}, 2, "",
         "huffcrypt: --settings-iv: only when encoding with --counts FILE .*\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"SettingsIvWithoutACountsFile", writeInput, {"--settings-iv", "in", "out"}, {}, 2, "",
         "huffcrypt: --settings-iv: only when encoding with --counts FILE .*\nTry 'huffcrypt --help'\n", expectNoOutput},
        {"UnauthenticatedWhenEncoding", writeInput, {"--unauthenticated", "--counts", "c", "in", "out"}, {}, 2, "",
         "huffcrypt: --unauthenticated: only with -d or -t, to read a version 1 counts file\nTry 'huffcrypt --help'\n",
         expectNoOutput},
        {"NewKeyWithTwoOperands", writeInput, {"--new-key", "a", "b"}, {}, 2, "", kUsage,
         [](Sandbox& s) { EXPECT_FALSE(s.exists("a")); }},
        {"NewKeyNeverOverwrites", writeInputAndPrecious, {"--new-key", "out"}, {}, 1, "",
         "huffcrypt: key file out: exists already, and is not overwritten\n", expectPreciousKept},
        // A key whose path could not be told is not kept.
        {"NewKeyWhosePathCannotBePrinted", nullptr, {"--new-key", "made"}, {}, 1, "",
         "huffcrypt: standard output: No space left on device; the new key file is removed\n",
         [](Sandbox& s) { EXPECT_FALSE(s.exists("made")); }, false, "/dev/full"},
    };
}

}  // namespace huffcrypt::commandLineTests
