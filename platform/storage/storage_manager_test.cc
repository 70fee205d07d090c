// Tests of the storage manager with real card folders, a real registry store
// and the pass-through test filter: loading filters from the registry,
// routing of paths and handles, the root listing, refusal of broken filters,
// bad handles, unmounting with open handles, and the separation of a
// filter's entries from the program's file API.
#include "platform/storage/storage_manager.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/core/last_error.h"
#include "platform/hook/fault_layer.h"
#include "platform/registry/registry.h"
#include "platform/storage/file_api.h"
#include "platform/storage/storage_test_support.h"

namespace platform::storage_test {
namespace {

// The file most tests use; it lies on the "Storage Card" mount that MountWithFilter and several
// tests create.
constexpr WCHAR kNotes[] = u"\\Storage Card\\notes.txt";

// All tests share this one instance; filter counts below are checked as changes from a baseline
// read in the test, never as absolute values.
StorageManager& Manager() { return StorageManager::Instance(); }

// Runs a whole search and returns each found name in order, appending the matching attributes to
// *attributes when given. A failed first call gives an empty list with no checks; otherwise the
// search must end with ERROR_NO_MORE_FILES and FindClose must succeed.
std::vector<std::u16string> ListNames(LPCWSTR pattern, std::vector<DWORD>* attributes = nullptr) {
    std::vector<std::u16string> names;
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(pattern, &data);
    if (search == INVALID_HANDLE_VALUE) return names;
    do {
        names.emplace_back(data.cFileName);
        if (attributes != nullptr) attributes->push_back(data.dwFileAttributes);
    } while (FindNextFileW(search, &data));
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    EXPECT_TRUE(FindClose(search));
    return names;
}

class StorageManagerTest : public StorageTest {
protected:
    // Each test starts with a new host folder named "card" to serve as the card's contents.
    void SetUp() override {
        StorageTest::SetUp();
        card_dir_ = MakeCardFolder("card");
    }
    // Registers the pass-through filter and mounts "Storage Card" over it.
    void MountWithFilter(const MountOptions& options = {}) {
        // A failed mount is reported with the manager's message.
        RegisterFilter(u"Passthrough", u"PassthroughFilter.so");
        std::string message;
        ASSERT_EQ(Manager().MountCard(u"Storage Card", card_dir_, &message, options), ERROR_SUCCESS) << message;
    }

