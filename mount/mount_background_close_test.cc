// The closes that the mount runs in the background (close_queue.h): close(2)
// of a new file returns before the filter has compressed it, and whatever a
// program does next with the file, its folder or the mount sees the file
// whole, as if the close had run at once: opens, stats, renames (of the
// folder too), unlinks, fsync of a folder, the unmount. A file that was
// compressed when opened is in place under its name when close(2) returns.
//
// The closes may have run or not when each step comes: the steps must give
// the same either way, which is the point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "mount/mount_fixture.h"

namespace quillane::mount_test {
namespace {

using BackgroundCloseTest = MountTest;

constexpr size_t kFileSize = 3 << 19;  // some 1.5 MiB: a close takes a while

std::string Name(const std::string& stem, int number) { return stem + std::to_string(number) + ".txt"; }

TEST_F(BackgroundCloseTest, WhatComesAfterACloseSeesTheFileWhole) {
    ASSERT_EQ(::mkdir(Mounted("box").c_str(), 0755), 0);
    std::vector<Bytes> texts;
    for (int i = 0; i < 6; ++i) {
        texts.push_back(CompressibleBytes(kFileSize + static_cast<size_t>(i), static_cast<unsigned>(i)));
        ASSERT_EQ(WriteFile(Mounted(Name("box/f", i)), texts.back()), 0);
    }

    // stat and a read, at once.
    struct stat status {};
    ASSERT_EQ(::stat(Mounted(Name("box/f", 0)).c_str(), &status), 0);
    EXPECT_EQ(status.st_size, static_cast<off_t>(texts[0].size()));
    EXPECT_EQ(ReadFile(Mounted(Name("box/f", 0))), texts[0]);
    // A rename and an unlink.
    ASSERT_EQ(::rename(Mounted(Name("box/f", 1)).c_str(), Mounted(Name("box/g", 1)).c_str()), 0);
    ASSERT_EQ(::unlink(Mounted(Name("box/f", 2)).c_str()), 0);
    // An open for writing that appends.
    const int fd = ::open(Mounted(Name("box/f", 3)).c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "tail", 4), 4);
    ASSERT_EQ(::close(fd), 0);
    texts[3] += "tail";
    // The folder renamed with closes of its files still to run.
    ASSERT_EQ(::rename(Mounted("box").c_str(), Mounted("crate").c_str()), 0);

    EXPECT_EQ(ReadFile(Mounted(Name("crate/f", 0))), texts[0]);
    EXPECT_EQ(ReadFile(Mounted(Name("crate/g", 1))), texts[1]);
    EXPECT_FALSE(ReadFile(Mounted(Name("crate/f", 2))).has_value()) << "an unlinked file came back";
    for (int i = 3; i < 6; ++i) EXPECT_EQ(ReadFile(Mounted(Name("crate/f", i))), texts[i]) << i;

