// FAT attributes and file times of host objects (see metadata.h).
#include "platform/fat/metadata.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/fat/host_error.h"

namespace platform::fat {
namespace {

// Stored as text of eight hex digits, written with %08X by WriteAttributes and read back with
// strtoul in base 16.
constexpr char kAttributesName[] = "user.quillane.attributes";
// Stored as the raw eight bytes of one FILETIME number in host byte order; a read counts only when
// exactly eight bytes come back.
constexpr char kCreatedName[] = "user.quillane.created";

// 100 ns intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kUnixEpochInFileTime = 116444736000000000;

// A regular file with none of these three bits reads as read-only.
constexpr mode_t kAnyWrite = S_IWUSR | S_IWGRP | S_IWOTH;

// Joins the halves into one count of 100 ns intervals; Split undoes it, e.g. 0x100000002 splits
// into low 2 and high 1.
std::uint64_t Combine(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

FILETIME Split(std::uint64_t value) {
    return FILETIME{static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

// These mean the host has no extended attributes at all, unlike ENODATA, which means only that
// this name is missing.
bool Unsupported(int host_errno) { return host_errno == ENOTSUP || host_errno == ENOSYS; }

// Setting a user extended attribute needs write permission on the inode,
// which a read-only file does not give; the owner lends it for the moment.
// `status` is the object's fstat, taken by the caller.
int SetExtendedAttribute(int fd, const struct stat& status, const char* name, const void* value, size_t size) {
    // Only a regular file lends; e.g. mode 0444 becomes 0644 for the set and 0444 again after it.
    const bool lend = S_ISREG(status.st_mode) && (status.st_mode & S_IWUSR) == 0;
    // A failed chmod changed nothing, so its errno is returned and no attribute is set.
    if (lend && fchmod(fd, (status.st_mode & 07777) | S_IWUSR) != 0) return errno;
    const int result = fsetxattr(fd, name, value, size, 0) == 0 ? 0 : errno;
    // The mode goes back whether or not the set worked; a failure here is not reported, so the
    // result stays the set's.
    if (lend) fchmod(fd, status.st_mode & 07777);
    return result;
}

// For callers without a status: fstats the object first and returns that errno if the fstat fails.
int SetExtendedAttribute(int fd, const char* name, const void* value, size_t size) {
    struct stat status {};
    if (fstat(fd, &status) != 0) return errno;
    return SetExtendedAttribute(fd, status, name, value, size);
}

}  // namespace

// The vfat test comes first, so a vfat mount uses the kernel ioctls even if it would also answer
// extended-attribute calls.
AttributeStoreKind StoreKindFor(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) == 0 && info.f_type == MSDOS_SUPER_MAGIC) return AttributeStoreKind::kFatIoctl;
    // A host that has no extended attributes says so for any name; one that
    // has them says only that this one is missing.
    char probe;
    // A one-byte buffer is enough: ENODATA or ERANGE both leave the kind as kExtendedAttribute.
    if (fgetxattr(fd, kAttributesName, &probe, sizeof probe) < 0 && Unsupported(errno)) {
        return AttributeStoreKind::kVolumeMemory;
    }
    return AttributeStoreKind::kExtendedAttribute;
}

void AttributeStore::Forget(const struct stat& status) {
    // Only the memory kind puts anything in the map; kind_ is read without the lock because
    // SetKind comes before any other call.
    if (kind_ != AttributeStoreKind::kVolumeMemory) return;
    std::lock_guard lock(mutex_);
    kept_.erase(Key{status.st_dev, status.st_ino});
}

AttributeStore::Kept AttributeStore::Lookup(const struct stat& status) const {
    std::lock_guard lock(mutex_);
    const auto found = kept_.find(Key{status.st_dev, status.st_ino});
    // A missing entry gives a default Kept: no attributes and creation 0.
    return found == kept_.end() ? Kept{} : found->second;
}

void AttributeStore::KeepAttributes(const struct stat& status, DWORD attributes) {
    std::lock_guard lock(mutex_);
    // operator[] makes a default entry when needed, so keeping attributes leaves a kept creation
    // time as it was, and KeepCreation likewise.
    Kept& kept = kept_[Key{status.st_dev, status.st_ino}];
    kept.attributes = attributes;
    kept.has_attributes = true;
}

void AttributeStore::KeepCreation(const struct stat& status, std::uint64_t creation) {
    std::lock_guard lock(mutex_);
    kept_[Key{status.st_dev, status.st_ino}].creation = creation;
}

DWORD ReadAttributes(const AttributeStore& store, int fd, const struct stat& status) {
    DWORD attributes = 0;
    const AttributeStoreKind kind = store.Kind();
    // The ioctl needs a descriptor; with fd -1 on vfat no branch runs, and only the mode and
    // directory bits below decide.
    if (fd >= 0 && kind == AttributeStoreKind::kFatIoctl) {
        std::uint32_t fat = 0;
        if (ioctl(fd, FAT_IOCTL_GET_ATTRIBUTES, &fat) == 0) attributes = fat & kStoredAttributes;
    } else if (kind == AttributeStoreKind::kVolumeMemory) {
        const AttributeStore::Kept kept = store.Lookup(status);
        if (kept.has_attributes) attributes = kept.attributes;
    } else if (fd >= 0) {
        // At most 15 bytes are read, so the text stays terminated; strtoul stops at the first
        // non-hex character.
        char text[16] = {};
        const ssize_t length = fgetxattr(fd, kAttributesName, text, sizeof text - 1);
        if (length > 0) attributes = static_cast<DWORD>(std::strtoul(text, nullptr, 16)) & kStoredAttributes;
    }
    // Here read-only is cleared and set again from the mode, so the stored value decides only
    // hidden, system and archive.
    if (kind == AttributeStoreKind::kExtendedAttribute && S_ISREG(status.st_mode)) {
        // The mode bits are the truth for read-only: a host program may have
        // changed them since the extended attribute was written.
        attributes &= ~FILE_ATTRIBUTE_READONLY;
        if ((status.st_mode & kAnyWrite) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (kind == AttributeStoreKind::kVolumeMemory && S_ISREG(status.st_mode) && (status.st_mode & kAnyWrite) == 0) {
        // Kept for the volume's life, and read-only besides when the host
        // says so: such a host keeps no mode bits of ours.
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    if (S_ISDIR(status.st_mode)) attributes |= FILE_ATTRIBUTE_DIRECTORY;
    // A writable regular file with no stored bits gives FILE_ATTRIBUTE_NORMAL; a directory always
    // has its directory bit, so never NORMAL.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

DWORD WriteAttributes(AttributeStore& store, int fd, const struct stat& status, DWORD attributes) {
    // All three stores receive only the four stored bits.
    attributes &= kStoredAttributes;
    if (store.Kind() == AttributeStoreKind::kVolumeMemory) {
        store.KeepAttributes(status, attributes);
        return ERROR_SUCCESS;
    }
    if (store.Kind() == AttributeStoreKind::kFatIoctl) {
        std::uint32_t fat = attributes;
        // The value handed to the kernel keeps the directory bit for a directory, so it matches
        // the entry's type.
        if (S_ISDIR(status.st_mode)) fat |= ATTR_DIR;
        return ioctl(fd, FAT_IOCTL_SET_ATTRIBUTES, &fat) == 0 ? ERROR_SUCCESS : ErrorFromErrno(errno);
    }
    char text[16];
    // e.g. READONLY|ARCHIVE (0x21) is stored as "00000021"; any masked value gives length 8.
    const int length = std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(attributes));
    // The caller's status stands for the object's mode: an attribute write
    // that lends write permission gives it back before returning.
    const int set_errno = SetExtendedAttribute(fd, status, kAttributesName, text, static_cast<size_t>(length));
    // A host without extended attributes still goes on to the mode bits, which carry read-only.
    if (set_errno != 0 && !Unsupported(set_errno)) return ErrorFromErrno(set_errno);
    if (S_ISREG(status.st_mode)) {
        // Read-only clears all write bits (0664 becomes 0444); clearing it adds only the owner's
        // bit, and only when no write bit is left (0444 becomes 0644, 0664 stays).
        mode_t mode = status.st_mode & 07777;
        if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
            mode &= ~kAnyWrite;
        } else if ((mode & kAnyWrite) == 0) {
            mode |= S_IWUSR;
        }
        if (mode != (status.st_mode & 07777) && fchmod(fd, mode) != 0) return ErrorFromErrno(errno);
    }
    return ERROR_SUCCESS;
}

FileTimes ReadTimes(const AttributeStore& store, int fd, const struct stat& status) {
    FileTimes times{};
    times.last_write = FileTimeFromTimespec(status.st_mtim);
    times.last_access = FileTimeFromTimespec(status.st_atim);
    // The fallback when no kept, stored or birth time is found.
    times.creation = times.last_write;
    if (store.Kind() == AttributeStoreKind::kVolumeMemory) {
        // Zero marks "none kept", so a creation time of exactly zero falls back to the last-write
        // time.
        if (const std::uint64_t kept = store.Lookup(status).creation; kept != 0) times.creation = Split(kept);
        return times;
    }
    if (fd < 0) return times;
    std::uint64_t stored = 0;
    // The stored value wins over the host's birth time, because WriteTimes and RecordCreationTime
    // put the creation time there.
    if (fgetxattr(fd, kCreatedName, &stored, sizeof stored) == static_cast<ssize_t>(sizeof stored)) {
        times.creation = Split(stored);
        return times;
    }
    struct statx extended {};
    // The mask test is needed: a host that keeps no birth time leaves STATX_BTIME out of stx_mask.
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0 && (extended.stx_mask & STATX_BTIME) != 0) {
        const timespec birth{static_cast<time_t>(extended.stx_btime.tv_sec),
                             static_cast<long>(extended.stx_btime.tv_nsec)};
        times.creation = FileTimeFromTimespec(birth);
    }
    return times;
}

bool IsTimeGiven(const FILETIME* time) { return time != nullptr && Combine(*time) != 0; }

DWORD WriteTimes(AttributeStore& store, int fd, const FILETIME* creation, const FILETIME* last_access,
                 const FILETIME* last_write) {
    const auto given = IsTimeGiven;
    // Index 0 is access and 1 is write, as futimens takes them; a time not given stays UTIME_OMIT.
    timespec host[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (given(last_access)) host[0] = TimespecFromFileTime(*last_access);
    if (given(last_write)) host[1] = TimespecFromFileTime(*last_write);
    if (given(last_access) || given(last_write)) {
        if (const int error = SetHostTimes(fd, host); error != 0) return ErrorFromErrno(error);
    }
    // The memory store is keyed by device and inode, and no status is passed in, so this path
    // fstats.
    if (given(creation) && store.Kind() == AttributeStoreKind::kVolumeMemory) {
        struct stat status {};
        if (fstat(fd, &status) != 0) return ErrorFromErrno(errno);
        store.KeepCreation(status, Combine(*creation));
    } else if (given(creation)) {
        const std::uint64_t stored = Combine(*creation);
        const int set_errno = SetExtendedAttribute(fd, kCreatedName, &stored, sizeof stored);
        // A host without extended attributes just keeps no creation time; that is not an error.
        if (set_errno != 0 && !Unsupported(set_errno)) return ErrorFromErrno(set_errno);
    }
    return ERROR_SUCCESS;
}

int SetHostTimes(int fd, const timespec times[2]) {
    const bool access_left = times[0].tv_nsec == UTIME_OMIT;
    const bool write_left = times[1].tv_nsec == UTIME_OMIT;
    if (access_left && write_left) return 0;
    timespec both[2] = {times[0], times[1]};
    // When one time is omitted, it is filled with the value fstat shows, so futimens always
    // receives two explicit times.
    if (access_left || write_left) {
        struct stat status {};
        if (fstat(fd, &status) != 0) return errno;
        if (access_left) both[0] = status.st_atim;
        if (write_left) both[1] = status.st_mtim;
    }
    return futimens(fd, both) == 0 ? 0 : errno;
}

void RecordCreationTime(AttributeStore& store, int fd, const struct stat& status) {
    // The mtime is taken as the creation time, so later changes to the write time leave the
    // recorded creation time as it is.
    const std::uint64_t stored = Combine(FileTimeFromTimespec(status.st_mtim));
    if (store.Kind() == AttributeStoreKind::kVolumeMemory) {
        store.KeepCreation(status, stored);
        return;
    }
    // The result is ignored; without it ReadTimes falls back to the birth time or the write time.
    SetExtendedAttribute(fd, status, kCreatedName, &stored, sizeof stored);
}

FILETIME FileTimeFromTimespec(const timespec& time) {
    // e.g. 1 s past 1970 with 150 ns gives 116444736010000001; the nanoseconds are truncated to
    // whole 100 ns, and times before 1601 clamp to 0, which IsTimeGiven counts as not given.
    const std::int64_t value =
        static_cast<std::int64_t>(time.tv_sec) * 10000000 + time.tv_nsec / 100 + kUnixEpochInFileTime;
    return Split(value < 0 ? 0 : static_cast<std::uint64_t>(value));
}

timespec TimespecFromFileTime(const FILETIME& time) {
    // The top bit is dropped so that the value stays a valid signed count.
    const std::int64_t since_unix =
        static_cast<std::int64_t>(Combine(time) & 0x7FFFFFFFFFFFFFFFull) - kUnixEpochInFileTime;
    std::int64_t seconds = since_unix / 10000000;
    std::int64_t rest = since_unix % 10000000;
    // Division truncates toward zero, so a time before 1970 leaves a negative remainder; e.g.
    // since_unix -1 gives seconds -1 and rest 9999999.
    if (rest < 0) {
        rest += 10000000;
        --seconds;
    }
    // rest is below 10000000, so the nanoseconds stay below 1000000000, e.g. 9999999 becomes
    // 999999900.
    return timespec{static_cast<time_t>(seconds), static_cast<long>(rest * 100)};
}

}  // namespace platform::fat
