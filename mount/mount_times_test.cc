// Times set by programs through a real mount (utimensat, as touch, tar, cp -p
// and rsync set them), on files compressed or not, open or closed,
// read-only, and on folders; kept as the card keeps them. FAT keeps write
// times to 2 seconds and an access date; where the host keeps no access
// time of its own (one FAT host shows the write time, another moves it at
// every read), the access times are not looked at.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mount/mount_fixture.h"

namespace quillane::mount_test {
namespace {

constexpr long kOmit = UTIME_OMIT;
constexpr long kNow = UTIME_NOW;
constexpr time_t kDay = 24 * 60 * 60;

class TimesTest : public MountTest {
protected:
    // Whether the card folder's host keeps an access time apart from the
    // write time, across a read that asks not to move it.
    bool HostKeepsAccessTimes() const {
        const std::string probe = OnCard("access-probe");
        if (WriteFile(probe, "probe") != 0) return false;
        const timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
        bool kept = ::utimensat(AT_FDCWD, probe.c_str(), times, 0) == 0;
        const int fd = ::open(probe.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC);
        char byte;
        if (fd >= 0) {
            kept = kept && ::read(fd, &byte, 1) == 1;
            ::close(fd);
        }
        struct stat status {};
        kept = kept && ::stat(probe.c_str(), &status) == 0 && status.st_atim.tv_sec / kDay == 1000000000 / kDay;
        ::unlink(probe.c_str());
        return kept;
    }
};

enum class Kind { kCompressed, kPlain, kFolder };

struct TimesCase {
    const char* what;
    Kind kind;
    bool read_only;
    bool set_while_open;  // on an open descriptor, then more written, then closed
    timespec access;
    timespec write;
};

// Even seconds, which FAT's write times hold exactly.
const TimesCase kCases[] = {
    {"both times of a closed compressed file", Kind::kCompressed, false, false, {1000000000, 0}, {1200000000, 0}},
    {"the write time alone (touch -m, tar)", Kind::kCompressed, false, false, {0, kOmit}, {1100000000, 0}},
    {"the access time alone (touch -a)", Kind::kCompressed, false, false, {1050000000, 0}, {0, kOmit}},
    {"a plain file's times", Kind::kPlain, false, false, {1000000000, 0}, {1200000000, 0}},
    {"a read-only compressed file's times", Kind::kCompressed, true, false, {1000000000, 0}, {1200000000, 0}},
    {"a read-only plain file's times", Kind::kPlain, true, false, {1000000000, 0}, {1100000000, 0}},
    {"times set on an open file before its last write", Kind::kCompressed, false, true, {0, kOmit},
     {1200000000, 0}},
    {"a folder's times", Kind::kFolder, false, false, {1000000000, 0}, {1200000000, 0}},
    {"a folder's write time alone", Kind::kFolder, false, false, {0, kOmit}, {1100000000, 0}},
    {"now", Kind::kCompressed, false, false, {0, kNow}, {0, kNow}},
};

TEST_F(TimesTest, TimesSetThroughTheMountAreKeptOnTheCard) {
    const bool access_kept = HostKeepsAccessTimes();
    int number = 0;
    std::vector<std::string> names;
    for (const TimesCase& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string name = "case" + std::to_string(++number) + (c.kind == Kind::kFolder ? "" : ".txt");
        const std::string path = Mounted(name);
        names.push_back(name);
        const Bytes content = CompressibleBytes(20000, number);
        if (c.kind == Kind::kFolder) {
            ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        } else if (c.kind == Kind::kPlain) {
            // As a card written elsewhere holds it.
            ASSERT_EQ(WriteFile(OnCard(name), content), 0);
        } else if (!c.set_while_open) {
            ASSERT_EQ(WriteFile(path, content), 0);
            EXPECT_EQ(IsCompressedOnCard(name), c.kind == Kind::kCompressed);
        }
        if (c.read_only) ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        struct stat before {};
        ASSERT_EQ(::stat(c.set_while_open ? mount_point().c_str() : path.c_str(), &before), 0);
        const timespec times[2] = {c.access, c.write};
        if (c.set_while_open) {
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            const size_t half = content.size() / 2;
            ASSERT_EQ(::write(fd, content.data(), half), static_cast<ssize_t>(half));
            ASSERT_EQ(::futimens(fd, times), 0) << std::strerror(errno);
            ASSERT_EQ(::write(fd, content.data() + half, content.size() - half),
                      static_cast<ssize_t>(content.size() - half));
            ASSERT_EQ(::close(fd), 0);
        } else {
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << std::strerror(errno);
        }

        struct stat through {}, behind {};
        ASSERT_EQ(::stat(path.c_str(), &through), 0);
        ASSERT_EQ(::stat(OnCard(name).c_str(), &behind), 0);
        if (c.write.tv_nsec == kNow) {
            // At least the time of the call, to FAT's 2 seconds.
            EXPECT_GE(through.st_mtim.tv_sec + 2, before.st_ctim.tv_sec);
        } else {
            const time_t wanted = c.write.tv_nsec == kOmit ? before.st_mtim.tv_sec : c.write.tv_sec;
            EXPECT_EQ(through.st_mtim.tv_sec, wanted);
            EXPECT_EQ(behind.st_mtim.tv_sec, wanted);
        }
        // FAT keeps an access date.
        if (access_kept && c.access.tv_nsec != kNow && c.access.tv_nsec != kOmit) {
            EXPECT_EQ(through.st_atim.tv_sec / kDay, c.access.tv_sec / kDay);
            EXPECT_EQ(behind.st_atim.tv_sec / kDay, c.access.tv_sec / kDay);
        }
        if (c.kind != Kind::kFolder) {
            EXPECT_EQ(through.st_size, static_cast<off_t>(content.size()));
            EXPECT_EQ(CardContent(name), content);
            EXPECT_EQ(IsCompressedOnCard(name), c.kind == Kind::kCompressed);
            EXPECT_EQ((through.st_mode & 0222) == 0, c.read_only);
        }
    }
    // No expansion or staging file left behind.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(CardRootNamesOnceSettled(names), names);
}

}  // namespace
}  // namespace quillane::mount_test
