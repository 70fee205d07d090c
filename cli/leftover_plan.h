// Deciding what becomes of each working file that an interrupted open or
// close left at a card's root, for `quillane recover`: expansion files
// ("v" + four hex digits + ".TMP", the plain copy of a compressed file while
// it is open) and staging files ("y" likewise, a compressed copy being
// written by a close). Each is judged against the card's other files: a
// leftover whose data is also held elsewhere on the card may go; one that
// may hold the only copy of a program's writes is kept, moved under
// "recovered/" at the root, named after the file it belonged to when the
// card tells which.
//
// The planner works on a description of the card (its files and folders
// with their sizes and the times the host keeps) and reads contents through
// CardContents, so it changes nothing and can be tried on a card held in
// memory; card_leftovers.h describes a card folder on the host and carries
// a plan out there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/leftover_content.h"
#include "platform/core/working_names.h"

namespace quillane::cli {

// The folder at the card root where kept leftovers go.
inline constexpr char kRecoveredFolder[] = "recovered";

using LeftoverKind = platform::WorkingFile;

// Whether a host name at the root is one the filter gives its working files.
std::optional<LeftoverKind> LeftoverKindOf(std::string_view host_name);

// One file or folder of the card, as the host keeps it.
struct CardEntry {
    std::string path;  // from the card root, "/"-separated, spelled as the card spells it
    bool folder = false;
    unsigned long long size = 0;           // bytes a file takes on the card
    std::optional<std::uint64_t> created;  // FILETIME value; none where the card keeps no creation times
    std::uint64_t modified = 0;            // FILETIME value
};

struct CardDescription {
    std::vector<CardEntry> entries;     // every file and folder, the root's leftovers among them
    std::vector<std::string> problems;  // what could not be looked at (a folder that cannot be read, ...)
};

enum class LeftoverFate {
    kRemove,     // its data is held elsewhere on the card, or it holds none
    kKeep,       // may hold the only copy of some data: moved to keep_as
    kUntouched,  // could not be judged (unreadable): left where it is
};

struct Leftover {
    std::string name;  // host name at the root
    LeftoverKind kind;
    unsigned long long size = 0;  // bytes it takes on the card
    LeftoverFate fate = LeftoverFate::kUntouched;
    std::string finding;  // what the card says about it, for the report
    std::string owner;    // card path ("docs/a.txt") of the file it belonged to; empty when unknown
    // How the owner was told ("same creation time; same length, 13 bytes
    // differ, the first at offset 4096"), or, with no owner, why none could
    // be told; may be empty then.
    std::string owner_basis;
    std::string keep_as;  // for kKeep: card path it moves to ("recovered/docs/a.txt.v1A2B.TMP")
};

struct RecoveryPlan {
    std::vector<Leftover> leftovers;    // in name order
    std::vector<std::string> problems;  // the description's, and files that could not be read
};

// Judges every leftover at the root of `card`. Owners are matched by what the
// card keeps: the same content first, then the creation time the filter
// gives a leftover from its file, where the card keeps creation times, then
// how alike the contents are; never by a guess between files that are
// equally alike. Names are compared without regard to case, as the card
// does.
RecoveryPlan PlanRecovery(const CardDescription& card, CardContents& contents);

// `name` with "-N" before its extension for N > 1 ("a.v1A2B-2.TMP"): the
// next name a kept leftover takes when its name is taken.
std::string NumberedName(const std::string& name, int number);

}  // namespace quillane::cli
