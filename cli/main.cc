// The quillane command: looks the subcommand up in its table and runs it.
// Each subcommand lives in its own file; this file only dispatches and
// prints the overview.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "cli/command.h"
#include "cli/mount_helper.h"
#include "platform/core/version.h"

namespace quillane::cli {
namespace {

// The order here is the order the overview lists subcommands in, and dispatch runs the first entry
// whose name matches.
const Command* const kCommands[] = {
    &kDemoCommand,   &kMountCommand, &kConvertCommand, &kRecoverCommand, &kExceptionsCommand, &kPackCommand,
    &kUnpackCommand, &kCatCommand,   &kInfoCommand,    &kInstallCommand, &kRegCommand,
    &kStatsCommand,  &kCardsCommand, &kEncoderCommand,
};

// Pads each synopsis to a 44-character column so the summaries line up: a 10-character synopsis
// gets 34 spaces of padding, and a 50-character one ends its line, after which 46 spaces put its
// summary in the same column as the rest.
void PrintOverview(std::FILE* to) {
    std::fprintf(to,
                 "usage: quillane SUBCOMMAND [ARGUMENTS]\n\n"
                 "Quillane keeps the files of a FAT storage card compressed, so the card\n"
                 "holds more, while programs see them plain.\n\n"
                 "Subcommands:\n");
    for (const Command* command : kCommands) {
        constexpr int kColumn = 44;
        const int width = static_cast<int>(command->synopsis.size());
        std::fprintf(to, "  %.*s", width, command->synopsis.data());
        // A long synopsis puts its summary on a line of its own.
        if (width > kColumn) {
            std::fprintf(to, "\n  %*s", kColumn, "");
        } else {
            std::fprintf(to, "%*s", kColumn - width, "");
        }
        std::fprintf(to, " %.*s\n", static_cast<int>(command->summary.size()), command->summary.data());
    }
    std::fprintf(to,
                 "\n'quillane SUBCOMMAND --help' tells more; 'quillane --version' its version.\n"
                 "Settings live in the registry store named by QUILLANE_REGISTRY, else\n"
                 "~/.config/quillane/registry.\n"
                 "Exit status: 0 success, 1 failure, 2 bad usage.\n");
}

// What a run ends with once its output has reached standard output: a
// success whose output could not be written (a full disk, a closed
// descriptor) is a failure.
int Finished(int status, std::string_view who) {
    // The flush matters only for a run that otherwise succeeded; a failing subcommand keeps its
    // own status even when its output was lost.
    if (std::fflush(stdout) != 0 && status == kExitSuccess) {
        std::fprintf(stderr, "%.*s: cannot write to standard output\n", static_cast<int>(who.size()), who.data());
        return kExitFailure;
    }
    return status;
}

int Main(int argc, char** argv) {
    const std::string_view program = argv[0];
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    // The mount helper forms are checked before any subcommand. The basename after the last '/' is
    // compared with the helper name, and with no '/' rfind gives npos, so npos + 1 is 0 and the
    // whole word is used. Ordinary calls such as "quillane mount ..." pass through because their
    // first word holds no '/'.
    if (program.substr(program.rfind('/') + 1) == kMountHelperName || IsMountFuseForm(words)) {
        return RunMountHelper(words);
    }
    if (argc < 2) {
        std::fprintf(stderr, "quillane: needs a subcommand\n\n");
        PrintOverview(stderr);
        return kExitUsage;
    }
    const std::string_view name = argv[1];
    if (name == "--version" || name == "-V") {
        // --version and -V accept no further words.
        if (argc > 2) {
            std::fprintf(stderr, "quillane: %s takes no arguments\n", argv[1]);
            return kExitUsage;
        }
        std::printf("quillane %s\n", platform::kQuillaneVersion);
        return Finished(kExitSuccess, "quillane");
    }
    if (name == "--help" || name == "-h" || name == "help") {
        // "--help" and "-h" always print the overview, even with more words after them. Only "help
        // NAME" reaches a subcommand, which is run with a lone "--help" so that it prints its own
        // help.
        if (name != "help" || argc < 3) {
            PrintOverview(stdout);
            return Finished(kExitSuccess, "quillane");
        }
        for (const Command* command : kCommands) {
            if (command->name == argv[2]) {
                const std::string_view help_flag = "--help";
                // The Arguments view points at help_flag, a local that lives until the run
                // returns.
                return Finished(command->run(*command, Arguments(&help_flag, 1)), "quillane " + std::string(argv[2]));
            }
        }
        std::fprintf(stderr, "quillane: unknown subcommand '%s'\n\n", argv[2]);
        PrintOverview(stderr);
        return kExitUsage;
    }
    // Every word after the subcommand name is handed to it unchanged.
    for (const Command* command : kCommands) {
        if (command->name == name) {
            const std::vector<std::string_view> arguments(argv + 2, argv + argc);
            return Finished(command->run(*command, arguments), "quillane " + std::string(name));
        }
    }
    std::fprintf(stderr, "quillane: unknown subcommand '%s'\n\n", argv[1]);
    PrintOverview(stderr);
    return kExitUsage;
}

}  // namespace
}  // namespace quillane::cli

int main(int argc, char** argv) { return quillane::cli::Main(argc, argv); }
