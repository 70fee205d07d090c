// The command line of every subcommand: --help answers with exit 0, a wrong
// command line with exit 2 and a message on standard error, never output.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/tests/cli_test_support.h"

namespace quillane::cli::test {
namespace {

class UsageTest : public CliTest {};

// The overview and each subcommand's own help, with both --help and -h, must go to standard output
// with exit 0 and leave standard error empty.
TEST_F(UsageTest, HelpOfTheCommandAndOfEverySubcommandExitsZero) {
    const RunResult overview = Run({"--help"});
    EXPECT_EQ(overview.status, 0);
    EXPECT_TRUE(Holds(overview.out, "usage: quillane SUBCOMMAND"));
    EXPECT_EQ(overview.err, "");
    for (const char* name :
         {"demo", "mount", "convert", "recover", "exceptions", "pack", "unpack", "cat", "info", "install", "reg", "stats", "cards"}) {
        for (const char* flag : {"--help", "-h"}) {
            const RunResult help = Run({name, flag});
            EXPECT_EQ(help.status, 0) << name << " " << flag;
            EXPECT_TRUE(Holds(help.out, std::string("usage: quillane ") + name)) << help.out;
            EXPECT_EQ(help.err, "") << name;
        }
        // The overview lists each subcommand, indented by two spaces.
        EXPECT_TRUE(Holds(overview.out, std::string("  ") + name)) << name;
    }
    // "help NAME" prints the same usage line as NAME --help.
    const RunResult help_of = Run({"help", "pack"});
    EXPECT_EQ(help_of.status, 0);
    EXPECT_TRUE(Holds(help_of.out, "usage: quillane pack [--encoder zlib|libdeflate] IN OUT"));
}

TEST_F(UsageTest, WrongCommandLinesExitTwoWithTheReasonOnStandardError) {
    // Each case pairs a command line with a piece of the message expected on standard error.
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{}, "needs a subcommand"},
        {{"frobnicate"}, "unknown subcommand 'frobnicate'"},
        {{"help", "frobnicate"}, "unknown subcommand 'frobnicate'"},
        {{"pack"}, "needs IN and OUT"},
        {{"pack", "a"}, "needs IN and OUT"},
        {{"pack", "a", "b", "c"}, "needs IN and OUT"},
        {{"pack", "-x", "a", "b"}, "unknown option -x"},
        {{"pack", "--fast", "a", "b"}, "unknown option --fast"},
        {{"unpack", "a"}, "needs IN and OUT"},
        {{"cat"}, "needs at least one FILE"},
        {{"info"}, "needs at least one FILE"},
        {{"convert"}, "needs CARD_DIR"},
        {{"convert", "a", "b"}, "needs CARD_DIR"},
        {{"recover"}, "needs CARD_DIR"},
        {{"recover", "--apply"}, "needs CARD_DIR"},
        {{"recover", "a", "b"}, "needs CARD_DIR"},
        {{"recover", "--force", "a"}, "unknown option --force"},
        {{"mount", "card"}, "mount"},
        {{"mount", "-o"}, ""},
        {{"exceptions", "add"}, "add needs at least one TYPE"},
        {{"exceptions", "delete"}, "delete needs at least one TYPE"},
        {{"exceptions", "list", "mp3"}, "list takes no TYPE"},
        {{"exceptions", "clear", "mp3"}, "clear takes no TYPE"},
        {{"exceptions", "remove", "mp3"}, "unknown action remove"},
        {{"install", "extra"}, "takes no arguments"},
        {{"reg"}, "needs an action"},
        {{"reg", "set", "HKLM\\x"}, "set needs KEY, VALUE, TYPE and DATA"},
        {{"reg", "frob"}, "unknown action frob"},
        {{"stats"}, "needs at least one PATH"},
        {{"cards", "add", "x"}, "add needs NAME and PATH"},
        {{"exceptions", "list", "--media"}, "--media goes with add"},
        {{"reg", "query"}, "query needs KEY"},
        {{"reg", "query", "HKXX\\System"}, "KEY must start with HKLM"},
        {{"demo", "extra"}, "takes no arguments"},
        {{"--version", "extra"}, "--version takes no arguments"},
    };
    for (const auto& c : cases) {
        const RunResult result = Run(c.arguments);
        std::string shown;
        // The arguments joined by spaces, so that a failing case can be told apart in the test's
        // output.
        for (const auto& a : c.arguments) shown += a + " ";
        // Exit 2 marks a wrong command line. Runs that fail for other reasons give 1.
        EXPECT_EQ(result.status, 2) << shown;
        EXPECT_TRUE(Holds(result.err, c.message)) << shown << "\n" << result.err;
        // A wrong command line must print nothing at all to standard output.
        EXPECT_EQ(result.out, "") << shown;
    }
}

// Help and the version are output like any other: when it cannot be
// written, the run fails.
TEST_F(UsageTest, HelpAndVersionThatCannotBeWrittenFail) {
    // Writes to /dev/full fail, so it stands in for an output that cannot be written. Where it
    // does not exist, the test is skipped.
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    // Each entry is one string, because the shell splits it into arguments.
    for (const char* arguments : {"--help", "--version", "help pack", "pack --help"}) {
        // Standard output goes to /dev/full while standard error goes to a file, so the message
        // can be read back.
        const std::string command =
            std::string(QUILLANE_CLI) + " " + arguments + " >/dev/full 2>" + Path("err");
        // WEXITSTATUS takes the program's exit code from what std::system returns. The code 1 here
        // is kept apart from the 2 used for usage errors.
        EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1) << arguments;
        EXPECT_TRUE(Holds(ReadFile("err"), "cannot write to standard output")) << arguments << ReadFile("err");
    }
}

}  // namespace
}  // namespace quillane::cli::test
