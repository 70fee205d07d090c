// Whether a folder is a mount point right now, from /proc/self/mountinfo.
// For the mount's start and end, its tests, the reliability tests and the
// mount bench, which wait for a mount to come and go.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "platform/core/mount_field.h"

namespace quillane::mount {

inline bool IsMountPoint(const std::string& folder) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (platform::DecodedMountField(point) == folder) return true;
    }
    return false;
}

}  // namespace quillane::mount
