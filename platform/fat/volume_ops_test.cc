// Tests of the FAT layer's volume-level operations on names: folders,
// attributes, delete, move, delete-and-rename, free space, notifications.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/fat/test_card.h"

namespace platform::fat {
namespace {

class VolumeOpsTest : public TestCard {};

// Both refusals leave the fixture's own volume as it was, still reporting the folder it was opened
// over.
TEST_F(VolumeOpsTest, OpenRefusesWhatIsNoFolder) {
    EXPECT_EQ(Volume::Open(Host("missing").string()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    WriteHostFile("plain", "x");
    EXPECT_EQ(Volume::Open(Host("plain").string()), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_EQ(volume_->HostDirectory(), dir_.string());
}

// Names are matched without regard to case: the folder made as "Photos" is found as "photos", with
// or without the leading backslash, and a second make as "PHOTOS" counts as existing.
TEST_F(VolumeOpsTest, FoldersAreMadeAndRemoved) {
    EXPECT_TRUE(hooks_.CreateDirectoryW(hooks_.volume, u"\\Photos", nullptr));
    EXPECT_TRUE(std::filesystem::is_directory(Host("Photos")));
    EXPECT_EQ(Attributes(u"photos"), FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_FALSE(hooks_.CreateDirectoryW(hooks_.volume, u"\\PHOTOS", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // The root already exists, so asking to make it is refused the same way as a duplicate name.
    EXPECT_FALSE(hooks_.CreateDirectoryW(hooks_.volume, u"\\", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(hooks_.CreateDirectoryW(hooks_.volume, u"\\none\\deeper", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(hooks_.CreateDirectoryW(hooks_.volume, u"\\bad:name", nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_NAME);

    // The file has to be deleted before the folder can go, because removal is refused while the
    // folder holds anything.
    MakeFile(u"\\photos\\one.jpg", "x");
    EXPECT_FALSE(hooks_.RemoveDirectoryW(hooks_.volume, u"\\photos"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(hooks_.RemoveDirectoryW(hooks_.volume, u"\\photos\\one.jpg"));
    EXPECT_EQ(GetLastError(), ERROR_DIRECTORY);
    EXPECT_FALSE(hooks_.RemoveDirectoryW(hooks_.volume, u"\\nothing"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // The root cannot be removed, and this is reported as access denied rather than as not empty.
    EXPECT_FALSE(hooks_.RemoveDirectoryW(hooks_.volume, u"\\"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(hooks_.DeleteFileW(hooks_.volume, u"\\photos\\one.jpg"));
    EXPECT_TRUE(hooks_.RemoveDirectoryW(hooks_.volume, u"\\photos"));
    EXPECT_FALSE(std::filesystem::exists(Host("Photos")));
}

TEST_F(VolumeOpsTest, GetFileAttributesErrors) {
    WriteHostFile("file.txt", "x");
    // Each case pairs a path with the error the refused lookup must leave, so the table covers a
    // missing file, a missing parent, a file used as a parent, a bad character and a null path.
    struct {
        const char16_t* path;
        DWORD error;
    } cases[] = {
        {u"\\missing.txt", ERROR_FILE_NOT_FOUND},
        {u"\\missing\\file.txt", ERROR_PATH_NOT_FOUND},
        {u"\\file.txt\\inner", ERROR_PATH_NOT_FOUND},
        {u"\\bad<name", ERROR_INVALID_NAME},
        {nullptr, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // The index comes from pointer difference within the array, so a failure in the third
        // entry is reported as "case 2".
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_EQ(hooks_.GetFileAttributesW(hooks_.volume, c.path), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // The root itself reports only the directory attribute.
    EXPECT_EQ(Attributes(u"\\"), FILE_ATTRIBUTE_DIRECTORY);
}

// Each row gives the attributes set and the ones read back. Zero reads back as
// FILE_ATTRIBUTE_NORMAL, and the directory and temporary bits are dropped, so that row keeps only
// ARCHIVE.
TEST_F(VolumeOpsTest, AttributesAreSetAndSurviveReopening) {
    MakeFile(u"marker", "");
    struct {
        DWORD set;
        DWORD expected;
    } cases[] = {
        {FILE_ATTRIBUTE_NORMAL, FILE_ATTRIBUTE_NORMAL},
        {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_READONLY},
        {0, FILE_ATTRIBUTE_NORMAL},
        {FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_HIDDEN},
        {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE,
         FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE},
        {FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY},
        {FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY, FILE_ATTRIBUTE_ARCHIVE},
    };
    // A host without extended attributes (a FUSE-served FAT driver) has the
    // volume keep them while it is open; only another volume misses them.
    const bool extended = HostHasExtendedAttributes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.set);
        EXPECT_TRUE(hooks_.SetFileAttributesW(hooks_.volume, u"\\MARKER", c.set));
        EXPECT_EQ(Attributes(u"marker"), c.expected);
        if (!extended) continue;
        // Another volume over the same folder sees the same attributes.
        auto again = Volume::Open(dir_.string());
        ASSERT_NE(again, nullptr);
        HookTable other = again->Hooks();
        // The second volume is asked with a lowercase name and no leading backslash, so case-blind
        // lookup is checked across volumes as well.
        EXPECT_EQ(other.GetFileAttributesW(other.volume, u"marker"), c.expected);
    }
    struct {
        const char16_t* path;
        DWORD error;
    } refused[] = {
        {u"\\gone", ERROR_FILE_NOT_FOUND},
        {u"\\gone\\deeper", ERROR_PATH_NOT_FOUND},
        {u"\\", ERROR_ACCESS_DENIED},
        {u"\\a?b", ERROR_INVALID_NAME},
        {nullptr, ERROR_INVALID_PARAMETER},
    };
    // Neither the root nor a null path can take attributes; each case records the error that
    // refusal must leave.
    for (const auto& c : refused) {
        SCOPED_TRACE(testing::Message() << "refused case " << (&c - refused));
        EXPECT_FALSE(hooks_.SetFileAttributesW(hooks_.volume, c.path, FILE_ATTRIBUTE_HIDDEN));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(VolumeOpsTest, FoldersKeepAttributesToo) {
    ASSERT_TRUE(hooks_.CreateDirectoryW(hooks_.volume, u"\\secret", nullptr));
    EXPECT_TRUE(hooks_.SetFileAttributesW(hooks_.volume, u"\\secret", FILE_ATTRIBUTE_HIDDEN));
    // The query adds the directory bit to whatever was set on a folder, so HIDDEN reads back as
    // HIDDEN | DIRECTORY.
    EXPECT_EQ(Attributes(u"\\secret"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_DIRECTORY);
    // A hidden folder still takes new files.
    MakeFile(u"\\secret\\inside.txt", "x");
}

TEST_F(VolumeOpsTest, DeleteRefusesOpenFoldersAndReadOnlyFiles) {
    MakeFile(u"open.txt", "x");
    // The handle asks for no access and shares reading and writing but not deletion; even so, the
    // delete below is refused while it stays open.
    HANDLE file = Open(u"open.txt", 0, OPEN_EXISTING, FILE_SHARE_READ | FILE_SHARE_WRITE);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(hooks_.DeleteFileW(hooks_.volume, u"\\OPEN.TXT"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(Close(file));
    // The name is given in another case than the host's "open.txt" and still resolves to that
    // file.
    EXPECT_TRUE(hooks_.DeleteFileW(hooks_.volume, u"\\OPEN.TXT"));
    EXPECT_FALSE(std::filesystem::exists(Host("open.txt")));

    MakeFile(u"locked.txt", "x", FILE_ATTRIBUTE_READONLY);
    EXPECT_FALSE(hooks_.DeleteFileW(hooks_.volume, u"locked.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Clearing the read-only attribute is what lets the same delete succeed.
    ASSERT_TRUE(hooks_.SetFileAttributesW(hooks_.volume, u"locked.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(hooks_.DeleteFileW(hooks_.volume, u"locked.txt"));

    // The folder is made directly on the host, so DeleteFileW meets it without the volume having
    // created it, and refuses it with access denied.
    std::filesystem::create_directory(Host("folder"));
    struct {
        const char16_t* path;
        DWORD error;
    } cases[] = {
        {u"\\folder", ERROR_ACCESS_DENIED},
        {u"\\", ERROR_ACCESS_DENIED},
        {u"\\missing", ERROR_FILE_NOT_FOUND},
        {u"\\missing\\x", ERROR_PATH_NOT_FOUND},
        {u"\\x>y", ERROR_INVALID_NAME},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_FALSE(hooks_.DeleteFileW(hooks_.volume, c.path));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(VolumeOpsTest, MoveNeverReplaces) {
    MakeFile(u"a.txt", "A");
    MakeFile(u"b.txt", "B");
    // A target that differs from an existing name only in case counts as taken, and both files
    // keep their contents.
    EXPECT_FALSE(hooks_.MoveFileW(hooks_.volume, u"a.txt", u"B.TXT"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(ReadHostFile("a.txt"), "A");
    EXPECT_EQ(ReadHostFile("b.txt"), "B");

    ASSERT_TRUE(hooks_.CreateDirectoryW(hooks_.volume, u"\\dir", nullptr));
    EXPECT_TRUE(hooks_.MoveFileW(hooks_.volume, u"\\a.txt", u"\\dir\\moved.txt"));
    EXPECT_EQ(ReadHostFile("dir/moved.txt"), "A");
    EXPECT_FALSE(std::filesystem::exists(Host("a.txt")));
    // Folders move too, with what they hold.
    EXPECT_TRUE(hooks_.MoveFileW(hooks_.volume, u"\\dir", u"\\renamed"));
    EXPECT_EQ(ReadHostFile("renamed/moved.txt"), "A");

    // The last row shows that moving onto an existing folder's name is refused as already
    // existing, just as onto a file.
    struct {
        const char16_t* from;
        const char16_t* to;
        DWORD error;
    } cases[] = {
        {u"\\missing", u"\\x", ERROR_FILE_NOT_FOUND},
        {u"\\b.txt", u"\\none\\x", ERROR_PATH_NOT_FOUND},
        {u"\\b.txt", u"\\bad|name", ERROR_INVALID_NAME},
        {u"\\", u"\\x", ERROR_ACCESS_DENIED},
        {u"\\b.txt", u"\\renamed", ERROR_ALREADY_EXISTS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_FALSE(hooks_.MoveFileW(hooks_.volume, c.from, c.to));
        EXPECT_EQ(GetLastError(), c.error);
    }
}

TEST_F(VolumeOpsTest, MoveMayChangeOnlyTheCase) {
    MakeFile(u"photo.jpg", "P");
    // Here the names match when case is ignored, yet the move succeeds and the host name takes the
    // new spelling.
    EXPECT_TRUE(hooks_.MoveFileW(hooks_.volume, u"photo.jpg", u"Photo.JPG"));
    EXPECT_TRUE(std::filesystem::exists(Host("Photo.JPG")));
    EXPECT_FALSE(std::filesystem::exists(Host("photo.jpg")));
    EXPECT_EQ(ReadHostFile("Photo.JPG"), "P");
}

TEST_F(VolumeOpsTest, MoveRefusesAnOpenFile) {
    MakeFile(u"busy.txt", "x");
    HANDLE file = Open(u"busy.txt", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The open read handle makes the move fail with a sharing violation, and the same move goes
    // through once the handle is closed.
    EXPECT_FALSE(hooks_.MoveFileW(hooks_.volume, u"busy.txt", u"other.txt"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(Close(file));
    EXPECT_TRUE(hooks_.MoveFileW(hooks_.volume, u"busy.txt", u"other.txt"));
}

TEST_F(VolumeOpsTest, DeleteAndRenameReplacesTheDestination) {
    MakeFile(u"notes.txt", "old content");
    MakeFile(u"y1234.TMP", "new");
    HANDLE watcher = Open(u"notes.txt", GENERIC_READ, OPEN_EXISTING);
    ASSERT_NE(watcher, INVALID_HANDLE_VALUE);
    // The first argument is the name being replaced and the second is the file that takes its
    // place, so an open handle on the destination blocks the swap.
    EXPECT_FALSE(hooks_.DeleteAndRenameFileW(hooks_.volume, u"\\notes.txt", u"\\y1234.TMP"));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(Close(watcher));

    // Both names differ in case from the host files, and the result keeps the destination's host
    // spelling "notes.txt" rather than adding an uppercase twin.
    EXPECT_TRUE(hooks_.DeleteAndRenameFileW(hooks_.volume, u"\\NOTES.TXT", u"\\y1234.tmp"));
    EXPECT_EQ(ReadHostFile("notes.txt"), "new");
    EXPECT_FALSE(std::filesystem::exists(Host("y1234.TMP")));
    EXPECT_FALSE(std::filesystem::exists(Host("NOTES.TXT"))) << "the existing name is replaced, not doubled";

    // A missing destination is simply the new name.
    MakeFile(u"z.tmp", "z");
    EXPECT_TRUE(hooks_.DeleteAndRenameFileW(hooks_.volume, u"\\fresh.txt", u"\\z.tmp"));
    EXPECT_EQ(ReadHostFile("fresh.txt"), "z");

    MakeFile(u"src.tmp", "s");
    MakeFile(u"locked.txt", "l", FILE_ATTRIBUTE_READONLY);
    std::filesystem::create_directory(Host("folder"));
    // Each failing case must leave its source untouched, as the reads after the loop check. A
    // read-only destination, a folder on either side and a missing source are all refused.
    struct {
        const char16_t* destination;
        const char16_t* source;
        DWORD error;
    } cases[] = {
        {u"\\notes.txt", u"\\missing", ERROR_FILE_NOT_FOUND},
        {u"\\locked.txt", u"\\src.tmp", ERROR_ACCESS_DENIED},
        {u"\\folder", u"\\src.tmp", ERROR_ACCESS_DENIED},
        {u"\\notes.txt", u"\\folder", ERROR_ACCESS_DENIED},
        {u"\\none\\x", u"\\src.tmp", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "case " << (&c - cases));
        EXPECT_FALSE(hooks_.DeleteAndRenameFileW(hooks_.volume, c.destination, c.source));
        EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(ReadHostFile("src.tmp"), "s");
    EXPECT_EQ(ReadHostFile("locked.txt"), "l");
}

// On a host that keeps modes and owners, the file that replaces another
// keeps who may read, write and run it, and whose it is; only the
// read-only attribute the replacing file carries decides on writing. (A
// read-only file is never replaced: that is refused.)
TEST_F(VolumeOpsTest, AReplacedFileKeepsItsOwnerAndMode) {
    if (!HostHasExtendedAttributes() || !HostKeepsModeBits()) GTEST_SKIP() << "this host keeps no modes of its own";
    // Changing a file's owner needs root, so the owner checks run only then.
    const bool root = ::geteuid() == 0;
    // A read-only replacement clears every write bit of the old mode and keeps the rest; for
    // example, 0750 with the 0222 bits masked off gives 0550, and 0644 gives 0444.
    const struct {
        mode_t before;
        DWORD new_attributes;
        mode_t after;
    } cases[] = {
        {0600, FILE_ATTRIBUTE_NORMAL, 0600},   {0640, FILE_ATTRIBUTE_NORMAL, 0640},
        {0755, FILE_ATTRIBUTE_NORMAL, 0755},   {0664, FILE_ATTRIBUTE_NORMAL, 0664},
        {0644, FILE_ATTRIBUTE_READONLY, 0444}, {0750, FILE_ATTRIBUTE_READONLY, 0550},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "mode " << c.before << " attributes " << c.new_attributes);
        // kept.txt is made anew for each case because the end of the previous case deleted it.
        MakeFile(u"kept.txt", "old");
        ASSERT_EQ(::chmod(Host("kept.txt").c_str(), c.before), 0);
        if (root) {
            // The file is given an owner and group other than root, so the check below shows the
            // replaced file keeps them.
            ASSERT_EQ(::chown(Host("kept.txt").c_str(), 65534, 65534), 0);
        }
        MakeFile(u"y7.TMP", "new", c.new_attributes);
        // On failure, the volume's last error is added to the message.
        ASSERT_TRUE(hooks_.DeleteAndRenameFileW(hooks_.volume, u"\\kept.txt", u"\\y7.TMP")) << GetLastError();
        struct stat status {};
        ASSERT_EQ(::stat(Host("kept.txt").c_str(), &status), 0);
        // The mask 07777 keeps the permission and special bits and drops the file-type bits that
        // st_mode also carries.
        EXPECT_EQ(status.st_mode & 07777, c.after);
        if (root) {
            EXPECT_EQ(status.st_uid, 65534u);
            EXPECT_EQ(status.st_gid, 65534u);
        }
        EXPECT_EQ(ReadHostFile("kept.txt"), "new");
        // Write permission is given back first because deleting a read-only file is refused, and
        // that would break the next case.
        ASSERT_EQ(::chmod(Host("kept.txt").c_str(), 0644), 0);
        ASSERT_TRUE(hooks_.DeleteFileW(hooks_.volume, u"\\kept.txt"));
    }
}

TEST_F(VolumeOpsTest, FreeSpaceCountsFitTwentyEightBits) {
    DWORD sectors = 0, bytes = 0, free_clusters = 0, total_clusters = 0;
    ASSERT_TRUE(hooks_.GetDiskFreeSpaceW(hooks_.volume, u"\\", &sectors, &bytes, &free_clusters, &total_clusters));
    // Sectors are 512 bytes. The sectors-per-cluster test relies on x & (x - 1) being zero only
    // for powers of two: 8 & 7 is 0, while 6 & 5 is 4.
    EXPECT_EQ(bytes, 512u);
    EXPECT_GT(sectors, 0u);
    EXPECT_EQ(sectors & (sectors - 1), 0u) << "a power of two";
    EXPECT_GT(total_clusters, 0u);
    // The total cluster count must fit in 28 bits, at most 0x0FFFFFFF.
    EXPECT_LE(total_clusters, 0x0FFFFFFFu);
    EXPECT_LE(free_clusters, total_clusters);
    // Null places are simply not written.
    DWORD only_total = 0;
    // A null root path is accepted, and only the non-null out-pointer is filled, with the same
    // total as the full call.
    EXPECT_TRUE(hooks_.GetDiskFreeSpaceW(hooks_.volume, nullptr, nullptr, nullptr, nullptr, &only_total));
    EXPECT_EQ(only_total, total_clusters);
}

TEST_F(VolumeOpsTest, NotificationsAndRefreshSucceed) {
    // Every notification bit set, a null registration and a refresh each have to report success,
    // as does closing the volume.
    EXPECT_TRUE(hooks_.Notify(hooks_.volume, 0xFFFFFFFFu));
    EXPECT_TRUE(hooks_.RegisterFileSystemFunction(hooks_.volume, nullptr));
    EXPECT_TRUE(hooks_.RefreshVolume(hooks_.volume));
    EXPECT_TRUE(hooks_.CloseVolume(hooks_.volume));
}

}  // namespace
}  // namespace platform::fat
