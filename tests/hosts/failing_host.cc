// Starting and ending failing-close-host for a test (see failing_host.h).
#include "tests/hosts/failing_host.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "mount/mount_points.h"

// Processes started below get this process's environment, so a child sees the QUILLANE_REGISTRY
// that a test's Scratch has set.
extern char** environ;

namespace quillane::test_hosts {
namespace {

// Bounds on waiting for the host to mount and to end; generous, as a loaded
// machine may be slow, and never unbounded.
constexpr auto kPatience = std::chrono::seconds(60);
constexpr auto kStep = std::chrono::milliseconds(20);

// Reaps `child` without blocking and is true only on the call that reaps it; after that waitpid
// fails, so callers set child_ to -1 right away.
bool ChildEnded(pid_t child) {
    int status = 0;
    return waitpid(child, &status, WNOHANG) == child;
}

}  // namespace

// Stop returns at once when no child is running, so a host whose Start failed or never ran can be
// destroyed.
FailingCloseHost::~FailingCloseHost() { Stop(); }

// Both globs are always passed; an empty listing glob matches no folder in the host, so by default
// no listing fails.
bool FailingCloseHost::Start(const std::string& backing, const std::string& mount_point, std::string* why,
                             const std::string& fail_glob, const std::string& fail_listing_glob) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) {
        *why = "no usable /dev/fuse";
        return false;
    }
    std::error_code ignored;
    std::filesystem::create_directories(mount_point, ignored);
    // Stored absolute so that the host, the mount check and Stop's fusermount3 all name the same
    // folder whatever the working directory is.
    mount_point_ = std::filesystem::absolute(mount_point).lexically_normal().string();
    std::vector<std::string> arguments = {QUILLANE_FAILING_CLOSE_HOST, "--fail", fail_glob, "--fail-listing",
                                          fail_listing_glob, backing, mount_point_};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // argv[0] is used as a path: posix_spawn does not search PATH.
    if (posix_spawn(&child_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        child_ = -1;
        *why = "cannot start failing-close-host";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!mount::IsMountPoint(mount_point_)) {
        // The host runs fuse_main in the foreground and exits when it cannot mount, so a child
        // that has ended before the mount appears means mounting failed.
        if (ChildEnded(child_)) {
            child_ = -1;
            *why = "failing-close-host could not mount (FUSE mounts not permitted here?)";
            return false;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // Stop unmounts whatever did appear and kills the child if it will not end.
            Stop();
            *why = "failing-close-host did not mount in time";
            return false;
        }
        std::this_thread::sleep_for(kStep);
    }
    return true;
}

// A plain unmount first, then a lazy one; unmounting makes the host's fuse_main return, so the
// child is awaited for up to 60 s and killed past that. False when the lazy unmount or the kill
// was needed.
bool FailingCloseHost::Stop() {
    if (child_ < 0) return true;
    bool clean = std::system(("fusermount3 -u '" + mount_point_ + "' 2>/dev/null").c_str()) == 0;
    if (!clean) std::system(("fusermount3 -uz '" + mount_point_ + "' 2>/dev/null").c_str());
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!ChildEnded(child_)) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child_, SIGKILL);
            waitpid(child_, nullptr, 0);
            clean = false;
            break;
        }
        std::this_thread::sleep_for(kStep);
    }
    child_ = -1;
    return clean;
}

}  // namespace quillane::test_hosts
