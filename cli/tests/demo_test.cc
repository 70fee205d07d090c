// demo runs to its end with exit 0, with a mount where FUSE works here and
// without one otherwise (saying so), and leaves the user's settings alone:
// without QUILLANE_REGISTRY it keeps its own store in its temporary folder.
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

#include "cli/tests/cli_test_support.h"

namespace quillane::cli::test {
namespace {

// The four bytes that ExpectConvertedCard requires at the start of a converted file. The string is
// built with an explicit length of 4, so it holds exactly these bytes.
const std::string kSignature("\xBE\xEF\x85\xA1", 4);

// Each test runs `demo` with the environment from OwnHome. That way, home, configuration and
// temporary files all land under the test's own Path.
class DemoTest : public CliTest {
protected:
    // The demo's folder, as its last lines name it.
    std::string DemoFolder(const std::string& out) {
        // Finds the line "The card folder is <path>.", strips the trailing full stop and returns
        // the card's parent. For example, "The card folder is /x/tmp/quillane-demo-A/card." gives
        // "/x/tmp/quillane-demo-A". It returns empty when the phrase is absent, which the tests
        // assert against.
        const std::string lead = "The card folder is ";
        const size_t at = out.find(lead);
        if (at == std::string::npos) return {};
        const size_t start = at + lead.size();
        // With no newline after the path, find returns npos and the length overshoots, so substr
        // takes the rest of the output.
        std::string card = out.substr(start, out.find('\n', start) - start);
        if (!card.empty() && card.back() == '.') card.pop_back();
        return std::filesystem::path(card).parent_path().string();
    }

    // Checks a card after `quillane convert`: the marker exists and is empty, report.txt begins
    // with kSignature, and song.mp3 still begins with ID3. If report.txt cannot be opened, the
    // read leaves head as four zero bytes and the comparison fails instead of crashing.
    void ExpectConvertedCard(const std::string& folder) {
        const std::string card = folder + "/card";
        EXPECT_TRUE(std::filesystem::exists(card + "/quillane.x13"));
        EXPECT_EQ(std::filesystem::file_size(card + "/quillane.x13"), 0u);
        std::ifstream report(card + "/Documents/report.txt", std::ios::binary);
        std::string head(4, '\0');
        report.read(head.data(), 4);
        EXPECT_EQ(head, kSignature);
        std::ifstream song(card + "/Music/song.mp3", std::ios::binary);
        // Reuses head: only its first three bytes are overwritten and compared, and the fourth
        // still holds a byte of report.txt.
        song.read(head.data(), 3);
        EXPECT_EQ(head.substr(0, 3), "ID3");  // exempt: left plain
    }

