// quillane-settings: the settings program. Starts the platform (the registry
// store is reached on demand; the storage manager mounts the cards the
// registry names and the host's removable FAT volumes, each under its
// filters), then runs the application object, whose sheet is the program's
// only window, and unmounts the cards when the sheet has closed.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/afx/win_app.h"
#include "platform/core/version.h"
#include "platform/registry/registry.h"
#include "platform/storage/storage_manager.h"

namespace {

// --help and --version are answered before anything needs a display, which
// a terminal without one (a server, a plain ssh session) does not have.
bool AnsweredFromTheCommandLine(int argc, char** argv, int* exit_code) {
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            std::printf("usage: quillane-settings [Qt options]\n\n"
                        "The settings program of Quillane: a sheet with a Convert page, which\n"
                        "converts a whole card, and an Exception page, which edits the file types\n"
                        "the filter leaves plain. It needs a display (QT_QPA_PLATFORM=offscreen\n"
                        "runs it without one). 'man quillane-settings' tells more.\n");
        } else if (argument == "--version" || argument == "-V") {
            std::printf("quillane-settings %s\n", platform::kQuillaneVersion);
        } else {
            continue;
        }
        *exit_code = std::fflush(stdout) == 0 ? 0 : 1;
        if (*exit_code != 0) std::fprintf(stderr, "quillane-settings: cannot write to standard output\n");
        return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (int exit_code = 0; AnsweredFromTheCommandLine(argc, argv, &exit_code)) return exit_code;
    // The settings are the user's own: never another user's store.
    if (std::string why; !platform::RegistryStoreIsCallers(why)) {
        std::fprintf(stderr, "quillane-settings: %s\n", why.c_str());
        return 1;
    }
    std::vector<std::string> messages;
    platform::StorageManager::Instance().MountConfiguredCards(&messages);
    for (const std::string& message : messages) std::fprintf(stderr, "quillane-settings: %s\n", message.c_str());

    const int exit_code = AfxWinMain(argc, argv);

    // Closes what is still open on the cards through their filters.
    platform::StorageManager::Instance().UnmountAll();
    return exit_code;
}
