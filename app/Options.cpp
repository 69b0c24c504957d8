#include "app/Options.h"

#include <string>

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
    {'d', "--decode", &Options::decode},
};

constexpr unsigned kMostThreads = 1024;

// The value of -T: a decimal number of threads, 0 to kMostThreads.
bool parseThreads(const std::string& text, unsigned& threads) {
    if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned value = static_cast<unsigned>(std::stoul(text));
    if (value > kMostThreads) return false;
    threads = value;
    return true;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool optionsEnded = false;
    // The option that takes the next argument as its value, if one is waiting for it.
    const char* waitingFor = nullptr;
    auto takeValue = [&](const char* option, const std::string& value) {
        if (std::string(option) == "--counts") {
            if (value.empty() && options.badValue.empty()) options.badValue = "--counts: expects a file name";
            options.countsPath = value;
        } else if (!parseThreads(value, options.threads) && options.badValue.empty()) {
            options.badValue = std::string(option) + ": expects a number of threads from 0 (one per core) to 1024";
        }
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
            takeValue(waitingFor, argument);
            waitingFor = nullptr;
        } else if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            options.operands.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument == "--threads" || argument == "--counts") {
            waitingFor = argument == "--threads" ? "--threads" : "--counts";
        } else if (argument.starts_with("--threads=")) {
            takeValue("--threads", argument.substr(10));
        } else if (argument.starts_with("--counts=")) {
            takeValue("--counts", argument.substr(9));
        } else if (argument.starts_with("--")) {
            if (!set([&](const Flag& flag) { return argument == flag.name; }) && options.unknownOption.empty()) {
                options.unknownOption = argument;
            }
        } else {
            for (std::size_t at = 1; at < argument.size(); ++at) {
                char letter = argument[at];
                if (letter == 'T') {
                    // The rest of the argument is the value, or else the next argument is.
                    if (at + 1 < argument.size()) {
                        takeValue("-T", argument.substr(at + 1));
                    } else {
                        waitingFor = "-T";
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
    if (waitingFor != nullptr && options.badValue.empty()) options.badValue = std::string(waitingFor) + ": expects a value";
    return options;
}

}  // namespace huffcrypt
