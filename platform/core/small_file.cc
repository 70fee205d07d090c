/*
 * Reads a host file into a string in 4096-byte chunks until it ends or at least `limit` bytes are
 * held, then cuts the result to `limit`.
 */
#include "platform/core/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    // /proc entries say size 0, so the file is read until its end.
    char chunk[4096];
    while (text.size() < limit) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is tried again, not taken as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    // The last chunk can carry the text past the limit: with limit 5000, two reads of 4096 hold
    // 8192 bytes, cut back to 5000.
    if (text.size() > limit) text.resize(limit);
    return text;
}

}  // namespace platform