    // Behind the mount, once the closes have run: every file compressed
    // under its name, nothing under the old ones, nothing left at the root.
    for (const std::string& name : {Name("crate/f", 0), Name("crate/g", 1), Name("crate/f", 3), Name("crate/f", 5)}) {
        EXPECT_TRUE(IsCompressedOnCard(name)) << name;
    }
    EXPECT_EQ(CardContent(Name("crate/f", 3)), texts[3]);
    EXPECT_EQ(::access(OnCard("box").c_str(), F_OK), -1);
    EXPECT_EQ(::access(OnCard(Name("crate/f", 2)).c_str(), F_OK), -1);
    EXPECT_EQ(CardRootNames(), std::vector<std::string>{"crate"});
}

TEST_F(BackgroundCloseTest, AnFsyncOfAFolderWaitsForTheClosesQueuedBefore) {
    std::vector<Bytes> texts;
    for (int i = 0; i < 4; ++i) {
        texts.push_back(CompressibleBytes(kFileSize, static_cast<unsigned>(i) + 10));
        ASSERT_EQ(WriteFile(Mounted(Name("f", i)), texts.back()), 0);
    }
    const int folder = ::open(mount_point().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::fsync(folder), 0);
    ::close(folder);
    // Straight from the card folder, not through OnCard, which waits too.
    for (int i = 0; i < 4; ++i) {
        const std::optional<Bytes> stored = ReadFile(card() + "/" + Name("f", i));
        ASSERT_TRUE(stored.has_value());
        EXPECT_TRUE(HasSignature(*stored)) << Name("f", i) << " was not compressed when the fsync returned";
        EXPECT_EQ(Decode(*stored), texts[i]);
    }
}

TEST_F(BackgroundCloseTest, ACompressedFileRewrittenInPlaceIsInPlaceWhenCloseReturns) {
    const Bytes old_text = CompressibleBytes(kFileSize, 20);
    ASSERT_EQ(WriteFile(Mounted("kept.txt"), old_text), 0);
    ASSERT_TRUE(IsCompressedOnCard("kept.txt"));
    // Opened without emptying it: the new content lives in the expansion
    // file until the close, which so runs before close(2) returns.
    const Bytes new_text = CompressibleBytes(kFileSize, 21);
    const int fd = ::open(Mounted("kept.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, new_text.data(), new_text.size(), 0), static_cast<ssize_t>(new_text.size()));
    ASSERT_EQ(::close(fd), 0);
    const std::optional<Bytes> stored = ReadFile(card() + "/kept.txt");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(Decode(*stored), new_text) << "the card did not hold the new content when close(2) returned";
}

TEST_F(BackgroundCloseTest, TheUnmountEndsOnceEveryCloseHasRun) {
    std::vector<Bytes> texts;
    for (int i = 0; i < 6; ++i) {
        texts.push_back(CompressibleBytes(kFileSize, static_cast<unsigned>(i) + 30));
        ASSERT_EQ(WriteFile(Mounted(Name("f", i)), texts.back()), 0);
    }
    ASSERT_EQ(Unmount(), 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_TRUE(IsCompressedOnCard(Name("f", i))) << Name("f", i);
        EXPECT_EQ(CardContent(Name("f", i)), texts[i]);
    }
    EXPECT_EQ(CardRootNames().size(), 6u) << "leftovers at the card root";
    Mount();
}

TEST_F(BackgroundCloseTest, SeveralWritersAndRenamesOfTheirFoldersAtOnce) {
    constexpr int kWriters = 4;
    constexpr int kRounds = 6;
    for (int writer = 0; writer < kWriters; ++writer) {
        ASSERT_EQ(::mkdir(Mounted("w" + std::to_string(writer) + "-0").c_str(), 0755), 0);
    }
    std::vector<std::string> failures(kWriters);
    std::vector<std::thread> writers;
    for (int writer = 0; writer < kWriters; ++writer) {
        writers.emplace_back([&, writer] {
            const std::string stem = "w" + std::to_string(writer) + "-";
            for (int round = 0; round < kRounds && failures[writer].empty(); ++round) {
                const std::string folder = stem + std::to_string(round);
                const Bytes text = CompressibleBytes(200000 + static_cast<size_t>(round), writer * 100 + round);
                // Write, read back, then move the folder on with the close
                // perhaps still to run.
                if (WriteFile(Mounted(folder + "/a.txt"), text) != 0 ||
                    WriteFile(Mounted(folder + "/b.txt"), text) != 0) {
                    failures[writer] = "write in " + folder;
                } else if (ReadFile(Mounted(folder + "/a.txt")) != text) {
                    failures[writer] = "read back in " + folder;
                } else if (::rename(Mounted(folder).c_str(), Mounted(stem + std::to_string(round + 1)).c_str()) != 0) {
                    failures[writer] = "rename of " + folder;
                } else if (ReadFile(Mounted(stem + std::to_string(round + 1) + "/b.txt")) != text) {
                    failures[writer] = "read after the rename of " + folder;
                }
            }
        });
    }
    for (std::thread& writer : writers) writer.join();
    for (int writer = 0; writer < kWriters; ++writer) EXPECT_EQ(failures[writer], "") << "writer " << writer;
    for (int writer = 0; writer < kWriters; ++writer) {
        const std::string folder = "w" + std::to_string(writer) + "-" + std::to_string(kRounds);
        EXPECT_TRUE(IsCompressedOnCard(folder + "/a.txt")) << folder;
        EXPECT_TRUE(IsCompressedOnCard(folder + "/b.txt")) << folder;
    }
    EXPECT_EQ(CardRootNames().size(), static_cast<size_t>(kWriters)) << "leftovers at the card root";
}

// tar and rsync set a folder's times once they have written its files,
// whose closes may still be queued: the times they set are the folder's,
// through the mount and on the card, after those closes have run.
TEST_F(BackgroundCloseTest, TimesSetOnAFolderOutlastTheClosesOfItsFiles) {
    ASSERT_EQ(::mkdir(Mounted("box").c_str(), 0755), 0);
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(WriteFile(Mounted(Name("box/f", i)), CompressibleBytes(kFileSize, static_cast<unsigned>(i) + 20)), 0);
    }
    const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Mounted("box").c_str(), times, 0), 0);

    struct stat shown {};
    ASSERT_EQ(::stat(Mounted("box").c_str(), &shown), 0);
    EXPECT_EQ(shown.st_mtim.tv_sec, 1500000000);
    struct stat held {};
    ASSERT_EQ(::stat(OnCard("box").c_str(), &held), 0);  // once the closes have run
    EXPECT_EQ(held.st_mtim.tv_sec, 1500000000);
    ASSERT_EQ(::stat(Mounted("box").c_str(), &shown), 0);
    EXPECT_EQ(shown.st_mtim.tv_sec, 1500000000);
}

}  // namespace
}  // namespace quillane::mount_test
