// One server per card (see card_lock.h).
#include "platform/storage/card_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/core/small_file.h"
#include "platform/fat/unique_fd.h"

namespace platform {
namespace {

constexpr int kLockAttempts = 4;
constexpr std::chrono::milliseconds kLockRetryPause{15};

std::string NotePath(const struct stat& status) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const char* temporary = std::getenv("TMPDIR");
    const std::string folder = runtime != nullptr && *runtime != 0      ? runtime
                               : temporary != nullptr && *temporary != 0 ? temporary
                                                                         : "/tmp";
    return folder + "/quillane-card-" + std::to_string(status.st_dev) + "-" + std::to_string(status.st_ino) +
           ".holder";
}

// This process's command line, its words joined by spaces.
std::string OwnCommandLine() {
    std::string text = platform::ReadSmallFile("/proc/self/cmdline").value_or("");
    while (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    // The program by its name, not the folder it was started from.
    const size_t space = text.find(' ');
    const size_t slash = text.rfind('/', space);
    if (slash != std::string::npos) text.erase(0, slash + 1);
    return text.empty() ? "a program" : text;
}

void WriteNote(const std::string& path) {
    const std::string temporary = path + "." + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "`" << OwnCommandLine() << "`";
        if (!out) return;  // no note: a refusal then names no holder
    }
    std::rename(temporary.c_str(), path.c_str());
}

// Who the note of the folder with `status` names, or "another program".
std::string HolderOf(const struct stat& status) {
    std::string holder = ReadSmallFile(NotePath(status), 4096).value_or("");
    return holder.empty() ? "another program" : holder;
}

// Whether a server holds the folder open at `fd`: tried with a shared lock,
// given back at once, which only a server's exclusive lock refuses.
bool HeldByAServer(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) return errno == EWOULDBLOCK;
    ::flock(fd, LOCK_UN);
    return false;
}

// The nearest folder above `host_dir` that a server holds, or nothing: a
// folder inside a served card is part of that card, and changing it would
// replace files under that server.
std::optional<std::string> ServedFolderAbove(const std::string& host_dir, struct stat* served) {
    std::error_code error;
    const std::filesystem::path folder = std::filesystem::canonical(host_dir, error);
    if (error) return std::nullopt;
    for (std::filesystem::path above = folder.parent_path(); !above.empty(); above = above.parent_path()) {
        const fat::UniqueFd fd(::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.Valid() && HeldByAServer(fd.Get()) && ::fstat(fd.Get(), served) == 0) return above.string();
        if (above == above.root_path()) break;
    }
    return std::nullopt;
}

// The first folder below the folder open at `fd` that a server holds, or
// nothing: serving a card that holds a served card would replace files
// under that server too. The walk stays on the card's own file system and
// follows no links.
std::optional<std::string> ServedFolderBelow(int fd, const std::string& path, dev_t device, struct stat* served) {
    DIR* listing = ::fdopendir(::dup(fd));
    if (listing == nullptr) return std::nullopt;
    std::optional<std::string> found;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name(entry->d_name);
        if (name == "." || name == ".." || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) continue;
        const fat::UniqueFd inner(::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat status {};
        if (!inner.Valid() || ::fstat(inner.Get(), &status) != 0 || status.st_dev != device) continue;
        const std::string inner_path = path + "/" + entry->d_name;
        if (HeldByAServer(inner.Get())) {
            *served = status;
            found = inner_path;
        } else {
            found = ServedFolderBelow(inner.Get(), inner_path, device, served);
        }
        if (found) break;
    }
    ::closedir(listing);
    return found;
}

}  // namespace

std::unique_ptr<CardLock> CardLock::Take(const std::string& host_dir, std::string* message) {
    const int fd = ::open(host_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) {
        *message = host_dir + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    const std::string note = NotePath(status);
    // A program that serves a card inside this one tries this folder's lock
    // for an instant (ServedFolderAbove): asked again a few times, that is
    // never taken for a server.
    bool refused = false;
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(kLockRetryPause);
        refused = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (!refused) break;
    }
    if (refused) {
        ::close(fd);
        *message = host_dir + " is already served by " + HolderOf(status) +
                   "; only one program may serve a card at a time";
        return nullptr;
    }
    std::unique_ptr<CardLock> lock(new CardLock(fd, note));
    struct stat served {};
    if (const std::optional<std::string> above = ServedFolderAbove(host_dir, &served)) {
        *message = host_dir + " is inside " + *above + ", which is already served by " + HolderOf(served) +
                   "; only one program may serve a card at a time";
        return nullptr;  // the lock just taken goes with it
    }
    if (const std::optional<std::string> below = ServedFolderBelow(fd, host_dir, status.st_dev, &served)) {
        *message = host_dir + " holds " + *below + ", which is already served by " + HolderOf(served) +
                   "; only one program may serve a card at a time";
        return nullptr;
    }
    WriteNote(note);
    return lock;
}

CardLock::~CardLock() {
    ::unlink(note_path_.c_str());
    ::close(fd_);
}

}  // namespace platform
