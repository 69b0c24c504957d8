/*
 * Finds the key file through the environment, checks who owns it and who may read it, and parses
 * its text into cipher settings. loadCipherSettings drives the sequence: keyFilePath picks the
 * path, readKeyFile opens and vets the file, parseKeyFile reads its lines, and HUFFCRYPT_IV then
 * replaces the IV. parseWords does the number parsing for the file's values and for the variable
 * alike. Working copies of the key text and the parsed contents are wiped on the way out of
 * loadCipherSettings, so a new exit there has to keep that up.
 */
#include "KeyFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "huffcrypt/huffcrypt.hpp"
#include "io/SmallFile.h"

namespace huffcrypt {

namespace {

constexpr std::size_t kMaxKeyFileSize = 64 * 1024;

constexpr const char* kKeyForm =
    "the key must be 8 words of 1 to 8 hex digits, separated by spaces or commas, key[0] first; "
    "huffcrypt --new-key makes a key file";
constexpr const char* kIvForm =
    "the iv must be 2 words of 1 to 8 hex digits, separated by spaces or commas, iv[0] first; "
    "huffcrypt --new-iv makes one";

// How messages name the key file, so that it is not taken for INPUT or OUTPUT.
std::string keyFileName(const std::string& path) { return "key file " + path; }

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == ','; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Only the end loses a carriage return, which lets files with CRLF line ends parse.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::runtime_error lineError(const std::string& name, int line, const std::string& reason) {
    return std::runtime_error(name + ": line " + std::to_string(line) + ": " + reason);
}

// Holds a copy of the key file's text and wipes it when done.
class SecretText {
public:
    // Runs during unwinding too, so the text is also wiped when parsing throws.
    ~SecretText() { secureZero(text.data(), text.size()); }
    std::string text;
};

std::string readKeyFile(const std::string& path, bool explicitlyNamed, struct stat& status) {
    std::string name = keyFileName(path);
    // Non-blocking, so that a FIFO put in its place is refused below instead of waiting for a
    // writer; a regular file reads the same either way.
    int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor < 0) {
        int error = errno;
        // The hint about making a key is given only for a default path; a file named explicitly
        // gets the plain system error.
        if (error == ENOENT && !explicitlyNamed) {
            throw std::runtime_error(name + ": " + std::strerror(error) +
                                     "; make one with huffcrypt --new-key, or set HUFFCRYPT_KEY_FILE");
        }
        throw std::system_error(error, std::generic_category(), name);
    }
    SmallFile file(descriptor, name);
    // The checks below use the status SmallFile holds, and the same status goes back to the caller
    // to identify the key file.
    status = file.status();
    // Another user who owns the file could change the key or read it.
    if (status.st_uid != geteuid() && status.st_uid != 0) {
        throw std::runtime_error(name + ": belongs to another user (uid " + std::to_string(status.st_uid) +
                                 "); it must be yours or root's");
    }
    // The mask covers all group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves 0
    // and passes.
    if ((status.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
        throw std::runtime_error(name + ": permissions " + mode + " are too open; run chmod 600 " + path);
    }
    // Refuses by the recorded size before reading anything; the same limit is passed to readAll
    // for the read itself.
    if (static_cast<std::uintmax_t>(status.st_size) > kMaxKeyFileSize) {
        throw std::runtime_error(name + ": too large for a key file");
    }
    return file.readAll(kMaxKeyFileSize, "key file", true);
}

}  // namespace

// Words are stored as they are parsed, so a false return can leave the first ones already
// overwritten; callers must not use the span after a failure. For two words, "0x1f, 2" stores 31
// and 2. A run of separators counts as one gap.
bool parseWords(std::string_view text, std::span<std::uint32_t> words) {
    std::size_t count = 0;
    std::size_t position = 0;
    while (true) {
        while (position < text.size() && isSeparator(text[position])) ++position;
        if (position == text.size()) break;
        // Text remains but every slot is filled, so there is a word too many. This also keeps the
        // store below inside the span.
        if (count == words.size()) return false;
        if (text.size() - position >= 2 && text[position] == '0' && (text[position + 1] == 'x' || text[position + 1] == 'X')) {
            position += 2;
        }
        std::uint32_t value = 0;
        std::size_t digits = 0;
        while (position < text.size() && !isSeparator(text[position])) {
            int digit = hexValue(text[position]);
            // Eight digits of 4 bits fill the 32-bit value, so a ninth is refused, even when the
            // extra digits are leading zeros.
            if (digit < 0 || ++digits > 8) return false;
            value = value << 4 | static_cast<std::uint32_t>(digit);
            ++position;
        }
        // Reached with no digits only by a bare "0x", since separators and the end of the text
        // were ruled out above.
        if (digits == 0) return false;
        words[count++] = value;
    }
    return count == words.size();
}

KeyFileContents parseKeyFile(std::string_view text, const std::string& fileName) {
    KeyFileContents contents;
    bool hasKey = false;
    int lineNumber = 0;
    while (!text.empty()) {
        ++lineNumber;
        std::size_t end = text.find('\n');
        // Without a final newline end is npos, and substr then takes the rest of the text as the
        // last line.
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

        // The comment is cut before trimming, so a line holding only a comment becomes empty and
        // is skipped, yet still counts in lineNumber.
        line = trimmed(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        std::size_t equals = line.find('=');
        std::string_view setting = equals == std::string_view::npos ? line : trimmed(line.substr(0, equals));
        // The npos test also protects the value below, which starts at equals + 1.
        if (equals == std::string_view::npos || (setting != "key" && setting != "iv")) {
            throw lineError(fileName, lineNumber, "not a 'key = ...' or 'iv = ...' line");
        }
        std::string_view value = line.substr(equals + 1);
        if (setting == "key") {
            // Repeats are errors, so neither the first nor the last line silently wins.
            if (hasKey) throw lineError(fileName, lineNumber, "a second key line");
            if (!parseWords(value, contents.settings.key)) {
                throw lineError(fileName, lineNumber, kKeyForm);
            }
            hasKey = true;
        } else {
            if (contents.hasIv) throw lineError(fileName, lineNumber, "a second iv line");
            if (!parseWords(value, contents.settings.iv)) {
                throw lineError(fileName, lineNumber, kIvForm);
            }
            contents.hasIv = true;
        }
    }
    if (!hasKey) throw std::runtime_error(fileName + ": no 'key = ...' line");
    return contents;
}

std::string keyFilePath(const EnvironmentLookup& environment) {
    auto setValue = [&](const char* name) -> std::string {
        const char* value = environment(name);
        return value == nullptr ? std::string() : std::string(value);
    };
    // A variable set to an empty string counts as not set, and the search moves on to the
    // directories.
    if (std::string named = setValue("HUFFCRYPT_KEY_FILE"); !named.empty()) return named;
    // A relative XDG_CONFIG_HOME is invalid and ignored, as the XDG base directory rules say; a
    // relative HOME likewise, which would name a file under whatever directory the run is in.
    // Trailing slashes go, so that messages show the path as one would write it.
    auto directory = [&](const char* name) -> std::optional<std::string> {
        std::string value = setValue(name);
        if (!value.starts_with('/')) return std::nullopt;
        while (!value.empty() && value.back() == '/') value.pop_back();
        // For "/" nothing is left after the slashes go, and the path built below is still
        // absolute: "" plus "/huffcrypt/key".
        return value;
    };
    if (auto config = directory("XDG_CONFIG_HOME")) return *config + "/huffcrypt/key";
    if (auto home = directory("HOME")) return *home + "/.config/huffcrypt/key";
    throw std::runtime_error(
        "HUFFCRYPT_KEY_FILE: not set, and neither XDG_CONFIG_HOME nor HOME is set to an absolute path to find the key file");
}

CipherSettings loadCipherSettings(const EnvironmentLookup& environment, KeyFileInUse* inUse, bool* hasIv) {
    std::string path = keyFilePath(environment);
    const char* named = environment("HUFFCRYPT_KEY_FILE");
    SecretText file;
    struct stat status {};
    // Uses the same test as keyFilePath, not null and not empty, so the file counts as explicitly
    // named exactly when its path came from the variable.
    file.text = readKeyFile(path, named != nullptr && *named != '\0', status);
    // Filled in before parsing, so the caller knows the file even when its contents are then
    // refused.
    if (inUse != nullptr) *inUse = {path, status};
    KeyFileContents contents = parseKeyFile(file.text, keyFileName(path));

    const char* ivText = environment("HUFFCRYPT_IV");
    // Unlike the key file variable, an empty HUFFCRYPT_IV counts as set: it holds no words and is
    // an error, not a return to the file's IV.
    if (ivText != nullptr) {
        if (!parseWords(ivText, contents.settings.iv)) {
            secureZero(&contents, sizeof contents);
            throw std::runtime_error(std::string("HUFFCRYPT_IV: ") + kIvForm);
        }
    } else if (!contents.hasIv && hasIv == nullptr) {
        secureZero(&contents, sizeof contents);
        throw std::runtime_error(kNoIvMessage);
    }
    // Has to come before the wipe below, which clears contents.hasIv as well.
    if (hasIv != nullptr) *hasIv = ivText != nullptr || contents.hasIv;
    // The returned copy still holds the key, and wiping it is up to the caller.
    CipherSettings settings = contents.settings;
    secureZero(&contents, sizeof contents);
    return settings;
}

std::string wrongKeyReason(const std::string& keyPath) {
    return "wrong key: the pair was not made with key file " + keyPath + " (or its salt or key-check line changed)";
}

}  // namespace huffcrypt
