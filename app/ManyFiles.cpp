#include "ManyFiles.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "CommandLine.h"
#include "Decoding.h"
#include "Encoding.h"
#include "FileTree.h"
#include "Progress.h"
#include "io/RunFiles.h"
#include "io/TerminatingSignals.h"
#include "io/WriteAll.h"
#include "huffcrypt/huffcrypt.hpp"

namespace huffcrypt {

namespace {

// What the last worker to finish sends the main thread, which waits for it among the signals.
constexpr int kWakeSignal = SIGURG;

// Thrown from the progress hook to stop a run: no std::exception, so that nothing on its way out
// of the run takes it for a failure to report.
struct RunStopped {};

// The signals the main thread takes while the files are worked on, instead of their handler: the
// terminating signals that are not ignored (SIGHUP under nohup stays ignored), but those that a
// fault raises in the thread that made it, and the wake-up.
sigset_t waitedSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signalNumber : terminatingSignals()) {
        switch (signalNumber) {
            case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGTRAP: case SIGSYS: case SIGABRT: continue;
            default: break;
        }
        struct sigaction action {};
        if (sigaction(signalNumber, nullptr, &action) == 0 && (action.sa_flags & SA_SIGINFO) == 0 &&
            action.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&signals, signalNumber);
    }
    sigaddset(&signals, kWakeSignal);
    return signals;
}

// Makes the directory `path` and the missing ones on the way from its first `existing`
// characters on, which name one that exists, with `mode` (0777 minus the umask); an existing one
// is taken as it is, through a symbolic link too, as mkdir -p takes it.
// @throws std::system_error or std::runtime_error "PATH: reason".
void makeDirectories(const std::string& path, mode_t mode, std::size_t existing = 0) {
    for (std::size_t slash = path.find('/', existing + 1);; slash = path.find('/', slash + 1)) {
        std::string directory = path.substr(0, slash);
        if (mkdir(directory.c_str(), mode) != 0) {
            int error = errno;
            struct stat status {};
            if (error != EEXIST) throw std::system_error(error, std::generic_category(), directory);
            if (stat(directory.c_str(), &status) != 0) throw std::system_error(errno, std::generic_category(), directory);
            if (!S_ISDIR(status.st_mode)) throw std::runtime_error(directory + ": exists and is not a directory");
        }
        if (slash == std::string::npos) return;
    }
}

