/*
 * Draws, redraws and erases a single status line on stderr. A caller starts a pass and then
 * reports bytes through advance(), which limits how often draw() runs; draw() turns the bytes and
 * the elapsed time into figures, and lineFor() picks the longest wording that fits. The length of
 * the line on screen is kept at file scope, not in the object, because the static erase called
 * from a signal handler has no object to ask.
 */
#include "Progress.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "io/WriteAll.h"

namespace huffcrypt {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
// Used when the terminal cannot be asked for its width or reports 0 columns.
constexpr std::size_t kDefaultWidth = 80;

// The usual share of each pass in a run's time: counting about 40%, encoding with encryption
// about 60% (the stage benchmark's histogram and encode_encrypt on text).
constexpr double kPassShare[2] = {0.4, 0.6};

// What is on the terminal, for the signal handler and for erasing.
volatile sig_atomic_t shownLength = 0;
volatile sig_atomic_t escapesAllowed = 0;
// Starts at 1 so that the first draw measures the terminal without waiting for a resize.
volatile sig_atomic_t widthChanged = 1;

// A progress line that cannot be written is not worth failing the run for. writeAll is
// async-signal-safe (write and poll only), for the signal handler's erase.
void writeToStderr(const char* text, std::size_t length) { writeAll(STDERR_FILENO, text, length); }

// Writes from a constant array, without allocating, because the signal handler's erase comes
// through here. 80 spaces go out as 64 and then 16.
void writeSpaces(std::size_t count) {
    static const char kSpaces[64] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                                     ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    while (count > 0) {
        std::size_t piece = std::min(count, sizeof kSpaces);
        writeToStderr(kSpaces, piece);
        count -= piece;
    }
}

// Only async-signal-safe calls.
void eraseShownLine() noexcept {
    if (shownLength == 0) return;
    if (escapesAllowed) {
        writeToStderr("\r\033[K", 4);
    } else {
        writeToStderr("\r", 1);
        writeSpaces(static_cast<std::size_t>(shownLength));
        writeToStderr("\r", 1);
    }
    // Makes a second erase do nothing, such as the destructor's after an explicit one.
    shownLength = 0;
}

// Only sets a flag; the next draw() does the measuring, outside the handler.
void onWidthChange(int) { widthChanged = 1; }

std::size_t terminalWidth() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return kDefaultWidth;
    return size.ws_col;
}

std::string formatted(const char* format, double value) {
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// Rounds to the nearest second before splitting, so 59.6 gives "1:00" and not "0:60"; 3725 gives
// "1:02:05".
std::string duration(double seconds) {
    auto whole = static_cast<long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    }
    return text;
}

}  // namespace

Progress::Style Progress::styleFor(const char* term) {
    Style style;
    style.shown = isatty(STDERR_FILENO) == 1;
    style.escapes = term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
    return style;
}

Progress::Progress(Style style) : style_(style) {
    // A line never shown leaves the shared state alone: another Progress may be drawing one.
    if (!style_.shown) return;
    escapesAllowed = style.escapes ? 1 : 0;
    struct sigaction previous {};
    // The first call only asks what is installed. A handler set by someone else, or an ignored
    // signal, is left alone, and the width is then not measured again on a resize.
    if (sigaction(SIGWINCH, nullptr, &previous) == 0 && (previous.sa_flags & SA_SIGINFO) == 0 &&
        previous.sa_handler == SIG_DFL) {
        struct sigaction action {};
        action.sa_handler = onWidthChange;
        sigemptyset(&action.sa_mask);
        // Without this flag, resizing the window could make a blocking read or write elsewhere in
        // the run fail with EINTR.
        action.sa_flags = SA_RESTART;
        sigaction(SIGWINCH, &action, nullptr);
    }
}

void Progress::startPass(int pass, const char* name, std::uint64_t totalBytes) {
    // Only the pointer is kept, so the name must outlive the pass; a string literal does.
    pass_ = name;
    // The clamp keeps the index within 0 to 2. draw() handles 2 apart, so kPassShare is indexed
    // with 0 or 1 only.
    passIndex_ = std::clamp(pass, 0, kOnlyPass);
    totalBytes_ = totalBytes;
    passBytes_ = 0;
    passStart_ = Clock::now();
}

