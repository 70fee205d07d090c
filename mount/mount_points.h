// Whether a folder is a mount point right now, from /proc/self/mountinfo.
// For the mount's start and end, its tests, the reliability tests and the
// mount bench, which wait for a mount to come and go.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace quillane::mount {

// mountinfo writes a space, tab, newline or backslash in a path as a
// backslash and three octal digits.
inline std::string UnescapedMountPath(const std::string& field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        const auto octal = [&](size_t at) { return field[at] >= '0' && field[at] <= '7'; };
        if (field[i] == '\\' && i + 3 < field.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            path += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            path += field[i];
        }
    }
    return path;
}

inline bool IsMountPoint(const std::string& folder) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        fields >> id >> parent >> device >> root >> point;
        if (UnescapedMountPath(point) == folder) return true;
    }
    return false;
}

}  // namespace quillane::mount
