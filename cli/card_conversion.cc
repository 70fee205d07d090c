// Converting a mounted card (see card_conversion.h).
#include "cli/card_conversion.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <string_view>
#include <thread>

#include "cli/card_leftovers.h"
#include "cli/card_session.h"
#include "cli/messages.h"
#include "filter/codec/codec.h"
#include "filter/exempt_test.h"
#include "platform/core/last_error.h"
#include "platform/core/utf.h"
#include "platform/fat/fat_volume.h"
#include "platform/fat/names.h"
#include "platform/fat/unique_fd.h"
#include "platform/storage/file_api.h"
#include "platform/storage/folder_walk.h"

namespace quillane::cli {
namespace {

// What the host folder holds for one file: its size and whether it begins
// with the signature. Read from the host, below the filter, since opening
// the file through the filter would expand it.
struct HostState {
    bool present = false;
    std::uint64_t size = 0;
    bool compressed = false;
};

HostState ReadHostState(const std::string& path) {
    HostState state;
    platform::fat::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status {};
    if (!fd.Valid() || ::fstat(fd.Get(), &status) != 0) return state;
    state.present = true;
    state.size = static_cast<std::uint64_t>(status.st_size);
    BYTE prefix[kCodecSignatureSize];
    size_t got = 0;
    while (got < sizeof prefix) {
        const ssize_t n = ::read(fd.Get(), prefix + got, sizeof prefix - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    state.compressed = CodecIsSignature(prefix, static_cast<DWORD>(got)) != FALSE;
    return state;
}

std::uint64_t EntrySize(const WIN32_FIND_DATAW& entry) {
    return (static_cast<std::uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
}

// Names at the card root that the conversion leaves out of its walk: the
// marker, which it makes itself, and the filter's working files.
bool IsLeftOut(const std::string& relative) {
    if (relative.find('/') != std::string::npos) return false;
    return ::strcasecmp(relative.c_str(), platform::Utf8FromUtf16Lossy(kMarkerName).c_str()) == 0 ||
           LeftoverKindOf(relative).has_value();
}

// The path within the volume, as the filter sees it ("\Music\b.mp3").
std::u16string VolumePath(const CardSession& session, const std::u16string& card_path) {
    return card_path.substr(session.Root().size());
}

// A host name as a line of the report shows it: bytes that are not UTF-8
// as \xNN, so that the line stays readable and says which file it is.
std::string ShownName(std::string_view host_name) {
    std::u16string wide;
    if (platform::Utf8ToUtf16(host_name, wide)) return std::string(host_name);
    std::string shown;
    for (const char c : host_name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x80) {
            shown += c;
        } else {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            shown += escaped;
        }
    }
    return shown;
}

// The entries below the host folder open at `dir` whose names no card can
// hold (not UTF-8, a character FAT forbids, a trailing dot or space): the
// card's own search never yields them, so the walk would pass them over in
// silence. Folders are followed on the card's own file system, links not.
void AddNamesTheCardCannotHold(int dir, const std::string& relative, dev_t device, std::vector<std::string>& names) {
    std::vector<std::string> listed;
    if (platform::fat::ListDirectory(dir, listed) != ERROR_SUCCESS) return;  // the walk reports the folder
    for (const std::string& name : listed) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat status {};
        if (::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        std::u16string wide;
        if (!platform::fat::IsCardName(name, wide)) {
            names.push_back(ShownName(path) + (S_ISDIR(status.st_mode) ? "/ (folder)" : ""));
            continue;
        }
        if (!S_ISDIR(status.st_mode) || status.st_dev != device) continue;
        const platform::fat::UniqueFd inner(
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (inner.Valid()) AddNamesTheCardCannotHold(inner.Get(), path, device, names);
    }
}

// Workers for each core. Every close waits for its staging file to reach
// the card before putting it in place, and a small file's close is mostly
// that wait: with one worker per core a core idles through each, while a few
// more keep it compressing (and the host writes their flushes together).
constexpr unsigned kWorkersPerCore = 4;

// A file the walk found, to be converted.
struct CardFile {
    std::u16string path;    // "\Storage Card\Music\b.mp3"
    std::string relative;   // "Music/b.mp3"
    std::uint64_t before;   // host size as the walk saw it
};

// What became of one file; its place in the report's lists comes from
// `kind`, the entry shown there from `text`.
struct FileOutcome {
    enum class Kind { kCompressed, kHeldOpen, kDamaged, kNotOpened, kExempt, kEmpty, kLeftPlain, kCloseFailed };
    Kind kind = Kind::kCompressed;
    std::string text;
    std::uint64_t after = 0;  // host size after the close
};

// Opens, flushes and closes one file through the filter and reads from the
// host folder what the close made of it. Runs on any worker.
FileOutcome ConvertFile(const CardSession& session, const CardFile& file) {
    using Kind = FileOutcome::Kind;
    const HANDLE handle = platform::CreateFileW(file.path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = platform::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) return {Kind::kHeldOpen, file.relative, file.before};
        if (error == ERROR_FILE_CORRUPT) return {Kind::kDamaged, file.relative, file.before};
        return {Kind::kNotOpened, file.relative + " (" + PlatformErrorText(error) + ")", file.before};
    }
    // Through the filter the flush marks the handle written, so the close
    // stores the file compressed.
    platform::FlushFileBuffers(handle);
    const BOOL closed = platform::CloseHandle(handle);
    const DWORD close_error = closed ? ERROR_SUCCESS : platform::GetLastError();

    const HostState after = ReadHostState(session.HostDirectory() + "/" + file.relative);
    const std::uint64_t size = after.present ? after.size : 0;
    if (!closed) {
        // Whatever the host folder now shows, the card did not confirm it.
        return {Kind::kCloseFailed, file.relative + " (" + PlatformErrorText(close_error) + ")", size};
    }
    if (!after.present) return {Kind::kLeftPlain, file.relative + " (gone after its close)", size};
    if (after.compressed) return {Kind::kCompressed, {}, size};
    if (after.size == 0) return {Kind::kEmpty, file.relative, size};
    if (quillane_filter::IsExempt(VolumePath(session, file.path).c_str())) return {Kind::kExempt, file.relative, size};
    return {Kind::kLeftPlain, file.relative + " (the filter left it plain)", size};
}

// The report's list for an outcome that is not a compression.
std::vector<std::string>& ListFor(ConversionReport& report, FileOutcome::Kind kind) {
    using Kind = FileOutcome::Kind;
    switch (kind) {
        case Kind::kHeldOpen: return report.held_open;
        case Kind::kDamaged: return report.damaged;
        case Kind::kNotOpened: return report.not_opened;
        case Kind::kExempt: return report.exempt;
        case Kind::kEmpty: return report.empty;
        case Kind::kCloseFailed: return report.close_failed;
        case Kind::kLeftPlain:
        case Kind::kCompressed: break;
    }
    return report.left_plain;
}

}  // namespace

std::string RelativeHostPath(const CardSession& session, const std::u16string& card_path) {
    std::string relative = platform::Utf8FromUtf16Lossy(VolumePath(session, card_path));
    for (char& c : relative) {
        if (c == '\\') c = '/';
    }
    if (!relative.empty() && relative[0] == '/') relative.erase(0, 1);
    return relative;
}

ConversionReport ConvertCard(const CardSession& session, const ConversionProgress& progress, unsigned workers) {
    ConversionReport report;
    const std::string marker_host_path = session.HostDirectory() + "/" + platform::Utf8FromUtf16Lossy(kMarkerName);
    report.marker_existed = ReadHostState(marker_host_path).present;

    // The walk comes first, whole: the workers' staging files at the root
    // are then never met by it, and the totals are known from the start.
    std::vector<CardFile> files;
    platform::FolderWalkEvents events;
    events.file = [&](const std::u16string&, const std::u16string& path, const WIN32_FIND_DATAW& entry) {
        std::string relative = RelativeHostPath(session, path);
        if (IsLeftOut(relative)) {
            if (LeftoverKindOf(relative)) report.leftovers.push_back(std::move(relative));
            return;
        }
        files.push_back(CardFile{path, std::move(relative), EntrySize(entry)});
        report.bytes_total += files.back().before;
    };
    events.too_long = [&](const std::u16string& path, bool is_folder) {
        report.too_long.push_back(RelativeHostPath(session, path) + (is_folder ? "/ (folder)" : ""));
    };
    events.unreadable = [&](const std::u16string& path, DWORD error) {
        report.unreadable.push_back(RelativeHostPath(session, path) + "/ (" + PlatformErrorText(error) + ")");
    };
    platform::WalkFolderTree(session.Root(), events);
    report.files_total = files.size();
    {
        const platform::fat::UniqueFd root(::open(session.HostDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat status {};
        if (root.Valid() && ::fstat(root.Get(), &status) == 0) {
            AddNamesTheCardCannotHold(root.Get(), "", status.st_dev, report.not_card_names);
        }
    }

    std::vector<FileOutcome> outcomes(files.size());
    std::atomic<size_t> next{0};
    std::mutex progress_mutex;
    const auto work = [&] {
        for (size_t i = next++; i < files.size(); i = next++) {
            outcomes[i] = ConvertFile(session, files[i]);
            std::lock_guard lock(progress_mutex);
            ++report.files_done;
            report.bytes_done += files[i].before;
            if (progress) progress(report, files[i].relative);
        }
    };
    if (workers == 0) workers = kWorkersPerCore * std::max(1u, std::thread::hardware_concurrency());
    workers = static_cast<unsigned>(std::min<size_t>(workers, std::max<size_t>(files.size(), 1)));
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < workers; ++i) {
        try {
            threads.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // fewer workers; this thread converts the rest
        }
    }
    work();
    for (std::thread& thread : threads) thread.join();

    for (size_t i = 0; i < files.size(); ++i) {
        FileOutcome& outcome = outcomes[i];
        report.bytes_after += outcome.after;
        if (outcome.kind == FileOutcome::Kind::kCompressed) {
            ++report.compressed;
        } else {
            ListFor(report, outcome.kind).push_back(std::move(outcome.text));
        }
    }

    // After every conversion, whatever happened to single files: the marker
    // makes the filter report the card's capacity doubled.
    const std::u16string marker = session.Root() + u"\\" + kMarkerName;
    const HANDLE file =
        platform::CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        report.marker_error = platform::GetLastError();
    } else if (!platform::CloseHandle(file)) {
        report.marker_error = platform::GetLastError();
    } else {
        report.marker_created = true;
    }
    // Whether the card keeps it hidden, as a volume opened afresh over it
    // sees it: a host without a place for attributes keeps them only for the
    // life of the volume that set them.
    if (const std::unique_ptr<platform::fat::Volume> fresh = platform::fat::Volume::Open(session.HostDirectory())) {
        HookTable hooks = fresh->Hooks();
        const DWORD attributes = hooks.GetFileAttributesW(hooks.volume, kMarkerName);
        report.marker_hidden = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) != 0;
    }
    return report;
}

}  // namespace quillane::cli