    // Host folder that backs "Storage Card"; tests read it directly to see what reached the disk.
    std::string card_dir_;
    // Counters exported by the pass-through filter library, read through Count, Symbol and
    // OpenRecords.
    FilterCounters filter_{"PassthroughFilter.so"};
};

// One mount calls HookVolume once; one WriteWholeFile passes exactly one create, one write and one
// close through the filter, and the bytes land in the host folder.
TEST_F(StorageManagerTest, LoadsTheRegisteredFilterAndSendsCallsThroughIt) {
    const long hooks = filter_.Count("HookVolume");
    MountWithFilter();
    EXPECT_EQ(filter_.Count("HookVolume"), hooks + 1);
    EXPECT_EQ(Manager().CardNames(), std::vector<std::u16string>{u"Storage Card"});

    const long creates = filter_.Count("CreateFileW");
    const long writes = filter_.Count("WriteFile");
    const long closes = filter_.Count("CloseFile");
    ASSERT_TRUE(WriteWholeFile(kNotes, "hello"));
    EXPECT_EQ(filter_.Count("CreateFileW"), creates + 1);
    EXPECT_EQ(filter_.Count("WriteFile"), writes + 1);
    EXPECT_EQ(filter_.Count("CloseFile"), closes + 1);
    EXPECT_EQ(HostFileContent(card_dir_ + "/notes.txt"), "hello");

    // The card folder is matched without regard to case.
    std::string content;
    // Card name and file name are both matched case-insensitively: the host file is "notes.txt"
    // but is found under other cases.
    ASSERT_TRUE(ReadWholeFile(u"\\STORAGE CARD\\notes.txt", &content));
    EXPECT_EQ(content, "hello");
    EXPECT_NE(GetFileAttributesW(u"\\storage card\\NOTES.TXT"), INVALID_FILE_ATTRIBUTES);
}

TEST_F(StorageManagerTest, TellsTheCallerWhetherAnOpenFoundTheFileOrMadeIt) {
    // Callers tell a file made by the open from one that was there (the
    // mount trusts a made file to hold what is written under its name).
    MountWithFilter();
    // For both dispositions the first open makes the file and leaves ERROR_SUCCESS, and the second
    // finds it and leaves ERROR_ALREADY_EXISTS, although both opens succeed.
    for (const DWORD disposition : {OPEN_ALWAYS, CREATE_ALWAYS}) {
        // Removes the file left by the previous pass; on the first pass it may not exist, so the
        // result is not checked.
        DeleteFileW(kNotes);
        HANDLE made = CreateFileW(kNotes, GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
        ASSERT_NE(made, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS)) << disposition;
        CloseHandle(made);
        HANDLE found = CreateFileW(kNotes, GENERIC_WRITE, 0, nullptr, disposition, 0, nullptr);
        ASSERT_NE(found, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS)) << disposition;
        CloseHandle(found);
    }
}

TEST_F(StorageManagerTest, ServesACardWithoutFiltersWhenNoneIsRegistered) {
    // Nothing is registered, so the mount uses no filter: HookVolume's count stays the same while
    // writes still reach the host folder.
    ASSERT_EQ(Manager().MountCard(u"Storage Card", card_dir_), ERROR_SUCCESS);
    const long hooks = filter_.Count("HookVolume");
    ASSERT_TRUE(WriteWholeFile(kNotes, "raw"));
    EXPECT_EQ(HostFileContent(card_dir_ + "/notes.txt"), "raw");
    EXPECT_EQ(filter_.Count("HookVolume"), hooks);
}

TEST_F(StorageManagerTest, PassesOverAFilterKeyWithoutDll) {
    // What the settings program leaves when it stores the exempt list on a
    // device where the filter was never installed.
    SetString(u"System\\StorageManager\\FATFS\\Filters\\Quillane", u"Exception", u".zip");
    // The key holds only an Exception value and no Dll; the mount succeeds, so such a key is
    // skipped rather than refused.
    std::string message;
    EXPECT_EQ(Manager().MountCard(u"Storage Card", card_dir_, &message), ERROR_SUCCESS) << message;
}

TEST_F(StorageManagerTest, RefusesACardWhoseFilterCannotBeLoaded) {
    // Each case names the library to register, the error the mount must return, and substrings the
    // message must contain: the library as given, plus the card and key name, or the missing
    // SetEndOfFile export.
    struct Case {
        std::u16string dll;
        DWORD error;
        std::vector<std::string> named;  // pieces the message must name
    } cases[] = {
        {u"NoSuchFilter.so", ERROR_MOD_NOT_FOUND, {"NoSuchFilter.so", "Storage Card", "Broken"}},
        {u"/nowhere/NoSuchFilter.so", ERROR_MOD_NOT_FOUND, {"/nowhere/NoSuchFilter.so"}},
        {u"PassthroughFilterLacking.so", ERROR_PROC_NOT_FOUND, {"PassthroughFilterLacking.so", "SetEndOfFile"}},
    };
    for (const Case& c : cases) {
        // Rewrites the same "Broken" key each time, so only the current case's library is
        // registered.
        RegisterFilter(u"Broken", c.dll);
        std::string message;
        EXPECT_EQ(Manager().MountCard(u"Storage Card", card_dir_, &message), c.error);
        for (const std::string& piece : c.named) EXPECT_NE(message.find(piece), std::string::npos) << message;
        // After a refused mount no card is listed and the path is unknown; OPEN_ALWAYS would have
        // made the file on a mounted card, and the check after the loop confirms none appeared on
        // the host.
        EXPECT_TRUE(Manager().CardNames().empty());
        EXPECT_EQ(CreateFileW(kNotes, GENERIC_READ, 0, nullptr, OPEN_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    }
    EXPECT_FALSE(std::filesystem::exists(card_dir_ + "/notes.txt"));
}

TEST_F(StorageManagerTest, RefusesACardWhoseFilterRefusesTheVolume) {
    RegisterFilter(u"Passthrough", u"PassthroughFilter.so");
    MountOptions options;
    // Hands the filter a bottom table whose volume is null; the filter then refuses the volume,
    // and the message names HookVolume and the library.
    options.wrap_bottom = [](const HookTable& fat) {
        HookTable table = fat;
        table.volume = nullptr;
        return table;
    };
    std::string message;
    EXPECT_NE(Manager().MountCard(u"Storage Card", card_dir_, &message, options), ERROR_SUCCESS);
    EXPECT_NE(message.find("HookVolume"), std::string::npos) << message;
    EXPECT_NE(message.find("PassthroughFilter.so"), std::string::npos) << message;
    EXPECT_TRUE(Manager().CardNames().empty());
}

TEST_F(StorageManagerTest, RefusesADllValueOfTheWrongType) {
    // Dll is stored as a DWORD instead of a string; the mount fails and its message names the key.
    SetDword(u"System\\StorageManager\\FATFS\\Filters\\Quillane", u"Dll", 1);
    std::string message;
    EXPECT_NE(Manager().MountCard(u"Storage Card", card_dir_, &message), ERROR_SUCCESS);
    EXPECT_NE(message.find("Quillane"), std::string::npos) << message;
    EXPECT_TRUE(Manager().CardNames().empty());
}

TEST_F(StorageManagerTest, UndoesTheFiltersAlreadyAttachedWhenALaterOneFails) {
    // Good (order 1) is attached before Broken (order 2); Broken lacks an export, so the mount
    // fails with ERROR_PROC_NOT_FOUND and Good's one HookVolume is matched by one UnhookVolume.
    const DWORD first = 1, second = 2;
    RegisterFilter(u"Good", u"PassthroughFilter.so", &first);
    RegisterFilter(u"Broken", u"PassthroughFilterLacking.so", &second);
    const long hooks = filter_.Count("HookVolume");
    const long unhooks = filter_.Count("UnhookVolume");
    EXPECT_EQ(Manager().MountCard(u"Storage Card", card_dir_), ERROR_PROC_NOT_FOUND);
    EXPECT_EQ(filter_.Count("HookVolume"), hooks + 1);
    EXPECT_EQ(filter_.Count("UnhookVolume"), unhooks + 1);
}

TEST_F(StorageManagerTest, StacksFiltersByOrderThenKeyName) {
    FilterCounters two("PassthroughFilterTwo.so");
    // Asks a filter which CreateFileW it forwards to, through an export of the pass-through
    // libraries; for the upper filter this must be the lower one's CreateFileW.
    auto next_create = [](const FilterCounters& f) {
        return reinterpret_cast<void* (*)()>(f.Symbol("PassthroughLastNextCreateFileW"))();
    };
    struct Case {
        std::vector<std::pair<std::u16string, const DWORD*>> keys;  // key, order
        bool two_on_top;
    };
    // With no order passed the key name decides, the later name going on top; with orders given,
    // the higher order is stacked on top.
    const DWORD low = 1, high = 7;
    const Case cases[] = {
        // By key name: "A" (Filter) below "B" (FilterTwo).
        {{{u"A", nullptr}, {u"B", nullptr}}, true},
        // Order first: "A" with the higher order goes on top.
        {{{u"A", &high}, {u"B", &low}}, false},
    };
    for (const Case& c : cases) {
        // Removes all filter keys so each case sees only its own two; the result is not checked
        // since the key may already be gone.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"System\\StorageManager\\FATFS\\Filters");
        RegisterFilter(c.keys[0].first, u"PassthroughFilter.so", c.keys[0].second);
        RegisterFilter(c.keys[1].first, u"PassthroughFilterTwo.so", c.keys[1].second);
        ASSERT_EQ(Manager().MountCard(u"Storage Card", card_dir_), ERROR_SUCCESS);
        const FilterCounters& top = c.two_on_top ? two : filter_;
        const FilterCounters& bottom = c.two_on_top ? filter_ : two;
        // The top filter must forward creates to the bottom one's entry, and one write must pass
        // through both.
        EXPECT_EQ(next_create(top), bottom.Symbol("CreateFileW"));
        const long top_creates = top.Count("CreateFileW");
        const long bottom_creates = bottom.Count("CreateFileW");
        ASSERT_TRUE(WriteWholeFile(kNotes, "x"));
        EXPECT_EQ(top.Count("CreateFileW"), top_creates + 1);
        EXPECT_EQ(bottom.Count("CreateFileW"), bottom_creates + 1);
        // Unmounts so the next case can mount the same name again; mounting a name already present
        // is refused.
        ASSERT_EQ(Manager().UnmountCard(u"Storage Card"), ERROR_SUCCESS);
    }
}

TEST_F(StorageManagerTest, KeepsAFiltersEntriesApartFromTheProgramsFileApi) {
    MountWithFilter();
    // Loaded locally: the filter's CreateFileW is not in the global scope,
    // where it could capture the program's calls or the program's its.
    EXPECT_EQ(::dlsym(RTLD_DEFAULT, "CreateFileW"), nullptr);
    // dladdr maps the filter's CreateFileW back to the loaded library file, so the symbol exists
    // but only within that library.
    Dl_info info{};
    ASSERT_NE(::dladdr(filter_.Symbol("CreateFileW"), &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("PassthroughFilter.so"), std::string::npos);

    const long creates = filter_.Count("CreateFileW");
    // A call through the program's own API still reaches the filter exactly once.
    HANDLE file = platform::CreateFileW(kNotes, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_EQ(filter_.Count("CreateFileW"), creates + 1);
    EXPECT_TRUE(platform::CloseHandle(file));
}

TEST_F(StorageManagerTest, ListsTheCardsAtTheRootInMountOrder) {
    // Zeta is mounted before Alpha, so the expected order below shows the root lists mount order,
    // not sorted names.
    const std::string second_dir = MakeCardFolder("second");
    ASSERT_EQ(Manager().MountCard(u"Zeta Card", card_dir_), ERROR_SUCCESS);
    ASSERT_EQ(Manager().MountCard(u"Alpha Card", second_dir), ERROR_SUCCESS);
    // Each of these patterns, with or without the leading backslash, lists the root; card folders
    // are reported as directory plus temporary.
    for (LPCWSTR pattern : {u"\\*", u"\\*.*", u"*"}) {
        std::vector<DWORD> attributes;
        EXPECT_EQ(ListNames(pattern, &attributes), (std::vector<std::u16string>{u"Zeta Card", u"Alpha Card"}));
        EXPECT_EQ(attributes, (std::vector<DWORD>{FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY,
                                                  FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY}));
    }
    // Root patterns match case-insensitively, and an exact card name lists only that card.
    EXPECT_EQ(ListNames(u"\\alpha*"), std::vector<std::u16string>{u"Alpha Card"});
    EXPECT_EQ(ListNames(u"\\Zeta Card"), std::vector<std::u16string>{u"Zeta Card"});
    WIN32_FIND_DATAW data{};
    // A root pattern that matches no card fails at once with ERROR_FILE_NOT_FOUND instead of
    // opening an empty search.
    EXPECT_EQ(FindFirstFileW(u"\\Beta*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // Each card's own root is its own folder.
    ASSERT_TRUE(WriteWholeFile(u"\\Zeta Card\\z.txt", "z"));
    ASSERT_TRUE(WriteWholeFile(u"\\Alpha Card\\a.txt", "a"));
    auto names = ListNames(u"\\Zeta Card\\*");
    EXPECT_NE(std::find(names.begin(), names.end(), u"z.txt"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), u"a.txt"), names.end());
}

TEST_F(StorageManagerTest, SearchesACardThroughItsFilter) {
    MountWithFilter();
    ASSERT_TRUE(WriteWholeFile(kNotes, "n"));
    // ListNames makes one FindFirstFileW, one FindNextFileW (which ends the single-match search)
    // and one FindClose; each reaches the filter once.
    const long first = filter_.Count("FindFirstFileW");
    const long next = filter_.Count("FindNextFileW");
    const long close = filter_.Count("FindClose");
    const auto names = ListNames(u"\\Storage Card\\*.txt");
    EXPECT_EQ(names, std::vector<std::u16string>{u"notes.txt"});
    EXPECT_EQ(filter_.Count("FindFirstFileW"), first + 1);
    EXPECT_EQ(filter_.Count("FindNextFileW"), next + 1);
    EXPECT_EQ(filter_.Count("FindClose"), close + 1);
}

TEST_F(StorageManagerTest, AnswersPathsOutsideTheCards) {
    MountWithFilter();
    // Each case is a call on the root or outside any card, a check that it failed, and the error
    // it must leave. Creating or opening at the root is denied, unknown paths are not found, and
    // making a folder that is a card reports it as existing.
    struct Case {
        const char* what;
        std::function<bool()> failed;
        DWORD error;
    } cases[] = {
        {"open at the root",
         [] { return CreateFileW(u"\\x.txt", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr) == INVALID_HANDLE_VALUE; },
         ERROR_ACCESS_DENIED},
        {"open the root", [] { return CreateFileW(u"\\", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE; },
         ERROR_ACCESS_DENIED},
        {"open a card folder",
         [] { return CreateFileW(u"\\Storage Card", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE; },
         ERROR_ACCESS_DENIED},
        {"open under no card",
         [] { return CreateFileW(u"\\Nowhere\\x.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) == INVALID_HANDLE_VALUE; },
         ERROR_PATH_NOT_FOUND},
        {"attributes under no card", [] { return GetFileAttributesW(u"\\Nowhere\\x") == INVALID_FILE_ATTRIBUTES; },
         ERROR_PATH_NOT_FOUND},
        {"attributes at the root", [] { return GetFileAttributesW(u"\\x.txt") == INVALID_FILE_ATTRIBUTES; },
         ERROR_PATH_NOT_FOUND},
        {"delete a card folder", [] { return !DeleteFileW(u"\\Storage Card"); }, ERROR_ACCESS_DENIED},
        {"remove a card folder", [] { return !RemoveDirectoryW(u"\\Storage Card"); }, ERROR_ACCESS_DENIED},
        {"make a card folder", [] { return !CreateDirectoryW(u"\\Storage Card", nullptr); }, ERROR_ALREADY_EXISTS},
        {"make a folder at the root", [] { return !CreateDirectoryW(u"\\New", nullptr); }, ERROR_ACCESS_DENIED},
        {"delete under no card", [] { return !DeleteFileW(u"\\Nowhere\\x"); }, ERROR_PATH_NOT_FOUND},
        {"rename a card folder", [] { return !MoveFileW(u"\\Storage Card", u"\\Other"); }, ERROR_ACCESS_DENIED},
        {"move to the root", [] { return !MoveFileW(kNotes, u"\\notes.txt"); }, ERROR_ACCESS_DENIED},
        {"free space of the root", [] { return !GetDiskFreeSpaceExW(u"\\", nullptr, nullptr, nullptr); },
         ERROR_PATH_NOT_FOUND},
        {"null path", [] { return GetFileAttributesW(nullptr) == INVALID_FILE_ATTRIBUTES; }, ERROR_INVALID_PARAMETER},
        {"search under no card",
         [] {
             WIN32_FIND_DATAW data;
             return FindFirstFileW(u"\\Nowhere\\*", &data) == INVALID_HANDLE_VALUE;
         },
         ERROR_PATH_NOT_FOUND},
    };
    // Sum of the filter's counts for the calls the cases use; it must not change, so none of these
    // cases reaches the filter.
    const long reached = filter_.Count("CreateFileW") + filter_.Count("GetFileAttributesW") +
                         filter_.Count("DeleteFileW") + filter_.Count("MoveFileW");
    for (const Case& c : cases) {
        // Clears the last error so a value left by an earlier case cannot satisfy the check.
        SetLastError(ERROR_SUCCESS);
        EXPECT_TRUE(c.failed()) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_EQ(filter_.Count("CreateFileW") + filter_.Count("GetFileAttributesW") + filter_.Count("DeleteFileW") +
                  filter_.Count("MoveFileW"),
              reached);
    // Lookups that do succeed outside the files: a card folder is directory plus temporary, the
    // root a plain directory.
    EXPECT_EQ(GetFileAttributesW(u"\\Storage Card"), FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_TEMPORARY);
    EXPECT_EQ(GetFileAttributesW(u"\\"), FILE_ATTRIBUTE_DIRECTORY);
}

TEST_F(StorageManagerTest, MovesWithinACardButNotAcrossCards) {
    MountWithFilter();
    // A second card gives a target on another mount.
    ASSERT_EQ(Manager().MountCard(u"Other Card", MakeCardFolder("other")), ERROR_SUCCESS);
    ASSERT_TRUE(WriteWholeFile(kNotes, "n"));
    ASSERT_TRUE(WriteWholeFile(u"\\Storage Card\\old.txt", "old"));

    // Moves and replacements between cards fail with ERROR_NOT_SUPPORTED in both directions.
    EXPECT_FALSE(MoveFileW(kNotes, u"\\Other Card\\notes.txt"));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);
    EXPECT_FALSE(DeleteAndRenameFileW(u"\\Other Card\\notes.txt", kNotes));
    EXPECT_EQ(GetLastError(), ERROR_NOT_SUPPORTED);

    const long moves = filter_.Count("MoveFileW");
    // A move inside one card goes through the filter's MoveFileW once and renames the host file.
    EXPECT_TRUE(MoveFileW(kNotes, u"\\Storage Card\\moved.txt"));
    EXPECT_EQ(filter_.Count("MoveFileW"), moves + 1);
    EXPECT_EQ(HostFileContent(card_dir_ + "/moved.txt"), "n");

    const long replaces = filter_.Count("DeleteAndRenameFileW");
    // The first path is replaced by the second: old.txt ends up with moved.txt's "n" and moved.txt
    // is gone.
    EXPECT_TRUE(DeleteAndRenameFileW(u"\\Storage Card\\old.txt", u"\\Storage Card\\moved.txt"));
    EXPECT_EQ(filter_.Count("DeleteAndRenameFileW"), replaces + 1);
    EXPECT_EQ(HostFileContent(card_dir_ + "/old.txt"), "n");
    EXPECT_FALSE(std::filesystem::exists(card_dir_ + "/moved.txt"));
}

// A layer under the filter that reports fixed counts, to see that programs
// get bytes computed from what the top of the stack reports.
BOOL FixedFreeSpace(HANDLE, LPCWSTR, PDWORD sectors_per_cluster, PDWORD bytes_per_sector, PDWORD free_clusters,
                    PDWORD total_clusters) {
    *sectors_per_cluster = 8;
    *bytes_per_sector = 512;
    *free_clusters = 3000000;
    *total_clusters = 4000000;
    return TRUE;
}

TEST_F(StorageManagerTest, ComputesFreeBytesFromTheTopLayersCounts) {
    // Replaces only the bottom free-space call with FixedFreeSpace: 8 sectors of 512 bytes make
    // 4096-byte clusters, and 3,000,000 free clusters are 12,288,000,000 bytes, more than 32 bits
    // hold, so the results must be formed in 64 bits.
    MountOptions options;
    options.wrap_bottom = [](const HookTable& fat) {
        HookTable table = fat;
        table.GetDiskFreeSpaceW = &FixedFreeSpace;
        return table;
    };
    MountWithFilter(options);
    const long queries = filter_.Count("GetDiskFreeSpaceW");
    ULARGE_INTEGER free_to_caller{}, total{}, total_free{};
    // Free-to-caller and total-free both come from the free clusters, the total from the total
    // clusters.
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"\\Storage Card", &free_to_caller, &total, &total_free));
    EXPECT_EQ(free_to_caller.QuadPart, 3000000ull * 4096);
    EXPECT_EQ(total.QuadPart, 4000000ull * 4096);
    EXPECT_EQ(total_free.QuadPart, 3000000ull * 4096);
    // A deeper path and null outputs still cost one query through the filter, giving two in all.
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"\\Storage Card\\any\\path", nullptr, &total, nullptr));
    EXPECT_EQ(filter_.Count("GetDiskFreeSpaceW"), queries + 2);
}

TEST_F(StorageManagerTest, RefusesHandlesItDidNotIssueOrHasClosed) {
    MountWithFilter();
    ASSERT_TRUE(WriteWholeFile(kNotes, "data"));
    // Opened and closed at once to get a handle value that is no longer valid.
    HANDLE closed = CreateFileW(kNotes, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(closed, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(closed));
    // The next open may take the closed handle's slot; the old value must
    // still be refused.
    HANDLE live = CreateFileW(kNotes, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(live, INVALID_HANDLE_VALUE);
    ASSERT_NE(live, closed);
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(u"\\Storage Card\\*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // A search of the root is kept open too, to be refused as a file below.
    HANDLE card_list = FindFirstFileW(u"\\*", &data);
    ASSERT_NE(card_list, INVALID_HANDLE_VALUE);

    char buffer[8];
    DWORD count = 0;
    // Each case must fail with ERROR_INVALID_HANDLE: closed, never issued, invalid and null
    // handles, searches used as files, and a file used as a search.
    struct Case {
        const char* what;
        std::function<BOOL()> call;
    } cases[] = {
        {"read a closed handle", [&] { return ReadFile(closed, buffer, 8, &count, nullptr); }},
        {"close a closed handle", [&] { return CloseHandle(closed); }},
        {"read a handle never issued", [&] { return ReadFile(reinterpret_cast<HANDLE>(0x1234), buffer, 8, &count, nullptr); }},
        {"read INVALID_HANDLE_VALUE", [&] { return ReadFile(INVALID_HANDLE_VALUE, buffer, 8, &count, nullptr); }},
        {"size of a null handle", [&] { return static_cast<BOOL>(GetFileSize(nullptr, nullptr) != 0xFFFFFFFFu); }},
        {"read a search handle", [&] { return ReadFile(search, buffer, 8, &count, nullptr); }},
        {"read a root search handle", [&] { return ReadFile(card_list, buffer, 8, &count, nullptr); }},
        {"close a search as a file", [&] { return CloseHandle(search); }},
        {"next file of a file handle", [&] { return FindNextFileW(live, &data); }},
        {"end a search on a file handle", [&] { return FindClose(live); }},
        {"write a closed handle", [&] { return WriteFile(closed, buffer, 8, &count, nullptr); }},
    };
    // The filter's read and close counts must stay the same, so these handles are refused before
    // any layer is called.
    const long reads = filter_.Count("ReadFile");
    const long closes = filter_.Count("CloseFile");
    for (const Case& c : cases) {
        SetLastError(ERROR_SUCCESS);
        EXPECT_FALSE(c.call()) << c.what;
        EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE) << c.what;
    }
    EXPECT_EQ(filter_.Count("ReadFile"), reads);
    EXPECT_EQ(filter_.Count("CloseFile"), closes);

    // The live handles still work.
    EXPECT_TRUE(ReadFile(live, buffer, 8, &count, nullptr));
    EXPECT_EQ(std::string(buffer, count), "data");
    EXPECT_TRUE(CloseHandle(live));
    EXPECT_TRUE(FindClose(search));
    EXPECT_TRUE(FindClose(card_list));
}

TEST_F(StorageManagerTest, UnmountClosesOpenHandlesThroughTheFilterThenUnhooks) {
    // A FaultLayer with no rules added, used here to count handles open at the bottom and to
    // collect its violations.
    FaultLayer fat_calls;
    MountOptions options;
    options.wrap_bottom = [&](const HookTable& fat) { return fat_calls.Wrap(fat); };
    MountWithFilter(options);
    const long records = filter_.OpenRecords();
    HANDLE file = CreateFileW(kNotes, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(u"\\Storage Card\\*", &data);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    // One file and one search: each adds a record in the filter and an open handle at the bottom.
    EXPECT_EQ(filter_.OpenRecords(), records + 2);
    EXPECT_EQ(fat_calls.OpenHandles(), 2u);

    const long closes = filter_.Count("CloseFile");
    const long find_closes = filter_.Count("FindClose");
    const long unhooks = filter_.Count("UnhookVolume");
    const long close_volumes = filter_.Count("CloseVolume");
    // Unmount closes the file and the search through the filter, then calls CloseVolume and
    // UnhookVolume once each, leaving nothing open at either level.
    ASSERT_EQ(Manager().UnmountCard(u"Storage Card"), ERROR_SUCCESS);
    EXPECT_EQ(filter_.Count("CloseFile"), closes + 1);
    EXPECT_EQ(filter_.Count("FindClose"), find_closes + 1);
    EXPECT_EQ(filter_.Count("CloseVolume"), close_volumes + 1);
    EXPECT_EQ(filter_.Count("UnhookVolume"), unhooks + 1);
    EXPECT_EQ(filter_.OpenRecords(), records);
    EXPECT_EQ(fat_calls.OpenHandles(), 0u);
    EXPECT_TRUE(fat_calls.Violations().empty());
    EXPECT_TRUE(Manager().CardNames().empty());

    char byte = 0;
    DWORD count = 0;
    // The old handles are refused afterwards, and a second unmount reports the card as not found.
    EXPECT_FALSE(WriteFile(file, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_FALSE(FindClose(search));
    EXPECT_EQ(Manager().UnmountCard(u"Storage Card"), ERROR_FILE_NOT_FOUND);
}

TEST_F(StorageManagerTest, UnmountWithoutHandlesUnhooks) {
    MountWithFilter();
    const long unhooks = filter_.Count("UnhookVolume");
    // The name given to UnmountCard is matched case-insensitively too.
    ASSERT_EQ(Manager().UnmountCard(u"storage card"), ERROR_SUCCESS);
    EXPECT_EQ(filter_.Count("UnhookVolume"), unhooks + 1);
}

TEST_F(StorageManagerTest, PassesALayersFailuresOnAndIssuesNoHandleForThem) {
    FaultLayer faults;
    MountOptions options;
    options.wrap_bottom = [&](const HookTable& fat) { return faults.Wrap(fat); };
    MountWithFilter(options);
    ASSERT_TRUE(WriteWholeFile(kNotes, "n"));

    // A failed open at the bottom passes its error up and yields no handle.
    faults.AddRule(FaultRule{.operation = HookOperation::CreateFileW, .error = ERROR_SHARING_VIOLATION});
    EXPECT_EQ(CreateFileW(kNotes, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);

    // A failed search start does the same.
    faults.AddRule(FaultRule{.operation = HookOperation::FindFirstFileW, .error = ERROR_NOT_READY});
    WIN32_FIND_DATAW data{};
    EXPECT_EQ(FindFirstFileW(u"\\Storage Card\\*", &data), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_NOT_READY);

    // A close that fails still ends the handle: the failure is reported, and
    // the handle is neither usable nor closed a second time below.
    faults.AddRule(FaultRule{.operation = HookOperation::CloseFile, .action = FaultRule::Action::kCloseThenFail,
                             .error = ERROR_WRITE_FAULT});
    HANDLE file = CreateFileW(kNotes, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), ERROR_WRITE_FAULT);
    char byte;
    DWORD count = 0;
    EXPECT_FALSE(ReadFile(file, &byte, 1, &count, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    // Nothing stays open at the bottom, so the close that failed did release the file there.
    EXPECT_EQ(faults.OpenHandles(), 0u);

    // At unmount a refused close is reported, and the card goes all the same.
    faults.AddRule(FaultRule{.operation = HookOperation::CloseFile, .action = FaultRule::Action::kCloseThenFail,
                             .error = ERROR_WRITE_FAULT});
    file = CreateFileW(kNotes, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The close forced by the unmount fails; UnmountCard returns that error yet still removes the
    // card.
    EXPECT_EQ(Manager().UnmountCard(u"Storage Card"), ERROR_WRITE_FAULT);
    EXPECT_TRUE(Manager().CardNames().empty());
    EXPECT_FALSE(CloseHandle(file));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_TRUE(faults.Violations().empty());
    EXPECT_EQ(faults.OpenHandles(), 0u);
}

// A program's day on a card; results are not checked, since any call may
// meet an injected failure.
void UseTheCard() {
    // Runs create, write, close, search, move, attributes, free space, read and delete in turn,
    // and uses a handle only when its open returned one.
    HANDLE file = CreateFileW(kNotes, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        DWORD count = 0;
        WriteFile(file, "abc", 3, &count, nullptr);
        CloseHandle(file);
    }
    WIN32_FIND_DATAW data{};
    HANDLE search = FindFirstFileW(u"\\Storage Card\\*", &data);
    if (search != INVALID_HANDLE_VALUE) {
        // Drains the search, calling FindNextFileW until it fails.
        while (FindNextFileW(search, &data)) {
        }
        FindClose(search);
    }
    MoveFileW(kNotes, u"\\Storage Card\\moved.txt");
    GetFileAttributesW(u"\\Storage Card\\moved.txt");
    ULARGE_INTEGER free_bytes{};
    GetDiskFreeSpaceExW(u"\\Storage Card", &free_bytes, nullptr, nullptr);
    file = CreateFileW(u"\\Storage Card\\moved.txt", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        char buffer[8];
        DWORD count = 0;
        ReadFile(file, buffer, sizeof buffer, &count, nullptr);
        CloseHandle(file);
    }
    DeleteFileW(u"\\Storage Card\\moved.txt");
}

TEST_F(StorageManagerTest, AnyOneFailureBelowLeavesNoHandleOpenAfterUnmount) {
    RegisterFilter(u"Passthrough", u"PassthroughFilter.so");
    const long records = filter_.OpenRecords();
    // Counts runs across all operations; the loop below gives each operation at least one.
    int runs = 0;
    for (int op = 0; op < kHookOperationCount; ++op) {
        const auto operation = static_cast<HookOperation>(op);
        // Fails the nth call of one operation per run, for nth = 1, 2 and on, until a run injects
        // nothing, meaning the operation was called fewer than nth times. An operation called
        // twice gets runs with nth 1, 2 and 3, and the third ends the loop.
        for (unsigned nth = 1;; ++nth) {
            // Each run starts from an empty host folder so files from earlier runs cannot change
            // which calls are made.
            std::filesystem::remove_all(card_dir_);
            std::filesystem::create_directories(card_dir_);
            FaultLayer faults;
            // A close ends its handle whatever it answers: a failed one has
            // closed and then reports the error.
            const bool is_close = operation == HookOperation::CloseFile || operation == HookOperation::FindClose;
            faults.AddRule(FaultRule{.operation = operation,
                                     .action = is_close ? FaultRule::Action::kCloseThenFail : FaultRule::Action::kFail,
                                     .nth = nth,
                                     .error = ERROR_WRITE_FAULT});
            MountOptions options;
            options.wrap_bottom = [&](const HookTable& fat) { return faults.Wrap(fat); };
            ASSERT_EQ(Manager().MountCard(u"Storage Card", card_dir_, nullptr, options), ERROR_SUCCESS);
            UseTheCard();
            // The result is ignored: an injected close failure can make the unmount report an
            // error although the card is removed.
            Manager().UnmountCard(u"Storage Card");
            ++runs;
            const std::string label = std::string(HookOperationName(operation)) + " #" + std::to_string(nth);
            // After every run, whichever call failed, nothing stays open at the bottom or in the
            // filter.
            EXPECT_EQ(faults.OpenHandles(), 0u) << label;
            EXPECT_TRUE(faults.Violations().empty()) << label;
            EXPECT_EQ(filter_.OpenRecords(), records) << label;
            if (faults.InjectedFaults() == 0) break;
        }
    }
    // Every operation contributes at least one run, so more runs than operations means some fault
    // was actually injected.
    EXPECT_GT(runs, kHookOperationCount);
}

TEST_F(StorageManagerTest, ClosingAHandleWhileOtherThreadsUseItIsSafe) {
    MountWithFilter();
    ASSERT_TRUE(WriteWholeFile(kNotes, std::string(1000, 'r')));
    const long records = filter_.OpenRecords();
    // A shared-read handle that three readers use at once.
    HANDLE file = CreateFileW(kNotes, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    std::atomic<bool> stop{false};
    std::atomic<int> refused{0};
    std::vector<std::thread> readers;
    // Each reader reads from offset 0 until a read fails, which must be ERROR_INVALID_HANDLE once
    // the main thread has closed the handle; refused counts the readers that stopped that way.
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            char buffer[100];
            while (!stop) {
                DWORD count = 0;
                if (!ReadFileWithSeek(file, buffer, sizeof buffer, &count, nullptr, 0, 0)) {
                    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
                    ++refused;
                    return;
                }
            }
        });
    }
    // The close runs while reads may be in flight; it must succeed, and the filter's record count
    // must return to its baseline.
    EXPECT_TRUE(CloseHandle(file));
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(refused, 3);
    EXPECT_EQ(filter_.OpenRecords(), records);
}

TEST_F(StorageManagerTest, UnmountingWhileOtherThreadsUseTheCardIsSafe) {
    MountWithFilter();
    ASSERT_TRUE(WriteWholeFile(kNotes, "n"));
    const long records = filter_.OpenRecords();
    const long reads = filter_.Count("ReadFile");
    std::atomic<int> done{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 3; ++t) {
        users.emplace_back([&] {
            // Opens, reads and closes until the card is gone.
            for (;;) {
                HANDLE file = CreateFileW(kNotes, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
                // After the unmount the path is unknown, so a failed open must report
                // ERROR_PATH_NOT_FOUND, which ends the loop.
                if (file == INVALID_HANDLE_VALUE) {
                    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
                    break;
                }
                char byte;
                DWORD count = 0;
                // Read and close results are not checked, since the card may go between these
                // calls.
                ReadFile(file, &byte, 1, &count, nullptr);
                CloseHandle(file);
            }
            ++done;
        });
    }
    while (filter_.Count("ReadFile") < reads + 10) std::this_thread::yield();
    EXPECT_EQ(Manager().UnmountCard(u"Storage Card"), ERROR_SUCCESS);
    for (auto& user : users) user.join();
    EXPECT_EQ(done, 3);
    EXPECT_EQ(filter_.OpenRecords(), records);
}

TEST_F(StorageManagerTest, MountRefusesBadNamesDuplicatesAndMissingFolders) {
    ASSERT_EQ(Manager().MountCard(u"Storage Card", card_dir_), ERROR_SUCCESS);
    std::string message;
    // A name differing only in case is a duplicate; the message names the card already mounted.
    EXPECT_EQ(Manager().MountCard(u"STORAGE CARD", MakeCardFolder("dup"), &message), ERROR_ALREADY_EXISTS);
    EXPECT_NE(message.find("Storage Card"), std::string::npos) << message;
    // Empty, containing a backslash, a wildcard, or "..": each is refused as an invalid name.
    for (std::u16string bad : {u"", u"a\\b", u"*", u".."}) {
        EXPECT_EQ(Manager().MountCard(bad, card_dir_), ERROR_INVALID_NAME);
    }
    // A host folder that does not exist fails the mount, and the message names the folder.
    EXPECT_NE(Manager().MountCard(u"Gone", scratch_ + "/no-such-folder", &message), ERROR_SUCCESS);
    EXPECT_NE(message.find("no-such-folder"), std::string::npos) << message;
    // None of the refused mounts added a card.
    EXPECT_EQ(Manager().CardNames(), std::vector<std::u16string>{u"Storage Card"});
}

TEST_F(StorageManagerTest, MountsTheCardsNamedInTheRegistry) {
    const std::string other = MakeCardFolder("other");
    RegisterCard(u"Storage Card", card_dir_);
    RegisterCard(u"Other Card", other);
    // A card key with no HostPath value; it alone fails, with one message naming it, while the
    // other two cards are still mounted.
    SetString(u"System\\StorageManager\\Cards\\Broken Card", u"Note", u"no HostPath here");
    RegisterFilter(u"Passthrough", u"PassthroughFilter.so");
    std::vector<std::string> messages;
    // The call reports failure because of the broken key, yet the valid cards are mounted.
    EXPECT_NE(Manager().MountConfiguredCards(&messages), ERROR_SUCCESS);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("Broken Card"), std::string::npos) << messages[0];
    // Key order: by folded name.
    EXPECT_EQ(Manager().CardNames(), (std::vector<std::u16string>{u"Other Card", u"Storage Card"}));
    // Files written under a configured card land in its host folder.
    ASSERT_TRUE(WriteWholeFile(u"\\Other Card\\o.txt", "o"));
    EXPECT_EQ(HostFileContent(other + "/o.txt"), "o");
}

TEST_F(StorageManagerTest, InstallFilterWritesTheFilterKeyWithItsDllOnly) {
    // InstallFilter writes the Quillane filter key.
    ASSERT_EQ(InstallFilter(), ERROR_SUCCESS);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"System\\StorageManager\\FATFS\\Filters\\Quillane", 0, 0, &key),
              ERROR_SUCCESS);
    // The name size counts characters and the data size bytes; both are reset before the second
    // call because the first overwrites them.
    WCHAR name[64];
    DWORD name_size = 64, type = 0;
    WCHAR data[64];
    DWORD data_size = sizeof data;
    // Index 0 must be the Dll string naming Quillane.so.
    ASSERT_EQ(RegEnumValueW(key, 0, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size),
              ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"Dll");
    EXPECT_EQ(type, REG_SZ);
    EXPECT_EQ(std::u16string(data), u"Quillane.so");
    name_size = 64;
    data_size = sizeof data;
    // Index 1 gives ERROR_NO_MORE_ITEMS, so Dll is the key's only value; no Exception list is
    // written.
    EXPECT_EQ(RegEnumValueW(key, 1, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data), &data_size),
              ERROR_NO_MORE_ITEMS);
    RegCloseKey(key);
}

}  // namespace
}  // namespace platform::storage_test
