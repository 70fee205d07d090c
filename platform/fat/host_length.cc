// The length of a host file. Some FUSE-served FAT drivers refuse any
// truncate but to zero (EPERM): for them a length that is already right is
// left alone, and a longer one is reached by writing zeros, as FAT itself
// grows a file. A shorter one but zero stays refused.
//
// Such a driver (fusefat) frees the file's clusters when it empties it, but
// a descriptor that was open at the time keeps the chain it had: a write
// through it fails with EPERM and leaves the entry at its old length over
// freed clusters, which the next rename or delete of the file frees a
// second time, corrupting both FATs (and the driver may then spin on the
// broken chain). A descriptor opened after the truncate is sound. Nothing
// short of that damaging write tells such a descriptor apart, so every
// host gets the fresh descriptor, at the cost of one open.
#include "platform/fat/host_length.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/fat/host_error.h"
#include "platform/fat/unique_fd.h"

namespace platform::fat {
namespace {

// Puts a descriptor opened afresh on the file behind `fd` in its place,
// under the same number: a read or write of the handle on another thread
// meets the old descriptor or the new one, never a number closed and given
// to another file meanwhile. It is opened through the descriptor itself
// rather than a name, which another handle may have renamed or replaced.
// Where the file cannot be opened again (its creator made it read-only and
// still writes through its handle; no /proc), the old descriptor stays:
// the length is set either way, and the hosts that need the fresh one
// have no such modes to refuse it.
void ReopenInPlace(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The link is followed on purpose; nothing is made or emptied again.
    const UniqueFd fresh(open(self.c_str(), (flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC));
    if (fresh.Valid()) dup3(fresh.Get(), fd, O_CLOEXEC);
}

}  // namespace

DWORD SetHostLength(int fd, std::uint64_t length) {
    if (ftruncate(fd, static_cast<off_t>(length)) == 0) {
        ReopenInPlace(fd);
        return ERROR_SUCCESS;
    }
    const int truncate_errno = errno;
    struct stat status {};
    if (truncate_errno != EPERM || fstat(fd, &status) != 0) return ErrorFromErrno(truncate_errno);
    auto size = static_cast<std::uint64_t>(status.st_size);
    if (size == length) return ERROR_SUCCESS;
    if (size > length) return ErrorFromErrno(truncate_errno);
    static constexpr char kZeros[65536] = {};
    while (size < length) {
        const size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(sizeof kZeros, length - size));
        const ssize_t put = pwrite(fd, kZeros, chunk, static_cast<off_t>(size));
        if (put <= 0) return ErrorFromErrno(put < 0 ? errno : ENOSPC);
        size += static_cast<std::uint64_t>(put);
    }
    return ERROR_SUCCESS;
}

}  // namespace platform::fat
