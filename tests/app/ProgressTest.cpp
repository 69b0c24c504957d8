// The progress line's text for a width: the longest of its forms that fits, at exactly the width
// of each form and one column less, and the shortest form cut where none fits.

#include "app/Progress.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace huffcrypt {
namespace {

struct Figures {
    std::string name;
    const char* pass;
    double share;  // below 0: the length is not known
    std::uint64_t passBytes;
    double passSeconds;
    double secondsLeft;
    std::vector<std::string> forms;  // longest first
    std::string cut;                 // the shortest form at one column less
};

TEST(ProgressLineTest, TheLongestFormThatFits) {
    const std::vector<Figures> figures = {
        {"a known length", "encoding", 0.42, 12000000, 1.0, 3.0,
         {"huffcrypt: 42% encoding, 12 MB/s, 0:03 left", "huffcrypt: 42% encoding, 0:03 left", "huffcrypt: 42%, 0:03 left",
          "42%, 0:03 left", "42%"},
         "42"},
        {"a length not known yet", "counting", -1, 3000000, 2.0, -1,
         {"huffcrypt: counting 3 MB, 2 MB/s", "huffcrypt: 3 MB", "3 MB"}, "3 M"},
    };
    for (const Figures& line : figures) {
        SCOPED_TRACE(line.name);
        auto lineFor = [&](std::size_t width) {
            return Progress::lineFor(line.pass, line.share, line.passBytes, line.passSeconds, line.secondsLeft, width);
        };
        EXPECT_EQ(lineFor(200), line.forms.front());
        for (std::size_t form = 0; form < line.forms.size(); ++form) {
            const std::size_t width = line.forms[form].size();
            EXPECT_EQ(lineFor(width), line.forms[form]) << width << " columns";
            const std::string& shorter = form + 1 < line.forms.size() ? line.forms[form + 1] : line.cut;
            EXPECT_EQ(lineFor(width - 1), shorter) << width - 1 << " columns";
        }
    }
}

}  // namespace
}  // namespace huffcrypt
