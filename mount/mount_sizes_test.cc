// Sizes through a real mount: st_size is the plain size programs read,
// st_blocks the room the card gives the file; statfs shows the doubled
// capacity of a converted card.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "filter/codec/codec_buffers.h"
#include "mount/mount_fixture.h"

namespace quillane::mount_test {
namespace {

using SizesTest = MountTest;

TEST_F(SizesTest, StatShowsPlainSizesAndBlocksShowWhatTheCardHolds) {
    const Bytes text = CompressibleBytes(2 << 20, 1);
    ASSERT_EQ(WriteFile(Mounted("big.txt"), text), 0);
    ASSERT_TRUE(IsCompressedOnCard("big.txt"));
    struct stat through {}, behind {};
    ASSERT_EQ(::stat(Mounted("big.txt").c_str(), &through), 0);
    ASSERT_EQ(::stat(OnCard("big.txt").c_str(), &behind), 0);
    EXPECT_EQ(through.st_size, static_cast<off_t>(text.size()));
    EXPECT_EQ(through.st_blocks, behind.st_blocks);
    EXPECT_LT(through.st_blocks * 512, through.st_size / 3);

    std::string listing;
    ASSERT_EQ(Shell("stat -c %s " + Mounted("big.txt"), &listing), 0);
    EXPECT_EQ(listing, std::to_string(text.size()) + "\n");
    ASSERT_EQ(Shell("du -k " + Mounted("big.txt") + " | cut -f1", &listing), 0);
    EXPECT_LT(std::stoul(listing), text.size() / 1024 / 3);
    ASSERT_EQ(Shell("du -k --apparent-size " + Mounted("big.txt") + " | cut -f1", &listing), 0);
    EXPECT_EQ(std::stoul(listing), text.size() / 1024);
}

TEST_F(SizesTest, SmallAndEmptyFilesHaveTheirPlainSizes) {
    ASSERT_EQ(WriteFile(Mounted("zero.txt"), ""), 0);
    ASSERT_EQ(WriteFile(Mounted("three.txt"), "abc"), 0);
    struct stat status {};
    ASSERT_EQ(::stat(Mounted("zero.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 0);
    ASSERT_EQ(::stat(Mounted("three.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_size, 3);
    EXPECT_TRUE(IsCompressedOnCard("three.txt"));  // 15 bytes stored for 3
}

TEST_F(SizesTest, AnOpenFileHasTheSizeOfWhatWasWritten) {
    const int fd = ::open(Mounted("growing.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const Bytes part = CompressibleBytes(70000, 2);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
        struct stat by_handle {}, by_name {};
        ASSERT_EQ(::fstat(fd, &by_handle), 0);
        ASSERT_EQ(::stat(Mounted("growing.txt").c_str(), &by_name), 0);
        EXPECT_EQ(by_handle.st_size, static_cast<off_t>(i * part.size()));
        EXPECT_EQ(by_name.st_size, by_handle.st_size);
    }
    ASSERT_EQ(::close(fd), 0);
    struct stat closed {};
    ASSERT_EQ(::stat(Mounted("growing.txt").c_str(), &closed), 0);
    EXPECT_EQ(closed.st_size, static_cast<off_t>(3 * part.size()));
}

// The plain size of a compressed file is remembered by the host file's
// name, identity, modification time and size. FAT keeps that time to 2
// seconds, so a file rewritten within them, with a stored size that happens
// to be the same, keeps all four; so does one whose old time is set again
// (cp -p, tar, rsync).
TEST_F(SizesTest, ARewrittenFileWithTheSameStoredSizeShowsItsNewPlainSize) {
    // Two plain lengths that compress to as many bytes, found with the
    // codec so that the card sees only the rewrites below, at once.
    const auto stored_size = [](size_t length) {
        Bytes compressed;
        return CodecEncodeBuffer(CompressibleBytes(length, 4), compressed) == kCodecCompleted ? compressed.size()
                                                                                              : 0;
    };
    const size_t first = 30000;
    const size_t stored = stored_size(first);
    ASSERT_GT(stored, 0u);
    size_t second = 0;
    for (size_t length = first + 1; length < first + 200 && second == 0; ++length) {
        if (stored_size(length) == stored) second = length;
    }
    ASSERT_NE(second, 0u) << "no two lengths near " << first << " compress to the same number of bytes";

    const struct {
        const char* what;
        bool old_time_set_again;
    } cases[] = {{"rewritten at once", false}, {"rewritten and its old time set again", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.old_time_set_again ? "dated.txt" : "quick.txt";
        const timespec old_times[2] = {{1200000000, 0}, {1200000000, 0}};
        struct stat status {};
        for (const size_t length : {first, second, first}) {
            // Rewritten in place (O_TRUNC), so the file keeps its number too.
            ASSERT_EQ(WriteFile(Mounted(name), CompressibleBytes(length, 4)), 0) << length;
            if (c.old_time_set_again) {
                ASSERT_EQ(::utimensat(AT_FDCWD, Mounted(name).c_str(), old_times, 0), 0);
            }
            ASSERT_EQ(::stat(OnCard(name).c_str(), &status), 0);
            ASSERT_EQ(status.st_size, static_cast<off_t>(stored)) << "the card holds " << length << " bytes otherwise";
            ASSERT_EQ(::stat(Mounted(name).c_str(), &status), 0);
            EXPECT_EQ(status.st_size, static_cast<off_t>(length));
        }
    }
}

// A compressed file emptied and written anew in place, as programs rewrite
// a file: the card holds the new content, compressed, and nothing else. A
// host that frees an emptied file's clusters under a descriptor opened
// before must not see a write through that descriptor; the fixture's fsck
// of a real FAT host tells.
TEST_F(SizesTest, ACompressedFileEmptiedAndWrittenAnewHoldsTheNewContent) {
    const Bytes old_content = CompressibleBytes(30000, 6);
    const Bytes new_content = CompressibleBytes(20000, 7);
    ASSERT_EQ(WriteFile(scratch() + "/new.txt", new_content), 0);
    const auto emptied_through_the_handle = [&](const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDWR);
        if (fd < 0) return errno;
        int error = ::ftruncate(fd, 0) == 0 ? 0 : errno;
        if (error == 0 && ::pwrite(fd, new_content.data(), new_content.size(), 0) !=
                              static_cast<ssize_t>(new_content.size())) {
            error = errno != 0 ? errno : EIO;
        }
        if (::close(fd) != 0 && error == 0) error = errno;
        return error;
    };
    const std::string source = ShellQuote(scratch() + "/new.txt");
    const struct {
        const char* name;
        std::function<int(const std::string&)> rewrite;
    } cases[] = {
        {"open_trunc.txt", [&](const std::string& path) { return WriteFile(path, new_content); }},
        {"redirected.txt", [&](const std::string& path) { return Shell("cat " + source + " > " + ShellQuote(path)); }},
        {"copied_over.txt", [&](const std::string& path) { return Shell("cp " + source + " " + ShellQuote(path)); }},
        {"emptied_open.txt", emptied_through_the_handle},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(WriteFile(Mounted(c.name), old_content), 0);
        ASSERT_TRUE(IsCompressedOnCard(c.name));
        ASSERT_EQ(c.rewrite(Mounted(c.name)), 0);
        EXPECT_EQ(ReadFile(Mounted(c.name)), new_content);
        EXPECT_TRUE(IsCompressedOnCard(c.name));
        EXPECT_EQ(CardContent(c.name), new_content);
    }
    EXPECT_EQ(CardRootNamesOnceSettled({"copied_over.txt", "emptied_open.txt", "open_trunc.txt", "redirected.txt"}),
              (std::vector<std::string>{"copied_over.txt", "emptied_open.txt", "open_trunc.txt", "redirected.txt"}));
}

TEST_F(SizesTest, StatfsDoublesOnceTheCardIsConverted) {
    struct statvfs before {};
    ASSERT_EQ(::statvfs(mount_point().c_str(), &before), 0);
    ASSERT_GT(before.f_blocks, 0u);
    // What a conversion leaves at the card root.
    ASSERT_EQ(WriteFile(Mounted("quillane.x13"), ""), 0);
    struct statvfs after {};
    ASSERT_EQ(::statvfs(mount_point().c_str(), &after), 0);
    const unsigned long long total_before = before.f_blocks * before.f_frsize;
    const unsigned long long total_after = after.f_blocks * after.f_frsize;
    EXPECT_NEAR(static_cast<double>(total_after), 2.0 * static_cast<double>(total_before), 2.0 * 8192);
    // The added room is all free.
    EXPECT_GT(after.f_bfree, before.f_bfree + before.f_blocks / 2);

    std::string df;
    ASSERT_EQ(Shell("df -k --output=size " + mount_point() + " | tail -1", &df), 0);
    EXPECT_NEAR(std::stod(df), static_cast<double>(total_after) / 1024, 16);

    ASSERT_EQ(::unlink(Mounted("quillane.x13").c_str()), 0);
    ASSERT_EQ(::statvfs(mount_point().c_str(), &after), 0);
    EXPECT_NEAR(static_cast<double>(after.f_blocks), static_cast<double>(before.f_blocks), 2);
}

}  // namespace
}  // namespace quillane::mount_test
