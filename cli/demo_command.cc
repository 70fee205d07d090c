// `quillane demo`: Quillane at work on a sample card in a temporary folder,
// for a newcomer to run at once. Mounts the card in the background when FUSE
// is there (and says why not when it is not, showing the same through the
// storage manager), shows side by side what programs see and what the card
// holds, converts the card, shows the doubled capacity, unmounts, and says
// where the card folder is. Its registry store lies in the temporary folder
// unless QUILLANE_REGISTRY is set, so it never changes the user's settings.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "cli/arguments.h"
#include "cli/card_session.h"
#include "cli/child_process.h"
#include "cli/command.h"
#include "cli/demo_card.h"
#include "cli/demo_mount.h"
#include "cli/demo_table.h"
#include "cli/messages.h"
#include "platform/core/last_error.h"
#include "platform/registry/registry.h"
#include "platform/storage/file_api.h"

namespace quillane::cli {
namespace {

// The new file the demo writes through the mount (or the storage manager).
const char kLetterPath[] = "Documents/letter.txt";

// Adds numbered lines until the text reaches 60000 characters. The last line is added whole, so
// the result runs a little over that. The text depends on nothing else, so each call gives the
// same bytes and the size printed matches the size written.
std::string LetterText() {
    std::string text;
    for (int line = 1; text.size() < 60000; ++line) {
        text += "Line " + std::to_string(line) + ": written through the mount, stored compressed at its close.\n";
    }
    return text;
}

// Every section heading has a blank line before and after it.
void Heading(const std::string& text) { std::printf("\n== %s ==\n\n", text.c_str()); }

// Runs the demo's steps in order inside place_, the temporary folder. card_ and view_ are set at
// the start of Run. files_ grows with the new letter so later tables include it. mount_,
// no_mount_reason_ and capacity_before_ carry what one step learnt to the later ones.
class Demo {
public:
    Demo(const Command& self, std::string place) : self_(self), place_(std::move(place)) {}

    int Run();

private:
    // Shows a command as the user would type it in the demo folder, runs
    // it there and gives its exit status.
    int Show(const std::vector<std::string>& shown, std::vector<std::string> run) {
        std::string line = "$";
        for (const std::string& word : shown) line += " " + Quoted(word);
        std::printf("%s\n", line.c_str());
        std::string error;
        // The child runs with place_ as its working folder, which is why relative names such as
        // "card" and "view" in the commands resolve there.
        const int status = RunChild(run, ChildOptions{place_, ""}, &error);
        // A negative status means the command could not be run at all. A command that ran and
        // failed just passes its nonzero status to the caller.
        if (status < 0) PrintError(self_, error);
        std::printf("\n");
        return status;
    }
    // Shows "quillane" but runs OwnProgramPath(), so the commands come from the same program as
    // the demo, whatever PATH holds.
    int ShowOwn(const std::vector<std::string>& arguments) {
        std::vector<std::string> shown{"quillane"};
        shown.insert(shown.end(), arguments.begin(), arguments.end());
        std::vector<std::string> run{OwnProgramPath()};
        run.insert(run.end(), arguments.begin(), arguments.end());
        return Show(shown, run);
    }
    // External tools are shown and run with the same words.
    int ShowTool(const std::vector<std::string>& arguments) { return Show(arguments, arguments); }

    bool Mount(const char* when);
    void Unmount();
    bool WriteLetterThroughTheMount();
    bool WriteLetterThroughTheStorageManager(const CardSession& session);
    void ShowCapacity(const PlainView& view, const char* when);

