/*
 * Prepares the process (core dumps, standard descriptors, signal handlers) before the command line
 * runs with the arguments and a lookup of environment variables.
 */
#include <cstdlib>
#include <string>
#include <vector>

#include "CommandLine.h"
#include "ProcessSetup.h"

int main(int argc, char** argv) {
    huffcrypt::forbidCoreDumps();
    if (!huffcrypt::openStandardDescriptors()) return huffcrypt::kExitFailure;
    huffcrypt::installSignalHandlers();
    // Leaves out the program name; an argc of 0 gives an empty list.
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return huffcrypt::runCommandLine(arguments, [](const char* name) { return std::getenv(name); });
}
