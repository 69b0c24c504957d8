#pragma once

// The helper threads of ParallelEncoder and PieceDecoder: threads that all stop at the first
// failure, made once for a run.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/SignalMask.h"
#include "common/ThreadStart.h"

namespace huffcrypt::threads {

// What a thread waits on without a lock (std::atomic's wait and notify): 32 bits, the size of a
// futex, which the standard library then waits on directly. A 64-bit atomic is waited on through
// one of 16 words the whole process shares, whose notify_one wakes every thread waiting on any
// atomic that maps there: on 100 MiB of text on 15 cores the writer spent 24 ms of a 36 ms pass
// waking encoding threads that went back to sleep (doc/performance.md, "Threads").
using WaitWord = std::atomic<std::uint32_t>;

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

// Threads made once and given one job after another, so that the passes of a run share them:
// the second pass begins without making threads, on threads whose stacks are already mapped.
// They block every signal (so that a program's handlers run on its own threads). One job at a
// time.
class Pool {
public:
    using Body = std::function<void(unsigned)>;

    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    ~Pool() {
        for (auto& member : members_) post(*member, nullptr, nullptr);
        for (auto& member : members_) member->thread.join();
    }

    // Runs body(0) to body(count - 1) on threads of their own, making those the pool lacks
    // first, so that all begin together. A thread that cannot be made is recorded in failure
    // as "cannot start a thread", and the job runs on the threads there are.
    void start(unsigned count, const Body& body, Failure& failure) {
        grow(count, failure);
        count = std::min(count, static_cast<unsigned>(members_.size()));
        running_.store(count, std::memory_order_relaxed);
        for (unsigned index = 0; index < count; ++index) post(*members_[index], &body, &failure);
    }

    // Waits until every thread of the job has returned from body.
    void wait() {
        for (unsigned left = running_.load(std::memory_order_acquire); left != 0;
             left = running_.load(std::memory_order_acquire)) {
            running_.wait(left, std::memory_order_acquire);
        }
    }

private:
    struct Member {
        WaitWord posts{0};           // goes up when a job (or the end) is given
        const Body* body = nullptr;  // null: the pool ends
        Failure* failure = nullptr;
        std::thread thread;
    };

    void post(Member& member, const Body* body, Failure* failure) {
        member.body = body;
        member.failure = failure;
        member.posts.fetch_add(1, std::memory_order_release);
        member.posts.notify_one();
    }

    void grow(unsigned count, Failure& failure) {
        try {
            members_.reserve(count);  // so that no member with a thread is lost to a failed push_back
            while (members_.size() < count) {
                auto member = std::make_unique<Member>();
                Member& own = *member;
                const unsigned index = static_cast<unsigned>(members_.size());
                try {
                    member->thread = std::thread([this, &own, index] { serve(own, index); });
                } catch (const std::system_error& error) {
                    // No thread to be had: a limit on processes or threads, or no memory for its stack.
                    failure.record(
                        std::make_exception_ptr(std::system_error(threadStartError(error.code()), "cannot start a thread")));
                    return;
                }
                members_.push_back(std::move(member));
            }
        } catch (...) {
            failure.record(std::current_exception());
        }
    }

    void serve(Member& member, unsigned index) {
        AllSignalsBlocked blocked;
        for (std::uint32_t seen = 0;; ++seen) {
            member.posts.wait(seen, std::memory_order_acquire);
            if (member.body == nullptr) return;
            try {
                (*member.body)(index);
            } catch (...) {
                member.failure->record(std::current_exception());
            }
            if (running_.fetch_sub(1, std::memory_order_acq_rel) == 1) running_.notify_all();
        }
    }

    std::vector<std::unique_ptr<Member>> members_;
    std::atomic<unsigned> running_{0};  // threads of the job still in its body
};

// A job of `count` threads that run body and record an exception in failure, on a pool's
// threads or on threads of its own, and that is waited for when this goes, also when the caller
// throws.
//
// Its threads begin body together, once all are made: a thread at work while the calling thread
// still makes the others competes with it for the address space's lock (its first allocations
// and page faults against the new stacks' mappings) and for a CPU (doc/performance.md).
class Workers {
public:
    Workers(unsigned count, Failure& failure, const Pool::Body& body) : Workers(nullptr, count, failure, body) {}
    Workers(Pool& pool, unsigned count, Failure& failure, const Pool::Body& body)
        : Workers(&pool, count, failure, body) {}
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;
    ~Workers() { join(); }
    void join() { pool_.wait(); }

private:
    Workers(Pool* pool, unsigned count, Failure& failure, const Pool::Body& body)
        : pool_(pool != nullptr ? *pool : own_.emplace()), body_(body) {
        pool_.start(count, body_, failure);
    }

    std::optional<Pool> own_;  // first: it goes last, once its threads are joined
    Pool& pool_;
    Pool::Body body_;
};

}  // namespace huffcrypt::threads
