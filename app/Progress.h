#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace huffcrypt {

// One progress line on stderr for long runs: only when stderr is a terminal, only once a run has
// lasted a second, redrawn a few times a second, and erased before anything else is printed.
// Scripts, whose stderr is no terminal, never see it.
class Progress {
public:
    // totalBytes: the input's size, 0 when unknown.
    Progress(std::uint64_t totalBytes, bool enabled);
    ~Progress() { erase(); }

    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Starts a pass over the input, named for the line ("counting", "encoding").
    void startPass(const char* name);

    // Another bytes of the current pass are done.
    void advance(std::uint64_t bytes);

    // Removes the line, if one is shown.
    void erase();

    static bool stderrIsTerminal();

    // Erases the line if one is shown. Only async-signal-safe calls: for a handler of a
    // terminating signal.
    static void eraseFromSignalHandler() noexcept;

private:
    using Clock = std::chrono::steady_clock;

    std::uint64_t totalBytes_;
    bool enabled_;
    const char* pass_ = "";
    std::uint64_t passBytes_ = 0;
    std::uint64_t doneBytes_ = 0;  // over all passes, for the rate
    Clock::time_point start_ = Clock::now();
    Clock::time_point nextDraw_ = start_ + std::chrono::seconds(1);
    bool shown_ = false;
};

}  // namespace huffcrypt