    const Command& self_;
    std::string place_;
    std::string card_;
    std::string view_;
    std::vector<SampleFile> files_;
    std::unique_ptr<DemoMount> mount_;
    std::string no_mount_reason_;
    std::optional<std::uint64_t> capacity_before_;
};

bool Demo::Mount(const char* when) {
    // Once a reason is recorded, later calls give up without printing. So step 5 does not retry a
    // mount that step 3 could not start.
    if (!no_mount_reason_.empty()) return false;
    std::printf("$ quillane mount card view    (%s)\n", when);
    // Flushed so the command line is out before the wait for the mount begins.
    std::fflush(stdout);
    std::string why;
    mount_ = DemoMount::Start(card_, view_, place_ + "/mount.log", &why);
    if (mount_ == nullptr) {
        // Kept so the closing lines of the demo can say why the mount was left out.
        no_mount_reason_ = why;
        return false;
    }
    std::printf("Mounted: view/ now serves card/ through the filter.\n\n");
    return true;
}

void Demo::Unmount() {
    // Nothing to do when no mount was started or it was already taken down.
    if (mount_ == nullptr) return;
    std::printf("$ fusermount3 -u view\n");
    std::string why;
    if (!mount_->Stop(&why)) std::printf("%s\n", why.c_str());
    // Stop has already run, so the destructor's own Stop returns at once.
    mount_.reset();
    std::printf("Unmounted.\n");
}

bool Demo::WriteLetterThroughTheMount() {
    std::printf("A program writes a new file through the mount (%s, %zu bytes):\n\n",
                (std::string("view/") + kLetterPath).c_str(), LetterText().size());
    const std::string path = view_ + "/" + kLetterPath;
    std::ofstream out(path, std::ios::binary);
    out << LetterText();
    out.close();
    // The mount compresses a closed file in the background; an fsync waits
    // until the card holds it, as the table below looks at the card.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Opened again for the fsync because the ofstream gives no descriptor. A failed open counts as
    // not synced.
    const bool synced = fd >= 0 && ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    // Checked after close, so a failed write or close of the stream is caught as well as a failed
    // sync.
    if (!out || !synced) {
        PrintError(self_, "cannot write view/" + std::string(kLetterPath) + " through the mount");
        return false;
    }
    return true;
}

bool Demo::WriteLetterThroughTheStorageManager(const CardSession& session) {
    std::printf("A program writes a new file on the card through the storage manager\n"
                "(\\Storage Card\\Documents\\letter.txt, %zu bytes):\n\n",
                LetterText().size());
    const std::u16string path = session.Root() + u"\\Documents\\letter.txt";
    // CREATE_ALWAYS makes the file anew even if a letter is already there.
    const HANDLE file = platform::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        PrintError(self_, "cannot create the file: " + PlatformErrorText(platform::GetLastError()));
        return false;
    }
    const std::string text = LetterText();
    DWORD written = 0;
    const BOOL wrote =
        platform::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    // The close is where the filter compresses the file.
    const BOOL closed = platform::CloseHandle(file);
    // A short write counts as a failure too, as does a failed close, where the compressing
    // happens.
    if (!wrote || written != text.size() || !closed) {
        PrintError(self_, "cannot write the file: " + PlatformErrorText(platform::GetLastError()));
        return false;
    }
    return true;
}

// The first reading is kept as the baseline, and later readings print their ratio to it. When no
// capacity can be read, nothing is printed and nothing is kept. With 8 GB before and 16 GB after,
// the line says 2.0 times.
void Demo::ShowCapacity(const PlainView& view, const char* when) {
    const std::optional<std::uint64_t> capacity = SeenCapacity(view);
    if (!capacity) return;
    std::printf("Capacity programs see %s: %s\n", when, ByteCount(*capacity).c_str());
    if (!capacity_before_) {
        capacity_before_ = capacity;
    } else if (*capacity_before_ > 0) {
        std::printf("That is %.1f times the capacity before the conversion: the marker file quillane.x13 makes\n"
                    "the filter report the card twice as big, as compressed files leave room for about twice\n"
                    "as much.\n",
                    static_cast<double>(*capacity) / static_cast<double>(*capacity_before_));
    }
}

int Demo::Run() {
    card_ = place_ + "/card";
    view_ = place_ + "/view";
    std::error_code made;
    std::filesystem::create_directories(card_, made);
    // view/ is made only when card/ was, so made holds the first error either step met.
    if (!made) std::filesystem::create_directories(view_, made);
    if (made) return Fail(self_, "cannot make the demo's folders in " + place_ + ": " + made.message());

    Heading("Quillane demo");
    std::printf("Working in %s:\n"
                "  card/      the card folder: what the card holds\n"
                "  view/      the mount point: what programs see\n",
                place_.c_str());
    std::printf("Registry store: %s\n", platform::RegistryStorePath().c_str());

    Heading("1. A sample card");
    std::string error;
    files_ = WriteSampleCard(card_, &error);
    // An empty list is how WriteSampleCard reports failure, with error filled in.
    if (files_.empty()) return Fail(self_, error);
    std::printf("Wrote %zu files straight into card/, as a card filled before Quillane: all plain.\n\n", files_.size());
    ShowTool({"ls", "-lR", "card"});

    Heading("2. The filter and the exempt file types");
    // Every later step needs the filter installed, so this failure ends the demo. A failing
    // exceptions add below only gets a note.
    if (ShowOwn({"install"}) != 0) return Fail(self_, "the filter could not be installed");
    std::printf("Photos and songs are compressed already; the filter leaves exempt types alone:\n");
    if (ShowOwn({"exceptions", "add", "mp3", "jpg"}) != 0) {
        std::printf("(mp3 and jpg stay as your exempt list has them)\n\n");
    }
    ShowOwn({"exceptions", "list"});

    // An empty reason means a mount may be tried. A reason found here also stops both Mount calls.
    no_mount_reason_ = DemoMount::UnavailableReason();
    const std::string letter_in_card = "card/" + std::string(kLetterPath);
    Heading("3. What programs see and what the card holds");
    if (Mount("in the background")) {
        if (!WriteLetterThroughTheMount()) return kExitFailure;
        files_.push_back(SampleFile{kLetterPath, "text, new"});
        // With a folder and no session, the view reads the sizes programs see through the mount.
        // The branch without a mount gives it the session instead.
        PlainView view{view_, nullptr};
        PrintSizeTable(files_, card_, view);
        std::printf("\nOnly the new file is compressed: the others were written before the filter.\n\n");
        ShowTool({"ls", "-l", "view/Documents"});
        ShowTool({"ls", "-l", "card/Documents"});
        std::printf("ls -l shows through the mount the size programs read (the plain size), in the card\n"
                    "folder the size stored. du counts the space files take on the card, so it shows\n"
                    "the stored size on both sides:\n\n");
        ShowTool({"du", "-sh", "view", "card"});
        ShowTool({"df", "-h", "view", "card"});
        ShowCapacity(view, "before the conversion");
        std::printf("\n");
        ShowOwn({"info", letter_in_card});
        std::printf("A convert works on the card folder, not while a mount serves it:\n");
        // Frees the card folder before the convert in step 4.
        Unmount();
    } else {
        std::printf("No mount here: %s\nThe demo goes on without one, through the storage manager and the filter, "
                    "as the mount would.\n\n",
                    no_mount_reason_.c_str());
        bool installed = false;
        // The session lives only until the end of this block, so it is closed before the convert
        // runs as a separate process.
        const std::unique_ptr<CardSession> session = CardSession::Open(card_, &error, &installed);
        if (session == nullptr) return Fail(self_, error);
        if (!WriteLetterThroughTheStorageManager(*session)) return kExitFailure;
        files_.push_back(SampleFile{kLetterPath, "text, new"});
        PlainView view{"", session.get()};
        PrintSizeTable(files_, card_, view);
        std::printf("\nOnly the new file is compressed: the others were written before the filter.\n\n");
        ShowCapacity(view, "before the conversion");
        std::printf("\n");
        ShowTool({"ls", "-l", "card/Documents"});
        ShowOwn({"info", letter_in_card});
        std::printf("The same codec works on ordinary files:\n");
        // report.packed lands in place_, the child's working folder.
        ShowOwn({"pack", "card/Documents/report.txt", "report.packed"});
        ShowOwn({"info", "report.packed"});
    }

    Heading("4. Converting the card");
    // A failed conversion is reported, but the demo goes on to show the card. The exit status at
    // the end carries the failure.
    const int converted = ShowOwn({"convert", "card"});
    if (converted != 0) PrintError(self_, "the conversion did not convert every file (see its summary)");

    Heading("5. After the conversion");
    // Returns false at once when the first mount failed, so this step then runs through a session.
    if (Mount("again")) {
        PlainView view{view_, nullptr};
        PrintSizeTable(files_, card_, view);
        std::printf("\nPrograms still see every file at its plain size; the card holds far less.\n\n");
        ShowTool({"du", "-sh", "view", "card"});
        ShowTool({"df", "-h", "view", "card"});
        ShowCapacity(view, "after the conversion");
        std::printf("\n");
        Unmount();
    } else {
        bool installed = false;
        const std::unique_ptr<CardSession> session = CardSession::Open(card_, &error, &installed);
        if (session == nullptr) return Fail(self_, error);
        PlainView view{"", session.get()};
        PrintSizeTable(files_, card_, view);
        std::printf("\nPrograms still see every file at its plain size; the card holds far less.\n\n");
        ShowCapacity(view, "after the conversion");
        std::printf("\n");
        ShowTool({"du", "-sh", "card"});
    }

    Heading("Done");
    std::printf("The card folder is %s/card.\n", place_.c_str());
    // An empty reason here means the mounts worked, so the commands to look again are offered.
    if (no_mount_reason_.empty()) {
        std::printf("Look again:   quillane mount %s/card %s/view\n", place_.c_str(), place_.c_str());
        std::printf("Unmount with: fusermount3 -u %s/view\n", place_.c_str());
    } else {
        std::printf("The mount was left out: %s\n", no_mount_reason_.c_str());
    }
    std::printf("Remove it all: rm -r %s\n", Quoted(place_).c_str());
    // Only the conversion decides the demo's status. Steps that just show things do not change it.
    return converted == 0 ? kExitSuccess : kExitFailure;
}

int RunDemo(const Command& self, Arguments arguments) {
    const std::optional<ParsedArguments> parsed = ParseArguments(self, arguments);
    if (!parsed) return kExitUsage;
    if (parsed->help) return ShowHelp(self);
    if (!parsed->operands.empty()) return UsageError(self, "takes no arguments");

    // An unset or empty TMPDIR falls back to /tmp.
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern = std::string(temporary != nullptr && *temporary != '\0' ? temporary : "/tmp") +
                          "/quillane-demo-XXXXXX";
    // mkdtemp replaces the six X characters in place, so from here on pattern holds the name of
    // the folder it made.
    if (::mkdtemp(pattern.data()) == nullptr) {
        return Fail(self, "cannot make a folder for the demo in " + pattern + ": " + HostErrorText(errno));
    }
    // A store of the demo's own, so the demo never changes the user's
    // settings; a store the user named is used as it is. Set before any
    // registry call, and inherited by every subcommand the demo runs.
    const char* named = std::getenv("QUILLANE_REGISTRY");
    // The third argument lets setenv overwrite, but this line is reached only when the variable is
    // unset or empty.
    if (named == nullptr || *named == '\0') ::setenv("QUILLANE_REGISTRY", (pattern + "/registry").c_str(), 1);
    Demo demo(self, pattern);
    return demo.Run();
}

}  // namespace

const Command kDemoCommand{
    "demo", "demo", "see Quillane at work on a sample card",
    "Makes a sample card folder in a temporary folder (text, a spreadsheet, a\n"
    "bitmap, program data, a photo and a song of exempt types, random bytes,\n"
    "an empty file, a folder tree), mounts it in the background, shows side by\n"
    "side what programs see and what the card holds (ls -l, du, df, quillane\n"
    "info), converts it, shows the doubled capacity, unmounts and says where\n"
    "the card folder is. Where FUSE is not available it says so and shows the\n"
    "same through the storage manager.\n\n"
    "The demo keeps its own registry store in its temporary folder, so it never\n"
    "changes your settings, unless QUILLANE_REGISTRY names a store to use.\n"
    "TMPDIR chooses where the temporary folder goes (default /tmp);\n"
    "QUILLANE_DEMO_MOUNT=0 leaves the mount out.\n",
    RunDemo};

}  // namespace quillane::cli
