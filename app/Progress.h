#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace huffcrypt {

// One progress line on stderr for long runs: only when stderr is a terminal, only once a run has
// lasted a second, redrawn a few times a second, and erased before anything else is printed.
// Scripts, whose stderr is no terminal, never see it.
//
// The line shows one percent for the whole run (the passes weighted by their usual share of its
// time), the current pass and its rate, and the time left; while INPUT of unknown length is read,
// the bytes read so far. It is cut to the terminal's width (read again after SIGWINCH), and where
// the terminal takes no escape sequences (TERM dumb or unset) it is drawn and erased with
// carriage returns and spaces alone.
class Progress {
public:
    struct Style {
        bool shown = false;    // stderr is a terminal and the user did not ask for quiet
        bool escapes = false;  // the terminal takes "erase to the end of the line"
    };

    // What the environment and stderr allow; TERM is the terminal's type, or null.
    static Style styleFor(const char* term);

    // Shows nothing until the first pass starts, and nothing at all unless style.shown.
    explicit Progress(Style style);
    ~Progress() { erase(); }

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // A run of one pass (decoding): its share of the run is the whole.
    static constexpr int kOnlyPass = 2;

    // Starts pass `pass` (0 counting, 1 encoding, or kOnlyPass) over totalBytes, 0 when not known yet.
    void startPass(int pass, const char* name, std::uint64_t totalBytes);

    // Another bytes of the current pass are done.
    void advance(std::uint64_t bytes);

    // Removes the line, if one is shown.
    void erase();

    // Erases the line if one is shown. Only async-signal-safe calls: for a handler of a
    // terminating signal.
    static void eraseFromSignalHandler() noexcept;

    // The text of the line for these figures, at most `width` characters.
    static std::string lineFor(const char* pass, double share, std::uint64_t passBytes, double passSeconds,
                               double secondsLeft, std::size_t width);

private:
    using Clock = std::chrono::steady_clock;

    void draw(Clock::time_point now);

    Style style_;
    const char* pass_ = "";
    int passIndex_ = 0;
    std::uint64_t totalBytes_ = 0;
    std::uint64_t passBytes_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point passStart_ = start_;
    Clock::time_point nextDraw_ = start_ + std::chrono::seconds(1);
    std::size_t width_ = 0;
};

}  // namespace huffcrypt
