// The walk of a card's folder tree through the platform's file API, as a
// card conversion makes it: each folder's search ("P\*.*") yields its
// entries in the search's order, and a sub-folder is walked completely, with
// its own search, before its parent's search goes on. The open searches are
// kept on a stack of the walk's own, not the call stack, so no depth can
// exhaust it. Every path it builds stays within 255 characters (a buffer of
// 256 units with its NUL): what would not fit is passed over, never cut.
// Entries named "." or ".." are never walked, so a search that yields them
// cannot send the walk round in circles.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/core/types.h"

namespace platform {

// The longest path the walk builds, in UTF-16 units.
constexpr size_t kMaxWalkPath = 255;

struct FolderWalkEvents {
    // A file (any entry without the folder attribute, whatever its other
    // attributes): the folder it is in, its path, and its search entry.
    std::function<void(const std::u16string& folder, const std::u16string& path, const WIN32_FIND_DATAW& entry)>
        file;
    // A file or folder whose path, or a folder whose search pattern, would be
    // longer than kMaxWalkPath; a folder's contents go unseen.
    std::function<void(const std::u16string& path, bool is_folder)> too_long;
    // A folder whose search could not start for another reason than having
    // no entries (the error code from GetLastError).
    std::function<void(const std::u16string& folder, DWORD error)> unreadable;
};

// Walks `root` ("\Storage Card") and everything below it; any event may be
// left empty.
void WalkFolderTree(std::u16string_view root, const FolderWalkEvents& events);

}  // namespace platform
