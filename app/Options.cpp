#include "app/Options.h"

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
};

}  // namespace

Options parseOptions(const std::vector<std::string>& arguments) {
    Options options;
    bool optionsEnded = false;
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
        if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
            options.operands.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (argument.starts_with("--")) {
            if (!set([&](const Flag& flag) { return argument == flag.name; }) && options.unknownOption.empty()) {
                options.unknownOption = argument;
            }
        } else {
            for (char letter : argument.substr(1)) {
                if (!set([&](const Flag& flag) { return flag.letter != 0 && letter == flag.letter; }) &&
                    options.unknownOption.empty()) {
                    options.unknownOption = std::string("-") + letter;
                }
            }
        }
    }
    return options;
}

}  // namespace huffcrypt
