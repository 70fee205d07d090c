// The background closes' queue: every close runs, also those still queued
// when it ends; closes run side by side on its workers; a drain waits for
// what was pushed before it; and the plain bytes waiting never pass the
// bound, except for one close heavier than the bound alone.
#include "mount/close_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace quillane::mount {
namespace {

TEST(CloseQueueTest, EveryCloseRunsAlsoThoseQueuedWhenItEnds) {
    std::atomic<int> ran{0};
    {
        CloseQueue queue(2, 1000);
        for (int i = 0; i < 200; ++i) queue.Push(1, [&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 200);
}

TEST(CloseQueueTest, ClosesRunSideBySideOnItsWorkers) {
    // Each close waits for the other to have started: one worker alone
    // would never get past the first.
    std::latch both_started(2);
    std::atomic<int> ran{0};
    CloseQueue queue(2, 1000);
    for (int i = 0; i < 2; ++i) {
        queue.Push(1, [&] {
            both_started.arrive_and_wait();
            ++ran;
        });
    }
    queue.Drain();
    EXPECT_EQ(ran.load(), 2);
}

TEST(CloseQueueTest, DrainWaitsForWhatWasPushedBefore) {
    CloseQueue queue(3, 1 << 20);
    std::latch release(1);
    std::atomic<bool> slow_ran{false};
    std::atomic<int> quick_ran{0};
    // A close that runs until told, then quick ones that finish before it.
    queue.Push(10, [&] {
        release.wait();
        slow_ran = true;
    });
    for (int i = 0; i < 20; ++i) queue.Push(10, [&] { ++quick_ran; });
    std::thread releaser([&] {
        // Once the quick ones are done, only the slow one holds the drain.
        while (quick_ran.load() < 20) std::this_thread::yield();
        release.count_down();
    });
    queue.Drain();
    EXPECT_TRUE(slow_ran.load()) << "the drain returned before a close pushed before it had run";
    EXPECT_EQ(quick_ran.load(), 20);
    EXPECT_EQ(queue.Waiting(), 0u);
    releaser.join();
}

TEST(CloseQueueTest, PlainBytesWaitingNeverPassTheBound) {
    constexpr std::uint64_t kBound = 100;
    constexpr std::uint64_t kLargest = 40;
    CloseQueue queue(2, kBound);
    std::atomic<std::uint64_t> most{0};
    std::atomic<bool> closes_may_run{false};
    std::atomic<int> ran{0};
    const auto note = [&] {
        const std::uint64_t now = queue.Waiting();
        std::uint64_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
    };
    // Writers push while the closes are held back, then on as they run.
    std::vector<std::thread> writers;
    for (int writer = 0; writer < 6; ++writer) {
        writers.emplace_back([&, writer] {
            for (int i = 0; i < 50; ++i) {
                const std::uint64_t bytes = 10 + static_cast<std::uint64_t>((writer * 7 + i * 13) % (kLargest - 9));
                queue.Push(bytes, [&] {
                    while (!closes_may_run.load()) std::this_thread::yield();
                    note();
                    ++ran;
                });
                note();
            }
        });
    }
    // The queue fills up to within one close of the bound, and no further.
    while (queue.Waiting() <= kBound - kLargest) std::this_thread::yield();
    note();
    closes_may_run = true;
    for (std::thread& writer : writers) writer.join();
    queue.Drain();
    EXPECT_EQ(ran.load(), 300);
    EXPECT_LE(most.load(), kBound);
}

TEST(CloseQueueTest, ACloseHeavierThanTheBoundRunsAlone) {
    CloseQueue queue(2, 100);
    std::atomic<std::uint64_t> waiting_while_heavy{0};
    std::atomic<int> ran{0};
    queue.Push(30, [&] { ++ran; });
    queue.Push(1000, [&] {
        waiting_while_heavy = queue.Waiting();
        ++ran;
    });
    queue.Push(30, [&] { ++ran; });
    queue.Drain();
    EXPECT_EQ(ran.load(), 3);
    EXPECT_EQ(waiting_while_heavy.load(), 1000u) << "another close was queued beside the heavy one";
}

TEST(CloseQueueTest, ACloseMayPushAnotherWithoutWaitingForRoom) {
    // One worker, a full queue: a close that waited for room would wait
    // for itself.
    CloseQueue queue(1, 10);
    std::atomic<int> ran{0};
    queue.Push(10, [&] {
        queue.Push(10, [&] { ++ran; });
        ++ran;
    });
    queue.Drain();  // the first, which pushed the second before it ended
    queue.Drain();
    EXPECT_EQ(ran.load(), 2);
}

}  // namespace
}  // namespace quillane::mount