// `name` under the directory `directory`.
std::string under(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// The one progress line of the whole set, and the report lines, which erase it first. Of a file's
// two passes each byte counts half, so that the line runs over the files' bytes once.
class SetReport {
public:
    SetReport(Progress::Style style, const char* pass, std::uint64_t totalBytes) : shown_(style.shown), progress_(style) {
        progress_.startPass(Progress::kOnlyPass, pass, totalBytes);
    }

    void line(const std::string& message) {
        std::string text = "huffcrypt: " + printable(message) + "\n";
        std::lock_guard lock(mutex_);
        progress_.erase();
        writeAll(STDERR_FILENO, text.data(), text.size());
    }

    void advance(std::uint64_t bytes) {
        if (!shown_) return;
        std::lock_guard lock(mutex_);
        readBytes_ += bytes;
        progress_.advance(readBytes_ / 2 - told_);
        told_ = readBytes_ / 2;
    }

    void erase() {
        std::lock_guard lock(mutex_);
        progress_.erase();
    }

private:
    bool shown_;
    std::mutex mutex_;
    Progress progress_;
    std::uint64_t readBytes_ = 0;
    std::uint64_t told_ = 0;
};

struct Totals {
    std::atomic<std::uint64_t> files{0};
    std::atomic<std::uint64_t> bytesIn{0};
    std::atomic<std::uint64_t> bytesOut{0};
    std::atomic<std::uint64_t> failed{0};
};

std::uint64_t sizeOf(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

class ManyFiles {
public:
    ManyFiles(const Options& options, const EnvironmentLookup& environment, const SharedRunSettings& shared,
              std::string outDir, SetReport& report, Totals& totals)
        : options_(options), environment_(environment), shared_(shared), outDir_(std::move(outDir)),
          report_(report), totals_(totals) {}

    // Works on the files on `workers` threads, each run on threadsEach; a terminating signal
    // stops them. @return the signal that stopped the run, or 0.
    int run(const std::vector<FoundFile>& files, unsigned workers, unsigned threadsEach) {
        files_ = &files;
        threadsEach_ = threadsEach;
        sigset_t waited = waitedSignals(), previous;
        // The threads start with these blocked, so that the signals come to the main thread's
        // sigwait alone, never to a handler while a worker is half way through a commit.
        pthread_sigmask(SIG_BLOCK, &waited, &previous);
        pthread_t mainThread = pthread_self();
        std::vector<std::thread> threads;
        for (unsigned index = 0; index < workers; ++index) {
            ++running_;
            try {
                threads.emplace_back([this, mainThread] {
                    work();
                    if (--running_ == 0) pthread_kill(mainThread, kWakeSignal);
                });
            } catch (const std::system_error& failure) {
                // A limit on processes: the threads that started do the work.
                --running_;
                if (threads.empty()) fail(std::string("cannot start a thread: ") + failure.code().message());
                break;
            }
        }
        int caught = 0;
        while (running_ > 0) {
            int signalNumber = 0;
            if (sigwait(&waited, &signalNumber) != 0 || signalNumber == kWakeSignal) continue;
            caught = signalNumber;
            stopped_ = true;
            break;
        }
        for (std::thread& thread : threads) thread.join();
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        return caught;
    }

private:
    void fail(const std::string& message) {
        ++totals_.failed;
        report_.line(message);
    }

    void work() {
        for (std::size_t index = next_++; index < files_->size() && !stopped_; index = next_++) {
            const FoundFile& file = (*files_)[index];
            try {
                try {
                    workOn(file);
                } catch (const std::bad_alloc&) {
                    // Everything the run held has been released by now.
                    throw std::runtime_error(file.path + ": out of memory");
                }
            } catch (const RunStopped&) {
                return;
            } catch (const std::exception& failure) {
                fail(failure.what());
            }
        }
    }

    // Makes DIR/name, once a run: the files of one directory all go into one.
    void makeDirectoryOnce(const std::string& name) {
        std::lock_guard lock(making_);
        if (made_.contains(name)) return;
        std::size_t existing = outDir_ == "/" ? 0 : outDir_.size();
        makeDirectories(under(outDir_, name), 0777 & ~shared_.umask, existing);
        made_.insert(name);
    }

    void workOn(const FoundFile& file) {
        const bool decoding = options_.decode;
        std::string output = under(outDir_, file.outputName) + (decoding ? "" : ".hc");
        std::string counts = decoding ? file.path + ".counts" : output + ".counts";
        if (!options_.force) {
            for (const std::string* path : {&output, decoding ? nullptr : &counts}) {
                struct stat status {};
                if (path != nullptr && lstat(path->c_str(), &status) == 0) {
                    return fail(*path + ": exists already; -f replaces it");
                }
            }
        }
        std::size_t slash = file.outputName.rfind('/');
        if (slash != std::string::npos) makeDirectoryOnce(file.outputName.substr(0, slash));
        // Exactly the run of the two-operand form, but for the set's progress line.
        EncodeOptions run;
        run.progress = false;
        run.durable = options_.sync;
        run.threads = threadsEach_;
        run.countsPath = decoding ? "" : counts;
        run.settingsIv = options_.settingsIv;
        run.unauthenticated = options_.unauthenticated;
        run.bytesRead = [this](std::uint64_t bytes) {
            if (stopped_) throw RunStopped{};
            report_.advance(bytes);
        };
        run.expectedInput = &file.status;
        run.shared = &shared_;
        if (decoding) {
            decodeFile(file.path, output, counts, environment_, run);
        } else {
            encodeFile(file.path, output, environment_, run);
        }
        ++totals_.files;
        totals_.bytesIn += static_cast<std::uint64_t>(file.status.st_size);
        if (options_.verbose) totals_.bytesOut += sizeOf(output) + (decoding ? 0 : sizeOf(counts));
    }

    const Options& options_;
    const EnvironmentLookup& environment_;
    const SharedRunSettings& shared_;
    std::string outDir_;
    SetReport& report_;
    Totals& totals_;
    const std::vector<FoundFile>* files_ = nullptr;
    unsigned threadsEach_ = 1;
    std::atomic<std::size_t> next_{0};
    std::atomic<unsigned> running_{0};
    std::atomic<bool> stopped_{false};
    std::mutex making_;
    std::set<std::string> made_;  // the directories under DIR made (or found) so far
};

// The operands' files, each output name once: a later file with the output of an earlier one is
// refused.
std::vector<FoundFile> uniqueOutputs(std::vector<FoundFile> files, const std::string& outDir, bool decoding,
                                     const std::function<void(const std::string&)>& fail) {
    std::vector<FoundFile> kept;
    std::map<std::string, std::string> takenBy;
    for (FoundFile& file : files) {
        auto [at, fresh] = takenBy.emplace(file.outputName, file.path);
        if (fresh) {
            kept.push_back(std::move(file));
        } else {
            fail(file.path + ": skipped: its output " + under(outDir, file.outputName) + (decoding ? "" : ".hc") +
                 " is that of " + at->second + " too");
        }
    }
    return kept;
}

}  // namespace

int runManyFiles(const Options& options, const EnvironmentLookup& environment) {
    Totals totals;
    std::string outDir = withoutTrailingSlashes(options.outDir);
    struct stat outDirStatus {};
    Progress::Style style = Progress::styleFor(environment("TERM"));
    style.shown = style.shown && !options.quiet;
    // Lines before the progress line starts; the first pass over a tree shows none.
    SetReport early({}, "", 0);
    auto failEarly = [&](const std::string& message) {
        ++totals.failed;
        early.line(message);
    };
    std::unique_ptr<SharedRunSettings> shared;
    try {
        // Read once for every file: a key that does not load fails the run once, first.
        shared = std::make_unique<SharedRunSettings>(environment);
        if (options.settingsIv && !shared->hasSettingsIv) {
            throw std::runtime_error("--settings-iv: the settings have no IV: set HUFFCRYPT_IV, or give the key file an iv line");
        }
        makeDirectories(outDir, 0777 & ~shared->umask);
        if (stat(outDir.c_str(), &outDirStatus) != 0) throw std::system_error(errno, std::generic_category(), outDir);
    } catch (const std::exception& failure) {
        early.line(failure.what());
        return kExitFailure;
    }

    TreeSearch search{options.recursive, options.force, options.decode, &outDirStatus};
    std::vector<FoundFile> files = findFiles(options.operands, search, [&](const std::string& path, const std::string& reason,
                                                                           bool failure) {
        if (failure) {
            failEarly(path + ": " + reason);
        } else if (!options.quiet) {
            early.line(path + ": " + reason);
        }
    });
    files = uniqueOutputs(std::move(files), outDir, options.decode, failEarly);

    std::uint64_t totalBytes = 0;
    for (const FoundFile& file : files) totalBytes += static_cast<std::uint64_t>(file.status.st_size);
    unsigned threads = threadsFor(options.threads);
    unsigned workers = static_cast<unsigned>(std::min<std::size_t>(threads, files.size()));
    int caught = 0;
    {
        SetReport report(style, options.decode ? "decoding" : "encoding", totalBytes);
        ManyFiles many(options, environment, *shared, outDir, report, totals);
        if (workers > 0) caught = many.run(files, workers, threads / workers);
        report.erase();
    }
    if (caught != 0) {
        // Every file being worked on has stopped and cleaned up: now the signal ends the process,
        // through its handler as in any run.
        raise(caught);
        return kExitFailure;
    }
    int status = totals.failed == 0 ? kExitSuccess : kExitFailure;
    if (options.verbose) {
        early.line(std::to_string(totals.files) + " files, " + std::to_string(totals.bytesIn) + " bytes in, " +
                   std::to_string(totals.bytesOut) + " bytes out, " + std::to_string(totals.failed) + " failed");
    }
    if (status == kExitSuccess && !options.quiet) {
        if (int error = writeAll(STDOUT_FILENO, "OK\n", 3); error != 0) {
            early.line(std::string("standard output: ") + std::strerror(error));
            return kExitFailure;
        }
    }
    return status;
}

}  // namespace huffcrypt
