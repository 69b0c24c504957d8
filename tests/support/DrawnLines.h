#pragma once

#include <string>
#include <vector>

namespace huffcrypt::testing {

// The lines a progress line drew on a terminal, in order, as the terminal shows them: the text
// between carriage returns, without "erase to the end of the line" and without the spaces that
// pad or erase a line.
inline std::vector<std::string> drawnLines(const std::string& shown) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < shown.size()) {
        std::size_t end = shown.find('\r', start + 1);
        std::string line = shown.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line[0] == '\r') line.erase(0, 1);
        if (line.ends_with("\033[K")) line.erase(line.size() - 3);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        if (!line.empty()) lines.push_back(line);
        start = end == std::string::npos ? shown.size() : end;
    }
    return lines;
}

}  // namespace huffcrypt::testing
