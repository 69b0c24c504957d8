/*
 * Gathers what a run needs before its first pass and wipes the key when the run ends. The input is
 * opened first because finding an output needs its status.
 */
#include "app/RunFiles.h"

#include <unistd.h>

#include "platform/SecureZero.h"

namespace huffcrypt {

namespace {

// Where a copy of input that can be read only once goes when it outgrows memory.
std::string spillDirectory(const EnvironmentLookup& environment) {
    const char* directory = environment("TMPDIR");
    // An empty TMPDIR counts as unset.
    return directory != nullptr && *directory != '\0' ? directory : "/tmp";
}

}  // namespace

RunFiles::RunFiles(const std::string& inputPath, const std::string& outputPath, const EnvironmentLookup& environment,
                   OutputFile::Terminal outputTerminal)
    : input(inputPath == "-" ? std::make_unique<InputFile>(STDIN_FILENO, "standard input", spillDirectory(environment))
                             : std::make_unique<InputFile>(inputPath, spillDirectory(environment))),
      key(loadCipherSettings(environment)) {
    // The destructor does not run for an object whose constructor throws, so a failure to open the
    // output has to wipe the key here.
    try {
        output = openOutput(outputPath, outputTerminal);
    } catch (...) {
        secureZero(&key, sizeof key);
        throw;
    }
}

RunFiles::~RunFiles() { secureZero(&key, sizeof key); }

// Needs input to be set already, as the constructor ensures.
std::unique_ptr<OutputFile> RunFiles::openOutput(const std::string& path, OutputFile::Terminal terminal) const {
    return path == "-" ? std::make_unique<OutputFile>(OutputFile::StandardOutput{}, &input->status(), terminal)
                       : std::make_unique<OutputFile>(path, &input->status(), terminal);
}

}  // namespace huffcrypt
