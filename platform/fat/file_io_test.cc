// Tests of the FAT layer's file-level operations: reads and writes at the
// file pointer and at explicit offsets, the pointer's move methods, sizes,
// the 4 GiB - 1 limit, times, access checks, null arguments, bad handles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/core/utf.h"
#include "platform/fat/test_card.h"

namespace platform::fat {
namespace {

// Fixture over the TestCard helpers; each test drives the FAT layer's operations through hooks_
// and checks the returned values, GetLastError and the host's copy of the card.
class FileIoTest : public TestCard {
protected:
    // Reads from wherever the handle's pointer stands until a read returns no bytes or fails; a
    // failure also just ends the text, so callers compare the whole result.
    std::string ReadAll(HANDLE file) {
        std::string all;
        // Seven bytes at a time, so an eleven-byte file takes reads of 7, 4 and 0 bytes, and the
        // pointer must advance between them.
        char buffer[7];
        DWORD read = 0;
        while (hooks_.ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) all.append(buffer, read);
        return all;
    }
};

// Two writes at the pointer append and leave it at 11, so only a rewind lets the same handle read
// the data back.
TEST_F(FileIoTest, WritesAndReadsFollowTheFilePointer) {
    HANDLE file = Open(u"data.bin", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(hooks_.WriteFile(file, "hello, ", 7, &written, nullptr));
    ASSERT_TRUE(hooks_.WriteFile(file, "card", 4, &written, nullptr));
    EXPECT_EQ(hooks_.GetFileSize(file, nullptr), 11u);
    // Set to 99 so the check below sees ReadFile write a count of zero at the end of the file, not
    // a leftover value.
    DWORD read = 99;
    char buffer[16];
    EXPECT_TRUE(hooks_.ReadFile(file, buffer, sizeof buffer, &read, nullptr));
    EXPECT_EQ(read, 0u) << "the pointer stands at the end";
    // FILE_BEGIN with no high part returns the new low position, here 0.
    EXPECT_EQ(hooks_.SetFilePointer(file, 0, nullptr, FILE_BEGIN), 0u);
    EXPECT_EQ(ReadAll(file), "hello, card");
    EXPECT_TRUE(Close(file));
}

TEST_F(FileIoTest, WithSeekFormsUseTheirOffsetAndLeaveThePointer) {
    MakeFile(u"seek.bin", "0123456789");
    HANDLE file = Open(u"seek.bin", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // With the pointer at 2, the read at 6 gives "678" and the write at 8 turns "89" into "AB",
    // and neither moves the pointer.
    ASSERT_EQ(hooks_.SetFilePointer(file, 2, nullptr, FILE_BEGIN), 2u);
    char buffer[3];
    DWORD count = 0;
    EXPECT_TRUE(hooks_.ReadFileWithSeek(file, buffer, 3, &count, nullptr, 6, 0));
    EXPECT_EQ(std::string(buffer, count), "678");
    EXPECT_TRUE(hooks_.WriteFileWithSeek(file, "AB", 2, &count, nullptr, 8, 0));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(hooks_.SetFilePointer(file, 0, nullptr, FILE_CURRENT), 2u);
    // From the untouched pointer at 2 to the end of "01234567AB".
    EXPECT_EQ(ReadAll(file), "234567AB");
    // An offset past the end of the ten-byte file reads nothing and still succeeds.
    EXPECT_TRUE(hooks_.ReadFileWithSeek(file, buffer, 3, &count, nullptr, 100, 0));
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(Close(file));
}

// The pointer starts at 0 on a 100-byte file, and each row moves it from where the last accepted
// row left it.
TEST_F(FileIoTest, SetFilePointerMoveMethods) {
    MakeFile(u"move.bin", std::string(100, 'x'));
    HANDLE file = Open(u"move.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Rows in order: 10 from the start, +5 to 15, -20 refused below zero, 99 and 0 from the end,
    // -101 refused, 150 past the end allowed, and method 3 refused.
    struct {
        LONG distance;
        DWORD method;
        DWORD expect;
        DWORD expect_error;
    } cases[] = {
        {10, FILE_BEGIN, 10, ERROR_SUCCESS},
        {5, FILE_CURRENT, 15, ERROR_SUCCESS},
        {-20, FILE_CURRENT, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
        {-1, FILE_END, 99, ERROR_SUCCESS},
        {-100, FILE_END, 0, ERROR_SUCCESS},
        {-101, FILE_END, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK},
        {50, FILE_END, 150, ERROR_SUCCESS},
        {0, 3, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.distance << " from " << c.method);
        // A sentinel error, so each row proves the call set the error itself, ERROR_SUCCESS
        // included on a good move.
        SetLastError(0xDEAD);
        EXPECT_EQ(hooks_.SetFilePointer(file, c.distance, nullptr, c.method), c.expect);
        EXPECT_EQ(GetLastError(), c.expect_error);
    }
    // A failed move leaves the pointer where the last good one put it.
    EXPECT_EQ(hooks_.SetFilePointer(file, 0, nullptr, FILE_CURRENT), 150u);
    EXPECT_TRUE(Close(file));
}

// Positions built from a low and a high part on a one-byte file: the pointer may stand far past
// its end.
TEST_F(FileIoTest, SetFilePointerWithHighPart) {
    MakeFile(u"high.bin", "x");
    HANDLE file = Open(u"high.bin", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LONG high = 1;
    // High 1 and low 16 make 0x100000010; the call returns the low part and writes the high part
    // back.
    EXPECT_EQ(hooks_.SetFilePointer(file, 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    high = -1;  // -1 as a 64-bit distance
    // 0x100000010 - 1 = 0x10000000F: low 15, high still 1.
    EXPECT_EQ(hooks_.SetFilePointer(file, -1, &high, FILE_CURRENT), 15u);
    EXPECT_EQ(high, 1);
    high = -1;
    // 0x10000000F - 32 = 0xFFFFFFEF, so the high part drops to 0.
    EXPECT_EQ(hooks_.SetFilePointer(file, -32, &high, FILE_CURRENT), 0xFFFFFFEFu);
    EXPECT_EQ(high, 0);
    // The low part 0xFFFFFFFF is a position like any other when the error is clear.
    high = 0;
    SetLastError(0xDEAD);
    // A low part of -1 with high 0 is the distance 0xFFFFFFFF, not -1, so the move lands on
    // 0xFFFFFFFF.
    EXPECT_EQ(hooks_.SetFilePointer(file, -1, &high, FILE_BEGIN), 0xFFFFFFFFu);
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    // Without a high part a position beyond 32 bits cannot be reported.
    EXPECT_EQ(hooks_.SetFilePointer(file, 0x10, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    // 0xFFFFFFFF + 0x10 is past 4 GiB - 1, the most a caller without a high part can be told, and
    // the pointer stays at 0xFFFFFFFF.
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(Close(file));
}

TEST_F(FileIoTest, GetFileSizeReportsTheHighPart) {
    MakeFile(u"size.bin", std::string(1234, 'z'));
    // Access 0: a query-only handle may still ask the size.
    HANDLE file = Open(u"size.bin", 0, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // 77 so the check sees the high part written as 0 for a small file.
    DWORD high = 77;
    EXPECT_EQ(hooks_.GetFileSize(file, &high), 1234u);
    EXPECT_EQ(high, 0u);
    EXPECT_EQ(hooks_.GetFileSize(file, nullptr), 1234u);
    EXPECT_TRUE(Close(file));
}

// The last byte a file can hold sits at 0xFFFFFFFE, and any write or cut past it is refused before
// the file changes.
TEST_F(FileIoTest, FilesStopOneByteShortOfFourGiB) {
    HANDLE file = Open(u"big.bin", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    LONG high = 0;
    // Allowed with a high part: the pointer may stand at the limit even though no byte can be
    // written there.
    ASSERT_EQ(hooks_.SetFilePointer(file, static_cast<LONG>(0xFFFFFFFFu), &high, FILE_BEGIN), 0xFFFFFFFFu);
    // 5 so the check sees the refusal reset the count to 0.
    DWORD written = 5;
    // Offset 0xFFFFFFFF leaves room for 0 bytes, so the one-byte write fails whole, before any gap
    // is filled.
    EXPECT_FALSE(hooks_.WriteFile(file, "!", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(hooks_.GetFileSize(file, nullptr), 0u) << "the refused write changed nothing";
    // The last byte a card file can hold.
    EXPECT_TRUE(hooks_.WriteFileWithSeek(file, "!", 1, &written, nullptr, 0xFFFFFFFEu, 0));
    DWORD size_high = 9;
    EXPECT_EQ(hooks_.GetFileSize(file, &size_high), 0xFFFFFFFFu);
    EXPECT_EQ(size_high, 0u);
    // Two bytes at 0xFFFFFFFE need room for one more byte than the file can hold.
    EXPECT_FALSE(hooks_.WriteFileWithSeek(file, "!!", 2, &written, nullptr, 0xFFFFFFFEu, 0));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // High part 1 is offset 0x100000000, already past the limit.
    EXPECT_FALSE(hooks_.WriteFileWithSeek(file, "!", 1, &written, nullptr, 0, 1));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    // Truncating past the limit fails too, and leaves the size.
    high = 1;
    // Low 0 and high 1 put the pointer at 0x100000000, beyond any length SetEndOfFile may set.
    ASSERT_EQ(hooks_.SetFilePointer(file, 0, &high, FILE_BEGIN), 0u);
    EXPECT_FALSE(hooks_.SetEndOfFile(file));
    EXPECT_EQ(GetLastError(), ERROR_DISK_FULL);
    EXPECT_EQ(hooks_.GetFileSize(file, &size_high), 0xFFFFFFFFu);
    EXPECT_EQ(size_high, 0u);
    EXPECT_TRUE(Close(file));
}

TEST_F(FileIoTest, SetEndOfFileCutsAndExtendsAtThePointer) {
    MakeFile(u"cut.bin", "0123456789");
    HANDLE file = Open(u"cut.bin", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // A cut at 4 drops "456789".
    hooks_.SetFilePointer(file, 4, nullptr, FILE_BEGIN);
    EXPECT_TRUE(hooks_.SetEndOfFile(file));
    EXPECT_EQ(hooks_.GetFileSize(file, nullptr), 4u);
    hooks_.SetFilePointer(file, 8, nullptr, FILE_BEGIN);
    EXPECT_TRUE(hooks_.SetEndOfFile(file));
    EXPECT_EQ(hooks_.GetFileSize(file, nullptr), 8u);
    EXPECT_TRUE(Close(file));
    // Read from the host's copy, the regrown bytes are zeros, not the "4567" cut away before.
    EXPECT_EQ(ReadHostFile("cut.bin"), std::string("0123\0\0\0\0", 8));
}

// Emptied by the open or through the handle, a file takes what is written
// next and can be renamed over afterwards, as a filter's close does. A
// FUSE-served FAT host frees the clusters of a file it empties, and a write
// through a descriptor opened before that fails there and damages the FAT.
// A write past the end leaves zeros between the old end and the data, on
// the handle that wrote the file and on one opened afterwards, whatever the
// gap: a FUSE-served FAT host is never handed a write that starts past the
// end, which it would fail or take with the file's length broken.
TEST_F(FileIoTest, AWritePastTheEndFillsTheGapWithZeros) {
    // A 70000-byte start, then one byte written past it after a gap of 1, 600 or 70000 zeros, once
    // by the handle that wrote the start and once by a new one.
    const std::string start(70000, 's');
    for (const bool fresh_handle : {false, true}) {
        for (const DWORD gap : {1u, 600u, 70000u}) {
            SCOPED_TRACE(std::string(fresh_handle ? "a fresh handle" : "the writing handle") + ", gap " +
                         std::to_string(gap));
            const std::u16string name = u"gap.bin";
            // CREATE_ALWAYS empties what the previous round left under the same name.
            HANDLE file = Open(name.c_str(), GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            DWORD count = 0;
            ASSERT_TRUE(hooks_.WriteFile(file, start.data(), static_cast<DWORD>(start.size()), &count, nullptr));
            // The new handle's descriptor did not write the start, so the gap is filled from the
            // length it learns from the host.
            if (fresh_handle) {
                ASSERT_TRUE(Close(file));
                file = Open(name.c_str(), GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
                ASSERT_NE(file, INVALID_HANDLE_VALUE);
            }
            // For a gap of 600 the byte goes to 70600 and the size must be 70601.
            const auto at = static_cast<DWORD>(start.size() + gap);
            ASSERT_TRUE(hooks_.WriteFileWithSeek(file, "W", 1, &count, nullptr, at, 0));
            EXPECT_EQ(hooks_.GetFileSize(file, nullptr), at + 1);
            EXPECT_TRUE(Close(file));
            // Read through a handle of its own: fusefat may serve the
            // handle that wrote a file stale data, but not the card.
            file = Open(name.c_str(), GENERIC_READ, OPEN_EXISTING);
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            // Compared with == inside EXPECT_TRUE, so a mismatch prints no dump of the long
            // strings.
            EXPECT_TRUE(ReadAll(file) == start + std::string(gap, '\0') + "W");
            EXPECT_TRUE(Close(file));
        }
    }
}

// Three ways to empty a 5000-byte file: a TRUNCATE_EXISTING open, a CREATE_ALWAYS open, and
// SetEndOfFile at pointer 0 on a plain open; each must then take 3000 new bytes and be replaceable
// by rename.
TEST_F(FileIoTest, AnEmptiedFileTakesWhatIsWrittenNext) {
    const std::string fresh(3000, 'n');
    struct {
        const char16_t* name;
        DWORD disposition;
        bool emptied_through_the_handle;
    } cases[] = {
        {u"truncated.bin", TRUNCATE_EXISTING, false},
        {u"overwritten.bin", CREATE_ALWAYS, false},
        {u"cut.bin", OPEN_EXISTING, true},
    };
    for (const auto& c : cases) {
        const std::string name = Utf8FromUtf16Lossy(c.name);
        SCOPED_TRACE(name);
        MakeFile(c.name, std::string(5000, 'o'));
        HANDLE file = Open(c.name, GENERIC_READ | GENERIC_WRITE, c.disposition);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
        if (c.emptied_through_the_handle) {
            // Right after the open the pointer is 0, so this cuts the file to nothing.
            EXPECT_TRUE(hooks_.SetEndOfFile(file));
        }
        EXPECT_EQ(hooks_.GetFileSize(file, nullptr), 0u);
        DWORD written = 0;
        const bool wrote = hooks_.WriteFile(file, fresh.data(), static_cast<DWORD>(fresh.size()), &written, nullptr);
        // Taken before Close, so the value reported is the write's.
        const DWORD write_error = GetLastError();
        EXPECT_TRUE(Close(file));
        // A failed write may have damaged the host's FAT, and a rename over
        // the file then may never end.
        ASSERT_TRUE(wrote) << write_error;
        // The host's copy must be exactly the new bytes, with none of the old 'o's left past 3000.
        ASSERT_EQ(ReadHostFile(name), fresh);
        MakeFile(u"next.bin", "the next form");
        // DeleteAndRenameFileW puts next.bin under the name; the content check after it shows the
        // emptied file was replaced.
        EXPECT_TRUE(hooks_.DeleteAndRenameFileW(hooks_.volume, c.name, u"next.bin"));
        EXPECT_EQ(ReadHostFile(name), "the next form");
    }
}

// Reading needs GENERIC_READ; writing, cutting and setting times need GENERIC_WRITE; size and
// times may be read by every handle, access 0 included.
TEST_F(FileIoTest, AccessDecidesWhatAHandleMayDo) {
    MakeFile(u"access.bin", "abc");
    struct {
        DWORD access;
        bool read;
        bool write;
    } cases[] = {
        {GENERIC_READ, true, false},
        {GENERIC_WRITE, false, true},
        {GENERIC_READ | GENERIC_WRITE, true, true},
        {0, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.access);
        HANDLE file = Open(u"access.bin", c.access, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        char buffer[4];
        DWORD count = 0;
        // Only the access check makes a read fail here; a read at the end of an emptied file still
        // succeeds with nothing read.
        EXPECT_EQ(hooks_.ReadFile(file, buffer, 3, &count, nullptr) != FALSE, c.read);
        if (!c.read) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        // Writes "abc" over "abc" at offset 0 without moving the pointer.
        EXPECT_EQ(hooks_.WriteFileWithSeek(file, "abc", 3, &count, nullptr, 0, 0) != FALSE, c.write);
        if (!c.write) {
            EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
        }
        // Cuts at this handle's pointer: 3 after a read of the three bytes, 0 when nothing was
        // read, so the write-only round leaves the file empty; later rounds only check what is
        // allowed.
        EXPECT_EQ(hooks_.SetEndOfFile(file) != FALSE, c.write);
        const FILETIME time{0x3A2B0000u, 0x01C28DA8u};
        // Only the write time is given; the null pointers leave the other times alone.
        EXPECT_EQ(hooks_.SetFileTime(file, nullptr, nullptr, &time) != FALSE, c.write);
        // Size and times are there for every handle, query-only ones too.
        EXPECT_NE(hooks_.GetFileSize(file, nullptr), 0xFFFFFFFFu);
        FILETIME write_time{};
        EXPECT_TRUE(hooks_.GetFileTime(file, nullptr, nullptr, &write_time));
        EXPECT_TRUE(Close(file));
    }
}

// Missing count pointers, and missing buffers for a nonzero count, are refused with
// ERROR_INVALID_PARAMETER before any I/O.
TEST_F(FileIoTest, NullCountsAndBuffersAreRefused) {
    HANDLE file = Open(u"null.bin", GENERIC_READ | GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    char buffer[4];
    DWORD count = 0;
    // The buffer is there, but with no place for the count the read is refused.
    EXPECT_FALSE(hooks_.ReadFile(file, buffer, 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(hooks_.WriteFile(file, buffer, 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(hooks_.ReadFileWithSeek(file, nullptr, 4, &count, nullptr, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(hooks_.WriteFileWithSeek(file, nullptr, 4, &count, nullptr, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(hooks_.GetFileInformationByHandle(file, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // A count of zero with no buffer is a read of nothing.
    EXPECT_TRUE(hooks_.ReadFile(file, nullptr, 0, &count, nullptr));
    EXPECT_TRUE(Close(file));
}

// Null and INVALID_HANDLE_VALUE are refused with ERROR_INVALID_HANDLE by file and search calls
// alike.
TEST_F(FileIoTest, BadHandlesAreRefused) {
    for (HANDLE bad : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
        DWORD count = 0;
        char buffer[1];
        EXPECT_FALSE(hooks_.ReadFile(bad, buffer, 1, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(hooks_.WriteFile(bad, buffer, 1, &count, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(hooks_.SetFilePointer(bad, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_EQ(hooks_.GetFileSize(bad, nullptr), 0xFFFFFFFFu);
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(hooks_.CloseFile(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(hooks_.FindNextFileW(bad, nullptr));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
        EXPECT_FALSE(hooks_.FindClose(bad));
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    }
    // A search handle is not a file handle.
    MakeFile(u"one.txt", "1");
    WIN32_FIND_DATAW data{};
    // A search handle, also made by the layer, must still be refused by CloseFile, which accepts
    // only objects carrying FileObject's magic value.
    HANDLE search = hooks_.FindFirstFileW(hooks_.volume, nullptr, u"*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(hooks_.CloseFile(search));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // The refused CloseFile left it open, so FindClose must still succeed.
    EXPECT_TRUE(hooks_.FindClose(search));
}

// Times set through one handle are the ones another handle reads back after the close, the
// creation time included.
TEST_F(FileIoTest, TimesAreSetGivenAndSurviveReopening) {
    HANDLE file = Open(u"times.bin", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME created{}, accessed{}, written{};
    ASSERT_TRUE(hooks_.GetFileTime(file, &created, &accessed, &written));
    // A new file has a creation time from the start, not zero.
    EXPECT_NE(created.dwHighDateTime, 0u);
    // 2001-02-03 and later instants; whole seconds suit every host.
    const FILETIME new_creation{0x1A2B0000u, 0x01C08DA8u};
    const FILETIME new_access{0x2A2B0000u, 0x01C18DA8u};
    const FILETIME new_write{0x3A2B0000u, 0x01C28DA8u};
    ASSERT_TRUE(hooks_.SetFileTime(file, &new_creation, &new_access, &new_write));
    // Null pointers and zero times leave those times alone.
    const FILETIME zero{0, 0};
    ASSERT_TRUE(hooks_.SetFileTime(file, nullptr, &zero, nullptr));
    EXPECT_TRUE(Close(file));

    // Upper case finds the same file, and access 0 is enough to read its information.
    file = Open(u"TIMES.BIN", 0, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    BY_HANDLE_FILE_INFORMATION info{};
    ASSERT_TRUE(hooks_.GetFileInformationByHandle(file, &info));
    EXPECT_TRUE(Close(file));
    // Joins the halves so each comparison covers both at once.
    auto value = [](FILETIME t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    EXPECT_EQ(value(info.ftCreationTime), value(new_creation));
    EXPECT_EQ(value(info.ftLastAccessTime), value(new_access));
    EXPECT_EQ(value(info.ftLastWriteTime), value(new_write));
    // CreateNew adds archive to each file it makes; no other attribute shows here.
    EXPECT_EQ(info.dwFileAttributes, FILE_ATTRIBUTE_ARCHIVE);
    // Nothing was written, so the size is 0.
    EXPECT_EQ(info.nFileSizeLow, 0u);
}

// Times set on a handle are put back after each of its later reads, writes and cuts, so they still
// hold when it closes.
TEST_F(FileIoTest, TimesSetOnAHandleStayWhileItWrites) {
    HANDLE file = Open(u"expanded", GENERIC_READ | GENERIC_WRITE, CREATE_NEW, 0);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const FILETIME old_time{0x12345678u, 0x01D00000u};
    ASSERT_TRUE(hooks_.SetFileTime(file, &old_time, &old_time, &old_time));
    DWORD count = 0;
    ASSERT_TRUE(hooks_.WriteFile(file, "plain data", 10, &count, nullptr));
    // Grows the file to 21 bytes across a gap, one more host change that could move the write
    // time.
    ASSERT_TRUE(hooks_.WriteFileWithSeek(file, "!", 1, &count, nullptr, 20, 0));
    hooks_.SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buffer[4];
    // A read may move the access time on the host; the handle's kept time is put back after it.
    ASSERT_TRUE(hooks_.ReadFile(file, buffer, 4, &count, nullptr));
    // With the pointer at 4 after the read, this cuts the 21-byte file to 4 bytes.
    ASSERT_TRUE(hooks_.SetEndOfFile(file));
    EXPECT_TRUE(Close(file));

    file = Open(u"expanded", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME access{}, write{};
    ASSERT_TRUE(hooks_.GetFileTime(file, nullptr, &access, &write));
    EXPECT_TRUE(Close(file));
    EXPECT_EQ(write.dwHighDateTime, old_time.dwHighDateTime);
    EXPECT_EQ(write.dwLowDateTime, old_time.dwLowDateTime);
    EXPECT_EQ(access.dwHighDateTime, old_time.dwHighDateTime);
    EXPECT_EQ(access.dwLowDateTime, old_time.dwLowDateTime);
}

// Only the handle that set the times keeps them: a later handle's write still moves the write
// time.
TEST_F(FileIoTest, WritesOfAnotherHandleMoveTheWriteTime) {
    // fusefat keeps a file's write time through writes: nothing to move.
    WriteHostFile("probe", "x");
    // Both set to one fixed instant, so a write that moves the write time shows as a different
    // value.
    const timespec host_old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, Host("probe").c_str(), host_old, 0), 0);
    const int probe = ::open(Host("probe").c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    ASSERT_EQ(::pwrite(probe, "y", 1, 0), 1);
    ::close(probe);
    struct stat probed {};
    ASSERT_EQ(::stat(Host("probe").c_str(), &probed), 0);
    // On such a host a moved time cannot be seen, so the test would fail over nothing it checks.
    if (probed.st_mtim.tv_sec == 1000000000) GTEST_SKIP() << "the host does not move a written file's write time";

    MakeFile(u"moving", "x");
    HANDLE setter = Open(u"moving", GENERIC_WRITE, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(setter, INVALID_HANDLE_VALUE);
    const FILETIME old_time{0x12345678u, 0x01D00000u};
    ASSERT_TRUE(hooks_.SetFileTime(setter, nullptr, nullptr, &old_time));
    // Closing the setter ends its kept times; nothing then puts old_time back over the writer's
    // change.
    EXPECT_TRUE(Close(setter));
    HANDLE writer = Open(u"moving", GENERIC_WRITE, OPEN_EXISTING);
    ASSERT_NE(writer, INVALID_HANDLE_VALUE);
    DWORD count = 0;
    ASSERT_TRUE(hooks_.WriteFile(writer, "y", 1, &count, nullptr));
    // Once the writer is closed: a FAT host may move the time only then.
    EXPECT_TRUE(Close(writer));
    HANDLE reader = Open(u"moving", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    FILETIME write{};
    ASSERT_TRUE(hooks_.GetFileTime(reader, nullptr, nullptr, &write));
    EXPECT_TRUE(Close(reader));
    EXPECT_GT(write.dwHighDateTime, old_time.dwHighDateTime);
}

// The handle that made a read-only file may still write to it and set its times: CreateNew's
// descriptor is writable, and SetFileTime checks only the handle's access.
TEST_F(FileIoTest, TheCreatorOfAReadOnlyFileMaySetItsTimes) {
    // OPEN_ALWAYS on a name that does not exist goes through CreateNew, so the read-only check for
    // opening an existing file never runs.
    HANDLE file = Open(u"staged", GENERIC_WRITE, OPEN_ALWAYS, 0, FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(hooks_.WriteFile(file, "data", 4, &written, nullptr));
    const FILETIME when{0x1A2B0000u, 0x01C08DA8u};
    EXPECT_TRUE(hooks_.SetFileTime(file, &when, &when, &when));
    FILETIME creation{};
    EXPECT_TRUE(hooks_.GetFileTime(file, &creation, nullptr, nullptr));
    EXPECT_EQ(creation.dwHighDateTime, when.dwHighDateTime);
    EXPECT_EQ(creation.dwLowDateTime, when.dwLowDateTime);
    EXPECT_TRUE(Close(file));
    // The read-only attribute asked for at creation is still there after the writes and the close.
    EXPECT_NE(Attributes(u"staged") & FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_EQ(ReadHostFile("staged"), "data");
}

// Flushing a writable handle reaches the host, and every control code fails as unsupported.
TEST_F(FileIoTest, FlushReachesTheCardAndDeviceControlsAreNotSupported) {
    HANDLE file = Open(u"flush.bin", GENERIC_WRITE, CREATE_NEW);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(hooks_.WriteFile(file, "kept", 4, &written, nullptr));
    EXPECT_TRUE(hooks_.FlushFileBuffers(file));
    EXPECT_EQ(ReadHostFile("flush.bin"), "kept");
    // 7 so the check sees the count cleared.
    DWORD returned = 7;
    EXPECT_FALSE(hooks_.DeviceIoControl(file, 0x12345, nullptr, 0, nullptr, 0, &returned, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_EQ(returned, 0u);
    // With no count pointer the call still fails the same way.
    EXPECT_FALSE(hooks_.DeviceIoControl(file, 0, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_TRUE(Close(file));
}

// The count rises as the last step of each successful open and falls in CloseFile; search handles
// count too.
TEST_F(FileIoTest, HandleCountFollowsOpensAndCloses) {
    EXPECT_EQ(volume_->OpenHandleCount(), 0u);
    HANDLE a = Open(u"a", GENERIC_WRITE, CREATE_NEW, FILE_SHARE_READ);
    // Shares both reading and writing, so it is let in beside the writer, which shares reading.
    HANDLE b = Open(u"a", GENERIC_READ, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    WIN32_FIND_DATAW data{};
    HANDLE search = hooks_.FindFirstFileW(hooks_.volume, nullptr, u"\\*", &data);
    EXPECT_EQ(volume_->OpenHandleCount(), 3u);
    // The open fails before the handle would be counted.
    EXPECT_EQ(Open(u"missing", GENERIC_READ, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(volume_->OpenHandleCount(), 3u) << "a failed open holds nothing";
    EXPECT_TRUE(Close(a));
    EXPECT_TRUE(Close(b));
    EXPECT_TRUE(hooks_.FindClose(search));
    EXPECT_EQ(volume_->OpenHandleCount(), 0u);
}

}  // namespace
}  // namespace platform::fat
