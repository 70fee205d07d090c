// Tallying how a card's files are stored (see card_stats.h).
#include "cli/card_stats.h"

#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "cli/card_leftovers.h"
#include "cli/host_file.h"
#include "cli/messages.h"
#include "filter/codec/codec.h"

namespace quillane::cli {
namespace {

namespace fs = std::filesystem;

// The verdict on one file: which tally it joins and how many bytes a reader gets back. For a file
// without the codec signature that count is the stored size itself. For a coded file it is the
// plain size the scan reports, even when the file is damaged.
struct Judged {
    StoredKind kind;
    uint64_t plain_bytes;
};

// What one file holds, from its signature and its block headers.
std::optional<Judged> Judge(InputFile& input, const std::string& name,
                            const std::function<bool(const std::string&)>& exempt, std::string* error) {
    // Taken before any read, so a file without the signature can be judged by its size alone.
    const auto size = static_cast<uint64_t>(input.Status().st_size);
    BYTE prefix[kCodecSignatureSize];
    // Reads at most the signature's length. A shorter file yields fewer bytes, and the signature
    // test gets that count, not the buffer size.
    const std::optional<size_t> got = input.Read(prefix);
    if (!got) {
        *error = HostErrorText(input.ReadError());
        return std::nullopt;
    }
    if (!CodecIsSignature(prefix, static_cast<DWORD>(*got))) {
        // A zero-length file is empty whatever its name, so the exempt test is applied only to
        // files with content.
        if (size == 0) return Judged{StoredKind::kEmpty, 0};
        return Judged{exempt(name) ? StoredKind::kExempt : StoredKind::kPlain, size};
    }
    CodecScanReport report{};
    const CodecScanSource source = input.ScanSource();
    // The scan fills report with the plain size, the block counts and whether any block is
    // damaged.
    const CodecResult result = CodecScan(&source, FALSE, &report);
    if (result == kCodecSourceFailed) {
        *error = HostErrorText(input.ReadError());
        return std::nullopt;
    }
    if (result == kCodecNoMemory) {
        *error = "out of memory";
        return std::nullopt;
    }
    // Damage shown by either the scan's result or the flag in its report makes the file damaged.
    // It still adds the plain size the scan could work out.
    if (result == kCodecDamaged || report.damaged) return Judged{StoredKind::kDamaged, report.plainSize};
    // One compressed block is enough for kCompressed. A coded file whose blocks are all raw is
    // counted apart.
    return Judged{report.compressedBlocks > 0 ? StoredKind::kCompressed : StoredKind::kRawOnly, report.plainSize};
}

// Both sizes are summed so they can be compared later. For example, 3 files of 1000 plain bytes
// stored in 400 each give 3000 plain against 1200 stored.
void Add(StoredTally& tally, uint64_t plain_bytes, uint64_t stored_bytes) {
    ++tally.files;
    tally.plain_bytes += plain_bytes;
    tally.stored_bytes += stored_bytes;
}

// Adds each regular file it meets to a CardStats it does not own. exempt_ and progress_ are held
// as references, so the functions passed in must outlive the Tally. TallyCard keeps them as its
// own parameters for the whole walk.
class Tally {
public:
    Tally(const std::function<bool(const std::string&)>& exempt, const std::function<void(const CardStats&)>& progress,
          CardStats* stats)
        : exempt_(exempt), progress_(progress), stats_(stats) {}

    void File(const fs::path& path, bool at_top) {
        const std::string name = path.filename().string();
        std::string error;
        // A file that cannot be opened is noted with the open's error text and left out of every
        // count.
        std::optional<InputFile> input = InputFile::Open(path.string(), &error);
        if (!input) {
            stats_->unreadable.push_back(error);
            return;
        }
        // Anything that is not a regular file once opened is skipped without a note.
        if (!input->IsRegularFile()) return;
        const auto stored = static_cast<uint64_t>(input->Status().st_size);
        // Leftover names count only among the files directly in a walked root folder. Deeper down,
        // or for a file named on its own, the same name is judged like any other file. A leftover
        // adds its stored size with no plain bytes and stays out of the total.
        if (at_top && LeftoverKindOf(name)) {
            Add(stats_->leftovers, 0, stored);
            return;
        }
        const std::optional<Judged> judged = Judge(*input, name, exempt_, &error);
        if (!judged) {
            stats_->unreadable.push_back(path.string() + ": " + error);
            return;
        }
        // Each judged file goes into the total and into the tally for its kind. That tally is
        // indexed by the enum's value, so by_kind needs a slot for every StoredKind.
        Add(stats_->total, judged->plain_bytes, stored);
        Add(stats_->by_kind[static_cast<size_t>(judged->kind)], judged->plain_bytes, stored);
        // Progress runs after every 64th file in the total, e.g. after the 64th and the 128th.
        // Leftovers and unreadable files do not move that count.
        if (progress_ && stats_->total.files % 64 == 0) progress_(*stats_);
    }

