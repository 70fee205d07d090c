// Files through a real mount: what ordinary writes leave on the card, exempt
// types, truncation, fsync, a close followed at once by an open, O_DIRECT,
// the read-only attribute, ownership, the limits of a FAT file, and files
// still open when the mount ends.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "mount/mount_fixture.h"

namespace quillane::mount_test {
namespace {

using FilesTest = MountTest;

// Reads the whole of an open descriptor from offset 0.
Bytes ReadAll(int fd) {
    Bytes bytes;
    char buffer[65536];
    // Reads with pread at an explicit offset, so the descriptor's own file position is neither
    // used nor moved. The loop ends at the first call that returns 0 (end of file) or -1 (an
    // error), so an error gives back what was read so far rather than failing.
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return bytes;
}

// Four ways of making a file are covered: a direct write of compressible text, random noise, a
// two-byte file written by the shell, and a copy made by cp. The test expects each of them, even
// the noise and the two bytes, to be stored compressed.
TEST_F(FilesTest, WrittenFilesAreCompressedOnTheCardAndReadBackIdentical) {
    const Bytes text = CompressibleBytes(1 << 20, 1);
    const Bytes noise = RandomBytes(300000, 2);
    ASSERT_EQ(WriteFile(Mounted("text.txt"), text), 0);
    ASSERT_EQ(WriteFile(Mounted("noise.bin"), noise), 0);
    ASSERT_EQ(Shell("printf 'hi' > " + Mounted("tiny.txt")), 0);
    ASSERT_EQ(Shell("cp " + Mounted("text.txt") + " " + Mounted("copy.txt")), 0);

    for (const char* name : {"text.txt", "noise.bin", "tiny.txt", "copy.txt"}) {
        EXPECT_TRUE(IsCompressedOnCard(name)) << name;
    }
    EXPECT_EQ(CardContent("text.txt"), text);
    EXPECT_EQ(CardContent("copy.txt"), text);
    EXPECT_EQ(CardContent("noise.bin"), noise);
    EXPECT_EQ(CardContent("tiny.txt"), Bytes("hi"));
    // The stored form of the 1 MiB text must be under a third of its size, that is, under 349,525
    // of its 1,048,576 bytes.
    EXPECT_LT(ReadFile(OnCard("text.txt"))->size(), text.size() / 3);

    EXPECT_EQ(ReadFile(Mounted("text.txt")), text);
    EXPECT_EQ(ReadFile(Mounted("noise.bin")), noise);
    EXPECT_EQ(ReadFile(Mounted("tiny.txt")), Bytes("hi"));
    // Reading leaves the stored bytes and no plain copy behind.
    EXPECT_EQ(CardRootNames(), (std::vector<std::string>{"copy.txt", "noise.bin", "text.txt", "tiny.txt"}));
}

// The card copy is read directly rather than through CardContent, so this checks that the stored
// bytes themselves number zero.
TEST_F(FilesTest, AnEmptyFileStaysEmptyAndPlain) {
    ASSERT_EQ(WriteFile(Mounted("empty.txt"), ""), 0);
    EXPECT_EQ(ReadFile(OnCard("empty.txt")), Bytes());
    EXPECT_EQ(ReadFile(Mounted("empty.txt")), Bytes());
}

// Exemption goes by suffix: the same bytes are compressed as song.txt, but stored byte for byte as
// song.mp3.
TEST_F(FilesTest, ExemptTypesStayPlain) {
    SetExceptions(u".mp3");
    const Bytes sound = CompressibleBytes(200000, 3);
    ASSERT_EQ(WriteFile(Mounted("song.mp3"), sound), 0);
    ASSERT_EQ(WriteFile(Mounted("song.txt"), sound), 0);
    EXPECT_EQ(ReadFile(OnCard("song.mp3")), sound);
    EXPECT_TRUE(IsCompressedOnCard("song.txt"));
    EXPECT_EQ(ReadFile(Mounted("song.mp3")), sound);
}

TEST_F(FilesTest, TruncateShrinksAndGrowsWithAndWithoutAnOpenFile) {
    const Bytes text = CompressibleBytes(500000, 4);
    ASSERT_EQ(WriteFile(Mounted("t.txt"), text), 0);

    // This is truncate by path, with no descriptor open. Shrinking keeps the first 1000 bytes, and
    // growing to 3000 then pads with 2000 zero bytes.
    ASSERT_EQ(::truncate(Mounted("t.txt").c_str(), 1000), 0);
    EXPECT_EQ(CardContent("t.txt"), text.substr(0, 1000));
    ASSERT_EQ(::truncate(Mounted("t.txt").c_str(), 3000), 0);
    EXPECT_EQ(ReadFile(Mounted("t.txt")), text.substr(0, 1000) + Bytes(2000, '\0'));

    // This is ftruncate through an open descriptor. fstat sees the new size at once, and the card
    // is checked only after the close.
    const int fd = ::open(Mounted("t.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 10), 0);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_EQ(status.st_size, 10);
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(CardContent("t.txt"), text.substr(0, 10));

    // Emptied by truncate, the stored file is zero bytes long, not a compressed form of nothing.
    ASSERT_EQ(::truncate(Mounted("t.txt").c_str(), 0), 0);
    EXPECT_EQ(ReadFile(OnCard("t.txt")), Bytes());
    // O_TRUNC empties a compressed file in the open itself.
    ASSERT_EQ(WriteFile(Mounted("t.txt"), text), 0);
    ASSERT_EQ(WriteFile(Mounted("t.txt"), "new"), 0);
    // Exactly "new" must remain, with no tail of the 500,000 bytes that were there before.
    EXPECT_EQ(CardContent("t.txt"), Bytes("new"));
}

TEST_F(FilesTest, FsyncPutsTheCurrentContentInPlaceUnderItsName) {
    const int fd = ::open(Mounted("journal.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    const Bytes first = CompressibleBytes(100000, 5);
    ASSERT_EQ(::pwrite(fd, first.data(), first.size(), 0), static_cast<ssize_t>(first.size()));
    struct stat before {};
    ASSERT_EQ(::fstat(fd, &before), 0);
    // fsync must put the compressed content under its name while the descriptor is still open, not
    // only at the close.
    ASSERT_EQ(::fsync(fd), 0);
    // While the file is still open, the card holds what fsync covered.
    EXPECT_TRUE(IsCompressedOnCard("journal.txt"));
    EXPECT_EQ(CardContent("journal.txt"), first);

    const Bytes second = "appended after the sync";
    ASSERT_EQ(::pwrite(fd, second.data(), second.size(), static_cast<off_t>(first.size())),
              static_cast<ssize_t>(second.size()));
    // fdatasync must do the same for the bytes appended after the first sync.
    ASSERT_EQ(::fdatasync(fd), 0);
    EXPECT_EQ(CardContent("journal.txt"), first + second);
    struct stat after {};
    ASSERT_EQ(::fstat(fd, &after), 0);
    // Syncing must not change the inode that the open descriptor reports through the mount.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(ReadAll(fd), first + second);
    ASSERT_EQ(::close(fd), 0);
}

TEST_F(FilesTest, AFileClosedAndOpenedAtOnceHasItsNewContent) {
    // Every round writes a different length (20000 + round * 997, from 20000 up to 58883) and a
    // different seed. A read that returned the previous round's file would therefore differ in
    // both size and bytes.
    for (int round = 0; round < 40; ++round) {
        const Bytes content = CompressibleBytes(20000 + round * 997, static_cast<unsigned>(round));
        ASSERT_EQ(WriteFile(Mounted("again.txt"), content), 0) << round;
        ASSERT_EQ(ReadFile(Mounted("again.txt")), content) << round;
    }
}

TEST_F(FilesTest, ReadersOfAFileReplacedByRenameSeeOneWholeVersionAndNoError) {
    // A writer puts each version in place as editors do (a new file renamed
    // over the old) while a reader opens and reads the name again and
    // again: every read must succeed and give one whole version. Versions
    // have one length and one byte repeated, so a mix or a short read shows.
    constexpr size_t kLength = 150000;
    ASSERT_EQ(WriteFile(Mounted("shared.txt"), Bytes(kLength, 'a')), 0);
    // done is set only once the writer loop has finished, and the reader thread runs until it sees
    // it.
    std::atomic<bool> done{false};
    std::atomic<int> failed_reads{0};
    std::atomic<int> mixed_reads{0};
    std::atomic<int> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            const std::optional<Bytes> seen = ReadFile(Mounted("shared.txt"));
            ++reads;
            if (!seen) {
                ++failed_reads;
            } else if (seen->size() != kLength || seen->find_first_not_of((*seen)[0]) != Bytes::npos) {
                ++mixed_reads;
            }
        }
    });
    for (int round = 0; round < 30; ++round) {
        // Rounds use the bytes 'b' to 'u' ('b' + round % 20), never the 'a' of the first file.
        ASSERT_EQ(WriteFile(Mounted("shared.new"), Bytes(kLength, static_cast<char>('b' + round % 20))), 0);
        ASSERT_EQ(::rename(Mounted("shared.new").c_str(), Mounted("shared.txt").c_str()), 0);
    }
    done = true;
    reader.join();
    EXPECT_EQ(failed_reads.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(mixed_reads.load(), 0) << "of " << reads.load() << " reads";
    // The last round is 29, and 29 % 20 = 9, so the final content is 150000 bytes of 'k'.
    EXPECT_TRUE(CardContent("shared.txt") == Bytes(kLength, static_cast<char>('b' + 29 % 20)));
    // No shared.new or other intermediate name may remain at the card root.
    EXPECT_EQ(CardRootNamesOnceSettled({"shared.txt"}), std::vector<std::string>{"shared.txt"});
}

TEST_F(FilesTest, SeveralProgramsAtOnce) {
    // Four writers in parallel, each its own files, through the threads of
    // the mount at the same time.
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int writer = 0; writer < 4; ++writer) {
        writers.emplace_back([&, writer] {
            for (int file = 0; file < 10; ++file) {
                const std::string name = "w" + std::to_string(writer) + "-" + std::to_string(file) + ".txt";
                const Bytes content = CompressibleBytes(30000, static_cast<unsigned>(writer * 100 + file));
                // A write error and a read-back mismatch both count as one failure for that file.
                if (WriteFile(Mounted(name), content) != 0 || ReadFile(Mounted(name)) != content) ++failures;
            }
        });
    }
    for (auto& writer : writers) writer.join();
    EXPECT_EQ(failures.load(), 0);
    // The seed for writer 3's file 9 is 3 * 100 + 9 = 309, so the expected bytes can be rebuilt
    // here.
    EXPECT_EQ(CardContent("w3-9.txt"), CompressibleBytes(30000, 309));
}

TEST_F(FilesTest, DirectIoIsAcceptedAndNotPassedToTheCard) {
    constexpr size_t kSize = 8192;
    void* aligned = nullptr;
    // O_DIRECT needs a buffer aligned in memory. The buffer is 8192 bytes aligned to 4096, and the
    // unique_ptr hands it back to free.
    ASSERT_EQ(::posix_memalign(&aligned, 4096, kSize), 0);
    std::unique_ptr<void, decltype(&std::free)> buffer(aligned, &std::free);
    const Bytes content = CompressibleBytes(kSize, 6);
    std::memcpy(buffer.get(), content.data(), kSize);
    const int fd = ::open(Mounted("direct.txt").c_str(), O_WRONLY | O_CREAT | O_DIRECT, 0644);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The write goes through the mount with O_DIRECT set, and the card must still end up holding
    // the content.
    EXPECT_EQ(::write(fd, buffer.get(), kSize), static_cast<ssize_t>(kSize));
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(CardContent("direct.txt"), content);
}

TEST_F(FilesTest, TheReadOnlyAttributeFollowsTheWriteBits) {
    ASSERT_EQ(WriteFile(Mounted("ro.txt"), "keep me"), 0);
    // Mode 0444 clears every write bit. Through the mount it then shows as 0555, with execute bits
    // added as the existing comment explains.
    ASSERT_EQ(::chmod(Mounted("ro.txt").c_str(), 0444), 0);
    struct stat status {};
    ASSERT_EQ(::stat(Mounted("ro.txt").c_str(), &status), 0);
    // The default umask of 022 shows files rwxr-xr-x, as on vfat.
    EXPECT_EQ(status.st_mode & 0777, 0555u);
    // Once the write bits are gone, an open for writing is refused with EACCES.
    EXPECT_EQ(::open(Mounted("ro.txt").c_str(), O_WRONLY), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(ReadFile(Mounted("ro.txt")), Bytes("keep me"));

    ASSERT_EQ(::chmod(Mounted("ro.txt").c_str(), 0644), 0);
    ASSERT_EQ(::stat(Mounted("ro.txt").c_str(), &status), 0);
    // Restoring 0644 shows as 0755, so the file is writable again.
    EXPECT_EQ(status.st_mode & 0777, 0755u);
    EXPECT_EQ(WriteFile(Mounted("ro.txt"), "changed"), 0);
    EXPECT_EQ(ReadFile(Mounted("ro.txt")), Bytes("changed"));

    // POSIX removes a file whatever its own mode says.
    ASSERT_EQ(::chmod(Mounted("ro.txt").c_str(), 0444), 0);
    EXPECT_EQ(::unlink(Mounted("ro.txt").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(::access(OnCard("ro.txt").c_str(), F_OK), -1);
}

TEST_F(FilesTest, AWriterWritesOnAfterItsFileIsMadeReadOnly) {
    // As on a local file system, write permission is checked at open(2)
    // alone, also when a flush has closed the file in between.
    SetExceptions(u".mp3");
    // Each case pairs a file name with the way its file is flushed. The .mp3 names are exempt and
    // stored plain; the .txt names are compressed.
    struct Case {
        const char* name;
        const char* flush;
    };
    const Case cases[] = {
        {"fsync.txt", "fsync"}, {"fsync.mp3", "fsync"}, {"dup.txt", "close of a duplicate"},
        {"dup.mp3", "close of a duplicate"}, {"none.txt", "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", flushed by " + c.flush);
        const std::string path = Mounted(c.name);
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "first ", 6), 6);
        // The chmod comes after the open, so only the descriptor already open may go on writing.
        ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
        if (std::string_view(c.flush) == "fsync") {
            ASSERT_EQ(::fsync(fd), 0);
        } else if (std::string_view(c.flush) == "close of a duplicate") {
            // close of a duplicate descriptor flushes the file through FUSE while the original
            // descriptor stays open.
            ASSERT_EQ(::close(::dup(fd)), 0);
        }
        // The write after the flush must still succeed, even though the file is now read-only.
        EXPECT_EQ(::write(fd, "second", 6), 6) << std::strerror(errno);
        EXPECT_EQ(::close(fd), 0);
        EXPECT_EQ(ReadFile(path), Bytes("first second"));
        struct stat status {};
        ASSERT_EQ(::stat(path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0222, 0u) << "no longer read-only";
        // The write bits stay cleared, so a fresh open for writing must fail.
        EXPECT_EQ(::open(path.c_str(), O_WRONLY), -1) << "a new open for writing must be refused";
    }
}

TEST_F(FilesTest, FilesBelongToTheMountingUser) {
    ASSERT_EQ(WriteFile(Mounted("mine.txt"), "x"), 0);
    struct stat status {};
    ASSERT_EQ(::stat(Mounted("mine.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, ::getuid());
    EXPECT_EQ(status.st_gid, ::getgid());
    // A chown to the owner and group the file already has is accepted. Changing either one to
    // another id fails with EPERM; -1 leaves that id as it is.
    EXPECT_EQ(::chown(Mounted("mine.txt").c_str(), ::getuid(), ::getgid()), 0);
    EXPECT_EQ(::chown(Mounted("mine.txt").c_str(), ::getuid() + 1000, static_cast<gid_t>(-1)), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(::chown(Mounted("mine.txt").c_str(), static_cast<uid_t>(-1), ::getgid() + 1000), -1);
    EXPECT_EQ(errno, EPERM);
}

TEST_F(FilesTest, WritesPastTheLargestFatFileFail) {
    const int fd = ::open(Mounted("big.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // 0x100000000 is 4294967296, or 2^32. A byte at that offset would make the file 2^32 + 1 bytes
    // long, past the largest FAT file of 2^32 - 1 bytes.
    EXPECT_EQ(::pwrite(fd, "x", 1, 0x100000000LL), -1);
    EXPECT_EQ(errno, EFBIG);
    EXPECT_EQ(::ftruncate(fd, 0x100000000LL), -1);
    EXPECT_EQ(errno, EFBIG);
    char byte = 0;
    // A read at that offset is not an error; it simply returns 0, as at end of file.
    EXPECT_EQ(::pread(fd, &byte, 1, 0x100000000LL), 0);
    ASSERT_EQ(::close(fd), 0);
}

TEST_F(FilesTest, SetTimesReachTheCardAlsoForACompressedFile) {
    ASSERT_EQ(WriteFile(Mounted("dated.txt"), CompressibleBytes(50000, 7)), 0);
    ASSERT_TRUE(IsCompressedOnCard("dated.txt"));
    // The access time is set to 1000000000 and the modification time to 1200000000 s plus
    // 500000000 ns.
    const timespec times[2] = {{1000000000, 0}, {1200000000, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Mounted("dated.txt").c_str(), times, 0), 0);
    struct stat through {}, behind {};
    ASSERT_EQ(::stat(Mounted("dated.txt").c_str(), &through), 0);
    ASSERT_EQ(::stat(OnCard("dated.txt").c_str(), &behind), 0);
    EXPECT_EQ(through.st_mtim.tv_sec, 1200000000);
    // The nanoseconds are checked only through the mount; on the card only the seconds are
    // compared.
    EXPECT_EQ(through.st_mtim.tv_nsec, 500000000);
    EXPECT_EQ(behind.st_mtim.tv_sec, 1200000000);
    // Setting the times must neither store the file plain nor change its content.
    EXPECT_TRUE(IsCompressedOnCard("dated.txt"));
    EXPECT_EQ(CardContent("dated.txt"), CompressibleBytes(50000, 7));
}

TEST_F(FilesTest, MemoryMappingsSeePlainDataAndWriteThroughToTheCard) {
    const Bytes content = CompressibleBytes(200000, 10);
    ASSERT_EQ(WriteFile(Mounted("mapped.txt"), content), 0);
    ASSERT_TRUE(IsCompressedOnCard("mapped.txt"));
    const int fd = ::open(Mounted("mapped.txt").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // MAP_SHARED makes stores into the mapping reach the file through the mount.
    void* mapping = ::mmap(nullptr, content.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapping, MAP_FAILED) << std::strerror(errno);
    // The descriptor goes first: the mapping keeps the file open.
    ASSERT_EQ(::close(fd), 0);
    auto* bytes = static_cast<char*>(mapping);
    EXPECT_EQ(Bytes(bytes, content.size()), content);
    std::memcpy(bytes + 1000, "MAPPED", 6);
    // MS_SYNC makes msync wait until the changed pages have been written to the file.
    ASSERT_EQ(::msync(mapping, content.size(), MS_SYNC), 0);
    ASSERT_EQ(::munmap(mapping, content.size()), 0);
    Bytes expected = content;
    expected.replace(1000, 6, "MAPPED");
    EXPECT_TRUE(ReadFile(Mounted("mapped.txt")) == expected);
    // The last release puts it in place; it comes after munmap returns.
    for (int i = 0; i < 1000 && CardContent("mapped.txt") != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(CardContent("mapped.txt") == expected);
}

// A fixture of its own for tests that end the mount, with nothing added to MountTest.
class EndOfMountTest : public MountTest {};

// One file is still open with 400000 bytes written to it. A second is open but already unlinked.
// SIGTERM then ends the mount while both descriptors are open.
TEST_F(EndOfMountTest, FilesOpenAtASignalAreCompressedAndIntact) {
    const Bytes kept = CompressibleBytes(400000, 8);
    const int written = ::open(Mounted("open-written.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(written, 0);
    ASSERT_EQ(::write(written, kept.data(), kept.size()), static_cast<ssize_t>(kept.size()));
    const int gone = ::open(Mounted("open-unlinked.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(gone, 0);
    ASSERT_EQ(::write(gone, "bye", 3), 3);
    ASSERT_EQ(::unlink(Mounted("open-unlinked.txt").c_str()), 0);

    EXPECT_EQ(StopWithSignal(SIGTERM), 0);
    ::close(written);  // the mount is gone; the close reaches nobody
    ::close(gone);
    EXPECT_TRUE(IsCompressedOnCard("open-written.txt"));
    EXPECT_EQ(CardContent("open-written.txt"), kept);
    // Nothing stays behind: no plain copy, no staging file, no unlinked file.
    EXPECT_EQ(CardRootNames(), std::vector<std::string>{"open-written.txt"});
}

TEST_F(EndOfMountTest, FusermountWaitsForOpenFilesAndThenTheyAreInPlace) {
    const Bytes kept = CompressibleBytes(300000, 9);
    const int fd = ::open(Mounted("held.txt").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, kept.data(), kept.size()), static_cast<ssize_t>(kept.size()));
    // Busy: a plain unmount is refused, a lazy one waits for the last close.
    EXPECT_NE(Shell("fusermount3 -u " + mount_point() + " 2>/dev/null"), 0);
    ASSERT_EQ(Shell("fusermount3 -u -z " + mount_point()), 0);
    // Closing the last descriptor lets the lazy unmount finish. Unmount then returns 0, and on
    // failure the driver's log is shown.
    ASSERT_EQ(::close(fd), 0);
    EXPECT_EQ(Unmount(), 0) << DriverLog();
    EXPECT_EQ(CardContent("held.txt"), kept);
    EXPECT_TRUE(IsCompressedOnCard("held.txt"));
    EXPECT_EQ(CardRootNames(), std::vector<std::string>{"held.txt"});
}

TEST_F(EndOfMountTest, SigintEndsTheMount) {
    ASSERT_EQ(WriteFile(Mounted("a.txt"), "a"), 0);
    // SIGINT too must end the mount, leaving a file written before it on the card.
    EXPECT_EQ(StopWithSignal(SIGINT), 0);
    EXPECT_FALSE(IsMounted());
    EXPECT_EQ(CardContent("a.txt"), Bytes("a"));
}

}  // namespace
}  // namespace quillane::mount_test
