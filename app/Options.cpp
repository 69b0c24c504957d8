#include "Options.h"

#include <string>

#include "huffcrypt/huffcrypt.hpp"

namespace huffcrypt {

namespace {

struct Flag {
    char letter;       // the short form, or 0
    const char* name;  // the long form
    bool Options::*field;
};

constexpr Flag kFlags[] = {
    {'h', "--help", &Options::help},       {'V', "--version", &Options::version}, {'q', "--quiet", &Options::quiet},
    {0, "--sync", &Options::sync},         {0, "--new-key", &Options::newKey},    {0, "--new-iv", &Options::newIv},
    {'d', "--decode", &Options::decode},   {'t', "--test", &Options::test},       {'l', "--list", &Options::list},
    {0, "--settings-iv", &Options::settingsIv}, {0, "--unauthenticated", &Options::unauthenticated},
    {'r', "--recursive", &Options::recursive}, {'f', "--force", &Options::force},  {'v', "--verbose", &Options::verbose},
};

constexpr unsigned kMostThreads = kMaxThreads;
static_assert(kMostThreads == 64, "the -T message below names the limit");

// The value of -T: a decimal number of threads, 0 to kMostThreads.
bool takeThreads(Options& options, const std::string& text) {
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned value = static_cast<unsigned>(std::stoul(text));
    if (value > kMostThreads) return false;
    options.threads = value;
    return true;
}

bool takeCountsPath(Options& options, const std::string& text) {
    options.countsPath = text;
    return !text.empty();
}

bool takeOutDir(Options& options, const std::string& text) {
    options.outDir = text;
    return !text.empty() && text != "-";
}

// An option that takes a value: joined ("-T4", "--threads=4") or as the next argument.
struct ValueOption {
    char letter;           // the short form, or 0
    const char* name;      // the long form
    const char* expected;  // what the value must be, for the message when it is not
    bool (*take)(Options&, const std::string&);  // false: the value is not what is expected
    bool isPath = false;   // the value names a file
};

constexpr ValueOption kValueOptions[] = {
    {'T', "--threads", "a number of threads from 0 (one per core) to 64", takeThreads},
    {0, "--counts", "a file name", takeCountsPath, true},
    {0, "--out-dir", "a directory name", takeOutDir, true},
};

}  // namespace

Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool optionsEnded = false;
    // The option that takes the next argument as its value, if one is waiting for it, and how it
    // was spelled.
    const ValueOption* waitingFor = nullptr;
    std::string waitingSpelling;
    auto takeValue = [&](const ValueOption& option, const std::string& spelling, const std::string& value) {
        if (!options.badValue.empty()) return;
        // "--counts -q in out" is far more likely a forgotten value than a file named "-q".
        if (option.isPath && value.size() > 1 && value[0] == '-') {
            options.badValue = spelling + ": expects " + option.expected + ", not an option ('" + value + "'); a file " +
                               "whose name starts with '-' is written ./" + value;
        } else if (!option.take(options, value)) {
            options.badValue = spelling + ": expects " + option.expected;
        }
    };
    // The value option whose long form the argument starts with ("--threads" or "--threads=").
    auto longValueOption = [](const std::string& argument) -> const ValueOption* {
        for (const ValueOption& option : kValueOptions) {
            std::string name = option.name;
            if (argument == name || argument.starts_with(name + "=")) return &option;
        }
        return nullptr;
    };
    // Sets the flag the option names. @return false for an option that is none.
    auto set = [&](auto matches) {
        for (const Flag& flag : kFlags) {
            if (matches(flag)) {
                options.*flag.field = true;
                return true;
            }
        }
        return false;
    };
    for (const std::string& argument : arguments) {
        if (waitingFor != nullptr) {
            takeValue(*waitingFor, waitingSpelling, argument);
            waitingFor = nullptr;
        } else if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            options.operands.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (const ValueOption* option = longValueOption(argument)) {
            std::size_t length = std::string(option->name).size();
            if (argument.size() == length) {
                waitingFor = option;
                waitingSpelling = option->name;
            } else {
                takeValue(*option, option->name, argument.substr(length + 1));
            }
        } else if (argument.starts_with("--")) {
            if (!set([&](const Flag& flag) { return argument == flag.name; }) && options.unknownOption.empty()) {
                options.unknownOption = argument;
            }
        } else {
            for (std::size_t at = 1; at < argument.size(); ++at) {
                char letter = argument[at];
                const ValueOption* valued = nullptr;
                for (const ValueOption& candidate : kValueOptions) {
                    if (candidate.letter != 0 && candidate.letter == letter) valued = &candidate;
                }
                if (valued != nullptr) {
                    // The rest of the argument is the value, or else the next argument is.
                    std::string spelling = std::string("-") + letter;
                    if (at + 1 < argument.size()) {
                        takeValue(*valued, spelling, argument.substr(at + 1));
                    } else {
                        waitingFor = valued;
                        waitingSpelling = spelling;
                    }
                    break;
                }
                if (!set([&](const Flag& flag) { return flag.letter != 0 && letter == flag.letter; }) &&
                    options.unknownOption.empty()) {
                    options.unknownOption = std::string("-") + letter;
                }
            }
        }
    }
    if (waitingFor != nullptr && options.badValue.empty()) options.badValue = waitingSpelling + ": expects a value";
    return options;
}

}  // namespace huffcrypt
