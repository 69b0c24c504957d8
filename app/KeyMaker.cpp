#include "app/KeyMaker.h"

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

#include "platform/SecureZero.h"
#include "platform/WriteAll.h"

namespace huffcrypt {

namespace {

template <std::size_t Count>
std::array<std::uint32_t, Count> randomWords() {
    std::array<std::uint32_t, Count> words{};
    auto* bytes = reinterpret_cast<std::uint8_t*>(words.data());
    std::size_t filled = 0;
    while (filled < sizeof words) {
        ssize_t count = getrandom(bytes + filled, sizeof words - filled, 0);
        if (count < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            secureZero(words.data(), sizeof words);
            throw std::system_error(error, std::generic_category(), "getrandom");
        }
        filled += static_cast<std::size_t>(count);
    }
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

}  // namespace

void writeNewKeyFile(const std::string& path) {
    std::string name = "key file " + path;
    makeDirectoriesFor(path, name);
    int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    if (descriptor < 0) {
        if (errno == EEXIST) throw std::runtime_error(name + ": exists already, and is not overwritten");
        throw std::system_error(errno, std::generic_category(), name);
    }
    fchmod(descriptor, 0600);  // whatever the umask took away

    std::string text = "# huffcrypt key file, made by huffcrypt --new-key; keep it secret\nkey = ";
    text.reserve(256);  // no reallocation leaves a copy of the key behind
    auto key = randomWords<8>();
    for (std::uint32_t& word : key) word &= 0xFFFF;  // 16-bit subkeys: RFC 4503's 128-bit key
    appendWords(text, key, 4);
    text += "\niv = ";
    auto iv = randomWords<2>();
    appendWords(text, iv, 8);
    text += "\n";
    secureZero(key.data(), sizeof key);
    secureZero(iv.data(), sizeof iv);

    int error = writeAll(descriptor, text.data(), text.size());
    secureZero(text.data(), text.size());
    if (error == 0 && fsync(descriptor) != 0) error = errno;
    if (close(descriptor) != 0 && error == 0) error = errno;
    if (error != 0) {
        unlink(path.c_str());
        throw std::system_error(error, std::generic_category(), name);
    }
}

std::string newIvText() {
    auto iv = randomWords<2>();
    std::string text;
    appendWords(text, iv, 8);
    secureZero(iv.data(), sizeof iv);
    return text;
}

}  // namespace huffcrypt
