// The case table's files: runs that succeed, INPUT and OUTPUT under every spelling (links, /dev
// and /proc names, "-", the descriptors a run starts with), the counts file on standard output,
// owners, and the failures of INPUT and OUTPUT.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "CommandLineCases.h"

namespace huffcrypt::commandLineTests {

// Builds the cases that turn on which files a run reads and writes. In a case, prepare fills the
// sandbox, inChild sets up descriptors just before the run, the exit status and the two output
// streams are compared with the stated values, and check then looks at what is on disk. Modes,
// contents and links are picked so that a wrong way of writing OUTPUT leaves a different trace
// from the right one. INPUT and OUTPUT may be one file when OUTPUT is named by a path and
// replaced, but not when it would be written through a standard output open on INPUT.
std::vector<CliCase> fileCases() {
    // Cases without field names follow the field order of CliCase, so a field added in the middle
    // of that struct shifts their values; the named ones must keep the same order but may leave
    // fields out. What is left out still counts: exitStatus becomes 0, stdoutText is empty, and an
    // empty stderrPattern demands that nothing was written to stderr. A nullptr for prepare or
    // check leaves that function empty. Patterns are regular expressions inside C++ literals, so a
    // literal parenthesis needs two backslashes.
    return {
        // Success.
        {"Abracadabra", writeInput, {"in", "out"}, {}, 0, "OK\n", "", expectAbracadabra},
        {"EmptyInputGivesEmptyOutput", [](Sandbox& s) { s.write("in", ""); }, {"in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { EXPECT_EQ(s.read("out"), ""); }},
        {"OneByteValueGivesEmptyOutput", [](Sandbox& s) { s.write("in", "aaaa"); s.write("out", kPrecious); }, {"in", "out"}, {}, 0,
         "OK\n", "", [](Sandbox& s) { EXPECT_EQ(s.read("out"), ""); }},
        {"EveryByteIsASymbol", [](Sandbox& s) { s.write("in", std::string("\x00\x0a\x0d\x1a\x80\xff", 6)); }, {"in", "out"}, {}, 0,
         "OK\n", "", [](Sandbox& s) { expectEncodingOf(s.read("out"), std::string("\x00\x0a\x0d\x1a\x80\xff", 6)); }},
        {"ExistingOutputKeepsItsMode", writeInputAndPrecious, {"in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             expectAbracadabra(s);
             // The mode has to be one that a new file would not get by itself: 0666 under the
             // default umask 022 gives 0644, so 0640 can only come from the old file. The next
             // case reaches 0640 the other way, with no old file and 0666 under umask 027.
             EXPECT_EQ(s.statusOf("out").st_mode & 07777, 0640U);
         }},
        {"NewOutputTakesTheUmask", writeInput, {"in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { EXPECT_EQ(s.statusOf("out").st_mode & 07777, 0640U); }, false, "", 027},
        {"SymbolicLinkStaysALink",
         [](Sandbox& s) {
             writeInput(s);
             s.makeDirectory("real");
             // 0604 is neither the 0644 of a new file under umask 022 nor the 0777 a link shows,
             // so finding it later proves that the target's own mode was carried over.
             s.write("real/target", kPrecious, 0604);
             // The link's text is relative and is resolved from the directory that holds the link,
             // here the sandbox, so it leads into real/ and the replacement has to be made for a
             // file in another directory than the link.
             s.link("real/target", "out");
         },
         {"in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             // S_ISLNK can hold only for a status taken without following the link. A run that put
             // a regular file in the link's place would pass a check of the contents through "out"
             // but fails here.
             EXPECT_TRUE(S_ISLNK(s.statusOf("out").st_mode));
             expectEncodingOf(s.read("real/target"), "abracadabra");
             EXPECT_EQ(s.statusOf("real/target").st_mode & 07777, 0604U);
             // The new contents must end up in the target with no half-way file left over from
             // replacing it.
             EXPECT_TRUE(s.temporaryFiles().empty());
         }},
        {"DanglingLinkCreatesItsTarget", [](Sandbox& s) { writeInput(s); s.link("made", "out"); }, {"in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             // Nothing named "made" exists before the run, so the link points nowhere at first.
             // The run has to create the file the link names and leave the link alone, instead of
             // failing or replacing it.
             EXPECT_TRUE(S_ISLNK(s.statusOf("out").st_mode));
             expectEncodingOf(s.read("made"), "abracadabra");
         }},
        // Reading /dev/null and writing it are two streams, not one file.
        {"DevNullAsInputAndOutput", nullptr, {"/dev/null", "/dev/null"}, {}, 0, "OK\n", ""},
        {"DevNullIsWrittenInPlace", writeInput, {"in", "/dev/null"}, {}, 0, "OK\n", "",
         [](Sandbox&) {
             // This is the system's own /dev/null and not a file in the sandbox. The assertion on
             // stat stops the check early, so that the type is not judged from the zeroed struct
             // after a failed call.
             struct stat status {};
             ASSERT_EQ(stat("/dev/null", &status), 0);
             // Replacing OUTPUT by a new file, as is done for ordinary files, would leave a
             // regular file under this name; a character device shows that it was written in
             // place.
             EXPECT_TRUE(S_ISCHR(status.st_mode));
         }},
        {"SameFileAsInputAndOutput", writeInput, {"in", "./in"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { expectEncodingOf(s.read("in"), "abracadabra"); }},
        {"SameFileThroughDotDot", [](Sandbox& s) { writeInput(s); s.makeDirectory("d"); }, {"in", "d/../in"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { expectEncodingOf(s.read("in"), "abracadabra"); }},
        {"SameFileThroughALink", [](Sandbox& s) { writeInput(s); s.link("in", "alias"); }, {"alias", "in"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { expectEncodingOf(s.read("in"), "abracadabra"); }},

        {"SizeZeroProcFileIsRead", nullptr, {"/proc/version", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             // Files in /proc report size 0 although reading them gives text, so the expected
             // input is read until the stream ends and not sized beforehand. The text is the same
             // before and after the run, as it describes the running kernel.
             std::ifstream version("/proc/version", std::ios::binary);
             expectEncodingOf(s.read("out"), std::string(std::istreambuf_iterator<char>(version), {}));
         }},

        // OUTPUT named by another spelling than its name: decided by what it is.
        {"SameFileThroughProcSelfCwd", writeInput, {"in", "/proc/self/cwd/in"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { expectEncodingOf(s.read("in"), "abracadabra"); }},
        {.name = "SameFileThroughDevStdin",
         .prepare = writeInput,
         .arguments = {"in", "/dev/stdin"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = [](Sandbox& s) { expectEncodingOf(s.read("in"), "abracadabra"); },
         .inChild = descriptorOn(0, "in", O_RDONLY)},
        {.name = "DescriptorOpenOnInputIsRefused",
         .prepare = writeInput,
         .arguments = {"in", "/dev/fd/1"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: /dev/fd/1: input file is output file\n",
         .inChild = descriptorOn(1, "in", O_RDWR)},
        {.name = "StdoutAppendingToInputIsRefused",
         .prepare = writeInput,
         .arguments = {"in", "/dev/stdout"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: /dev/stdout: input file is output file\n",
         .inChild = descriptorOn(1, "in", O_WRONLY | O_APPEND)},

        // OUTPUT that is the open standard output (and the spellings below): written where it
        // stands, "OK" on stderr.
        {.name = "DevStdoutAppends",
         .prepare = [](Sandbox& s) { writeInput(s); s.write("log", "earlier line\n"); },
         .arguments = {"in", "/dev/stdout"},
         .exitStatus = 0,
         .stderrPattern = "OK\n",
         .check =
             [](Sandbox& s) {
                 std::string log = s.read("log");
                 // Searching backwards from position 0 can match only at the very start, which
                 // makes this a prefix test. It has to be an assertion that ends the check,
                 // because the substr below throws if the log is shorter than 13 bytes.
                 ASSERT_EQ(log.rfind("earlier line\n", 0), 0U) << "the log was truncated";
                 // "earlier line\n" is 7 + 1 + 4 + 1 = 13 bytes long, so everything from offset 13
                 // on is what the run appended. If "OK" went to standard output too, it would land
                 // in this tail and spoil the comparison.
                 expectEncodingOf(log.substr(13), "abracadabra");
             },
         .inChild = descriptorOn(1, "log", O_WRONLY | O_APPEND)},
        {.name = "ClosedStdoutIsNotTheInput",
         .prepare = writeInput,
         .arguments = {"in", "/dev/stdout"},
         .exitStatus = 0,
         .stderrPattern = "OK\n",
         .check = [](Sandbox& s) { EXPECT_EQ(s.read("in"), "abracadabra"); },
         .inChild = closed({1})},
        {.name = "ClosedStdinAndStdout",
         .prepare = writeInput,
         .arguments = {"in", "out"},
         .exitStatus = 0,
         .check = expectAbracadabra,
         .inChild = closed({0, 1})},
        {.name = "ClosedStdinAsInput",
         .arguments = {"/dev/stdin", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = [](Sandbox& s) { EXPECT_EQ(s.read("out"), ""); },
         .inChild = closed({0})},

        // "-": standard input and standard output.
        {.name = "DashIsStandardInput",
         .prepare = writeInput,
         .arguments = {"-", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = expectAbracadabra,
         .inChild = descriptorOn(0, "in", O_RDONLY)},
        {.name = "StandardInputFromWhereItStands",
         .prepare = writeInput,
         .arguments = {"-", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = [](Sandbox& s) { expectEncodingOf(s.read("out"), "cadabra"); },
         .inChild =
             [] {
                 // descriptorOn only builds a function; the second pair of parentheses runs it at
                 // once, because descriptor 0 must be open on the file before it can be moved.
                 descriptorOn(0, "in", O_RDONLY)();
                 // Skipping 4 of the 11 bytes passes over "abra" and leaves "cadabra", which is
                 // what the check expects. A run that reopened the file or went back to its start
                 // would encode all 11 bytes. A failed seek ends the child with status 126, which
                 // the expected 0 does not match.
                 if (lseek(0, 4, SEEK_SET) != 4) _exit(126);
             }},
        {.name = "DashIsStandardOutput",
         .prepare = writeInput,
         .arguments = {"in", "-"},
         .exitStatus = 0,
         .stderrPattern = "OK\n",
         .check = [](Sandbox& s) { expectEncodingOf(s.read("f"), "abracadabra"); },
         .inChild = descriptorOn(1, "f", O_WRONLY | O_CREAT | O_TRUNC)},
        {.name = "DashOutputOnInputIsRefused",
         .prepare = writeInput,
         .arguments = {"in", "-"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: standard output: input file is output file\n",
         .inChild = descriptorOn(1, "in", O_WRONLY | O_APPEND)},
        {.name = "TerminalOutputIsRefused",
         .prepare = writeInput,
         .arguments = {"in", "-"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: standard output: is a terminal; the encoding is binary and is not written to one "
                          "\\(name a file, or redirect to one\\)\n",
         .inChild = stdoutOnATerminal},
        {.name = "TerminalOutputByNameIsRefused",
         .prepare = writeInput,
         .arguments = {"in", "/dev/stdout"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: /dev/stdout: is a terminal; .*\n",
         .inChild = stdoutOnATerminal},

        // Standard output that carries data (the counts file) holds that alone: OK goes to stderr.
        {.name = "CountsFileToStandardOutput",
         .prepare = writeInput,
         .arguments = {"--counts", "-", "in", "out"},
         .exitStatus = 0,
         .stderrPattern = "OK\n",
         .check =
             [](Sandbox& s) {
                 // Descriptor 1 was opened on "f", so that is where the counts file lands while
                 // the encoding goes to "out". The pair is checked under the IV that the counts
                 // file names, since a run with --counts picks a fresh one and the bytes cannot be
                 // fixed in advance.
                 expectAbracadabraPair(s, "f");
             },
         .inChild = descriptorOn(1, "f", O_WRONLY | O_CREAT | O_TRUNC)},
        {.name = "CountsFileToDevStdout",
         .prepare = writeInput,
         .arguments = {"--counts", "/dev/stdout", "in", "out"},
         .exitStatus = 0,
         .stderrPattern = "OK\n",
         .check = [](Sandbox& s) { expectAbracadabraPair(s, "f"); },
         .inChild = descriptorOn(1, "f", O_WRONLY | O_CREAT | O_TRUNC)},
        {.name = "CountsFileAndOutputBothStandardOutput",
         .prepare = writeInput,
         .arguments = {"--counts", "-", "in", "/dev/stdout"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: standard output: the counts file would be OUTPUT itself\n",
         .check = [](Sandbox& s) { EXPECT_EQ(s.read("f"), ""); },
         .inChild = descriptorOn(1, "f", O_WRONLY | O_CREAT | O_TRUNC)},
        {"ExistingOutputsKeepTheirModesWhateverInputs",
         [](Sandbox& s) {
             // The three files get three different modes: 0600, 0644 and 0604. Copying INPUT's
             // mode to either output, or one output's mode to the other, would show in the checks
             // below.
             s.write("in", "abracadabra", 0600);
             s.write("out", kPrecious, 0644);
             s.write("c", "old counts\n", 0604);
         },
         {"--counts", "c", "in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             expectAbracadabraPair(s, "c");
             EXPECT_EQ(s.statusOf("out").st_mode & 07777, 0644U);
             EXPECT_EQ(s.statusOf("c").st_mode & 07777, 0604U);
         }},

        // Decoding reads an encoding, which no one types.
        {.name = "DecodingInputFromATerminalIsRefused",
         .prepare = [](Sandbox& s) { s.write("c", kAbracadabraCounts); },
         .arguments = {"-d", "--counts", "c", "-", "out"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: standard input: is a terminal; decoding reads an encoding, which is binary \\(name a "
                          "file, or redirect from one\\)\n",
         .check = expectNoOutput,
         .inChild = stdinOnATerminal},

        // Owners.
        {.name = "RootKeepsTheOwnerOfAReplacedFile",
         .prepare =
             [](Sandbox& s) {
                 writeInput(s);
                 s.write("out", kPrecious, 0644);
                 s.giveToUnprivileged("out");
                 // The mode is set after the file has been given away, because changing a file's
                 // owner can clear the set-user-ID bit. The run faces the same order when it makes
                 // the replacement, and the check wants all of 04755 back.
                 chmod(s.path("out").c_str(), 04755);
             },
         .arguments = {"in", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = expectEncodingOwnedByUnprivileged(04755),
         .needsRoot = true},
        {.name = "SetIdBitsDroppedWithTheOwner",
         .prepare =
             [](Sandbox& s) {
                 writeInput(s);
                 // 06777 is set-user-ID 04000, set-group-ID 02000 and 0777. This file stays root's
                 // while the run is unprivileged, so the replacement belongs to another user than
                 // the old file did. Keeping the two set-ID bits would make them stand for that
                 // other user, so the check expects 0777.
                 s.write("out", kPrecious, 06777);
                 // The run is made as the unprivileged user, and a key file must belong to the one
                 // who runs the tool or to root. With a mode that only the owner can read, it has
                 // to be that user's own.
                 s.giveToUnprivileged("key");
                 s.giveToUnprivileged("");
             },
         .arguments = {"in", "out"},
         .exitStatus = 0,
         .stdoutText = "OK\n",
         .check = expectEncodingOwnedByUnprivileged(0777),
         .unprivileged = true,
         .needsRoot = true},

        // Messages stay one line.
        {"ControlCharactersInAPathAreEscaped", nullptr, {"new\nline\x1b", "out"}, {}, 1, "",
         "huffcrypt: new\\\\nline\\\\x1b: No such file or directory\n", expectNoOutput},

        // INPUT failures.
        {"MissingInput", [](Sandbox& s) { s.write("out", kPrecious, 0640); }, {"missing", "out"}, {}, 1, "",
         "huffcrypt: missing: No such file or directory\n", expectPreciousKept},
        {"DirectoryInput", [](Sandbox& s) { s.makeDirectory("dir"); }, {"dir", "out"}, {}, 1, "", "huffcrypt: dir: Is a directory\n",
         expectNoOutput},
        {"UnreadableInput",
         [](Sandbox& s) {
             // Mode 0 stops an ordinary user but not root, so this case depends on the
             // unprivileged run asked for at its end.
             s.write("in", "abracadabra", 0);
             s.write("key", defaultKeyFile(), 0600);
             // Without this the run would already fail on the key file, and the message about "in"
             // would never be reached.
             s.giveToUnprivileged("key");
             s.giveToUnprivileged("");
         },
         {"in", "out"}, {}, 1, "", "huffcrypt: in: Permission denied\n", expectNoOutput, true},

        // OUTPUT failures.
        {"MissingOutputDirectory", writeInput, {"in", "nodir/out"}, {}, 1, "", "huffcrypt: nodir/out: No such file or directory\n",
         [](Sandbox& s) { EXPECT_FALSE(s.exists("nodir")); }},
        {"OutputIsADirectory", [](Sandbox& s) { writeInput(s); s.makeDirectory("dir"); }, {"in", "dir"}, {}, 1, "",
         "huffcrypt: dir: Is a directory\n", [](Sandbox& s) { EXPECT_TRUE(s.temporaryFiles().empty()); }},
        {"DevFull", writeInput, {"in", "/dev/full"}, {}, 1, "", "huffcrypt: /dev/full: No space left on device\n", expectNoOutput},
        {"StdoutIsFull", writeInput, {"in", "out"}, {}, 1, "", "huffcrypt: standard output: No space left on device\n", nullptr,
         false, "/dev/full"},
        // OUTPUT itself is writable; its replacement cannot be made beside it.
        {"UnwritableDirectoryOfAWritableOutput",
         [](Sandbox& s) {
             writeInput(s);
             s.write("key", defaultKeyFile(), 0600);
             // Mode 0666 and the change of owner below leave no doubt that the file itself can be
             // written, so the failure can come only from the directory. The old contents must
             // survive: the run may not fall back to writing over the file in place.
             s.write("out", kPrecious, 0666);
             for (const char* name : {"key", "out"}) s.giveToUnprivileged(name);
             s.denyTheToolWrites();
         },
         {"in", "out"}, {}, 1, "", "huffcrypt: out: cannot create its replacement in the directory that holds it: Permission denied\n",
         [](Sandbox& s) { EXPECT_EQ(s.read("out"), kPrecious); }, true},
        {"UnwritableDirectory",
         [](Sandbox& s) {
             writeInput(s);
             s.write("key", defaultKeyFile(), 0600);
             s.giveToUnprivileged("key");
             // The directory refuses new files as in the case above, but here there is no old
             // "out" to replace, so the message is the plain one without the words about a
             // replacement.
             s.denyTheToolWrites();
         },
         {"in", "out"}, {}, 1, "", "huffcrypt: out: Permission denied\n", expectNoOutput, true},
        {"ReadOnlyExistingOutput",
         [](Sandbox& s) {
             writeInput(s);
             s.write("key", defaultKeyFile(), 0600);
             // Replacing a file by rename needs write permission on its directory and not on the
             // file, so a read-only OUTPUT would not stop the run by itself. The refusal expected
             // here has to come from looking at the file's own mode.
             s.write("out", kPrecious, 0444);
             for (const char* name : {"key", "out", ""}) s.giveToUnprivileged(name);
         },
         {"in", "out"}, {}, 1, "", "huffcrypt: out: Permission denied\n",
         [](Sandbox& s) {
             EXPECT_EQ(s.read("out"), kPrecious);
             // The mode is checked along with the contents, so that making the file writable for a
             // while, or replacing it with equal text, does not pass unnoticed.
             EXPECT_EQ(s.statusOf("out").st_mode & 07777, 0444U);
         },
         true},
    };
}

}  // namespace huffcrypt::commandLineTests
