#include "app/Progress.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace huffcrypt {

namespace {

constexpr auto kRedrawInterval = std::chrono::milliseconds(250);
constexpr char kErase[] = "\r\033[K";

// Whether a line is on the terminal, for the signal handler.
volatile sig_atomic_t lineShown = 0;

void writeToStderr(const char* text, std::size_t length) {
    // A progress line that cannot be written is not worth failing the run for.
    while (length > 0) {
        ssize_t written = write(STDERR_FILENO, text, length);
        if (written <= 0) return;
        text += written;
        length -= static_cast<std::size_t>(written);
    }
}

}  // namespace

Progress::Progress(std::uint64_t totalBytes, bool enabled) : totalBytes_(totalBytes), enabled_(enabled) {}

bool Progress::stderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

void Progress::startPass(const char* name) {
    pass_ = name;
    passBytes_ = 0;
}

void Progress::advance(std::uint64_t bytes) {
    passBytes_ += bytes;
    doneBytes_ += bytes;
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    if (now < nextDraw_) return;
    nextDraw_ = now + kRedrawInterval;
    double seconds = std::chrono::duration<double>(now - start_).count();
    double rate = static_cast<double>(doneBytes_) / 1e6 / seconds;
    char line[96];
    int length;
    if (totalBytes_ > 0) {
        double percent = 100.0 * static_cast<double>(passBytes_) / static_cast<double>(totalBytes_);
        length = std::snprintf(line, sizeof line, "\rhuffcrypt: %s %3.0f%%, %.0f MB/s\033[K", pass_,
                               percent > 100 ? 100.0 : percent, rate);
    } else {
        length = std::snprintf(line, sizeof line, "\rhuffcrypt: %s %.0f MB, %.0f MB/s\033[K", pass_,
                               static_cast<double>(passBytes_) / 1e6, rate);
    }
    if (length > 0) writeToStderr(line, static_cast<std::size_t>(length));
    shown_ = true;
    lineShown = 1;
}

void Progress::erase() {
    if (!shown_) return;
    writeToStderr(kErase, sizeof kErase - 1);
    shown_ = false;
    lineShown = 0;
}

void Progress::eraseFromSignalHandler() noexcept {
    if (lineShown) writeToStderr(kErase, sizeof kErase - 1);
}

}  // namespace huffcrypt
