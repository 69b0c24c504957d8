#pragma once

// The helper threads of ParallelEncoder: a set of threads that all stop at the first failure.

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "files/TerminatingSignals.h"

namespace huffcrypt::threads {

// The first exception of any thread, and the flag that tells every thread to stop. Threads that
// wait on a condition under a mutex are woken when it is set.
class Failure {
public:
    // wakeAll: wakes every thread that waits; called without any lock held.
    explicit Failure(std::function<void()> wakeAll = {}) : wakeAll_(std::move(wakeAll)) {}

    void record(std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            if (!error_) error_ = error;
            stopped_.store(true);
        }
        if (wakeAll_) wakeAll_();
    }
    bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
    void rethrow() const {
        if (error_) std::rethrow_exception(error_);
    }

private:
    std::function<void()> wakeAll_;
    std::mutex mutex_;
    std::exception_ptr error_;
    std::atomic<bool> stopped_{false};
};

// Threads that run body, block the terminating signals (so that their handlers run on the
// calling thread, where the output file's state is guarded), record an exception in failure, and
// are joined when this goes, also when the caller throws.
//
// They begin body together, once all are made: a thread at work while the calling thread still
// makes the others competes with it for the address space's lock (its first allocations and page
// faults against the new stacks' mappings) and for a CPU: in traces of 100 MiB of text on 15
// cores the calling thread was held up 1.6 to 5.7 ms in the middle of making them, in three
// runs of four.
class Workers {
public:
    Workers(unsigned count, Failure& failure, const std::function<void(unsigned)>& body) : failure_(failure) {
        for (unsigned index = 0; index < count; ++index) {
            try {
                threads_.emplace_back([this, index, body] {
                    TerminatingSignalsBlocked blocked;
                    allMade_.wait(false);
                    try {
                        body(index);
                    } catch (...) {
                        failure_.record(std::current_exception());
                    }
                });
            } catch (const std::system_error& error) {
                // No thread to be had (EAGAIN: a limit on processes or threads): the pass stops.
                failure_.record(std::make_exception_ptr(std::system_error(error.code(), "cannot start a thread")));
                break;
            } catch (...) {
                failure_.record(std::current_exception());
                break;
            }
        }
        allMade_.store(true);
        allMade_.notify_all();
    }
    ~Workers() { join(); }
    void join() {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

private:
    Failure& failure_;
    std::atomic<bool> allMade_{false};
    std::vector<std::thread> threads_;
};

}  // namespace huffcrypt::threads