void Progress::advance(std::uint64_t bytes) {
    passBytes_ += bytes;
    if (!style_.shown) return;
    Clock::time_point now = Clock::now();
    if (now < nextDraw_) return;
    nextDraw_ = now + kRedrawInterval;
    draw(now);
}

// A negative share means that the total is unknown, a negative secondsLeft that there is no
// estimate. For 40%, 200 MB in 2 seconds and 9 seconds left, the full line "huffcrypt: 40%
// encoding, 100 MB/s, 0:09 left" has 44 characters; at width 40 the rate is dropped, which leaves
// 34.
std::string Progress::lineFor(const char* pass, double share, std::uint64_t passBytes, double passSeconds,
                              double secondsLeft, std::size_t width) {
    std::string rate = passSeconds > 0 ? formatted("%.0f MB/s", static_cast<double>(passBytes) / 1e6 / passSeconds) : "";
    std::vector<std::string> candidates;
    if (share < 0) {
        // The length is not known yet: what was read so far.
        std::string read = formatted("%.0f MB", static_cast<double>(passBytes) / 1e6);
        candidates = {"huffcrypt: " + std::string(pass) + " " + read + ", " + rate, "huffcrypt: " + read, read};
    } else {
        std::string percent = formatted("%.0f%%", std::min(share, 1.0) * 100);
        std::string left = secondsLeft >= 0 ? ", " + duration(secondsLeft) + " left" : "";
        candidates = {"huffcrypt: " + percent + " " + pass + ", " + rate + left, "huffcrypt: " + percent + " " + pass + left,
                      "huffcrypt: " + percent + left, percent + left, percent};
    }
    for (const std::string& candidate : candidates) {
        if (candidate.size() <= width) return candidate;
    }
    // Not even the shortest wording fits, so it is cut.
    return candidates.back().substr(0, width);
}

void Progress::draw(Clock::time_point now) {
    if (widthChanged) {
        widthChanged = 0;
        width_ = terminalWidth();
    }
    double passSeconds = std::chrono::duration<double>(now - passStart_).count();
    double share = -1, secondsLeft = -1;
    if (totalBytes_ > 0) {
        double done = std::min(1.0, static_cast<double>(passBytes_) / static_cast<double>(totalBytes_));
        // The second pass starts where the first one's share ends: half way through encoding the
        // run stands at 0.4 + 0.6 * 0.5 = 0.7.
        share = passIndex_ == kOnlyPass ? done : (passIndex_ == 1 ? kPassShare[0] : 0) + kPassShare[passIndex_] * done;
        double seconds = std::chrono::duration<double>(now - start_).count();
        // Assumes the rest goes at the average pace so far: 7 seconds at a share of 0.7 leave 7 *
        // 0.3 / 0.7 = 3. Up to 1% no time is given, as dividing by so small a share would make the
        // estimate jump.
        if (share > 0.01) secondsLeft = seconds * (1 - share) / share;
    }
    // The last column stays free: a line that fills it wraps on some terminals.
    std::string line = lineFor(pass_, share, passBytes_, passSeconds, secondsLeft, width_ > 1 ? width_ - 1 : 1);
    std::string text = "\r" + line;
    auto previous = static_cast<std::size_t>(shownLength);
    if (style_.escapes) {
        text += "\033[K";
    } else if (previous > line.size()) {
        // Spaces cover the tail of a longer earlier line: 34 characters after 44 get 10 spaces.
        text += std::string(previous - line.size(), ' ');
    }
    writeToStderr(text.data(), text.size());
    // Keeps the longest length since the last erase, so that erasing with spaces reaches every
    // column that was written.
    shownLength = static_cast<sig_atomic_t>(std::max(previous, line.size()));
}

void Progress::erase() {
    // A Progress that shows nothing must not erase a line drawn by another one.
    if (style_.shown) eraseShownLine();
}

void Progress::eraseFromSignalHandler() noexcept { eraseShownLine(); }

}  // namespace huffcrypt
