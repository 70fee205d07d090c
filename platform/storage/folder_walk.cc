// The walk of a card's folder tree (see folder_walk.h).
#include "platform/storage/folder_walk.h"

#include <vector>

#include "platform/core/last_error.h"
#include "platform/storage/file_api.h"

namespace platform {
namespace {

struct OpenSearch {
    HANDLE handle;
    std::u16string folder;
    WIN32_FIND_DATAW entry;  // the first entry until it is taken
    bool entry_pending;
};

// The open searches, innermost last; whatever ends the walk (an event that
// throws included) closes those still open.
struct SearchStack {
    std::vector<OpenSearch> searches;

    SearchStack() = default;
    SearchStack(const SearchStack&) = delete;
    SearchStack& operator=(const SearchStack&) = delete;
    ~SearchStack() {
        for (const OpenSearch& search : searches) FindClose(search.handle);
    }
};

// Starts the search of `folder` onto `stack`; false when it did not start
// (the folder has no entries, cannot be read, or its pattern is too long).
bool StartSearch(const std::u16string& folder, SearchStack& stack, const FolderWalkEvents& events) {
    const std::u16string pattern = folder + u"\\*.*";
    if (pattern.size() > kMaxWalkPath) {
        if (events.too_long) events.too_long(folder, true);
        return false;
    }
    OpenSearch search{INVALID_HANDLE_VALUE, folder, {}, true};
    search.handle = FindFirstFileW(pattern.c_str(), &search.entry);
    if (search.handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_NO_MORE_FILES && events.unreadable) {
            events.unreadable(folder, error);
        }
        return false;
    }
    try {
        stack.searches.push_back(std::move(search));
    } catch (...) {
        FindClose(search.handle);
        throw;
    }
    return true;
}

}  // namespace

void WalkFolderTree(std::u16string_view root, const FolderWalkEvents& events) {
    SearchStack stack;
    StartSearch(std::u16string(root), stack, events);
    while (!stack.searches.empty()) {
        OpenSearch& top = stack.searches.back();
        WIN32_FIND_DATAW entry;
        if (top.entry_pending) {
            entry = top.entry;
            top.entry_pending = false;
        } else if (!FindNextFileW(top.handle, &entry)) {
            FindClose(top.handle);
            stack.searches.pop_back();
            continue;
        }
        const std::u16string_view name(entry.cFileName);
        if (name.empty() || name == u"." || name == u"..") continue;
        std::u16string path = top.folder + u"\\" + std::u16string(name);
        const bool is_folder = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (path.size() > kMaxWalkPath) {
            if (events.too_long) events.too_long(path, is_folder);
            continue;
        }
        if (is_folder) {
            StartSearch(path, stack, events);  // `top` may move: not used again this turn
        } else if (events.file) {
            events.file(top.folder, path, entry);
        }
    }
}

}  // namespace platform