    // Folder by folder rather than with one recursive iterator, which ends
    // the whole walk at the first folder it cannot list: a folder that
    // cannot be listed, at its start or part way, is named and the walk goes
    // on with the others.
    void Folder(const fs::path& root) {
        // A stack, so the walk goes depth first. Only the root's own files get at_top true.
        std::vector<std::pair<fs::path, bool>> pending{{root, true}};  // folder, whether it is the root
        while (!pending.empty()) {
            const auto [folder, at_top] = pending.back();
            pending.pop_back();
            // Counted even when the folder then cannot be listed.
            ++stats_->folders;
            std::error_code error;
            fs::directory_iterator entries(folder, error);
            // The iterator sets error when it fails to open or to step, which ends this folder's
            // loop. Entries already handled stay counted.
            for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
                std::error_code type_error;
                // symlink_status does not follow links, so a link to a folder or a file matches
                // neither test below and is passed over.
                const fs::file_status status = entries->symlink_status(type_error);
                if (type_error) {
                    // Listed but not to be looked at (a path too long for the host).
                    stats_->unreadable.push_back(entries->path().string() + ": " + type_error.message());
                    continue;
                }
                if (fs::is_directory(status)) {
                    pending.emplace_back(entries->path(), false);
                } else if (fs::is_regular_file(status)) {
                    File(entries->path(), at_top);
                }
            }
            if (error) stats_->unreadable.push_back(folder.string() + ": " + error.message());
        }
    }

private:
    const std::function<bool(const std::string&)>& exempt_;
    const std::function<void(const CardStats&)>& progress_;
    CardStats* stats_;
};

}  // namespace

// Each path given is checked through fs::status, which follows links, unlike the entries inside a
// walked folder. A folder is walked with its own files as the top level. A file named directly is
// judged with at_top false.
void TallyCard(const std::vector<std::string>& paths, const std::function<bool(const std::string& name)>& exempt,
               const std::function<void(const CardStats&)>& progress, CardStats* stats) {
    Tally tally(exempt, progress, stats);
    for (const std::string& path : paths) {
        std::error_code error;
        const fs::file_status status = fs::status(path, error);
        if (error) {
            stats->unreadable.push_back(path + ": " + error.message());
        } else if (fs::is_directory(status)) {
            tally.Folder(path);
        } else if (fs::is_regular_file(status)) {
            tally.File(path, false);
        } else {
            // Anything else, such as a device or a socket, is noted rather than counted.
            stats->unreadable.push_back(path + ": neither a file nor a folder");
        }
    }
}

// Words for people reading a summary. KindKey below gives matching keys with no spaces.
const char* KindTitle(StoredKind kind) {
    switch (kind) {
        case StoredKind::kCompressed: return "compressed";
        case StoredKind::kRawOnly: return "raw blocks only";
        case StoredKind::kPlain: return "plain";
        case StoredKind::kExempt: return "exempt type";
        case StoredKind::kEmpty: return "empty";
        case StoredKind::kDamaged: return "damaged";
    }
    // Reached only for a value outside the enum's six members.
    return "?";
}

const char* KindKey(StoredKind kind) {
    switch (kind) {
        case StoredKind::kCompressed: return "compressed";
        case StoredKind::kRawOnly: return "raw_only";
        case StoredKind::kPlain: return "plain";
        case StoredKind::kExempt: return "exempt";
        case StoredKind::kEmpty: return "empty";
        case StoredKind::kDamaged: return "damaged";
    }
    return "?";
}

}  // namespace quillane::cli
