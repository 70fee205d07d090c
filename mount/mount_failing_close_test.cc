// A mount over a card folder whose host closes fail (a FUSE- or
// network-backed folder that could not write back): the program learns of
// it, and the file is closed all the same, so the next open of it works on
// a handle of its own rather than one that is gone. A close that runs in
// the background (a new file's, or one emptied by its open) is told to the
// next fsync of the file, or to the next close(2) of an open of it for
// writing; fsync answers for its own close. An exempt type's close, which
// compresses nothing, runs at once and is told to its own close(2).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "mount/mount_fixture.h"
#include "tests/hosts/failing_host.h"

namespace quillane::mount_test {
namespace {

class FailingCloseTest : public MountTest {
protected:
    // Serves the card through a host whose closes of names matching
    // `pattern` fail, and mounts that; false (the card mounted as before)
    // when no such host can be had here.
    bool ServeThroughFailingHost(const char* pattern, std::string& why) {
        if (Unmount() != 0) {
            why = "the mount would not end";
            return false;
        }
        if (!host_.Start(card(), scratch() + "/host", &why, pattern)) {
            Mount();
            return false;
        }
        served_card_ = scratch() + "/host";
        Mount();
        return IsMounted();
    }

    void TearDown() override {
        if (!served_card_.empty()) {
            EXPECT_EQ(Unmount(), 0);
            EXPECT_TRUE(host_.Stop());
            served_card_.clear();
            Mount();
        }
        MountTest::TearDown();
    }

    test_hosts::FailingCloseHost host_;
};

TEST_F(FailingCloseTest, CloseAndFsyncAnswerEioAndTheFileOpensAgain) {
    // Only the closes of *.txt fail; the filter's own temporary files close
    // soundly.
    std::string why;
    if (!ServeThroughFailingHost("*.txt", why)) GTEST_SKIP() << why;

    const Bytes text = CompressibleBytes(200000, 5);
    int fd = ::open(Mounted("notes.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(::close(fd), 0) << "the close runs in the background: close(2) has nothing to tell yet";
    EXPECT_EQ(ReadFile(Mounted("notes.txt")), text) << "the file opens and reads again after a failed close";
    // Any open may fsync: a reader's has no close of its own to answer for.
    fd = ::open(Mounted("notes.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(::fsync(fd), -1) << "a close that failed in the background was reported as success";
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(::fsync(fd), 0) << "a failure is told once";
    EXPECT_EQ(::close(fd), 0);

    // Emptied by its open, the file is rewritten in place and closed in the
    // background again; the next program that closes it after opening it
    // for writing is told, and the file reads the same.
    ASSERT_EQ(WriteFile(Mounted("notes.txt"), text), 0);
    fd = ::open(Mounted("notes.txt").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    errno = 0;
    EXPECT_EQ(::close(fd), -1) << "a close that failed in the background was reported as success";
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ReadFile(Mounted("notes.txt")), text);

    fd = ::open(Mounted("notes.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "more", 4, 0), 4);
    errno = 0;
    EXPECT_EQ(::fsync(fd), -1);
    EXPECT_EQ(errno, EIO);
    ::close(fd);
    const std::optional<Bytes> after = ReadFile(Mounted("notes.txt"));
    ASSERT_TRUE(after.has_value()) << "the file opens again after a failed fsync";
    EXPECT_EQ(after->substr(0, 4), "more");

    // A file whose close succeeds is stored compressed as ever.
    ASSERT_EQ(WriteFile(Mounted("table.dat"), text), 0);
    EXPECT_TRUE(IsCompressedOnCard("table.dat"));
}

TEST_F(FailingCloseTest, AnExemptFilesCloseRunsAtOnceAndItsFailureIsToldByClose) {
    SetExceptions(u".mp3");
    std::string why;
    if (!ServeThroughFailingHost("*.mp3", why)) GTEST_SKIP() << why;

    // Stored plain, the file has nothing to compress at its close, which
    // runs before close(2) returns: the program that wrote it is told.
    const Bytes sound = CompressibleBytes(50000, 7);
    const int fd = ::open(Mounted("song.mp3").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, sound.data(), sound.size()), static_cast<ssize_t>(sound.size()));
    errno = 0;
    EXPECT_EQ(::close(fd), -1) << "a failed close was reported as success";
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(ReadFile(Mounted("song.mp3")), sound);
    EXPECT_FALSE(IsCompressedOnCard("song.mp3"));
}

}  // namespace
}  // namespace quillane::mount_test
