// Mounts for the bench programs (see bench_mounts.h).
#include "bench/bench_mounts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "mount/mount_points.h"
#include "platform/registry/registry.h"

namespace {

// The registry key that SetExceptions creates or opens under HKEY_LOCAL_MACHINE; the list is
// stored in its value named Exception.
constexpr WCHAR kFilterKey[] = u"System\\StorageManager\\FATFS\\Filters\\Quillane";

}  // namespace

bool IsMounted(const std::string& point) { return quillane::mount::IsMountPoint(point); }

bool StartMount(RunningMount& mount, const std::vector<std::string>& command, const std::string& point,
                const std::string& log) {
    mount.point = point;
    mount.pid = ::fork();
    // In the child, both stdout and stderr are appended to the log, then the process becomes
    // `command`; exit code 127 marks an execv that failed.
    if (mount.pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        std::vector<char*> argv;
        for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
        // execv needs a null-terminated argv, and it takes command[0] as a path.
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // Polls every 10 ms for up to 2000 tries, about 20 s. A child that exits first gets pid -1, so
    // StopMount skips it. On a timeout the pid is kept, so StopMount can still end the driver.
    for (int waited = 0; waited < 2000; ++waited) {
        if (IsMounted(point)) return true;
        int status = 0;
        if (::waitpid(mount.pid, &status, WNOHANG) == mount.pid) {
            mount.pid = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void StopMount(RunningMount& mount) {
    if (mount.pid <= 0) return;
    const std::string quoted = "'" + mount.point + "'";
    // A non-zero exit from the plain unmount, for example a busy mount, falls back to a lazy
    // unmount.
    if (std::system(("fusermount3 -u " + quoted + " 2>/dev/null").c_str()) != 0) {
        std::system(("fusermount3 -u -z " + quoted + " 2>/dev/null").c_str());
    }
    int status = 0;
    // Allows the driver up to 6000 × 10 ms, about 60 s, to exit, then kills it and reaps it with a
    // blocking wait.
    for (int waited = 0; waited < 6000; ++waited) {
        if (::waitpid(mount.pid, &status, WNOHANG) == mount.pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(mount.pid, SIGKILL);
    ::waitpid(mount.pid, &status, 0);
}

bool SetExceptions(std::u16string_view text) {
    HKEY key = nullptr;
    if (platform::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kFilterKey, 0, nullptr, 0, 0, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    // The value is always 4096 bytes, each UTF-16 unit low byte first. For example, u".mp3" fills
    // 8 bytes and the zeros after them end the string.
    std::vector<BYTE> data(4096, 0);
    for (size_t i = 0; i < text.size(); ++i) {
        data[2 * i] = static_cast<BYTE>(text[i] & 0xFF);
        data[2 * i + 1] = static_cast<BYTE>(text[i] >> 8);
    }
    const bool ok = platform::RegSetValueExW(key, u"Exception", 0, REG_SZ, data.data(), 4096) == ERROR_SUCCESS;
    platform::RegCloseKey(key);
    return ok;
}

