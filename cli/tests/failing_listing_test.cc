// recover and stats on a card folder whose host fails part way through the
// listing of a folder, as a failing card's does when a sector of the folder
// cannot be read: what could not be listed is named, and the rest is
// recovered or counted.
#include <string>

#include "cli/tests/cli_test_support.h"
#include "tests/hosts/failing_host.h"

namespace quillane::cli::test {
namespace {

class FailingListingTest : public CliTest {
protected:
    // A card whose folder "many" fails part way through its listing: more
    // entries than one request of the listing holds, so that the failure
    // comes after the first of them. Beside it, a file and a sound folder.
    bool ServeCardWithAFailingFolder(test_hosts::FailingCloseHost& host, std::string* why) {
        for (int i = 0; i < 2000; ++i) WriteFile("backing/many/file" + std::to_string(i) + ".txt", "");
        WriteFile("backing/notes.txt", "notes");
        WriteFile("backing/sound/a.txt", "a");
        WriteFile("backing/sound/b.txt", "bb");
        return host.Start(Path("backing"), Path("card"), why, "", "many");
    }
};

TEST_F(FailingListingTest, RecoverNotesTheFolderItCouldNotList) {
    test_hosts::FailingCloseHost host;
    std::string why;
    if (!ServeCardWithAFailingFolder(host, &why)) GTEST_SKIP() << why;

    const RunResult result = Run({"recover", Path("card")});
    ASSERT_TRUE(host.Stop());
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(Holds(result.err, "note: the folder many could not be read")) << result.err;
    EXPECT_TRUE(Holds(result.out, "No leftovers at the root")) << result.out;
}

TEST_F(FailingListingTest, StatsNamesTheFolderItCouldNotListAndCountsTheRest) {
    test_hosts::FailingCloseHost host;
    std::string why;
    if (!ServeCardWithAFailingFolder(host, &why)) GTEST_SKIP() << why;

    const RunResult result = Run({"stats", Path("card")});
    ASSERT_TRUE(host.Stop());
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(Holds(result.err, "card/many: ")) << result.err;
    // The walk went on past the folder it could not list: notes.txt and
    // the two files of sound/ are counted, 8 bytes in all.
    const size_t plain = result.out.find("\nplain ");
    ASSERT_NE(plain, std::string::npos) << result.out;
    const std::string row = result.out.substr(plain + 1, result.out.find('\n', plain + 1) - plain - 1);
    EXPECT_TRUE(Holds(row, " 3 ") && Holds(row, " 8 ")) << row;
}

}  // namespace
}  // namespace quillane::cli::test
