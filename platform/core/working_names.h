// The names the filter gives its working files at a card's root, formed by
// GetTempFileNameW from the root, a one-letter prefix and a tick count:
// expansion files ("v", the plain data of an open compressed file) and
// staging files ("y", the compressed data a close puts in place). The filter
// forms them itself; the mount hides them and recover looks for what an
// interrupted run left of them, both by WorkingFileOf.
#pragma once

#include <optional>
#include <string_view>

namespace platform {

enum class WorkingFile {
    kExpansion,  // "v": plain data of an open compressed file
    kStaging,    // "y": compressed data a close was putting in place
};

// The names the mount gives, at the card root, files that programs removed
// while they still held them open: this prefix and a number. The mount hides
// them and deletes them when it starts; recover takes them for no copy of
// anything.
inline constexpr char16_t kUnlinkedOpenFilePrefix[] = u".quillane-unlinked-";

// Which working file a root name is: the prefix, exactly four hexadecimal
// digits and ".TMP", in any case (a card ignores case). "v12.TMP",
// "vXYZW.TMP" or "v12345.TMP" is an ordinary name: nothing.
std::optional<WorkingFile> WorkingFileOf(std::u16string_view name);

}  // namespace platform
