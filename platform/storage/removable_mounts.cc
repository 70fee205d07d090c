// Discovery of the host's removable FAT mounts (see removable_mounts.h).
#include "platform/storage/removable_mounts.h"

#include <fstream>
#include <sstream>

#include "platform/core/mount_field.h"
#include "platform/core/utf.h"

namespace platform::storage {
namespace {

// True only if the path starts with "/media/" or "/run/media/" and is strictly longer than that
// prefix: "/media/usb" passes, "/media/" does not.
bool UnderRemovableMedia(const std::string& path) {
    for (std::string_view prefix : {"/media/", "/run/media/"}) {
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0) return true;
    }
    return false;
}

}  // namespace

// Takes the first three whitespace-separated fields of each line as device, mount point and type;
// a line with fewer fields or a non-FAT type is skipped.
std::vector<RemovableMount> ParseRemovableMounts(std::string_view mounts) {
    std::vector<RemovableMount> found;
    std::istringstream lines{std::string(mounts)};
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, mount_point, type;
        if (!(fields >> device >> mount_point >> type)) continue;
        if (type != "vfat" && type != "exfat" && type != "msdos") continue;
        std::string path = DecodedMountField(mount_point);
        while (path.size() > 1 && path.back() == '/') path.pop_back();
        if (!UnderRemovableMedia(path)) continue;
        std::u16string name;
        // The name is the last path component after trailing slashes are trimmed, so "/media/usb/"
        // gives "usb"; an empty or non-UTF-8 name drops the mount.
        if (!Utf8ToUtf16(path.substr(path.rfind('/') + 1), name) || name.empty()) continue;
        found.push_back(RemovableMount{std::move(name), std::move(path)});
    }
    return found;
}

std::vector<RemovableMount> HostRemovableMounts() {
    // An unreadable file yields empty text and so no mounts.
    std::ifstream file("/proc/self/mounts");
    std::ostringstream text;
    text << file.rdbuf();
    return ParseRemovableMounts(text.str());
}

}  // namespace platform::storage
