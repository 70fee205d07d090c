// The times a folder shows while closes run in the background (see
// folder_times.h).
#include "mount/folder_times.h"

namespace quillane::mount {
namespace {

bool Same(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

void FolderTimes::CloseQueued(NodeNumber folder, const CardTime& card_time) {
    std::lock_guard lock(mutex_);
    auto found = folders_.find(folder);
    if (found == folders_.end()) found = folders_.emplace(folder, Folder{.shown = card_time()}).first;
    ++found->second.closes;
}

void FolderTimes::CloseRan(NodeNumber folder, const CardTime& card_time) {
    std::lock_guard lock(mutex_);
    const auto found = folders_.find(folder);
    if (found == folders_.end() || found->second.closes == 0) return;
    if (--found->second.closes == 0) found->second.settled = card_time();
}

void FolderTimes::Changed(NodeNumber folder, const CardTime& card_time) {
    std::lock_guard lock(mutex_);
    const auto found = folders_.find(folder);
    if (found == folders_.end()) return;
    // Newer than anything its closes did before: shown from now on, and the
    // card's own time once they are all done.
    if (found->second.closes == 0) {
        folders_.erase(found);
    } else {
        found->second.shown = card_time();
    }
}

timespec FolderTimes::Shown(NodeNumber folder, const timespec& card_time) {
    std::lock_guard lock(mutex_);
    const auto found = folders_.find(folder);
    if (found == folders_.end()) return card_time;
    const Folder& followed = found->second;
    // Kept until a program changes the folder: a look that read the card
    // just before the last close ran must not end it.
    return followed.closes > 0 || Same(card_time, followed.settled) ? followed.shown : card_time;
}

}  // namespace quillane::mount
