// Which file is which in a run is decided by what the kernel opened (device and inode), never by
// how a path is spelled: no file a run writes is the key file in use, the counts file is never
// INPUT or OUTPUT, and a decoding's OUTPUT is never the counts file it reads. Every such conflict,
// under every spelling of the one file, is refused with its one message before INPUT is read, and
// leaves every file as it was. OUTPUT may still be INPUT under any spelling, and a file that only
// has the same name in another directory is another file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/EncodingCheck.h"
#include "support/FileState.h"
#include "support/PairFile.h"
#include "support/ToolRunner.h"

namespace huffcrypt {
namespace {

using testing::Sandbox;
using testing::ToolOptions;
using testing::ToolResult;

const char* const kKeyFile = "key = 1 2 3 4 5 6 7 8\niv = 9 a\n";
const CipherSettings kSettings = {{1, 2, 3, 4, 5, 6, 7, 8}, {9, 10}};
const char* const kPrecious = "precious old output\n";

// INPUT of the runs: text with a seeded mix of letters, so that its encoding is of some length.
std::string inputText() {
    const std::uint32_t seed = 2718;
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < 3000) text += static_cast<char>(random() % 4 == 0 ? ' ' + random() % 90 : 'a' + random() % 6);
    return text;
}

// What a name in the sandbox is: a link's target or a file's bytes, its inode and its mode.
struct Entry {
    std::string content;
    ino_t inode = 0;
    mode_t mode = 0;
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    return out << "inode " << entry.inode << ", mode " << std::oct << entry.mode << std::dec << ", " << entry.content.size()
               << " bytes";
}

// Every name in the sandbox, in its subdirectories too, but the files that take the tool's
// standard output and error.
std::map<std::string, Entry> everyEntry(const Sandbox& sandbox) {
    std::map<std::string, Entry> entries;
    for (const auto& item : std::filesystem::recursive_directory_iterator(sandbox.dir())) {
        std::string name = std::filesystem::relative(item.path(), sandbox.dir()).string();
        if (name == ".stdout" || name == ".stderr") continue;
        struct stat status = sandbox.statusOf(name);
        Entry entry{"", status.st_ino, status.st_mode};
        if (S_ISLNK(status.st_mode)) {
            entry.content = std::filesystem::read_symlink(item.path()).string();
        } else if (S_ISREG(status.st_mode)) {
            entry.content = sandbox.read(name);
        }
        entries[name] = entry;
    }
    return entries;
}

// One way to name a file of the sandbox. make() returns the path a run is given for `name`,
// after making the link it needs; a path through descriptor 3 needs that descriptor open in the
// run (not close-on-exec, so that the tool has it).
struct Spelling {
    std::string label;
    std::function<std::string(const Sandbox&, const std::string& name)> make;
    bool throughDescriptor3 = false;
};

const std::vector<Spelling>& spellings() {
    static const std::vector<Spelling> all = {
        {"the plain name", [](const Sandbox&, const std::string& name) { return name; }},
        {"./name", [](const Sandbox&, const std::string& name) { return "./" + name; }},
        {"a hard link",
         [](const Sandbox& sandbox, const std::string& name) {
             std::string other = "hard-" + name;
             if (link(sandbox.path(name).c_str(), sandbox.path(other).c_str()) != 0) throw std::runtime_error("link failed");
             return other;
         }},
        {"a symbolic link",
         [](const Sandbox& sandbox, const std::string& name) {
             sandbox.link(name, "soft-" + name);
             return "soft-" + name;
         }},
        {"/proc/self/cwd/name", [](const Sandbox&, const std::string& name) { return "/proc/self/cwd/" + name; }},
        {"/proc/self/fd/3", [](const Sandbox&, const std::string&) { return std::string("/proc/self/fd/3"); }, true},
    };
    return all;
}

// Descriptor 3 of the run opened on `name` (the child is in the sandbox by then).
std::function<void()> descriptor3On(const std::string& name) {
    return [name] {
        int descriptor = open(name.c_str(), O_RDONLY);
        if (descriptor < 0) _exit(126);
        if (descriptor != 3) {
            if (dup2(descriptor, 3) < 0) _exit(126);
            close(descriptor);
        }
    };
}

// Replaces every "@" in `text` with `path`.
std::string with(std::string text, const std::string& path) {
    for (std::size_t at = 0; (at = text.find('@', at)) != std::string::npos; at += path.size()) text.replace(at, 1, path);
    return text;
}

// f's encoding and counts file, made by the tool once.
struct Encoded {
    std::string encoding;
    std::string counts;
};

const Encoded& encodedInput() {
    static const Encoded made = [] {
        Sandbox sandbox;
        sandbox.write("key", kKeyFile, 0600);
        sandbox.write("f", inputText());
        ToolOptions options;
        options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
        ToolResult result = testing::runTool(sandbox, {"-q", "--counts", "c", "f", "e"}, options);
        if (result.exitStatus != 0) throw std::runtime_error("cannot encode the input: " + result.err);
        return Encoded{sandbox.read("e"), sandbox.read("c")};
    }();
    return made;
}

// The files every case starts from: the key file in use ("key", 0600), INPUT "f", an old OUTPUT
// "o", and f's encoding "e" with its counts file "c", made by the tool.
void writeFiles(const Sandbox& sandbox) {
    sandbox.write("key", kKeyFile, 0600);
    sandbox.write("f", inputText(), 0644);
    sandbox.write("o", kPrecious, 0640);
    sandbox.write("e", encodedInput().encoding, 0644);
    sandbox.write("c", encodedInput().counts, 0604);
}

// The tool's own encoding of f, checked against the documented counts format and an independent
// decoder, so that the cases below start from a right pair.
TEST(FileIdentityTest, TheEncodingTheCasesStartFromIsRight) {
    testing::expectPairOf(encodedInput().counts, encodedInput().encoding, inputText(), kSettings);
}

// Two of a run's paths that lead to one file, where the rule forbids it. "@" in the arguments, in
// HUFFCRYPT_KEY_FILE and in the message stands for the path under test, which leads to `file`;
// the other paths are plain names.
struct Conflict {
    std::string label;
    std::string file;
    std::vector<std::string> arguments;
    std::string keyFile;  // HUFFCRYPT_KEY_FILE
    std::string message;  // stderr after "huffcrypt: ", without the newline
    std::string input;    // INPUT's name in the arguments
};

const std::vector<Conflict>& conflicts() {
    static const std::vector<Conflict> all = {
        // Encoding, the counts file against INPUT, the key file and OUTPUT, from either side.
        {"the counts file is INPUT", "f", {"--counts", "@", "f", "o"}, "key", "@: the counts file would be INPUT itself", "f"},
        {"INPUT is the counts file", "f", {"--counts", "f", "@", "o"}, "key", "f: the counts file would be INPUT itself", "@"},
        {"the counts file is the key file", "key", {"--counts", "@", "f", "o"}, "key",
         "@: the counts file would be the key file in use (key file key)", "f"},
        {"the key file is the counts file", "key", {"--counts", "key", "f", "o"}, "@",
         "key: the counts file would be the key file in use (key file @)", "f"},
        {"the counts file is OUTPUT", "o", {"--counts", "@", "f", "o"}, "key", "@: the counts file would be OUTPUT itself", "f"},
        {"OUTPUT is the counts file", "o", {"--counts", "o", "f", "@"}, "key", "o: the counts file would be OUTPUT itself", "f"},
        // OUTPUT against the key file, encoding and decoding.
        {"OUTPUT is the key file", "key", {"f", "@"}, "key", "@: OUTPUT would be the key file in use (key file key)", "f"},
        {"the key file is OUTPUT", "key", {"f", "key"}, "@", "key: OUTPUT would be the key file in use (key file @)", "f"},
        {"OUTPUT is the key file, with a counts file", "key", {"--counts", "c2", "f", "@"}, "key",
         "@: OUTPUT would be the key file in use (key file key)", "f"},
        {"decoded OUTPUT is the key file", "key", {"-d", "--counts", "c", "e", "@"}, "key",
         "@: OUTPUT would be the key file in use (key file key)", "e"},
        {"the key file is decoded OUTPUT", "key", {"-d", "--counts", "c", "e", "key"}, "@",
         "key: OUTPUT would be the key file in use (key file @)", "e"},
        // Decoding, the counts file it reads against OUTPUT and INPUT.
        {"decoded OUTPUT is the counts file", "c", {"-d", "--counts", "c", "e", "@"}, "key",
         "c: OUTPUT would be the counts file itself", "e"},
        {"the counts file is decoded OUTPUT", "c", {"-d", "--counts", "@", "e", "c"}, "key",
         "@: OUTPUT would be the counts file itself", "e"},
        {"the counts file read is INPUT", "e", {"-d", "--counts", "@", "e", "o"}, "key",
         "@: the counts file would be INPUT itself", "e"},
        {"INPUT is the counts file read", "e", {"-d", "--counts", "e", "@", "o"}, "key",
         "e: the counts file would be INPUT itself", "@"},
    };
    return all;
}

// Every conflict under every spelling of its file: status 1, the one message with the path as
// given, and every file of the sandbox as it was (content, inode, mode), with no name added.
TEST(FileIdentityTest, EveryConflictUnderEverySpellingIsRefused) {
    for (const Conflict& conflict : conflicts()) {
        for (const Spelling& spelling : spellings()) {
            SCOPED_TRACE(conflict.label + ", through " + spelling.label);
            Sandbox sandbox;
            writeFiles(sandbox);
            std::string path = spelling.make(sandbox, conflict.file);
            std::map<std::string, Entry> before = everyEntry(sandbox);

            std::vector<std::string> arguments;
            for (const std::string& argument : conflict.arguments) arguments.push_back(with(argument, path));
            ToolOptions options;
            options.environment = {{"HUFFCRYPT_KEY_FILE", with(conflict.keyFile, path)}};
            if (spelling.throughDescriptor3) options.inChild = descriptor3On(conflict.file);
            options.timeoutSeconds = 60;
            ToolResult result = testing::runTool(sandbox, arguments, options);

            EXPECT_EQ(result.exitStatus, 1);
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, "huffcrypt: " + with(conflict.message, path) + "\n");
            EXPECT_TRUE(sandbox.temporaryFiles().empty());
            EXPECT_EQ(everyEntry(sandbox), before);
        }
    }
}

