// The mount's background closes: the filter's close of a written file (its
// recompression) runs on worker threads, one per core, so that a program's
// close(2) returns at the speed of its writes.
//
// The queue is bounded by the plain bytes that its closes have still to
// encode (counted from the push until the close has run): a push that would
// pass the bound waits until enough has been encoded, so fast writers are
// slowed down rather than leaving ever more plain copies on the card. A
// close heavier than the bound is taken once the queue is empty.
//
// Workers start with the first push, not before: the mount forks into the
// background after it is set up, and threads do not survive a fork.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quillane::mount {

class CloseQueue {
public:
    using Close = std::function<void()>;

    // `workers` threads (at least one) and `bound` plain bytes at most waiting.
    CloseQueue(unsigned workers, std::uint64_t bound);
    CloseQueue(const CloseQueue&) = delete;
    CloseQueue& operator=(const CloseQueue&) = delete;
    // Runs every close still queued, then ends the workers.
    ~CloseQueue();

    // Queues `close`, which stands for `bytes` plain bytes, waiting for room
    // first (but not when a close pushes it). A close must not throw.
    void Push(std::uint64_t bytes, Close close);
    // Waits until every close pushed before the call has run.
    void Drain();

    // Plain bytes of the closes queued or running.
    std::uint64_t Waiting() const;

private:
    struct Entry {
        std::uint64_t number;  // in the order of the pushes
        std::uint64_t bytes;
        Close close;
    };

    void Work();

    const unsigned worker_count_;
    const std::uint64_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable queued_;  // a close was queued, or the queue ends
    std::condition_variable done_;    // a close has run
    std::deque<Entry> entries_;
    std::uint64_t waiting_bytes_ = 0;  // of the closes queued or running
    std::uint64_t pushed_ = 0;         // closes ever pushed
    std::set<std::uint64_t> unfinished_;  // numbers of the closes queued or running
    bool ending_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace quillane::mount