    // Creates home/ and tmp/ under the test folder and returns the variables to override.
    // QUILLANE_REGISTRY is given an empty value; the first test expects the demo's store to be
    // kept in its own folder with that value.
    std::map<std::string, std::string> OwnHome() {
        std::filesystem::create_directories(Path("home"));
        std::filesystem::create_directories(Path("tmp"));
        return {{"QUILLANE_REGISTRY", ""},
                {"HOME", Path("home")},
                {"XDG_CONFIG_HOME", Path("home/.config")},
                {"TMPDIR", Path("tmp")}};
    }
};

TEST_F(DemoTest, RunsToTheEndAndKeepsItsRegistryInItsOwnFolder) {
    const RunResult result = Run({"demo"}, {}, OwnHome());
    // ASSERT ends the test here on a nonzero status, printing both streams.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(Holds(result.out, "== Done =="));
    // Whether FUSE could mount is up to the machine, so either outcome passes. The df and unmount
    // lines are required only after a mount.
    const bool mounted = Holds(result.out, "Mounted: view/ now serves card/");
    EXPECT_TRUE(mounted || Holds(result.out, "No mount here: ")) << result.out;
    if (mounted) {
        EXPECT_TRUE(Holds(result.out, "$ df -h view card"));
        EXPECT_TRUE(Holds(result.out, "Unmounted."));
    }
    EXPECT_TRUE(Holds(result.out, "That is 2.0 times the capacity before the conversion"));
    EXPECT_TRUE(Holds(result.out, "$ quillane convert card"));
    EXPECT_TRUE(Holds(result.out, "marker:                quillane.x13 created"));

    const std::string folder = DemoFolder(result.out);
    ASSERT_FALSE(folder.empty()) << result.out;
    // rfind with position 0 is a starts-with test: the demo's folder must be created under the
    // overridden TMPDIR, named quillane-demo-….
    EXPECT_EQ(folder.rfind(Path("tmp/quillane-demo-"), 0), 0u) << folder;
    ExpectConvertedCard(folder);
    EXPECT_TRUE(Holds(result.out, "Registry store: " + folder + "/registry"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/registry"));
    // Nothing of the user's: neither the default store nor a test store.
    EXPECT_FALSE(std::filesystem::exists(Path("home/.config/quillane")));
    // RegistryPath is the store the fixture uses by default. The demo must not create it when
    // QUILLANE_REGISTRY names none.
    EXPECT_FALSE(std::filesystem::exists(RegistryPath()));
    // No mount is left behind: the mount point is an empty folder again.
    if (std::filesystem::exists(folder + "/view")) {
        // view/ may not exist when nothing was mounted. When it does exist, being empty shows that
        // no mount still covers it.
        EXPECT_TRUE(std::filesystem::is_empty(folder + "/view"));
    }
}

TEST_F(DemoTest, WithoutAMountItSaysSoAndShowsTheRestThroughTheStorageManager) {
    std::map<std::string, std::string> environment = OwnHome();
    // "0" turns the mount off, so the output must carry the no-mount reason and the pack and
    // listing steps that replace it.
    environment["QUILLANE_DEMO_MOUNT"] = "0";
    const RunResult result = Run({"demo"}, {}, environment);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(Holds(result.out, "No mount here: QUILLANE_DEMO_MOUNT=0 asks for no mount"));
    EXPECT_FALSE(Holds(result.out, "Mounted:"));
    EXPECT_TRUE(Holds(result.out, "$ quillane pack card/Documents/report.txt report.packed"));
    EXPECT_TRUE(Holds(result.out, "Documents/letter.txt           text, new"));
    EXPECT_TRUE(Holds(result.out, "That is 2.0 times the capacity before the conversion"));
    // DemoFolder returns empty if the card line is missing, and then ExpectConvertedCard's checks
    // fail on paths under "/card".
    ExpectConvertedCard(DemoFolder(result.out));
}

TEST_F(DemoTest, AStoreTheUserNamedIsTheOneUsed) {
    std::map<std::string, std::string> environment = OwnHome();
    // QUILLANE_REGISTRY names the fixture's store. The later `exceptions list`, run with the
    // fixture's default environment, must then show the jpg and mp3 exceptions the demo stored.
    environment["QUILLANE_REGISTRY"] = RegistryPath();
    environment["QUILLANE_DEMO_MOUNT"] = "0";
    const RunResult result = Run({"demo"}, {}, environment);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(Holds(result.out, "Registry store: " + RegistryPath()));
    const RunResult list = Run({"exceptions", "list"});
    EXPECT_EQ(list.out, "jpg\nmp3\n");
}

// A TMPDIR with room for only so many files and folders (its own root
// among them): the demo's folder, or its card/ or view/, finds no room.
TEST_F(DemoTest, NoRoomForItsFoldersIsAOneLineFailure) {
    // Each case pairs a tmpfs inode limit with the start of the expected stderr. With 1 inode,
    // only the mount's root exists, so the demo's own folder cannot be made. With 2 or 3 inodes,
    // that folder fits but card/ or view/ does not.
    const struct {
        int inodes;
        const char* message;
    } kCases[] = {
        {1, "quillane demo: cannot make a folder for the demo in "},
        {2, "quillane demo: cannot make the demo's folders in "},
        {3, "quillane demo: cannot make the demo's folders in "},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.inodes);
        // Each case gets its own mount point, so an earlier case's mount cannot affect the next.
        const std::string small = Path("small-" + std::to_string(c.inodes));
        std::filesystem::create_directories(small);
        const std::string options = "size=1m,nr_inodes=" + std::to_string(c.inodes);
        // Mounting needs privileges. GTEST_SKIP returns from the test body, skipping all remaining
        // cases.
        if (::mount("tmpfs", small.c_str(), "tmpfs", 0, options.c_str()) != 0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
        }
        std::map<std::string, std::string> environment = OwnHome();
        environment["TMPDIR"] = small;
        environment["QUILLANE_DEMO_MOUNT"] = "0";
        const RunResult result = Run({"demo"}, {}, environment);
        ::umount2(small.c_str(), MNT_DETACH);
        EXPECT_EQ(result.status, 1) << result.out << result.err;
        // The message must start stderr, end with the ENOSPC text, and be the only line (exactly
        // one newline).
        EXPECT_EQ(result.err.rfind(c.message, 0), 0u) << result.err;
        EXPECT_TRUE(Holds(result.err, ": No space left on device\n")) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
}

}  // namespace
}  // namespace quillane::cli::test
