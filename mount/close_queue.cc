// The mount's background closes (see close_queue.h).
#include "mount/close_queue.h"

#include <algorithm>
#include <utility>

namespace quillane::mount {
namespace {

// Set on the workers: a close that pushes another must not wait for room
// that only the workers make.
thread_local bool on_worker = false;

}  // namespace

CloseQueue::CloseQueue(unsigned workers, std::uint64_t bound) : worker_count_(std::max(1u, workers)), bound_(bound) {}

CloseQueue::~CloseQueue() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    queued_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

void CloseQueue::Push(std::uint64_t bytes, Close close) {
    std::unique_lock lock(mutex_);
    // An empty queue takes any close, or a file bigger than the bound
    // could never be closed.
    done_.wait(lock, [&] {
        return on_worker || waiting_bytes_ == 0 || bytes <= bound_ - std::min(bound_, waiting_bytes_);
    });
    if (workers_.empty()) {
        for (unsigned i = 0; i < worker_count_; ++i) workers_.emplace_back([this] { Work(); });
    }
    const std::uint64_t number = ++pushed_;
    waiting_bytes_ += bytes;
    unfinished_.insert(number);
    entries_.push_back(Entry{number, bytes, std::move(close)});
    lock.unlock();
    queued_.notify_one();
}

void CloseQueue::Drain() {
    std::unique_lock lock(mutex_);
    const std::uint64_t last = pushed_;
    done_.wait(lock, [&] { return unfinished_.empty() || *unfinished_.begin() > last; });
}

std::uint64_t CloseQueue::Waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_bytes_;
}

void CloseQueue::Work() {
    on_worker = true;
    std::unique_lock lock(mutex_);
    for (;;) {
        queued_.wait(lock, [&] { return ending_ || !entries_.empty(); });
        // Ending: what is queued still runs, so no close is lost.
        if (entries_.empty()) return;
        Entry entry = std::move(entries_.front());
        entries_.pop_front();
        lock.unlock();
        entry.close();
        entry.close = nullptr;  // what it held goes before the close counts as run
        lock.lock();
        waiting_bytes_ -= entry.bytes;
        unfinished_.erase(entry.number);
        done_.notify_all();
    }
}

}  // namespace quillane::mount
