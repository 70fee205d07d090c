// quillane stats: a card folder's files by how they are stored, their plain
// and stored bytes, the leftovers apart, in the table and in JSON.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/tests/cli_test_support.h"

namespace quillane::cli::test {
namespace {

// Each test builds its card under the fixture's Path folder and runs the command line through Run,
// reading its exit status, standard output and standard error.
class StatsTest : public CliTest {
protected:
    // Size on disk of a file under the test folder, so the stored bytes of packed files are taken
    // as they came out rather than assumed.
    uint64_t SizeOf(const std::string& relative) const { return std::filesystem::file_size(Path(relative)); }

    // A card of one file of each kind, and a leftover at its root.
    void MakeCard() {
        // Text of 300000 bytes, which packs well below its plain size and so lands in the
        // compressed row.
        WriteFile("text.txt", TextOfSize(300000));
        // Random bytes do not shrink, so the packed copy of this file is stored in raw blocks
        // only.
        WriteFile("noise.bin", RandomOfSize(200000));
        std::filesystem::create_directories(Path("card/docs"));
        ASSERT_EQ(Run({"pack", Path("text.txt"), Path("card/docs/text.txt")}).status, 0);
        ASSERT_EQ(Run({"pack", Path("noise.bin"), Path("card/noise.bin")}).status, 0);
        WriteFile("card/plain.txt", TextOfSize(1000));
        // The extension is upper case while the exception added below is lower case, yet the JSON
        // test expects this file in the exempt row.
        WriteFile("card/docs/photo.JPG", RandomOfSize(5000, 2));
        WriteFile("card/empty.txt", "");
        // The leftover: 700 stored bytes that the JSON counts apart and keeps out of the total.
        WriteFile("card/v1A2B.TMP", TextOfSize(700));
        ASSERT_EQ(Run({"install"}).status, 0);
        ASSERT_EQ(Run({"exceptions", "add", "jpg"}).status, 0);
    }
};

TEST_F(StatsTest, JsonCountsEveryKindAndTheLeftoversApart) {
    MakeCard();
    const RunResult stats = Run({"stats", "--json", Path("card")});
    ASSERT_EQ(stats.status, 0) << stats.err;
    const uint64_t compressed = SizeOf("card/docs/text.txt");
    const uint64_t raw = SizeOf("card/noise.bin");
    const auto tally = [](uint64_t files, uint64_t plain, uint64_t stored) {
        return "{\"files\": " + std::to_string(files) + ", \"plain_bytes\": " + std::to_string(plain) +
               ", \"stored_bytes\": " + std::to_string(stored) + "}";
    };
    // Text packs to under a quarter of its 300000 plain bytes.
    EXPECT_LT(compressed, 300000u / 4);
    // Raw blocks keep every byte and add the headers, so the stored size exceeds the 200000 plain
    // bytes.
    EXPECT_GT(raw, 200000u);
    EXPECT_TRUE(Holds(stats.out, "\"compressed\": " + tally(1, 300000, compressed))) << stats.out;
    EXPECT_TRUE(Holds(stats.out, "\"raw_only\": " + tally(1, 200000, raw))) << stats.out;
    EXPECT_TRUE(Holds(stats.out, "\"plain\": " + tally(1, 1000, 1000))) << stats.out;
    EXPECT_TRUE(Holds(stats.out, "\"exempt\": " + tally(1, 5000, 5000))) << stats.out;
    EXPECT_TRUE(Holds(stats.out, "\"empty\": " + tally(1, 0, 0))) << stats.out;
    EXPECT_TRUE(Holds(stats.out, "\"damaged\": " + tally(0, 0, 0))) << stats.out;
    EXPECT_TRUE(Holds(stats.out, "\"leftovers\": " + tally(1, 0, 700))) << stats.out;
    // Five files, not six, since the leftover stays out. Plain bytes 300000+200000+1000+5000+0 =
    // 506000; stored bytes add the packed sizes to 1000+5000+0 = 6000.
    EXPECT_TRUE(Holds(stats.out, "\"total\": " + tally(5, 506000, compressed + raw + 6000))) << stats.out;
    // The folders are card and card/docs.
    EXPECT_TRUE(Holds(stats.out, "\"folders\": 2")) << stats.out;
}

TEST_F(StatsTest, TableShowsTheRatioAndPartOfACardCountsAlone) {
    MakeCard();
    const RunResult whole = Run({"stats", Path("card")});
    ASSERT_EQ(whole.status, 0) << whole.err;
    // Each row name has to start a line and be followed by a space.
    for (const char* row : {"total", "compressed", "raw blocks only", "plain", "exempt type", "empty"}) {
        EXPECT_TRUE(Holds(whole.out, std::string("\n") + row + " ")) << row << "\n" << whole.out;
    }
    EXPECT_TRUE(Holds(whole.out, "Leftovers of the filter: 1 files")) << whole.out;

    const RunResult part = Run({"stats", "--json", Path("card/docs"), Path("card/plain.txt")});
    ASSERT_EQ(part.status, 0) << part.err;
    // card/docs holds text.txt and photo.JPG, and plain.txt adds one, giving 3; the leftover at
    // the card's root is outside these paths.
    EXPECT_TRUE(Holds(part.out, "\"total\": {\"files\": 3,")) << part.out;
}

TEST_F(StatsTest, ADamagedFileIsCountedAsSuchAndAMissingPathFails) {
    WriteFile("text.txt", TextOfSize(300000));
    std::filesystem::create_directories(Path("card"));
    ASSERT_EQ(Run({"pack", Path("text.txt"), Path("card/text.txt")}).status, 0);
    // Cutting 10 bytes off the end shortens the last block's stored bytes.
    std::filesystem::resize_file(Path("card/text.txt"), SizeOf("card/text.txt") - 10);
    const RunResult damaged = Run({"stats", "--json", Path("card")});
    // A damaged file is counted, and it does not make the run fail.
    EXPECT_EQ(damaged.status, 0) << damaged.err;
    EXPECT_TRUE(Holds(damaged.out, "\"damaged\": {\"files\": 1,")) << damaged.out;

    const RunResult missing = Run({"stats", Path("card"), Path("nowhere")});
    // A path that cannot be read gives exit 1 and a message, but the table for the paths that
    // could be read is still written.
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(Holds(missing.err, "quillane stats: cannot read " + Path("nowhere"))) << missing.err;
    EXPECT_TRUE(Holds(missing.out, "total")) << missing.out;
}

// A folder too deep for the host to reach by its path is named, never
// passed over in silence as if it held nothing.
TEST_F(StatsTest, AFolderTooDeepToReachIsNamedAndFails) {
    std::filesystem::create_directories(Path("card"));
    WriteFile("card/top.txt", "top");
    // Made folder by folder from descriptors: no path of it fits PATH_MAX.
    int folder = ::open(Path("card").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    // 24 names of 201 or 202 bytes each come to about 4850 bytes of path. Each single name stays
    // short enough to be made.
    for (int i = 0; i < 24; ++i) {
        const std::string name = std::string(200, 'd') + std::to_string(i);
        ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
        const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(folder);
        ASSERT_GE(inner, 0);
        folder = inner;
    }
    const int leaf = ::openat(folder, "leaf.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(leaf, 0);
    ::close(leaf);
    ::close(folder);

    const RunResult result = Run({"stats", Path("card")});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    // The message names the folder under card whose path grew too long.
    EXPECT_TRUE(Holds(result.err, "quillane stats: cannot read " + Path("card/ddd"))) << result.err;
    EXPECT_TRUE(Holds(result.err, "too long")) << result.err;
    // The clean-up after the test goes by paths, which cannot reach it; rm
    // goes by descriptors.
    const std::string remove = "rm -rf " + Path("card");
    // std::system returns 0 only when rm exits with 0.
    EXPECT_EQ(std::system(remove.c_str()), 0);
}

}  // namespace
}  // namespace quillane::cli::test
