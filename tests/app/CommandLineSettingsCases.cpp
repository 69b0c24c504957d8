// The case table's settings: where the key file is found (HUFFCRYPT_KEY_FILE, XDG_CONFIG_HOME,
// HOME), its permissions, owner and form, and the IV from the key file, from HUFFCRYPT_IV or from
// a counts file.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CommandLineCases.h"

namespace huffcrypt::commandLineTests {

// Builds the cases that decide which key and IV a run ends up with, and how it fails when it finds
// none it can use. A case changes the environment or writes another key file, and the result is
// judged by the encoding: it matches kSettings only if the right key and IV were picked. Cases
// that must fail mostly start with an old OUTPUT in place and end by checking that it is
// untouched, so the settings have to be settled before OUTPUT is replaced. Line numbers in the
// expected messages follow from the order in which a case joins its lines.
std::vector<CliCase> settingsCases() {
    // Held as a string because two C literals' pointers cannot be joined with +. The cases bend
    // this line to break one rule at a time: key + "0" stretches the last word to the nine digits
    // 9e0f1a2b0, key + " 1" adds a ninth word, and key.substr(5) drops "key =" so that the last
    // case can write "key=" with no space before the sign.
    std::string key = kKeyLine;
    std::string iv = kIvLine;
    // In the environment column std::nullopt takes a variable away, which is how a case gets past
    // the HUFFCRYPT_KEY_FILE=key that the runs otherwise have and reaches the search under
    // XDG_CONFIG_HOME and HOME.
    return {
        // Settings.
        {"NoKeyFile", writeInputAndPrecious, {"in", "out"}, {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"HOME", kSandboxDir + "/home"}},
         1, "",
         "huffcrypt: key file /[^\n]*[^/]/home/\\.config/huffcrypt/key: No such file or directory; make one with huffcrypt "
         "--new-key, or set HUFFCRYPT_KEY_FILE\n",
         expectPreciousKept},
        // Trailing slashes do not show in the path.
        {"SlashAtTheEndOfXdgConfigHome", writeInputAndPrecious, {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", kSandboxDir + "/config//"}}, 1, "",
         "huffcrypt: key file /[^\n]*[^/]/config/huffcrypt/key: No such file or directory; .*\n", expectPreciousKept},
        {"RootAsHome", writeInputAndPrecious, {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}, {"HOME", "/"}}, 1, "",
         "huffcrypt: key file /\\.config/huffcrypt/key: No such file or directory; .*\n", expectPreciousKept},
        // A relative HOME would name a key file under whatever directory the run is in.
        {"RelativeHomeIsIgnored",
         [](Sandbox& s) {
             writeInputAndPrecious(s);
             // The directories are made one level at a time, so each parent has to come before its
             // child.
             for (const char* name : {"home", "home/.config", "home/.config/huffcrypt"}) s.makeDirectory(name);
             // A usable key file really is at the place the relative HOME would lead to from the
             // sandbox. The run can therefore fail only because it refuses to follow a relative
             // path, not because there was nothing to find.
             s.write("home/.config/huffcrypt/key", defaultKeyFile(), 0600);
         },
         {"in", "out"}, {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", "config"}, {"HOME", "home"}}, 1, "",
         "huffcrypt: HUFFCRYPT_KEY_FILE: not set, and neither XDG_CONFIG_HOME nor HOME is set to an absolute path to find the "
         "key file\n",
         expectPreciousKept},
        {"NamedKeyFileMissing", writeInputAndPrecious, {"in", "out"}, {{"HUFFCRYPT_KEY_FILE", "nokey"}}, 1, "",
         "huffcrypt: key file nokey: No such file or directory\n", expectPreciousKept},
        {"NoKeyFileAndNoHome", writeInputAndPrecious, {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"HOME", std::nullopt}, {"XDG_CONFIG_HOME", std::nullopt}}, 1, "",
         "huffcrypt: HUFFCRYPT_KEY_FILE: not set, .*\n", expectPreciousKept},
        {"KeyFileUnderXdgConfigHome",
         [](Sandbox& s) {
             writeInput(s);
             s.makeDirectory("config");
             s.makeDirectory("config/huffcrypt");
             // This is the one place the run can find the key: HUFFCRYPT_KEY_FILE is taken away,
             // and HOME is relative and names a directory that the case does not make.
             s.write("config/huffcrypt/key", defaultKeyFile(), 0600);
         },
         {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", kSandboxDir + "/config"}, {"HOME", "elsewhere"}}, 0,
         "OK\n", "", expectAbracadabra},
        {"RelativeXdgConfigHomeIsIgnored",
         [](Sandbox& s) {
             writeInput(s);
             for (const char* name : {"config", "config/huffcrypt", "home", "home/.config", "home/.config/huffcrypt"}) {
                 s.makeDirectory(name);
             }
             // A decoy in the right form, with eight key words and two IV words. A run that
             // followed the relative XDG_CONFIG_HOME would still exit with 0 and print OK, but its
             // encoding would not match the one under kSettings.
             s.write("config/huffcrypt/key", "key = 1 2 3 4 5 6 7 8\niv = 9 a\n", 0600);
             // The key file that should be used, reached through the absolute HOME; it holds the
             // key and IV of kSettings, which the check encodes with.
             s.write("home/.config/huffcrypt/key", defaultKeyFile(), 0600);
         },
         {"in", "out"}, {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", "config"}, {"HOME", kSandboxDir + "/home"}}, 0,
         "OK\n", "", expectAbracadabra},
        {"KeyFileUnderHome",
         [](Sandbox& s) {
             writeInput(s);
             s.makeDirectory("home");
             s.makeDirectory("home/.config");
             s.makeDirectory("home/.config/huffcrypt");
             // HOME is given with a slash at its end in this case, and must still lead to this
             // file.
             s.write("home/.config/huffcrypt/key", defaultKeyFile(), 0600);
         },
         {"in", "out"}, {{"HUFFCRYPT_KEY_FILE", std::nullopt}, {"XDG_CONFIG_HOME", ""}, {"HOME", kSandboxDir + "/home/"}}, 0,
         "OK\n", "", expectAbracadabra},
        {"KeyFileTooOpen", keyFileWith(defaultKeyFile(), 0644), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: permissions 0644 are too open; run chmod 600 key\n", expectPreciousKept},
        {"KeyFileReadableByGroup", keyFileWith(defaultKeyFile(), 0640), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: permissions 0640 are too open; run chmod 600 key\n", expectPreciousKept},
        {"KeyFileIsAFifo", [](Sandbox& s) { writeInputAndPrecious(s); mkfifo(s.path("fifo").c_str(), 0600); }, {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", "fifo"}}, 1, "", "huffcrypt: key file fifo: not a regular file\n", expectPreciousKept},
        {.name = "KeyFileOfAnotherUser",
         .prepare = [](Sandbox& s) { writeInputAndPrecious(s); s.giveToUnprivileged("key"); },
         .arguments = {"in", "out"},
         .exitStatus = 1,
         .stderrPattern = "huffcrypt: key file key: belongs to another user \\(uid 65534\\); it must be yours or root's\n",
         .check = expectPreciousKept,
         .needsRoot = true},
        {"KeyFileIsADirectory", [](Sandbox& s) { writeInputAndPrecious(s); s.makeDirectory("keys", 0700); }, {"in", "out"},
         {{"HUFFCRYPT_KEY_FILE", "keys"}}, 1, "", "huffcrypt: key file keys: not a regular file\n", expectPreciousKept},
        {"KeyWithSevenWords", keyFileWith("key = 1 2 3 4 5 6 7\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 1: " + kKeyForm + "\n", expectPreciousKept},
        {"KeyWithNineWords", keyFileWith(iv + "\n" + key + " 1\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 2: " + kKeyForm + "\n", expectPreciousKept},
        {"KeyWordOfNineDigits", keyFileWith("\n\n" + key + "0\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 3: " + kKeyForm + "\n", expectPreciousKept},
        {"KeyWordNotHex", keyFileWith("key = 1a2b3c4d 2 3 4 5 6 7 g\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 1: " + kKeyForm + "\n", expectPreciousKept},
        {"MisspelledKeyLine", keyFileWith("kye = 1a2b3c4d 2 3 4 5 6 7 8\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 1: not a 'key = \\.\\.\\.' or 'iv = \\.\\.\\.' line\n", expectPreciousKept},
        {"LineWithoutEquals", keyFileWith(key + "\n1a2b3c4d\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 2: not a 'key = \\.\\.\\.' or 'iv = \\.\\.\\.' line\n", expectPreciousKept},
        {"SecondKeyLine", keyFileWith(key + "\n" + key + "\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 2: a second key line\n", expectPreciousKept},
        {"SecondIvLine", keyFileWith(key + "\n" + iv + "\n" + iv + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 3: a second iv line\n", expectPreciousKept},
        {"NoKeyLine", keyFileWith("# only a comment\n" + iv + "\n"), {"in", "out"}, {}, 1, "", "huffcrypt: key file key: no 'key = \\.\\.\\.' line\n",
         expectPreciousKept},
        {"IvWithThreeWords", keyFileWith(key + "\niv = 1 2 3\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: key file key: line 2: " + kIvForm + "\n", expectPreciousKept},
        {"NoIvAnywhere", keyFileWith(key + "\n"), {"in", "out"}, {}, 1, "",
         "huffcrypt: no IV: give --counts FILE to record a fresh one, or set HUFFCRYPT_IV\n", expectPreciousKept},
        {"NoIvAnywhereWithSettingsIv", keyFileWith(key + "\n"), {"--settings-iv", "--counts", "c", "in", "out"}, {}, 1, "",
         "huffcrypt: --settings-iv: the settings have no IV: set HUFFCRYPT_IV, or give the key file an iv line\n",
         [](Sandbox& s) {
             expectPreciousKept(s);
             // The counts file must not appear either: a run that fails for want of an IV leaves
             // neither half of the pair behind.
             EXPECT_FALSE(s.exists("c"));
         }},
        // A pair needs no IV from the settings: it records its own, a fresh one.
        {"NoIvNeededWithACountsFile", keyFileWith(key + "\n"), {"--counts", "c", "in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) { expectAbracadabraPair(s, "c"); }},
        {"CountsFileIvIsFreshWhateverTheSettingsSay", writeInput, {"--counts", "c", "in", "out"},
         {{"HUFFCRYPT_IV", "cafef00d 0badc0de"}}, 0, "OK\n", "",
         [](Sandbox& s) {
             // This check takes the IV from the counts file itself, so it passes whichever IV was
             // used and cannot tell a fresh one from the one in the settings. That is left to the
             // next line.
             expectAbracadabraPair(s, "c");
             // HUFFCRYPT_IV and the key file's iv line both hold the IV of kSettings here, so this
             // one comparison rules out both sources.
             EXPECT_NE(testing::readPairFile(s.read("c"), kSettings).iv, kSettings.iv);
         }},
        {"SettingsIvWithACountsFile", writeInput, {"--settings-iv", "--counts", "c", "in", "out"}, {}, 0, "OK\n", "",
         [](Sandbox& s) {
             // This fixes the IV of OUTPUT to the one in the settings. The pair check after it
             // then passes only if the counts file names that same IV, so the two together show
             // that --settings-iv reached both files.
             expectAbracadabra(s);
             expectAbracadabraPair(s, "c");
         }},
        {"MalformedHuffcryptIv", writeInputAndPrecious, {"in", "out"}, {{"HUFFCRYPT_IV", "cafef00d"}}, 1, "",
         "huffcrypt: HUFFCRYPT_IV: " + kIvForm + "\n", expectPreciousKept},
        {"HuffcryptIvReplacesTheFilesIv", writeInput, {"in", "out"}, {{"HUFFCRYPT_IV", "0x1 0X2"}}, 0, "OK\n", "",
         [](Sandbox& s) {
             // A copy, because kSettings is constant and shared by the other cases; the key stays
             // the same and only the IV differs.
             CipherSettings settings = kSettings;
             // "0x1 0X2" gives the words 1 and 2: the prefix may be in either case and a word may
             // have fewer than 8 digits. The key file still has its own iv line, so a run that
             // preferred it would give another encoding.
             settings.iv = {1, 2};
             expectEncodingOf(s.read("out"), "abracadabra", settings);
         }},
        {"HuffcryptIvWithoutAnIvLine", keyFileWith("key=" + key.substr(5) + "  # trailing comment\r\n"), {"in", "out"},
         {{"HUFFCRYPT_IV", "cafef00d,0badc0de"}}, 0, "OK\n", "", expectAbracadabra},
    };
}

}  // namespace huffcrypt::commandLineTests
