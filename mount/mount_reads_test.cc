// Reads through a real mount: served from the card's own bytes, they write
// nothing on the card; a damaged block fails only its own range; mappings
// and sendfile read from the blocks, and so do reads of many blocks at once;
// readers and writers of one file see what a local file system shows them.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "filter/codec/codec.h"
#include "filter/codec/codec_buffers.h"
#include "mount/mount_fixture.h"

namespace quillane::mount_test {
namespace {

using ReadsTest = MountTest;

// The offsets below are built from the codec's block size; the cases further down treat 1 << 20
// bytes as eight blocks.
constexpr size_t kBlock = kCodecBlockSize;

// Everything the card folder holds, as a host program sees it: names,
// kinds, sizes, times and contents.
using Snapshot = std::map<std::string, std::tuple<mode_t, off_t, long long, Bytes>>;

// lstat reads links without following them, and entries that vanish between the listing and lstat
// are skipped; unreadable files get the content "?".
Snapshot SnapshotOf(const std::string& folder) {
    Snapshot snapshot;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        struct stat status {};
        if (::lstat(entry.path().c_str(), &status) != 0) continue;
        // Nanoseconds, so that even a touch which keeps the second shows as a difference.
        const long long modified = status.st_mtim.tv_sec * 1000000000LL + status.st_mtim.tv_nsec;
        snapshot[entry.path().string()] = {status.st_mode, status.st_size, modified,
                                           S_ISREG(status.st_mode) ? ReadFile(entry.path()).value_or("?") : ""};
    }
    return snapshot;
}

// Puts a compressed file on the card behind the mount's back.
void PutCompressed(const std::string& path, const Bytes& plain) {
    // Encodes the whole of plain at once and writes it straight into the card folder, so the mount
    // first sees the file already compressed.
    Bytes compressed;
    ASSERT_EQ(CodecEncodeBuffer(plain, compressed), kCodecCompleted);
    ASSERT_EQ(WriteFile(path, compressed), 0);
}

// pread at an offset it advances itself leaves the descriptor's position alone; it stops at end of
// file or at the first error and returns what it has read.
Bytes ReadAll(int fd) {
    Bytes bytes;
    char buffer[65536];
    for (off_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
        if (n <= 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        offset += n;
    }
    return bytes;
}

TEST_F(ReadsTest, ReadingEveryKindOfFileWritesNothingOnTheCard) {
    const Bytes text = CompressibleBytes(3 * kBlock + 1000, 1);
    const Bytes noise = RandomBytes(kBlock + 7, 2);
    // *.jpg is exempt, so photo.jpg stays plain on the card while the same bytes in noise.bin go
    // through the codec.
    SetExceptions(u"*.jpg");
    ASSERT_EQ(WriteFile(Mounted("text.txt"), text), 0);
    ASSERT_EQ(WriteFile(Mounted("noise.bin"), noise), 0);
    ASSERT_EQ(WriteFile(Mounted("photo.jpg"), noise), 0);
    ASSERT_EQ(WriteFile(Mounted("empty.txt"), ""), 0);
    ASSERT_EQ(::mkdir(Mounted("folder").c_str(), 0755), 0);
    ASSERT_EQ(WriteFile(Mounted("folder/inner.txt"), text), 0);
    ASSERT_EQ(Shell("chmod a-w " + Mounted("folder/inner.txt")), 0);
    ASSERT_TRUE(IsCompressedOnCard("text.txt"));
    ASSERT_FALSE(IsCompressedOnCard("photo.jpg"));
    // Waits until the closes running in the background have left no staging names, so the snapshot
    // holds only the final files.
    ASSERT_EQ(CardRootNamesOnceSettled({"empty.txt", "folder", "noise.bin", "photo.jpg", "text.txt"}),
              (std::vector<std::string>{"empty.txt", "folder", "noise.bin", "photo.jpg", "text.txt"}));
    const Snapshot before = SnapshotOf(card());

    // Nonblocking, so the read at the end returns -1 at once when no event came, instead of
    // blocking the test.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    constexpr uint32_t kChanges =
        IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE;
    ASSERT_GE(::inotify_add_watch(watch, card().c_str(), kChanges), 0);
    ASSERT_GE(::inotify_add_watch(watch, OnCard("folder").c_str(), kChanges), 0);

    EXPECT_EQ(ReadFile(Mounted("text.txt")), text);
    EXPECT_EQ(ReadFile(Mounted("noise.bin")), noise);
    EXPECT_EQ(ReadFile(Mounted("photo.jpg")), noise);
    EXPECT_EQ(ReadFile(Mounted("empty.txt")), Bytes());
    EXPECT_EQ(ReadFile(Mounted("folder/inner.txt")), text);
    std::string output;
    // head stops after one byte and closes the file while the rest is unread.
    EXPECT_EQ(Shell("head -c 1 " + Mounted("text.txt"), &output), 0);
    EXPECT_EQ(output, text.substr(0, 1));
    // The commands are joined with ;, so only df's status decides the result; the others are there
    // to list, stat and read the whole tree.
    EXPECT_EQ(Shell("grep -l card -r " + mount_point() + " >/dev/null; ls -lR " + mount_point() +
                    " >/dev/null; du -a " + mount_point() + " >/dev/null; df " + mount_point() + " >/dev/null"),
              0);
    {
        const int fd = ::open(Mounted("text.txt").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        char byte = 0;
        // One byte inside the third block, read without reading the blocks before it.
        EXPECT_EQ(::pread(fd, &byte, 1, static_cast<off_t>(2 * kBlock + 5)), 1);
        EXPECT_EQ(byte, text[2 * kBlock + 5]);
        ::close(fd);
    }

    char events[4096];
    // -1 (EAGAIN) means no event is queued, because nothing changed in either watched folder.
    const ssize_t got = ::read(watch, events, sizeof events);
    EXPECT_EQ(got, -1) << "the card folder changed while files were read";
    ::close(watch);
    EXPECT_EQ(SnapshotOf(card()), before);
}

TEST_F(ReadsTest, ADamagedBlockFailsItsOwnRangeOnly) {
    // Four blocks; the third one's zlib stream is damaged in its middle.
    const Bytes plain = CompressibleBytes(4 * kBlock, 3);
    Bytes compressed;
    ASSERT_EQ(CodecEncodeBuffer(plain, compressed), kCodecCompleted);
    // Past the signature, each block is a header followed by payloadLength bytes; skipping two of
    // them reaches the third block's header.
    size_t at = kCodecSignatureSize;
    for (int block = 0; block < 2; ++block) {
        CodecBlockHeader header{};
        ASSERT_TRUE(CodecReadHeader(reinterpret_cast<const BYTE*>(compressed.data() + at), &header));
        at += kCodecHeaderSize + header.payloadLength;
    }
    CodecBlockHeader third{};
    ASSERT_TRUE(CodecReadHeader(reinterpret_cast<const BYTE*>(compressed.data() + at), &third));
    // The test relies on a compressed block, whose damaged stream fails to decode.
    ASSERT_TRUE(third.compressed);
    // Changes 16 bytes in the middle of the third block's payload, leaving its header and the
    // other blocks intact.
    for (size_t i = 0; i < 16; ++i) compressed[at + kCodecHeaderSize + third.payloadLength / 2 + i] ^= 0x5A;
    ASSERT_EQ(WriteFile(OnCard("damaged.txt"), compressed), 0);
    const Snapshot before = SnapshotOf(card());

    const int fd = ::open(Mounted("damaged.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    struct stat status {};
    ASSERT_EQ(::fstat(fd, &status), 0);
    EXPECT_EQ(status.st_size, static_cast<off_t>(plain.size()));
    // Pages from the last block back to the first, so that the kernel's
    // read-ahead runs into the damage from both sides.
    std::vector<size_t> pages;
    // Example: page * 4096 / kBlock gives the block a page falls in, and only block 2 (the third)
    // is damaged.
    for (size_t page = 0; page < plain.size() / 4096; ++page) pages.push_back(page);
    // A fixed seed gives the same shuffled order on every run, so failures can be reproduced.
    std::shuffle(pages.begin(), pages.end(), std::mt19937(4));
    for (const size_t page : pages) {
        SCOPED_TRACE(testing::Message() << "page " << page);
        char buffer[4096];
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(page * 4096));
        if (page * 4096 / kBlock == 2) {
            EXPECT_EQ(n, -1);
            EXPECT_EQ(errno, EIO);
        } else {
            ASSERT_EQ(n, 4096);
            EXPECT_EQ(Bytes(buffer, 4096), plain.substr(page * 4096, 4096));
        }
    }
    ::close(fd);
    // A program that reads it all stops with the error; one that reads
    // around the damage gets every sound byte.
    EXPECT_NE(Shell("cat " + Mounted("damaged.txt") + " >/dev/null"), 0);
    std::string output;
    // Skipping three 128K units leaves the fourth block only, and wc -c prints its length, kBlock.
    EXPECT_EQ(Shell("dd if=" + Mounted("damaged.txt") + " bs=128K skip=3 status=none | wc -c", &output), 0);
    EXPECT_EQ(output, std::to_string(kBlock) + "\n");
    EXPECT_EQ(SnapshotOf(card()), before);
}

TEST_F(ReadsTest, ReadsOfManyBlocksAtOnceGetEveryByteOfEachBlock) {
    // Opened with O_DIRECT, every read reaches the mount as it was made:
    // one request that ends inside a block, spans several, or runs past the
    // end of the file.
    const Bytes text = CompressibleBytes(9 * kBlock + 4321, 7);
    SetExceptions(u"*.jpg");
    PutCompressed(OnCard("many.txt"), text);
    // The exempt .jpg holds the same text plain, so every case is also read from a file that is
    // not compressed.
    ASSERT_EQ(WriteFile(OnCard("many.jpg"), text), 0);
    const Snapshot before = SnapshotOf(card());
    struct Case {
        size_t offset;
        size_t length;
    };
    const Case cases[] = {
        {0, 1 << 20},                    // eight whole blocks and part of the ninth
        {3 * 4096, 1 << 20},             // from inside the first block to inside the ninth
        {kBlock - 4096, 2 * 4096},       // across one boundary
        {8 * kBlock + 4096, 1 << 20},    // past the end of the file
        {text.size(), 4096},             // at the end
    };
    for (const char* name : {"many.txt", "many.jpg"}) {
        // The .jpg exception set above keeps many.jpg plain.
        const int fd = ::open(Mounted(name).c_str(), O_RDONLY | O_DIRECT);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        std::vector<char> buffer(1 << 20);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << name << " at " << c.offset << ", " << c.length << " bytes");
            const ssize_t n = ::pread(fd, buffer.data(), c.length, static_cast<off_t>(c.offset));
            // The offset is clamped to the file size, so a read at the end expects an empty string
            // and pread must return 0.
            const Bytes expected = text.substr(std::min(c.offset, text.size()), c.length);
            ASSERT_EQ(n, static_cast<ssize_t>(expected.size())) << std::strerror(errno);
            EXPECT_TRUE(Bytes(buffer.data(), expected.size()) == expected);
        }
        ::close(fd);
    }
    EXPECT_EQ(SnapshotOf(card()), before);
}

TEST_F(ReadsTest, MappingsAndSendfileReadFromTheBlocks) {
    const Bytes text = CompressibleBytes(5 * kBlock + 333, 5);
    PutCompressed(OnCard("mapped.txt"), text);
    const Snapshot before = SnapshotOf(card());

    const int fd = ::open(Mounted("mapped.txt").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The shared mapping is checked over the whole file, then a private one from the fourth block
    // on.
    void* mapping = ::mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(mapping, MAP_FAILED) << std::strerror(errno);
    EXPECT_EQ(Bytes(static_cast<const char*>(mapping), text.size()), text);
    ::munmap(mapping, text.size());
    mapping = ::mmap(nullptr, text.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(mapping, MAP_FAILED);
    EXPECT_EQ(Bytes(static_cast<const char*>(mapping) + 3 * kBlock, 1000), text.substr(3 * kBlock, 1000));
    ::munmap(mapping, text.size());

    const std::string copy = scratch() + "/sent.txt";
    const int out = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(out, 0);
    // sendfile advances offset itself; a return of 0 or -1 fails the ASSERT instead of looping
    // forever.
    off_t offset = 0;
    while (offset < static_cast<off_t>(text.size())) {
        const ssize_t sent = ::sendfile(out, fd, &offset, text.size() - static_cast<size_t>(offset));
        ASSERT_GT(sent, 0) << std::strerror(errno);
    }
    ::close(out);
    ::close(fd);
    EXPECT_EQ(ReadFile(copy), text);
    EXPECT_EQ(SnapshotOf(card()), before);
}

TEST_F(ReadsTest, ReadersAndAWriterOfOneFileSeeWhatALocalFileSystemShows) {
    // The same steps on a file through the mount and on a file of the
    // scratch folder (the model); every read must agree.
    const Bytes start = CompressibleBytes(3 * kBlock + 500, 6);
    // The card file starts compressed, and the model in scratch starts with the same plain bytes.
    PutCompressed(OnCard("shared.txt"), start);
    const std::string model_path = scratch() + "/model.txt";
    ASSERT_EQ(WriteFile(model_path, start), 0);

    std::mt19937 generator(7);
    const int model = ::open(model_path.c_str(), O_RDWR);
    ASSERT_GE(model, 0);
    // A reader that opened before any writer, and one opened later.
    int early_reader = ::open(Mounted("shared.txt").c_str(), O_RDONLY);
    ASSERT_GE(early_reader, 0);
    int late_reader = -1;
    int writer = -1;
    for (int step = 0; step < 300; ++step) {
        SCOPED_TRACE(testing::Message() << "step " << step);
        // Actions 0 to 2 write (opening the writer when needed), 3 closes an open writer, 4
        // reopens the late reader, and the rest, 3 included when no writer is open, read; even
        // actions read with the early reader, odd ones with the late reader if it is open.
        const unsigned action = generator() % 10;
        if (action < 3) {
            if (writer < 0) writer = ::open(Mounted("shared.txt").c_str(), O_RDWR);
            ASSERT_GE(writer, 0);
            // Up to 20000 bytes at an offset below 4 * kBlock, so writes can grow the file past
            // its starting 3 * kBlock + 500 bytes.
            const Bytes data = CompressibleBytes(1 + generator() % 20000, static_cast<unsigned>(step));
            const off_t offset = static_cast<off_t>(generator() % (4 * kBlock));
            ASSERT_EQ(::pwrite(writer, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
            ASSERT_EQ(::pwrite(model, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
        } else if (action == 3 && writer >= 0) {
            ASSERT_EQ(::close(writer), 0);
            writer = -1;
        } else if (action == 4) {
            if (late_reader >= 0) ::close(late_reader);
            late_reader = ::open(Mounted("shared.txt").c_str(), O_RDONLY);
            ASSERT_GE(late_reader, 0);
        } else {
            const int reader = action % 2 == 0 || late_reader < 0 ? early_reader : late_reader;
            const size_t length = 1 + generator() % (2 * kBlock);
            // Offsets reach 5 * kBlock, past the end, so short reads and reads of 0 bytes must
            // match the model too.
            const off_t offset = static_cast<off_t>(generator() % (5 * kBlock));
            Bytes got(length, '\0'), expected(length, '\0');
            const ssize_t n = ::pread(reader, got.data(), length, offset);
            const ssize_t m = ::pread(model, expected.data(), length, offset);
            ASSERT_EQ(n, m);
            // A failed read, with -1, leaves an empty buffer, so only the counts are compared
            // then.
            got.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
            expected.resize(static_cast<size_t>(std::max<ssize_t>(m, 0)));
            ASSERT_EQ(got, expected);
        }
    }
    if (writer >= 0) {
        ASSERT_EQ(::close(writer), 0);
    }
    if (late_reader >= 0) ::close(late_reader);
    // The reader opened before any write must see the final content through its old descriptor.
    EXPECT_EQ(ReadAll(early_reader), ReadAll(model));
    ::close(early_reader);
    const Bytes final_content = ReadAll(model);
    ::close(model);
    // Waits until background closes have removed any staging or hidden copies, leaving only the
    // file itself.
    EXPECT_EQ(CardRootNamesOnceSettled({"shared.txt"}), std::vector<std::string>{"shared.txt"});
    EXPECT_EQ(CardContent("shared.txt"), final_content);
    EXPECT_EQ(ReadFile(Mounted("shared.txt")), final_content);
}

TEST_F(ReadsTest, AWritersCloseGoesInPlaceWhileReadersStillHaveTheFileOpen) {
    const Bytes old_text = CompressibleBytes(2 * kBlock, 13), new_text = CompressibleBytes(3 * kBlock + 10, 14);
    PutCompressed(OnCard("kept.txt"), old_text);
    const int reader = ::open(Mounted("kept.txt").c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    char byte = 0;
    // One read made before the write, so the reader is already being served the old content.
    ASSERT_EQ(::pread(reader, &byte, 1, 0), 1);
    // WriteFile truncates and writes a longer version; its close puts the new content in place.
    ASSERT_EQ(WriteFile(Mounted("kept.txt"), new_text), 0);
    // Compressed on the card at the writer's close, the reader still open.
    EXPECT_EQ(CardContent("kept.txt"), new_text);
    EXPECT_TRUE(IsCompressedOnCard("kept.txt"));
    // The same descriptor, opened before the replacement, now reads the new version.
    EXPECT_EQ(ReadAll(reader), new_text);
    EXPECT_EQ(CardRootNames(), std::vector<std::string>{"kept.txt"});
    ::close(reader);
}

TEST_F(ReadsTest, AReaderAcrossACloseThatReplacesTheFileReadsOneVersionPerRead) {
    // Two versions that differ in every page.
    const size_t size = 4 * kBlock;
    const Bytes versions[2] = {CompressibleBytes(size, 8), CompressibleBytes(size, 9)};
    ASSERT_EQ(WriteFile(Mounted("replaced.txt"), versions[0]), 0);

    std::atomic<bool> done{false};
    std::atomic<int> mixed{0}, failed{0};
    // A read of a page that a write is filling may see part of each, on a
    // local file system too; the reads here run across opens and closes,
    // not across the writes themselves.
    std::mutex writing;
    std::thread reader([&] {
        const int fd = ::open(Mounted("replaced.txt").c_str(), O_RDONLY);
        if (fd < 0) {
            ++failed;
            return;
        }
        std::mt19937 generator(10);
        while (!done) {
            const size_t page = generator() % (size / 4096);
            char buffer[4096];
            std::unique_lock lock(writing);
            const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(page * 4096));
            lock.unlock();
            if (n != 4096) {
                ++failed;
                continue;
            }
            const Bytes got(buffer, sizeof buffer);
            // A page that matches neither version counts as mixed.
            if (got != versions[0].substr(page * 4096, 4096) && got != versions[1].substr(page * 4096, 4096)) ++mixed;
        }
        ::close(fd);
    });
    // Each round writes the other version over the whole file, without
    // emptying it first, and the close puts it in place.
    for (int round = 1; round <= 6; ++round) {
        // Opened without O_TRUNC, so the file keeps its full size between rounds.
        const int writer = ::open(Mounted("replaced.txt").c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        // Round 1 writes versions[1] and round 6 writes versions[0], which the checks at the end
        // expect.
        const Bytes& version = versions[round % 2];
        {
            std::lock_guard lock(writing);
            ASSERT_EQ(::pwrite(writer, version.data(), version.size(), 0), static_cast<ssize_t>(version.size()));
        }
        ASSERT_EQ(::close(writer), 0);
    }
    // Set only after the last close, so every replacement happens while the reader thread is
    // running.
    done = true;
    reader.join();
    EXPECT_EQ(mixed, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(ReadFile(Mounted("replaced.txt")), versions[0]);
    EXPECT_EQ(CardContent("replaced.txt"), versions[0]);
}

// Every change a program may try, and the errno each gave.
std::vector<std::pair<std::string, int>> ChangesTried(const std::function<std::string(std::string_view)>& mounted) {
    std::vector<std::pair<std::string, int>> results;
    // errno is read right after the call, before any other call can change it; a successful call
    // records 0.
    auto result = [&](const std::string& what, int outcome) { results.emplace_back(what, outcome < 0 ? errno : 0); };
    // Each change targets a name that the test below puts on the card.
    int fd = ::open(mounted("text.txt").c_str(), O_WRONLY);
    result("open for writing", fd);
    if (fd >= 0) ::close(fd);
    fd = ::open(mounted("new.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    result("create", fd);
    if (fd >= 0) ::close(fd);
    result("truncate", ::truncate(mounted("text.txt").c_str(), 10));
    result("mkdir", ::mkdir(mounted("new-folder").c_str(), 0755));
    result("unlink", ::unlink(mounted("photo.jpg").c_str()));
    result("rmdir", ::rmdir(mounted("folder").c_str()));
    result("rename", ::rename(mounted("text.txt").c_str(), mounted("moved.txt").c_str()));
    result("chmod", ::chmod(mounted("text.txt").c_str(), 0444));
    result("set times", ::utimensat(AT_FDCWD, mounted("text.txt").c_str(), nullptr, 0));
    return results;
}

TEST_F(ReadsTest, AWriteProtectedCardIsReadableAndRefusesEveryChange) {
    const Bytes text = CompressibleBytes(2 * kBlock + 99, 11);
    const Bytes noise = RandomBytes(5000, 12);
    SetExceptions(u"*.jpg");
    ASSERT_EQ(WriteFile(Mounted("text.txt"), text), 0);
    ASSERT_EQ(WriteFile(Mounted("photo.jpg"), noise), 0);
    ASSERT_EQ(WriteFile(Mounted("empty.txt"), ""), 0);
    ASSERT_EQ(::mkdir(Mounted("folder").c_str(), 0755), 0);
    ASSERT_EQ(WriteFile(Mounted("folder/inner.txt"), text), 0);
    // Written into the card folder directly, so it is plain and has no signature.
    ASSERT_EQ(WriteFile(OnCard("plain.txt"), text), 0);  // put there before the card was converted
    // Unmounted before the snapshot, so no driver is running while it is taken.
    ASSERT_EQ(Unmount(), 0);
    const Snapshot before = SnapshotOf(card());

    const std::string locked = scratch() + "/locked";
    ASSERT_EQ(::mkdir(locked.c_str(), 0755), 0);
    // Only root can bind mount; when mount or the read-only remount fails, or the user is not
    // root, bound is false and the locked case is skipped.
    const bool bound = ::geteuid() == 0 && Shell("mount --bind " + card() + " " + locked + " && mount -o remount,bind,ro " +
                                                 locked + " 2>/dev/null") == 0;
    // The destructor lazily unmounts the bind mount even when an ASSERT ends the test early.
    struct Unbind {
        std::string folder;
        bool bound;
        ~Unbind() {
            if (bound) Shell("umount -l " + folder);
        }
    } unbind{locked, bound};

    struct Case {
        const char* name;
        bool bind;  // the card folder is a read-only bind mount, as a locked card is
        std::vector<std::string> options;
    };
    // A card can be read-only in two ways: a read-only bind mount as the served folder, or the
    // driver's own -o ro.
    const Case cases[] = {{"locked card", true, {}}, {"-o ro", false, {"-o", "ro"}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bind && !bound) {
            std::printf("skipped the %s case: a read-only bind mount needs root and mount(8)\n", c.name);
            continue;
        }
        // The locked case serves the bind mount; an empty served_card_ makes Mount serve card_.
        served_card_ = c.bind ? locked : "";
        driver_options_ = c.options;
        Mount();
        ASSERT_TRUE(IsMounted());
        // In both cases the driver's log must mention read-only.
        EXPECT_NE(DriverLog().find("read-only"), std::string::npos) << DriverLog();

        EXPECT_EQ(ReadFile(Mounted("text.txt")), text);
        EXPECT_EQ(ReadFile(Mounted("photo.jpg")), noise);
        EXPECT_EQ(ReadFile(Mounted("empty.txt")), Bytes());
        EXPECT_EQ(ReadFile(Mounted("folder/inner.txt")), text);
        EXPECT_EQ(ReadFile(Mounted("plain.txt")), text);
        const int fd = ::open(Mounted("text.txt").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        void* mapping = ::mmap(nullptr, text.size(), PROT_READ, MAP_SHARED, fd, 0);
        ASSERT_NE(mapping, MAP_FAILED);
        EXPECT_EQ(Bytes(static_cast<const char*>(mapping), text.size()), text);
        ::munmap(mapping, text.size());
        ::close(fd);
        std::string listing;
        EXPECT_EQ(Shell("ls -lR " + mount_point() + " >/dev/null && df " + mount_point(), &listing), 0);

        // Every change must fail with EROFS, without touching the card.
        for (const auto& [what, error] : ChangesTried([&](std::string_view name) { return Mounted(name); })) {
            EXPECT_EQ(error, EROFS) << what << ": " << std::strerror(error);
        }
        ASSERT_EQ(Unmount(), 0);
        // The card must be byte for byte as it was before the read-only mount.
        EXPECT_EQ(SnapshotOf(card()), before);
    }
    // The fields are reset and a plain mount started, so TearDown finds a driver that it can
    // unmount with a 0 exit status.
    served_card_.clear();
    driver_options_.clear();
    Mount();
}

}  // namespace
}  // namespace quillane::mount_test
