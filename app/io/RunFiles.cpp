/*
 * Opens a run's INPUT and OUTPUT, takes in the cipher key, and refuses combinations where one file
 * would serve two roles. SharedRunSettings loads the key and umask once, and each RunFiles built
 * from it copies them instead of loading its own. INPUT is opened before OUTPUT, because its
 * status limits a new file's mode and exposes an in-place output that is INPUT. The counts checks
 * come later and compare against the files already held here.
 */
#include "io/RunFiles.h"

#include <unistd.h>

#include <stdexcept>

#include "huffcrypt/huffcrypt.hpp"

namespace huffcrypt {

namespace {

// Where a copy of input that can be read only once goes when it outgrows memory.
std::string spillDirectory(const EnvironmentLookup& environment) {
    const char* directory = environment("TMPDIR");
    return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

// Inode numbers repeat across file systems, so the device must match too.
bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::string shown(const std::string& path) { return path == "-" ? "standard output" : path; }

}  // namespace

SharedRunSettings::SharedRunSettings(const EnvironmentLookup& environment)
    : key(loadCipherSettings(environment, &keyFile, &hasSettingsIv)), umask(OutputFile::currentUmask()) {}

// A plain memset on an object about to die may be optimized away, leaving the key in memory.
SharedRunSettings::~SharedRunSettings() { secureZero(&key, sizeof key); }

RunFiles::RunFiles(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment,
                   OutputFile::Terminal outputTerminal, bool settingsIv, const SharedRunSettings* shared)
    : input(inputPath == "-" ? std::make_unique<InputFile>(STDIN_FILENO, "standard input", spillDirectory(environment))
                             : std::make_unique<InputFile>(inputPath, spillDirectory(environment))),
      key(shared != nullptr ? shared->key
                            : loadCipherSettings(environment, &keyFile, settingsIv ? nullptr : &hasSettingsIv)),
      umask(shared != nullptr ? shared->umask : OutputFile::currentUmask()) {
    if (shared != nullptr) {
        keyFile = shared->keyFile;
        hasSettingsIv = shared->hasSettingsIv;
        if (settingsIv && !hasSettingsIv) {
            // A throwing constructor never reaches its destructor, so the key copy is wiped by
            // hand.
            secureZero(&key, sizeof key);
            throw std::runtime_error(kNoIvMessage);
        }
    }
    if (settingsIv) hasSettingsIv = true;
    // Leaves output null, which the counts checks below allow for.
    if (outputPath.empty()) return;
    try {
        output = outputPath == "-"
                     ? std::make_unique<OutputFile>(OutputFile::StandardOutput{}, &input->status(), outputTerminal)
                     : std::make_unique<OutputFile>(outputPath, &input->status(), outputTerminal, umask);
        // Compares device and inode, so a link to the key file is caught too; a path that names no
        // file yet matches nothing.
        if (output->leadsTo(keyFile.status)) {
            throw std::runtime_error(shown(outputPath) + ": OUTPUT would be the key file in use (key file " + keyFile.path + ")");
        }
    } catch (...) {
        secureZero(&key, sizeof key);
        throw;
    }
}

RunFiles::~RunFiles() { secureZero(&key, sizeof key); }

// OutputFile itself refuses INPUT just for files written in place; a regular INPUT, which would be
// replaced, is caught here.
std::unique_ptr<OutputFile> RunFiles::openCountsOutput(const std::string& path) const {
    constexpr OutputFile::Terminal kText = OutputFile::Terminal::kAllowed;
    auto counts = path == "-" ? std::make_unique<OutputFile>(OutputFile::StandardOutput{}, &input->status(), kText)
                              : std::make_unique<OutputFile>(path, &input->status(), kText, umask);
    auto refuse = [&](const std::string& what) { throw std::runtime_error(shown(path) + ": the counts file would be " + what); };
    if (counts->leadsTo(keyFile.status)) refuse("the key file in use (key file " + keyFile.path + ")");
    // A character device read and written (/dev/null) is two streams, not one file.
    if (counts->leadsTo(input->status()) && !S_ISCHR(input->status().st_mode)) refuse("INPUT itself");
    // Also catches two paths to one file not made yet, by directory and name.
    if (output && counts->sameTarget(*output)) refuse("OUTPUT itself");
    return counts;
}

// Here the counts are read, so a character device shared with INPUT gets no exemption.
void RunFiles::checkCountsInput(const struct stat& counts, const std::string& path) const {
    std::string name = path == "-" ? "standard input" : path;
    if (sameFile(counts, input->status())) throw std::runtime_error(name + ": the counts file would be INPUT itself");
    if (output && output->leadsTo(counts)) throw std::runtime_error(name + ": OUTPUT would be the counts file itself");
}

}  // namespace huffcrypt
