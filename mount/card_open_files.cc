// The files of the card as the mount opens them: the lifetime of each
// node's shared open file (open_file.h), and the calls that use it (see
// card_file_system.h).
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "filter/exempt_test.h"
#include "mount/attributes.h"
#include "mount/block_reader.h"
#include "mount/card_file_system.h"
#include "mount/filter_file.h"
#include "mount/platform_errno.h"
#include "platform/core/last_error.h"
#include "platform/core/utf.h"
#include "platform/core/working_names.h"
#include "platform/fat/metadata.h"
#include "platform/storage/file_api.h"

namespace quillane::mount {
namespace {

// The folders whose times a close of a file in `folder` moves on the card:
// its own, and the root, where its staging file is made.
std::vector<NodeNumber> FoldersMoved(NodeNumber folder) {
    return folder == kRootNode ? std::vector<NodeNumber>{kRootNode} : std::vector<NodeNumber>{folder, kRootNode};
}

}  // namespace

int CardFileSystem::Truncate(Node& node, std::uint64_t size) {
    if (size > kMaxFileSize) return EFBIG;
    nodes_.Pin(node);
    int error;
    {
        std::shared_lock names(rename_lock_);
        std::unique_lock gate(node.gate);
        // A reader of the card's bytes counts as closed: a writer replaces it.
        const bool was_closed = node.file == nullptr || !node.file->Writable();
        if (was_closed && size == 0) {
            // Emptied by the open itself: a compressed file is not expanded
            // only to be thrown away.
            error = EnsureFile(node, Access::kWrite, TRUNCATE_EXISTING);
        } else {
            error = EnsureFile(node, Access::kWrite, OPEN_EXISTING);
            if (error == 0) error = node.file->SetLength(size);
        }
        // Closed as it was found, so the card holds the change when the call
        // returns, also while opens whose close(2) has closed the file
        // still wait for their release.
        if (was_closed && error == 0) error = CloseFileOf(node);
    }
    EndUse(node);
    return error;
}

int CardFileSystem::SetTimes(Node& node, const std::optional<timespec>& last_access,
                             const std::optional<timespec>& last_write) {
    nodes_.Pin(node);
    int error;
    {
        std::shared_lock names(rename_lock_);
        std::unique_lock gate(node.gate);
        if (node.file == nullptr || !node.file->ThroughFilter()) {
            // Closed (or only read): the times go on the host file, compressed
            // or not, or the folder. A read-only file takes them too, from its
            // owner or root, as on a local file system; the kernel has checked
            // who asks (default_permissions).
            const timespec times[2] = {last_access.value_or(timespec{0, UTIME_OMIT}),
                                       last_write.value_or(timespec{0, UTIME_OMIT})};
            error = host_files_.SetTimes(nodes_.VolumePath(node), times);
        } else {
            // Open through the filter: its close gives the card file the
            // times of the open file, so they are set there. A compressed
            // file's open file is its expansion file, which the close throws
            // away unless it was written to; a flush counts as writing.
            HostFile host;
            const bool compressed = host_files_.Describe(nodes_.VolumePath(node), host) == 0 && host.compressed;
            const FILETIME access_time = last_access ? platform::fat::FileTimeFromTimespec(*last_access) : FILETIME{};
            const FILETIME write_time = last_write ? platform::fat::FileTimeFromTimespec(*last_write) : FILETIME{};
            error = node.file->SetTimes(last_access ? &access_time : nullptr, last_write ? &write_time : nullptr);
            if (error == 0 && compressed) error = node.file->Flush();
        }
    }
    EndUse(node);
    return error;
}

int CardFileSystem::EnsureFile(Node& node, Access access, DWORD disposition) {
    // Never beside the file's own close: it works on the card by names.
    AwaitClose(node);
    // An open that the kernel resolved before the file was removed or
    // replaced: opening the name now would reach another file. On ESTALE the
    // kernel looks the name up afresh and opens what it finds.
    if (node.file == nullptr && nodes_.IsGone(node)) return ESTALE;
    // Filter handles are for changing the file, which a read-only card refuses.
    if (read_only_ && access != Access::kRead) return EROFS;
    if (node.file != nullptr) {
        const bool serves = access == Access::kRead || (access == Access::kFilter && node.file->ThroughFilter()) ||
                            node.file->Writable();
        if (serves) return disposition == TRUNCATE_EXISTING ? node.file->SetLength(0) : 0;
        // A reader of the card's bytes, or a handle opened read-only while
        // the file was read-only (since then made writable): the file is
        // opened again through the filter, and every open of it reads what
        // is written from then on.
        if (const int error = CloseFileOf(node); error != 0) return error;
    }
    // Reading alone never goes through the filter: it would expand a
    // compressed file onto the card.
    if (access == Access::kRead && disposition == OPEN_EXISTING) {
        return BlockReader::Open(host_files_, nodes_.VolumePath(node), node.file);
    }
    return FilterFile::Open(CardPath(nodes_.VolumePath(node)), access == Access::kWrite, disposition, node.file);
}

int CardFileSystem::CloseFileOf(Node& node) {
    AwaitClose(node);
    if (node.file == nullptr) return 0;
    // The open file is closed whatever its close answers (closing it again
    // would reach a handle that is gone); its error goes to the caller.
    const int error = node.file->Close();
    // Only the filter's close changes what the card holds.
    const bool changed = node.file->ThroughFilter();
    node.file.reset();
    if (changed) AttributesChanged(node.number);
    return error;
}

int CardFileSystem::WithFile(Node& node, Access access, const std::function<int(OpenFile&)>& use) {
    {
        std::shared_lock gate(node.gate);
        if (node.file != nullptr && (access == Access::kRead || node.file->Writable())) return use(*node.file);
    }
    std::shared_lock names(rename_lock_);
    std::unique_lock gate(node.gate);
    int error = EnsureFile(node, access, OPEN_EXISTING);
    if (error == EACCES && access == Access::kWrite && node.writers > 0) error = ReopenForWriters(node);
    if (error != 0) return error;
    return use(*node.file);
}

// A descriptor opened for writing writes on after its file is made
// read-only, as on a local file system, which checks at open(2) alone. Its
// file, closed since by a flush (an fsync, the close of a duplicate), is
// opened again past the read-only attribute, which is put back at once; the
// close keeps the attribute the name has then.
int CardFileSystem::ReopenForWriters(Node& node) {
    const std::u16string card_path = CardPath(nodes_.VolumePath(node));
    const DWORD attributes = platform::GetFileAttributesW(card_path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !IsReadOnly(attributes) || IsDirectory(attributes)) return EACCES;
    if (!platform::SetFileAttributesW(card_path.c_str(), Stored(attributes & ~FILE_ATTRIBUTE_READONLY))) {
        return LastErrno();
    }
    const int error = EnsureFile(node, Access::kWrite, OPEN_EXISTING);
    if (!platform::SetFileAttributesW(card_path.c_str(), Stored(attributes))) {
        // Left writable, the file would no longer be what the program made it.
        const int restore_error = LastErrno();
        if (error == 0) CloseFileOf(node);
        return restore_error;
    }
    return error;
}

void CardFileSystem::EndUse(Node& node, bool writer) {
    {
        std::unique_lock gate(node.gate);
        if (writer) --node.writers;
        const bool last = nodes_.Unpin(node) == 0;
        // The last writer is gone: what it wrote goes in place now, not
        // when the readers that remain are done.
        const bool last_writer = writer && node.writers == 0 && node.file != nullptr && node.file->Writable();
        if ((last || last_writer) && CanCloseLater(node)) {
            // The close's own end deletes a hidden file.
            CloseLater(node, gate);
        } else if (last || last_writer) {
            // A release reports nothing; the data stays on the card either way.
            CloseFileOf(node);
            if (last) DeleteIfHidden(node);
        }
    }
    nodes_.ReleaseIfUnused(node);
}

void CardFileSystem::AwaitClose(Node& node) {
    std::unique_lock lock(close_mutex_);
    closed_.wait(lock, [&] { return !node.closing; });
}

timespec CardFileSystem::HostTime(NodeNumber folder) {
    struct stat status {};
    if (const std::shared_ptr<Node> node = nodes_.Find(folder)) host_files_.Status(nodes_.VolumePath(*node), status);
    return status.st_mtim;
}

void CardFileSystem::FoldersChanged(std::initializer_list<NodeNumber> folders) {
    for (const NodeNumber folder : folders) folder_times_.Changed(folder, [&] { return HostTime(folder); });
}

int CardFileSystem::TakeCloseFailure(Node& node) {
    std::lock_guard lock(close_mutex_);
    return std::exchange(node.close_failure, 0);
}

// Only a file whose name already holds what was written: a kill before the
// close then leaves it whole under its name, and its plain data for
// `quillane recover` at worst. A file compressed when opened is written in
// its expansion file, and keeps its old content under its name until the
// close, so a program whose close(2) has returned would find the old one
// after a kill.
//
// The close of an exempt type compresses nothing: it is quicker run at once
// than handed to a worker, and its name holds the data as soon as it returns.
bool CardFileSystem::CanCloseLater(Node& node) {
    if (node.file == nullptr || !node.file->ThroughFilter() || !node.file->Writable()) return false;
    const std::u16string volume_path = nodes_.VolumePath(node);
    if (quillane_filter::IsExempt(volume_path.c_str())) return false;
    if (node.file->WritesUnderItsName()) return true;
    HostFile host;
    return host_files_.Describe(volume_path, host) == 0 && !host.compressed;
}

void CardFileSystem::CloseLater(Node& node, std::unique_lock<std::shared_mutex>& gate) {
    std::shared_ptr<OpenFile> file(std::move(node.file));
    OpenFileStatus status{};
    file->Status(status);  // its weight in the queue; none when unknown
    // A use of the node until it has run: renames, unlinks and the unmount
    // find it and wait for it, and the node stays.
    const std::shared_ptr<Node> kept = node.shared_from_this();
    nodes_.Pin(node);
    {
        std::lock_guard lock(close_mutex_);
        node.closing = true;
    }
    // The close replaces the file in its folder and passes through the
    // card root; neither moves while it runs.
    const NodeNumber folder = nodes_.ParentOf(node);
    for (const NodeNumber moved : FoldersMoved(folder)) {
        folder_times_.CloseQueued(moved, [&] { return HostTime(moved); });
    }
    gate.unlock();
    try {
        close_queue_.Push(status.size, [this, kept, folder, file] { EndClose(*kept, folder, *file); });
    } catch (...) {
        EndClose(node, folder, *file);  // not queued: at once, then
        throw;
    }
}

void CardFileSystem::EndClose(Node& node, NodeNumber folder, OpenFile& file) {
    const int error = file.Close();
    for (const NodeNumber moved : FoldersMoved(folder)) {
        folder_times_.CloseRan(moved, [&] { return HostTime(moved); });
    }
    // Never the gate: an operation that waits for this close may hold it.
    // Nothing opens the file while it counts as closing, so its use ends
    // before that, and at the last use no other can reach the hidden file
    // that it deletes.
    if (nodes_.Unpin(node) == 0) DeleteIfHidden(node);
    {
        std::lock_guard lock(close_mutex_);
        node.closing = false;
        if (error != 0) node.close_failure = error;
    }
    closed_.notify_all();
    AttributesChanged(node.number);
    nodes_.ReleaseIfUnused(node);
}

void CardFileSystem::DeleteIfHidden(Node& node) {
    // Only a hidden file is the node's own: the name of a node that is gone
    // may by now be another file's.
    if (!nodes_.IsHidden(node)) return;
    if (DeleteEvenIfReadOnly(CardPath(nodes_.VolumePath(node)))) nodes_.MarkGone(node);
}

int CardFileSystem::Hide(Node& node, const std::u16string& card_path) {
    std::unique_lock gate(node.gate);
    // Closed under its old name first, so that the filter puts what was
    // written in place before the file moves.
    if (const int error = CloseFileOf(node); error != 0) return error;
    for (;;) {
        const std::u16string hidden_name = platform::kUnlinkedOpenFilePrefix + platform::Utf16FromUtf8Lossy(std::to_string(++hidden_count_));
        if (platform::MoveFileW(card_path.c_str(), (card_prefix_ + u"\\" + hidden_name).c_str())) {
            nodes_.Detach(node, hidden_name);
            // The last release may have run between the caller's look at
            // the uses and this gate; then nobody is left to delete it.
            if (nodes_.Uses(node) == 0) DeleteIfHidden(node);
            return 0;
        }
        const DWORD error = platform::GetLastError();
        if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return ErrnoFrom(error);
    }
}

int CardFileSystem::Open(NodeNumber number, int flags, OpenKind& kind) {
    const std::shared_ptr<Node> node = nodes_.Find(number);
    if (node == nullptr) return ESTALE;
    const bool truncate = (flags & O_TRUNC) != 0;
    const Access access = (flags & O_ACCMODE) != O_RDONLY || truncate ? Access::kWrite : Access::kRead;
    kind = access == Access::kWrite ? OpenKind::kWriting : OpenKind::kReading;
    nodes_.Pin(*node);
    int error;
    {
        std::shared_lock names(rename_lock_);
        std::unique_lock gate(node->gate);
        error = EnsureFile(*node, access, truncate ? TRUNCATE_EXISTING : OPEN_EXISTING);
        if (error == 0 && kind == OpenKind::kWriting) ++node->writers;
    }
    if (error != 0) EndUse(*node);
    return error;
}

int CardFileSystem::Create(NodeNumber parent, std::string_view name, int flags, NodeNumber& number,
                           struct stat& attributes) {
    std::u16string wide_name, volume_path;
    if (const int error = ChildPaths(parent, name, wide_name, volume_path); error != 0) return error;
    const std::shared_ptr<Node> node = nodes_.Child(parent, wide_name);
    // Nobody else uses the node: a new file takes the name as now spelled.
    if (nodes_.Pin(*node) == 1) nodes_.Move(*node, parent, wide_name);
    int error;
    {
        std::shared_lock names(rename_lock_);
        std::unique_lock gate(node->gate);
        if (node->file != nullptr && (flags & O_EXCL) != 0) {
            error = EEXIST;
        } else {
            const DWORD disposition = (flags & O_EXCL) != 0    ? CREATE_NEW
                                      : (flags & O_TRUNC) != 0 ? TRUNCATE_EXISTING
                                                               : OPEN_ALWAYS;
            // TRUNCATE_EXISTING only empties a file already open; a new
            // one is made with CREATE_ALWAYS for it.
            error = EnsureFile(*node, Access::kWrite,
                                 node->file == nullptr && disposition == TRUNCATE_EXISTING ? CREATE_ALWAYS
                                                                                             : disposition);
            if (error == 0) ++node->writers;
        }
    }
    if (error == 0) FoldersChanged({parent});
    const bool writer = error == 0;
    if (error == 0) error = StatusOfNode(*node, attributes);
    if (error != 0) {
        EndUse(*node, writer);
        return error;
    }
    nodes_.Remember(*node);
    number = node->number;
    return 0;
}

int CardFileSystem::Read(NodeNumber number, std::uint64_t offset, size_t size, const ReadSink& sink) {
    const std::shared_ptr<Node> node = nodes_.Find(number);
    if (node == nullptr) return ESTALE;
    if (offset >= kMaxFileSize || size == 0) return sink(ReadBytes{});  // past the end of any file a card holds
    const auto wanted = static_cast<size_t>(std::min<std::uint64_t>(size, kMaxFileSize - offset));
    return WithFile(*node, Access::kRead, [&](OpenFile& file) { return file.Read(offset, wanted, sink); });
}

int CardFileSystem::Write(NodeNumber number, std::uint64_t offset, std::span<const char> data, size_t& count) {
    count = 0;
    const std::shared_ptr<Node> node = nodes_.Find(number);
    if (node == nullptr) return ESTALE;
    if (data.empty()) return 0;
    if (offset > kMaxFileSize || data.size() > kMaxFileSize - offset) return EFBIG;
    return WithFile(*node, Access::kWrite, [&](OpenFile& file) { return file.Write(offset, data, count); });
}

int CardFileSystem::Flush(NodeNumber number, OpenKind kind) {
    const std::shared_ptr<Node> node = nodes_.Find(number);
    if (node == nullptr) return 0;
    std::unique_lock gate(node->gate);
    // A program that wrote learns at its close(2) of an earlier close of
    // the file that failed in the background.
    const int failed = kind == OpenKind::kWriting ? TakeCloseFailure(*node) : 0;
    // The only open, or the only one for writing: its close(2) closes the
    // file, so the program that closed it, and any that opens or reads it
    // next, find the new content (an open waits for a close in the
    // background). With other writers the last release does it. An open
    // that is used again after this (a duplicated descriptor, a memory
    // mapping) reopens the file.
    const bool last_writer = kind == OpenKind::kWriting && node->writers == 1;
    if (nodes_.Uses(*node) != 1 && !last_writer) return failed;
    if (CanCloseLater(*node)) {
        CloseLater(*node, gate);
        return failed;
    }
    const int error = CloseFileOf(*node);
    return failed != 0 ? failed : error;
}

void CardFileSystem::Release(NodeNumber number, OpenKind kind) {
    if (const std::shared_ptr<Node> node = nodes_.Find(number)) EndUse(*node, kind == OpenKind::kWriting);
}

int CardFileSystem::Sync(NodeNumber number) {
    const std::shared_ptr<Node> node = nodes_.Find(number);
    if (node == nullptr) return ESTALE;
    std::unique_lock gate(node->gate);
    AwaitClose(*node);
    // A close of the file that failed in the background is told here.
    const int failed = TakeCloseFailure(*node);
    // Nothing open, or open only for reading: the card holds it all already.
    if (node->file == nullptr || !node->file->Writable()) return failed;
    int error = node->file->Flush();
    // The close puts the current content in place, compressed, under the
    // file's name; the next use reopens the file.
    if (error == 0) error = CloseFileOf(*node);
    return failed != 0 ? failed : error;
}

void CardFileSystem::SyncCloses() { close_queue_.Drain(); }


}  // namespace quillane::mount
