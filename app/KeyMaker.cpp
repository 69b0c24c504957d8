#include "KeyMaker.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include "huffcrypt/huffcrypt.hpp"
#include "io/PathNames.h"
#include "io/WriteAll.h"

namespace huffcrypt {

namespace {

template <std::size_t Count>
std::array<std::uint32_t, Count> randomArray() {
    std::array<std::uint32_t, Count> words{};
    randomWords(words);
    return words;
}

// Appends the words in hex, each of `digits` digits, separated by spaces.
template <std::size_t Count>
void appendWords(std::string& text, const std::array<std::uint32_t, Count>& words, int digits) {
    for (std::size_t i = 0; i < Count; ++i) {
        char word[16];
        std::snprintf(word, sizeof word, "%s%0*x", i == 0 ? "" : " ", digits, static_cast<unsigned>(words[i]));
        text += word;
        secureZero(word, sizeof word);
    }
}

// Creates the directories on the way to path that do not exist, with mode 0700.
void makeDirectoriesFor(const std::string& path, const std::string& name) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string directory = path.substr(0, slash);
        if (mkdir(directory.c_str(), 0700) == 0) {
            chmod(directory.c_str(), 0700);  // whatever the umask took away
        } else if (errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), name + ": cannot create " + directory);
        }
    }
}

// The key file's text: 8 random 16-bit key words. No iv line: a run with a counts file draws a
// fresh IV for every file, and one IV for all would give every file the same keystream. The
// caller wipes it.
std::string newKeyText() {
    std::string text = "# huffcrypt key file, made by huffcrypt --new-key; keep it secret\nkey = ";
    text.reserve(256);  // no reallocation leaves a copy of the key behind
    auto key = randomArray<8>();
    for (std::uint32_t& word : key) word &= 0xFFFF;  // 16-bit subkeys: RFC 4503's 128-bit key
    appendWords(text, key, 4);
    text += "\n";
    secureZero(key.data(), sizeof key);
    return text;
}

// Closes a descriptor when it goes.
struct Descriptor {
    int value = -1;
    ~Descriptor() {
        if (value >= 0) close(value);
    }
};

}  // namespace

struct stat writeNewKeyFile(const std::string& path) {
    std::string name = "key file " + path;
    auto failWith = [&](int error) -> void { throw std::system_error(error, std::generic_category(), name); };
    auto exists = [&] { throw std::runtime_error(name + ": exists already, and is not overwritten"); };
    struct stat entry {};
    if (lstat(path.c_str(), &entry) == 0) exists();
    makeDirectoriesFor(path, name);
    std::string last = lastNameOf(path);
    if (last.empty()) failWith(EISDIR);
    Descriptor directory{open(directoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (directory.value < 0) failWith(errno);

    // The key is written to a file without a name, which is linked into place once it is
    // complete and on the disk: a run killed half way leaves nothing, and linkat never replaces
    // an existing file. Where unnamed files cannot be made or linked (no O_TMPFILE, no /proc),
    // a named temporary file is written and linked instead.
    Descriptor file{openat(directory.value, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
    std::string self = file.value >= 0 ? "/proc/self/fd/" + std::to_string(file.value) : "";
    std::string temporary;
    if (file.value < 0 || access(self.c_str(), F_OK) != 0) {
        if (file.value < 0 && errno != EOPNOTSUPP && errno != EISDIR) failWith(errno);
        if (file.value >= 0) close(file.value);
        temporary = ".huffcrypt-part-" + std::to_string(getpid()) + "-" + last.substr(0, 200);
        file.value = openat(directory.value, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (file.value < 0) failWith(errno);
    }
    auto removeTemporary = [&] {
        if (!temporary.empty()) unlinkat(directory.value, temporary.c_str(), 0);
    };
    std::string text = newKeyText();
    int error = fchmod(file.value, 0600) == 0 ? 0 : errno;  // whatever the umask took away
    if (error == 0) error = writeAll(file.value, text.data(), text.size());
    secureZero(text.data(), text.size());
    if (error == 0 && fsync(file.value) != 0) error = errno;
    struct stat made {};
    if (error == 0 && fstat(file.value, &made) != 0) error = errno;
    if (error == 0) {
        int linked = temporary.empty() ? linkat(AT_FDCWD, self.c_str(), directory.value, last.c_str(), AT_SYMLINK_FOLLOW)
                                       : linkat(directory.value, temporary.c_str(), directory.value, last.c_str(), 0);
        if (linked != 0) error = errno;
    }
    removeTemporary();
    if (error == EEXIST) exists();
    if (error != 0) failWith(error);
    // The new name is on the disk once the directory is.
    Descriptor synced{openat(directory.value, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (synced.value >= 0) fsync(synced.value);
    return made;
}

void removeNewKeyFile(const std::string& path, const struct stat& made) {
    struct stat entry {};
    if (lstat(path.c_str(), &entry) == 0 && entry.st_dev == made.st_dev && entry.st_ino == made.st_ino) unlink(path.c_str());
}

std::string newIvText() {
    auto iv = randomArray<2>();
    std::string text;
    appendWords(text, iv, 8);
    secureZero(iv.data(), sizeof iv);
    return text;
}

}  // namespace huffcrypt
