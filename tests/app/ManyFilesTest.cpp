// Runs over many files (huffcrypt --out-dir DIR FILE|DIR...): a tree encoded and decoded back
// byte for byte on one thread and on four, every pair checked with the reference decoder and
// every IV fresh; and a table of what each kind of operand and entry gives, with the exit status,
// the lines on stderr and the files afterwards.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ManyFilesFixture.h"

namespace huffcrypt::manyFilesTests {
namespace {

// Runs the huffcrypt tool as a child process in a sandbox of each test's own and judges it by exit
// status, printed lines and files left behind. The tree tests go through this helper, which starts
// the tool and waits for it; the table test makes the same two calls itself, because it changes
// the options first. Encodings are checked with expectPairsOf before the tool decodes them, so
// matching mistakes in its two directions cannot cancel out. The table test takes one row at a
// time: prepare fills the sandbox, the tool runs, and check looks at the files afterwards.
ToolResult run(Sandbox& sandbox, const std::vector<std::string>& arguments) {
    return testing::finishTool(sandbox, testing::startTool(sandbox, arguments, withKey(sandbox)), withKey(sandbox));
}

// Each pass decodes what it encoded itself, into directories named after the thread count. Sharing
// them would make the second pass fail, since an existing pair is refused without -f.
TEST(ManyFilesTreeTest, EncodedAndDecodedBackByteForByteOnOneThreadAndOnFour) {
    Sandbox sandbox;
    makeTree(sandbox);
    std::map<std::string, std::map<std::string, std::string>> decoded;
    std::vector<std::string> ivs;
    for (const std::string threads : {"1", "4"}) {
        SCOPED_TRACE("-T " + threads);
        std::string encoded = "enc" + threads, back = "back" + threads;
        ToolResult encoding = run(sandbox, {"--out-dir", encoded, "-T", threads, "-r", "tree"});
        EXPECT_EQ(encoding.exitStatus, 0) << encoding.err;
        EXPECT_EQ(encoding.out, "OK\n");
        // Inside a tree the FIFO and the link only cause notes, and the status stays 0. Named as
        // operands, the same kinds of entry give status 1, as the table below shows.
        EXPECT_EQ(encoding.err, treeNotes());
        expectPairsOf(sandbox, encoded + "/tree", treeFiles());
        for (const auto& [path, content] : filesUnder(sandbox, encoded)) {
            if (path.ends_with(".counts")) ivs.push_back(ivLineOf(content));
        }

        ToolResult decoding = run(sandbox, {"-d", "--out-dir", back, "-T", threads, "-r", encoded + "/tree"});
        EXPECT_EQ(decoding.exitStatus, 0) << decoding.err;
        EXPECT_EQ(decoding.out, "OK\n");
        // Nothing is noted here although the walk also meets the .hc.counts files, and the FIFO
        // and the link were never carried into the encoded tree.
        EXPECT_EQ(decoding.err, "");
        decoded[threads] = filesUnder(sandbox, back + "/tree");
        EXPECT_EQ(decoded[threads], treeFiles());
    }
    EXPECT_EQ(decoded["1"], decoded["4"]);
    // Two passes over 7 files give 14 lines. Without this count, the uniqueness check below would
    // also pass on an empty list.
    EXPECT_EQ(ivs.size(), 2 * treeFiles().size());
    // The set drops repeats, so it is smaller than the list if two are equal. Counts files without
    // an IV line give empty strings, which the length check below catches even when there is just
    // one.
    EXPECT_EQ(std::set<std::string>(ivs.begin(), ivs.end()).size(), ivs.size()) << "an IV came twice";
    // Only the length is compared, 20 characters: "iv", then two groups of eight, each after a
    // space.
    for (const std::string& iv : ivs) EXPECT_EQ(iv.size(), std::string("iv 01234567 89abcdef").size()) << iv;
}

// A few large files on more threads than files: each run takes its share of the threads.
TEST(ManyFilesTreeTest, FewerFilesThanThreadsGiveTheSameBytesBack) {
    Sandbox sandbox;
    // At 256 KiB a piece, these sizes make 4 and 3 pieces, so there is work to split within each
    // file.
    std::map<std::string, std::string> files = {{"big1", skewedBytes(900000, 3)}, {"big2", skewedBytes(700000, 4)}};
    for (const auto& [name, content] : files) sandbox.write(name, content);
    ToolResult encoding = run(sandbox, {"--out-dir", "enc", "-T", "8", "big1", "big2"});
    ASSERT_EQ(encoding.exitStatus, 0) << encoding.err;
    expectPairsOf(sandbox, "enc", files);
    // Only the .hc files are named; the tool finds each counts file beside its encoding.
    ToolResult decoding = run(sandbox, {"-d", "--out-dir", "back", "-T", "8", "enc/big1.hc", "enc/big2.hc"});
    ASSERT_EQ(decoding.exitStatus, 0) << decoding.err;
    // Comparing whole maps also shows that the .hc ending is gone from the names and that nothing
    // else was written.
    EXPECT_EQ(filesUnder(sandbox, "back"), files);
}

// Serves as a marker too: summaryOf leaves out files with exactly this content, and the checks
// compare against it to see that an old file was not touched.
const std::string kOld = "an old encoding\n";

// One row of the table. An empty check is skipped, and runIn comes last with a default so that
// rows can leave it out of their braces.
struct ManyCase {
    std::string name;
    std::function<void(Sandbox&)> prepare;
    std::vector<std::string> arguments;
    int exitStatus;
    std::string stdoutText;
    std::string stderrText;  // the whole of it; with a summary line, up to its "bytes out"
    std::function<void(Sandbox&)> check;
    const char* runIn = nullptr;  // a directory of the sandbox the tool runs in
};

// The summary line of -v: "N files, M bytes in, K bytes out, F failed", K the size of every file
// the run made under out/ (not an old pair it kept).
std::string summaryOf(Sandbox& sandbox, const std::string& start, const std::string& failed) {
    // The encoded sizes are measured on disk rather than written in the table, and the counts
    // files are part of the sum. With f's old pair present, its two files add 0 and only g's two
    // count.
    std::uint64_t bytes = 0;
    for (const auto& [path, content] : filesUnder(sandbox, "out")) bytes += content == kOld ? 0 : content.size();
    return start + std::to_string(bytes) + " bytes out, " + failed + " failed\n";
}

// GoogleTest prints a row through this when it fails; otherwise it would dump the object's bytes.
std::ostream& operator<<(std::ostream& out, const ManyCase& testCase) { return out << testCase.name; }

// The lengths matter: 11 and 12 bytes, which the -v rows expect as "23 bytes in" for both and "12
// bytes in" for g alone.
void twoFiles(Sandbox& sandbox) {
    sandbox.write("f", "first file\n");
    sandbox.write("g", "second file\n");
}
// Because expectPairsOf also counts the files, this proves that the failed or skipped operand left
// nothing in out.
void expectPairOfG(Sandbox& sandbox) { expectPairsOf(sandbox, "out", {{"g", "second file\n"}}); }
void expectBoth(Sandbox& sandbox) { expectPairsOf(sandbox, "out", {{"f", "first file\n"}, {"g", "second file\n"}}); }
// f's old pair in out, and g to do.
void oldPairOfF(Sandbox& sandbox) {
    twoFiles(sandbox);
    sandbox.makeDirectory("out");
    sandbox.write("out/f.hc", kOld);
    sandbox.write("out/f.hc.counts", kOld);
}

// The rows follow one scheme: status 0 prints OK unless -q is given, status 1 means some operand
// failed or was skipped, and status 2 is a usage error that ends with the hint to --help.
std::vector<ManyCase> manyCases() {
    const std::string usage = "\nTry 'huffcrypt --help'\n";
    return {
        {"FilesUnderTheirNames", twoFiles, {"--out-dir", "out", "f", "g"}, 0, "OK\n", "", expectBoth},
        {"OutDirMadeWithItsParents", twoFiles, {"--out-dir", "a/b/out/", "f"}, 0, "OK\n", "",
         [](Sandbox& s) { expectPairsOf(s, "a/b/out", {{"f", "first file\n"}}); }},
        {"QuietPrintsNothing", twoFiles, {"-q", "--out-dir", "out", "f", "g"}, 0, "", "", expectBoth},
        {"VerboseSummary", twoFiles, {"-v", "--out-dir", "out", "f", "g"}, 0, "OK\n", "huffcrypt: 2 files, 23 bytes in, ",
         expectBoth},
        {"ExistingPairKeptWithoutForce", oldPairOfF, {"--out-dir", "out", "f", "g"}, 1, "",
         "huffcrypt: out/f.hc: exists already; -f replaces it\n",
         [](Sandbox& s) {
             // expectPairsOf would try to decode f's old text as a pair, so here the old files are
             // compared as they are and g's pair is checked alone.
             EXPECT_EQ(s.read("out/f.hc"), kOld);
             EXPECT_EQ(s.read("out/f.hc.counts"), kOld);
             testing::expectPairOf(s.read("out/g.hc.counts"), s.read("out/g.hc"), "second file\n", kSettings);
         }},
        {"ExistingCountsFileAloneKeptWithoutForce",
         [](Sandbox& s) {
             twoFiles(s);
             s.makeDirectory("out");
             s.write("out/g.hc.counts", kOld);
         },
         {"--out-dir", "out", "g"}, 1, "", "huffcrypt: out/g.hc.counts: exists already; -f replaces it\n",
         [](Sandbox& s) {
             // One half of a pair is enough to refuse the file, and the missing half must not be
             // added beside it.
             EXPECT_EQ(s.read("out/g.hc.counts"), kOld);
             EXPECT_FALSE(s.exists("out/g.hc"));
         }},
        {"ExistingPairReplacedWithForce", oldPairOfF, {"-f", "--out-dir", "out", "f", "g"}, 0, "OK\n", "", expectBoth},
        {"VerboseCountsTheFailed", oldPairOfF, {"-v", "--out-dir", "out", "f", "g"}, 1, "",
         "huffcrypt: out/f.hc: exists already; -f replaces it\nhuffcrypt: 1 files, 12 bytes in, ",
         [](Sandbox& s) {
             EXPECT_EQ(s.read("out/f.hc"), kOld);
             testing::expectPairOf(s.read("out/g.hc.counts"), s.read("out/g.hc"), "second file\n", kSettings);
         }},
        {"DirectoryWithoutRecursive",
         [](Sandbox& s) {
             twoFiles(s);
             s.makeDirectory("d");
         },
         {"--out-dir", "out", "d", "g"}, 1, "", "huffcrypt: d: skipped: a directory (-r takes the files in it)\n",
         expectPairOfG},
        {"MissingOperand", twoFiles, {"--out-dir", "out", "nothing", "g"}, 1, "", "huffcrypt: nothing: No such file or directory\n",
         expectPairOfG},
        {"SymbolicLinkOperandWithoutForce",
         [](Sandbox& s) {
             twoFiles(s);
             s.link("f", "l");
         },
         {"--out-dir", "out", "l", "g"}, 1, "", "huffcrypt: l: skipped: a symbolic link (-f follows it to a file)\n", expectPairOfG},
        {"SymbolicLinkOperandFollowedWithForce",
         [](Sandbox& s) {
             // The output takes the name of the link, l, with the content of its target f.
             twoFiles(s);
             s.link("f", "l");
         },
         {"-f", "--out-dir", "out", "l"}, 0, "OK\n", "", [](Sandbox& s) { expectPairsOf(s, "out", {{"l", "first file\n"}}); }},
        {"DanglingSymbolicLinkOperandWithForce",
         [](Sandbox& s) {
             twoFiles(s);
             s.link("gone", "l");
         },
         {"-f", "--out-dir", "out", "l", "g"}, 1, "", "huffcrypt: l: No such file or directory\n", expectPairOfG},
        {"SymbolicLinkToADirectoryNotFollowed",
         [](Sandbox& s) {
             // The file x makes a followed link visible: its pair would raise the number of files
             // in out above g's two.
             twoFiles(s);
             s.makeDirectory("d");
             s.write("d/x", "x");
             s.link("d", "l");
         },
         {"-f", "-r", "--out-dir", "out", "l", "g"}, 1, "",
         "huffcrypt: l: skipped: a symbolic link to a directory, which is not followed\n", expectPairOfG},
        {"FifoOperand",
         [](Sandbox& s) {
             // A failing ASSERT leaves only this lambda, so the test itself would go on to run the
             // tool.
             twoFiles(s);
             ASSERT_EQ(mkfifo(s.path("p").c_str(), 0644), 0);
         },
         {"--out-dir", "out", "p", "g"}, 1, "", "huffcrypt: p: skipped: a FIFO (only regular files are taken)\n", expectPairOfG},
        {"OneFileTwice", twoFiles, {"--out-dir", "out", "g", "./g"}, 1, "",
         "huffcrypt: ./g: skipped: its output out/g.hc is that of g too\n", expectPairOfG},
        {"OutDirInsideTheTreeIsPassedOver",
         [](Sandbox& s) {
             // The output keeps the operand's name, so the pair lands in tree/out/tree, inside the
             // very tree being walked.
             s.makeDirectory("tree");
             s.write("tree/f", "first file\n");
         },
         {"--out-dir", "tree/out", "-r", "tree"}, 0, "OK\n", "huffcrypt: tree/out: skipped: the output directory\n",
         [](Sandbox& s) { expectPairsOf(s, "tree/out", {{"tree/f", "first file\n"}}); }},
        {"OutDirAsTheTree",
         [](Sandbox& s) {
             // The whole operand is refused, so the tree still holds its single file. The message
             // shows the path without its trailing slash.
             s.makeDirectory("tree");
             s.write("tree/f", "first file\n");
         },
         {"--out-dir", "tree", "-r", "./tree/"}, 1, "", "huffcrypt: ./tree: skipped: the output directory itself\n",
         [](Sandbox& s) { EXPECT_EQ(filesUnder(s, "tree").size(), 1U); }},
        {"DotTreeHasNoNameOfItsOwn",
         [](Sandbox& s) {
             // The tool runs inside tree, so ../out is the sandbox's own out, and "." adds no
             // directory: the pair is out/f.hc, not out/tree/f.hc.
             s.makeDirectory("tree");
             s.write("tree/f", "first file\n");
         },
         {"--out-dir", "../out", "-r", "."}, 0, "OK\n", "", [](Sandbox& s) { expectPairsOf(s, "out", {{"f", "first file\n"}}); },
         "tree"},
        {"NameWithANewlineAsItIsPrinted",
         [](Sandbox& s) {
             // The message shows the newline as a backslash and an n, which keeps it on one line.
             s.write("a\nb", "x");
             s.makeDirectory("out");
             s.write("out/a\nb.hc", kOld);
         },
         {"--out-dir", "out", "a\nb"}, 1, "", "huffcrypt: out/a\\nb.hc: exists already; -f replaces it\n", nullptr},
        {"DecodingTakesNameDotHcOnly", twoFiles, {"-d", "--out-dir", "back", "f"}, 1, "",
         "huffcrypt: f: skipped: not named NAME.hc (decoding writes NAME)\n", nullptr},
        {"DecodingWithoutItsCountsFile",
         [](Sandbox& s) { s.write("x.hc", "abcd"); },
         {"-d", "--out-dir", "back", "x.hc"}, 1, "", "huffcrypt: counts file x.hc.counts: No such file or directory\n",
         [](Sandbox& s) { EXPECT_TRUE(filesUnder(s, "back").empty()); }},
        {"NoOperands", twoFiles, {"--out-dir", "out"}, 2, "",
         "huffcrypt: --out-dir: expects the files or directories to work on: huffcrypt --out-dir DIR [-r] FILE|DIR..." + usage,
         nullptr},
        {"WithCounts", twoFiles, {"--out-dir", "out", "--counts", "c", "f"}, 2, "",
         "huffcrypt: --out-dir: every counts file goes beside its encoding, NAME.hc.counts; no --counts" + usage, nullptr},
        {"WithTest", twoFiles, {"-t", "--out-dir", "out", "f"}, 2, "",
         "huffcrypt: --out-dir: with -d or to encode; -t and -l take one pair" + usage, nullptr},
        {"StandardInput", twoFiles, {"--out-dir", "out", "-"}, 2, "",
         "huffcrypt: --out-dir: standard input ('-') has no name to give its output; name a file" + usage, nullptr},
        {"RecursiveWithoutOutDir", twoFiles, {"-r", "f", "out"}, 2, "", "huffcrypt: -r: only with --out-dir DIR" + usage, nullptr},
        {"ForceWithoutOutDir", twoFiles, {"-f", "f", "out"}, 2, "", "huffcrypt: -f: only with --out-dir DIR" + usage, nullptr},
        {"OutDirValueMissing", twoFiles, {"f", "--out-dir"}, 2, "", "huffcrypt: --out-dir: expects a value" + usage, nullptr},
    };
}

class ManyFilesCaseTest : public ::testing::TestWithParam<ManyCase> {};

TEST_P(ManyFilesCaseTest, ExitStatusMessagesAndFiles) {
    const ManyCase& test = GetParam();
    Sandbox sandbox;
    test.prepare(sandbox);
    ToolOptions options = withKey(sandbox);
    // An absolute path, since a row with runIn changes the directory and a relative one would be
    // looked up there.
    options.environment["HUFFCRYPT_KEY_FILE"] = sandbox.path("key");
    if (test.runIn != nullptr) {
        const char* directory = test.runIn;
        options.inChild = [directory] {
            // No row expects 126, so a failed chdir fails the test instead of running the tool in
            // the wrong place.
            if (chdir(directory) != 0) _exit(126);
        };
    }
    ToolResult result = testing::finishTool(sandbox, testing::startTool(sandbox, test.arguments, options), options);
    EXPECT_EQ(result.exitStatus, test.exitStatus) << result.err;
    EXPECT_EQ(result.out, test.stdoutText);
    bool summary = std::find(test.arguments.begin(), test.arguments.end(), "-v") != test.arguments.end();
    // Enough while a -v row has at most one failing operand; a row with two would need its own
    // number.
    std::string failed = test.exitStatus == 0 ? "0" : "1";
    EXPECT_EQ(result.err, summary ? summaryOf(sandbox, test.stderrText, failed) : test.stderrText);
    if (test.check) test.check(sandbox);
    // Absent directories are passed over because filesUnder's iterator throws on a path that does
    // not exist.
    for (const char* directory : {"out", "tree", "back"}) {
        if (sandbox.exists(directory)) {
            EXPECT_TRUE(temporariesUnder(sandbox, directory).empty()) << directory;
        }
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ManyFilesCaseTest, ::testing::ValuesIn(manyCases()),
                         [](const auto& named) { return named.param.name; });

}  // namespace
}  // namespace huffcrypt::manyFilesTests
