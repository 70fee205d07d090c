// recover on a card folder on the host (see card_leftovers.h).
#include "cli/card_leftovers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "cli/byte_progress.h"
#include "cli/host_file.h"
#include "cli/messages.h"
#include "platform/fat/metadata.h"
#include "platform/fat/unique_fd.h"

namespace quillane::cli {
namespace {

using platform::fat::UniqueFd;

std::uint64_t TimeValue(const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

// The card folder's files, read as the host holds them; every byte read or
// passed over counts on the progress line.
class HostContents : public CardContents {
public:
    HostContents(std::string card_dir, ByteProgress* progress) : card_dir_(std::move(card_dir)), progress_(progress) {}

    std::unique_ptr<ByteReader> Open(const std::string& path) override {
        std::string ignored;
        std::optional<InputFile> input = InputFile::Open(card_dir_ + "/" + path, &ignored);
        if (!input || !input->IsRegularFile()) return nullptr;
        return std::make_unique<Reader>(std::move(*input), *this);
    }

private:
    class Reader : public ByteReader {
    public:
        Reader(InputFile input, HostContents& owner) : input_(std::move(input)), owner_(owner) {}
        std::optional<size_t> Read(std::span<BYTE> buffer) override { return owner_.Count(input_.Read(buffer)); }
        std::optional<size_t> Skip(size_t count) override {
            const CodecScanSource source = input_.ScanSource();
            DWORD skipped = 0;
            if (source.skip(source.source.context, static_cast<DWORD>(count), &skipped) == FALSE) return std::nullopt;
            return owner_.Count(skipped);
        }

    private:
        InputFile input_;
        HostContents& owner_;
    };

    std::optional<size_t> Count(std::optional<size_t> bytes) {
        if (bytes && progress_ != nullptr) {
            looked_at_ += *bytes;
            progress_->Show(looked_at_, "read to judge the leftovers");
        }
        return bytes;
    }

    std::string card_dir_;
    ByteProgress* progress_;
    uint64_t looked_at_ = 0;
};

// Size and times of one file as the card keeps them.
CardEntry DescribeFile(const std::string& host_path, const std::string& path, const struct stat& status,
                       const platform::fat::AttributeStore& store) {
    CardEntry entry;
    entry.path = path;
    entry.size = static_cast<unsigned long long>(status.st_size);
    entry.modified = TimeValue(platform::fat::FileTimeFromTimespec(status.st_mtim));
    if (store.Kind() == platform::fat::AttributeStoreKind::kVolumeMemory) return entry;
    UniqueFd fd(::open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.Valid()) return entry;
    const std::uint64_t creation = TimeValue(platform::fat::ReadTimes(store, fd.Get(), status).creation);
    // The FAT layer gives the modification time for a creation time that
    // the host keeps nowhere (no birth time, none stored beside the file):
    // that is no creation time to match by.
    struct statx extended {};
    const bool has_birth = ::statx(fd.Get(), "", AT_EMPTY_PATH, STATX_BTIME, &extended) == 0 &&
                           (extended.stx_mask & STATX_BTIME) != 0;
    if (has_birth || creation != entry.modified) entry.created = creation;
    return entry;
}

// Makes the folders of `path` below the card root; the deepest one's
// descriptor, or nothing with the errno.
std::optional<UniqueFd> MakeFolders(int root, const std::string& path, int* error) {
    UniqueFd dir(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        if (slash == std::string::npos) break;
        const std::string component = path.substr(start, slash - start);
        if (::mkdirat(dir.Get(), component.c_str(), 0777) != 0 && errno != EEXIST) {
            *error = errno;
            return std::nullopt;
        }
        UniqueFd next(::openat(dir.Get(), component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.Valid()) {
            *error = errno;
            return std::nullopt;
        }
        ::fsync(dir.Get());  // the new folder's entry
        dir = std::move(next);
        start = slash + 1;
    }
    return dir;
}

// Moves the root file `name` to `last` in `target_dir`, never over a file
// there (a FAT host finds one whatever the case of its name).
int MoveNoReplace(int root, const std::string& name, int target_dir, const std::string& last) {
    if (::renameat2(root, name.c_str(), target_dir, last.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A host that cannot promise it: the card is not in use, so a look
    // first serves.
    struct stat existing {};
    if (::fstatat(target_dir, last.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(root, name.c_str(), target_dir, last.c_str()) == 0 ? 0 : errno;
}

// Moves a kept leftover to its planned path, or to the next numbered name
// when that was taken since the plan was made.
void Keep(int root, const Leftover& leftover, RecoveryAction& action) {
    int error = 0;
    std::optional<UniqueFd> folder = MakeFolders(root, leftover.keep_as, &error);
    if (!folder) {
        action.error = "cannot make the folder for " + leftover.keep_as + ": " + HostErrorText(error);
        return;
    }
    const size_t slash = leftover.keep_as.rfind('/');
    const std::string planned_last = leftover.keep_as.substr(slash + 1);
    for (int number = 1; number <= 100; ++number) {
        const std::string last = NumberedName(planned_last, number);
        error = MoveNoReplace(root, leftover.name, folder->Get(), last);
        if (error == 0) {
            action.done = true;
            action.kept_as = leftover.keep_as.substr(0, slash + 1) + last;
            ::fsync(folder->Get());
            return;
        }
        if (error != EEXIST && error != ENOTEMPTY) break;
    }
    action.error = "cannot move it to " + leftover.keep_as + ": " + HostErrorText(error);
}

}  // namespace

std::optional<CardDescription> DescribeCard(const std::string& card_dir, std::string* error) {
    namespace fs = std::filesystem;
    UniqueFd root(::open(card_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) {
        *error = card_dir + ": " + HostErrorText(errno);
        return std::nullopt;
    }
    // What the card keeps: a volume that served it may have kept more for
    // as long as it was open, but it is gone.
    platform::fat::AttributeStore store;
    store.SetKind(platform::fat::StoreKindFor(root.Get()));

    CardDescription card;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        // A listing can fail part way (a sector of the folder that cannot be
        // read), not only at its start: each step reports its error.
        std::error_code list_error;
        fs::directory_iterator entries(folder.empty() ? card_dir : card_dir + "/" + folder, list_error);
        for (; !list_error && entries != fs::directory_iterator(); entries.increment(list_error)) {
            const std::string name = entries->path().filename().string();
            const std::string path = folder.empty() ? name : folder + "/" + name;
            const std::string host_path = card_dir + "/" + path;
            struct stat status {};
            if (::lstat(host_path.c_str(), &status) != 0) continue;  // gone since the listing
            if (S_ISDIR(status.st_mode)) {
                CardEntry entry;
                entry.path = path;
                entry.folder = true;
                card.entries.push_back(std::move(entry));
                pending.push_back(path);
            } else if (S_ISREG(status.st_mode)) {  // a card holds no links, devices or pipes
                card.entries.push_back(DescribeFile(host_path, path, status, store));
            }
        }
        if (list_error) {
            if (folder.empty()) {
                *error = card_dir + ": " + list_error.message();
                return std::nullopt;
            }
            card.problems.push_back("the folder " + folder + " could not be read (" + list_error.message() +
                                    "); files in it were not all compared");
        }
    }
    return card;
}

std::optional<RecoveryPlan> PlanRecovery(const std::string& card_dir, std::string* error, ByteProgress* progress) {
    const std::optional<CardDescription> card = DescribeCard(card_dir, error);
    if (!card) return std::nullopt;
    HostContents contents(card_dir, progress);
    return PlanRecovery(*card, contents);
}

std::vector<RecoveryAction> ApplyRecovery(const std::string& card_dir, const RecoveryPlan& plan) {
    std::vector<RecoveryAction> actions(plan.leftovers.size());
    UniqueFd root(::open(card_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.Valid()) {
        const std::string why = card_dir + ": " + HostErrorText(errno);
        for (RecoveryAction& action : actions) action.error = why;
        return actions;
    }
    // Kept ones first: should the card refuse a move, nothing has been
    // removed on its account.
    for (size_t i = 0; i < plan.leftovers.size(); ++i) {
        const Leftover& leftover = plan.leftovers[i];
        if (leftover.fate == LeftoverFate::kKeep) Keep(root.Get(), leftover, actions[i]);
        if (leftover.fate == LeftoverFate::kUntouched) actions[i].error = "left where it is";
    }
    for (size_t i = 0; i < plan.leftovers.size(); ++i) {
        if (plan.leftovers[i].fate != LeftoverFate::kRemove) continue;
        if (::unlinkat(root.Get(), plan.leftovers[i].name.c_str(), 0) == 0 || errno == ENOENT) {
            actions[i].done = true;
        } else {
            actions[i].error = "cannot remove it: " + HostErrorText(errno);
        }
    }
    ::fsync(root.Get());
    return actions;
}

}  // namespace quillane::cli
