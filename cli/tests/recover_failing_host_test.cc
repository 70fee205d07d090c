// recover on a card folder whose host fails part way through the listing of
// a folder, as a failing card's does when a sector of the folder cannot be
// read: what could not be listed is a note, and the rest is recovered.
#include <string>

#include "cli/tests/cli_test_support.h"
#include "tests/hosts/failing_host.h"

namespace quillane::cli::test {
namespace {

class RecoverFailingHostTest : public CliTest {};

TEST_F(RecoverFailingHostTest, AFolderWhoseListingFailsIsANote) {
    // More entries than one request of the listing holds, so that the
    // failure comes after the first of them.
    for (int i = 0; i < 2000; ++i) WriteFile("backing/many/file" + std::to_string(i) + ".txt", "");
    WriteFile("backing/notes.txt", "notes");
    test_hosts::FailingCloseHost host;
    std::string why;
    if (!host.Start(Path("backing"), Path("card"), &why, "", "many")) GTEST_SKIP() << why;

    const RunResult result = Run({"recover", Path("card")});
    ASSERT_TRUE(host.Stop());
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(Holds(result.err, "note: the folder many could not be read")) << result.err;
    EXPECT_TRUE(Holds(result.out, "No leftovers at the root")) << result.out;
}

}  // namespace
}  // namespace quillane::cli::test
