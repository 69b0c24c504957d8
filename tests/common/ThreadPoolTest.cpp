// The threads of the passes: a pool runs job after job on the threads it made for the first,
// adding only those a later job needs beyond them, and a body's exception ends up in the job's
// failure.

#include "common/ThreadPool.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace huffcrypt::threads {
namespace {

// The thread each index of a job of `count` ran on.
std::vector<std::thread::id> threadsOfAJob(Pool& pool, unsigned count) {
    std::vector<std::thread::id> ids(count);
    Failure failure;
    {
        Workers job(pool, count, failure, [&](unsigned index) { ids[index] = std::this_thread::get_id(); });
    }
    failure.rethrow();
    return ids;
}

TEST(WorkersTest, APoolRunsEveryJobOnTheThreadsItMadeBefore) {
    Pool pool;
    std::vector<std::thread::id> first = threadsOfAJob(pool, 3);
    std::vector<std::thread::id> smaller = threadsOfAJob(pool, 2);
    std::vector<std::thread::id> larger = threadsOfAJob(pool, 4);
    for (unsigned index = 0; index < 3; ++index) {
        EXPECT_NE(first[index], std::this_thread::get_id());
        for (unsigned other = 0; other < index; ++other) EXPECT_NE(first[index], first[other]);
    }
    EXPECT_EQ(smaller, std::vector(first.begin(), first.begin() + 2));
    EXPECT_EQ(std::vector(larger.begin(), larger.begin() + 3), first);
    for (std::thread::id id : first) EXPECT_NE(larger[3], id);
}

TEST(WorkersTest, ABodysExceptionIsTheJobsFailureAndTheOtherBodiesStillRun) {
    Pool pool;
    for (int job = 0; job < 2; ++job) {
        SCOPED_TRACE("job " + std::to_string(job));
        std::vector<int> ran(4, 0);
        Failure failure;
        {
            Workers workers(pool, 4, failure, [&](unsigned index) {
                ran[index] = 1;
                if (index == 2) throw std::runtime_error("body 2 failed");
            });
        }
        EXPECT_EQ(ran, std::vector<int>(4, 1));
        EXPECT_TRUE(failure.stopped());
        try {
            failure.rethrow();
            ADD_FAILURE() << "the failure holds no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "body 2 failed");
        }
    }
}

TEST(WorkersTest, WorkersOfTheirOwnRunAndEndWithTheJob) {
    std::vector<std::thread::id> ids(3);
    Failure failure;
    {
        Workers workers(3, failure, [&](unsigned index) { ids[index] = std::this_thread::get_id(); });
    }
    failure.rethrow();
    for (std::thread::id id : ids) EXPECT_NE(id, std::thread::id());
}

}  // namespace
}  // namespace huffcrypt::threads