// The conflicts that are not about INPUT are found before INPUT is read: INPUT is a pipe ("-")
// that holds all its bytes still when the run has failed.
TEST(FileIdentityTest, ConflictsAreFoundBeforeInputIsRead) {
    for (const Conflict& conflict : conflicts()) {
        if (conflict.input == "@" || conflict.input == conflict.file) continue;
        SCOPED_TRACE(conflict.label);
        Sandbox sandbox;
        writeFiles(sandbox);
        std::map<std::string, Entry> before = everyEntry(sandbox);
        std::string bytes = sandbox.read(conflict.input);
        ASSERT_LT(bytes.size(), 65536U) << "held in the pipe alone";

        int pipeEnds[2];
        ASSERT_EQ(pipe2(pipeEnds, O_CLOEXEC), 0);
        ASSERT_EQ(write(pipeEnds[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(pipeEnds[1]);  // a tool that reads finds the end instead of waiting
        std::vector<std::string> arguments;
        for (const std::string& argument : conflict.arguments) {
            arguments.push_back(argument == conflict.input ? "-" : with(argument, conflict.file));
        }
        ToolOptions options;
        options.environment = {{"HUFFCRYPT_KEY_FILE", with(conflict.keyFile, conflict.file)}};
        int readEnd = pipeEnds[0];
        options.inChild = [readEnd] {
            if (dup2(readEnd, 0) < 0) _exit(126);
        };
        options.timeoutSeconds = 60;
        ToolResult result = testing::runTool(sandbox, arguments, options);

        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_EQ(result.err, "huffcrypt: " + with(conflict.message, conflict.file) + "\n");
        std::string left(bytes.size() + 1, '\0');
        ssize_t got = read(pipeEnds[0], left.data(), left.size());
        close(pipeEnds[0]);
        EXPECT_EQ(got, static_cast<ssize_t>(bytes.size())) << "INPUT was read";
        EXPECT_TRUE(sandbox.temporaryFiles().empty());
        EXPECT_EQ(everyEntry(sandbox), before);
    }
}

// The path a test reads, in the sandbox, for what a spelling's path leads to.
std::string readableName(const std::string& path, const std::string& name) {
    return path.rfind("/proc/", 0) == 0 || path.rfind("./", 0) == 0 ? name : path;
}

// OUTPUT may be INPUT under every spelling (it is replaced through a temporary file): the run
// succeeds, the counts file and the encoding are right, and they decode to INPUT again.
TEST(FileIdentityTest, OutputMayBeInputUnderEverySpelling) {
    const std::string input = inputText();
    for (const Spelling& spelling : spellings()) {
        SCOPED_TRACE("OUTPUT is INPUT through " + spelling.label);
        Sandbox sandbox;
        writeFiles(sandbox);
        unlink(sandbox.path("c").c_str());
        std::string path = spelling.make(sandbox, "f");
        ToolOptions options;
        options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
        if (spelling.throughDescriptor3) options.inChild = descriptor3On("f");
        options.timeoutSeconds = 60;

        ToolResult encoded = testing::runTool(sandbox, {"--counts", "c", "f", path}, options);
        EXPECT_EQ(encoded.exitStatus, 0) << encoded.err;
        if (encoded.exitStatus != 0) continue;
        EXPECT_EQ(encoded.out, "OK\n");
        EXPECT_EQ(encoded.err, "");
        testing::expectPairOf(sandbox.read("c"), sandbox.read(readableName(path, "f")), input, kSettings);
        EXPECT_TRUE(sandbox.temporaryFiles().empty());

        // Descriptor 3 is opened on "f" again, now the encoding.
        ToolResult decoded = testing::runTool(sandbox, {"-q", "-d", "--counts", "c", path, "back"}, options);
        EXPECT_EQ(decoded.exitStatus, 0) << decoded.err;
        EXPECT_EQ(sandbox.exists("back") ? sandbox.read("back") : "", input);
    }
}

// A file with the name of another of the run's files, in another directory, is another file:
// each run succeeds, writes what it should where it should, and leaves every other file as it
// was.
TEST(FileIdentityTest, TheSameNameInAnotherDirectoryIsAnotherFile) {
    struct Elsewhere {
        std::string label;
        std::vector<std::string> arguments;
        std::string countsAt;    // where f's counts go (encoding)
        std::string encodingAt;  // where f's encoding goes (encoding)
        std::string decodedAt;   // where f's bytes go again (decoding)
    };
    const std::vector<Elsewhere> cases = {
        {"the counts file named as INPUT", {"--counts", "sub/f", "f", "o"}, "sub/f", "o", ""},
        {"the counts file named as the key file", {"--counts", "sub/key", "f", "o"}, "sub/key", "o", ""},
        {"the counts file named as OUTPUT", {"--counts", "sub/o", "f", "o"}, "sub/o", "o", ""},
        {"OUTPUT named as the key file", {"--counts", "c2", "f", "sub/key"}, "c2", "sub/key", ""},
        {"OUTPUT named as INPUT", {"--counts", "c2", "f", "sub/f"}, "c2", "sub/f", ""},
        {"decoded OUTPUT named as the key file", {"-d", "--counts", "c", "e", "sub/key"}, "", "", "sub/key"},
        {"decoded OUTPUT named as the counts file", {"-d", "--counts", "c", "e", "sub/c"}, "", "", "sub/c"},
        {"the counts file read named as INPUT", {"-d", "--counts", "sub/e", "e", "o"}, "", "", "o"},
    };
    const std::string input = inputText();
    for (const Elsewhere& elsewhere : cases) {
        SCOPED_TRACE(elsewhere.label);
        Sandbox sandbox;
        writeFiles(sandbox);
        sandbox.makeDirectory("sub");
        sandbox.write("sub/f", "another input\n");
        sandbox.write("sub/key", "not the key in use\n", 0600);
        sandbox.write("sub/o", kPrecious, 0640);
        sandbox.write("sub/c", kPrecious, 0640);
        sandbox.write("sub/e", encodedInput().counts, 0644);
        std::map<std::string, Entry> before = everyEntry(sandbox);
        ToolOptions options;
        options.environment = {{"HUFFCRYPT_KEY_FILE", "key"}};
        options.timeoutSeconds = 60;

        ToolResult result = testing::runTool(sandbox, elsewhere.arguments, options);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        if (result.exitStatus != 0) continue;
        EXPECT_EQ(result.out, "OK\n");
        EXPECT_EQ(result.err, "");
        if (!elsewhere.countsAt.empty()) {
            testing::expectPairOf(sandbox.read(elsewhere.countsAt), sandbox.read(elsewhere.encodingAt), input, kSettings);
        }
        if (!elsewhere.decodedAt.empty()) {
            EXPECT_EQ(sandbox.read(elsewhere.decodedAt), input);
        }
        EXPECT_TRUE(sandbox.temporaryFiles().empty());
        std::map<std::string, Entry> after = everyEntry(sandbox);
        for (const std::string& written : {elsewhere.countsAt, elsewhere.encodingAt, elsewhere.decodedAt}) {
            before.erase(written);
            after.erase(written);
        }
        EXPECT_EQ(after, before);
    }
}

}  // namespace
}  // namespace huffcrypt
