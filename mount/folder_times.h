// The times a folder shows while closes run in the background
// (close_queue.h). A close replaces its file in its folder (and passes its
// staging file through the card root), which moves those folders' times on
// the card although no program changed their entries, and at a moment no
// program chose: a program that looks at a folder, reads its files (which
// waits for their closes) and looks again (tar does) would find it changed.
// So a folder shows the time it had when the first of its closes was
// queued, or when a program last changed it through the mount since,
// until its time on the card moves once more after its closes have run
// (for any other reason: the card is the truth again).
//
// Times are the folder's last write on the card, as the host reports it.
#pragma once

#include <ctime>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "mount/node_table.h"

namespace quillane::mount {

class FolderTimes {
public:
    // Each call that changes what is followed asks `card_time` for the
    // folder's time on the card now, under the same lock, so the answers
    // come in the order of the changes; and only when it needs it.
    using CardTime = std::function<timespec()>;

    // A close that moves the folder's time was queued.
    void CloseQueued(NodeNumber folder, const CardTime& card_time);
    // One has run.
    void CloseRan(NodeNumber folder, const CardTime& card_time);
    // A program changed the folder's entries through the mount.
    void Changed(NodeNumber folder, const CardTime& card_time);
    // The time to show for the folder whose time on the card is `card_time`.
    timespec Shown(NodeNumber folder, const timespec& card_time);

private:
    struct Folder {
        unsigned closes = 0;  // queued or running
        timespec shown{};
        timespec settled{};  // the card's time after the last close ran
    };

    mutable std::mutex mutex_;
    std::unordered_map<NodeNumber, Folder> folders_;
};

}  // namespace quillane::mount
