// What becomes of each leftover at a card's root (see leftover_plan.h).
//
// How the filter's own steps make each judgement sound:
// - A close encodes into a staging file, flushes it, and only then puts it
//   in place of the file in one rename. A staging file still at the root was
//   therefore never put in place: the file under its name holds what it held
//   before that close, whole, and the data being encoded is still in its
//   source (the plain file itself, or the expansion file, which the close
//   removes only after the rename). A staging file that is damaged or cut
//   short can go; a whole one can go when some file holds its content.
// - An expansion file holds the plain data of an open compressed file, as
//   the program left it. It can go only when some file holds exactly that;
//   otherwise the program's writes may be nowhere else.
// - An expansion file is given its compressed file's times when it is made,
//   and a staging file its source's. Where the card keeps creation times, a
//   leftover's therefore names its file. FAT hosts served by FUSE drivers
//   keep them only while a volume is open, and the modification time
//   changes with every write and, on FAT32, is kept to two seconds: there
//   only the content can tell, and the modification time is told alongside.
#include "cli/leftover_plan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "cli/messages.h"
#include "platform/core/utf.h"
#include "platform/core/wide_string.h"

namespace quillane::cli {
namespace {

// The filter keeps a file's path within the card in 256 units with the NUL;
// a kept file whose path would not fit could never be opened again.
constexpr size_t kMaxVolumePath = 255;

// A file told by content alone must share at least this much with the
// leftover, unless the leftover is exactly its beginning.
constexpr double kLeastLikeness = 0.5;
// How many files of a similar size are compared when no creation time
// matches: enough for a card of many versions, bounded for a large card.
constexpr size_t kMostLikenessCandidates = 32;

std::u16string Folded(std::string_view card_path) {
    return platform::WideFoldUpper(platform::Utf16FromUtf8Lossy(card_path));
}

size_t Utf16Length(std::string_view text) { return platform::Utf16FromUtf8Lossy(text).size(); }

// A file of the card as the judgements read it.
struct CardFile {
    std::string path;  // from the card root, as the card spells it
    bool compressed = false;
    unsigned long long plain_size = 0;
    std::optional<std::uint64_t> created;
    std::uint64_t modified = 0;
    bool may_own = true;        // a file a leftover can have belonged to
    bool is_expansion = false;  // a leftover expansion file (a copy for staging files only)
    std::string owner;          // for an expansion file: the file it was judged to belong to

    ContentRef Content() const { return {path, !is_expansion}; }
};

// The leftover holds the first bytes of the file and nothing else.
bool IsBeginning(const ContentComparison& comparison) {
    return comparison.differing == 0 && comparison.first_length < comparison.second_length;
}

struct Owner {
    const CardFile* file = nullptr;
    std::string basis;  // how it was told; with no file, why none could be
};

class Planner {
public:
    Planner(const CardDescription& card, CardContents& contents) : card_(card), contents_(contents) {
        for (const CardEntry& entry : card.entries) names_.emplace(Folded(entry.path), &entry);
    }

    RecoveryPlan Plan();

private:
    struct LeftoverFacts {
        ContentRef content;
        unsigned long long size = 0;  // of the data compared: plain for a staging file's blocks
        std::optional<std::uint64_t> created;
        std::uint64_t modified = 0;
    };

    void CollectFiles(const std::vector<const CardEntry*>& leftovers);
    Owner GuessOwner(const LeftoverFacts& leftover, bool by_content) const;
    Owner ByContent(const LeftoverFacts& leftover, const std::vector<const CardFile*>& candidates,
                    const std::string& reason, double least_likeness) const;
    const CardFile* CopyOf(const ContentRef& content, unsigned long long size, bool expansions_count) const;
    void JudgeExpansion(Leftover& leftover, const LeftoverFacts& facts) const;
    void JudgeStaging(Leftover& leftover, LeftoverFacts facts) const;
    std::optional<std::string> FreeKeepPath(const std::string& wanted) const;
    std::string PlanKeepPath(const Leftover& leftover);

    const CardDescription& card_;
    CardContents& contents_;
    std::map<std::u16string, const CardEntry*> names_;  // by folded path: what the card holds
    std::set<std::u16string> planned_;                  // folded paths given to kept leftovers
    std::vector<CardFile> files_;
    std::vector<std::string> problems_;
};

void SetOwner(Leftover& leftover, const Owner& owner) {
    if (owner.file != nullptr) leftover.owner = owner.file->path;
    leftover.owner_basis = owner.basis;
}

std::string CopyName(const CardFile& file) {
    return file.is_expansion ? "the expansion file " + file.path + ", which a close was encoding" : file.path;
}

// A staging file holds what `copy` holds: it belonged to the same file
// (unless the copy is a leftover an earlier run kept, which belongs to none).
void OwnerFromCopy(Leftover& leftover, const CardFile& copy, const char* basis) {
    if (copy.may_own) {
        leftover.owner = copy.path;
        leftover.owner_basis = basis;
    } else if (copy.is_expansion && !copy.owner.empty()) {
        leftover.owner = copy.owner;
        leftover.owner_basis = "encoded from " + copy.path + ", the expansion file of that file";
    }
}

// Every file of the card but the root's leftovers, and the expansion files
// as copies a staging file can have been encoded from (never the other way
// round, so that no two leftovers can each be the other's only reason to
// go).
void Planner::CollectFiles(const std::vector<const CardEntry*>& leftovers) {
    for (const CardEntry& entry : card_.entries) {
        if (entry.folder) continue;
        const bool at_root = entry.path.find('/') == std::string::npos;
        if (at_root && platform::Utf16FromUtf8Lossy(entry.path).starts_with(platform::kUnlinkedOpenFilePrefix)) continue;
        const bool leftover = std::find(leftovers.begin(), leftovers.end(), &entry) != leftovers.end();
        const bool expansion = leftover && *LeftoverKindOf(entry.path) == LeftoverKind::kExpansion;
        if (leftover && !expansion) continue;
        CardFile file;
        file.path = entry.path;
        file.created = entry.created;
        file.modified = entry.modified;
        file.is_expansion = expansion;
        const std::string top = entry.path.substr(0, entry.path.find('/'));
        file.may_own = !expansion && (at_root || Folded(top) != Folded(kRecoveredFolder));
        const std::optional<FileForm> form = ReadForm(contents_, file.Content(), entry.size);
        if (!form) {
            if (!expansion) problems_.push_back(entry.path + " could not be read; it was not compared");
            continue;
        }
        file.compressed = form->compressed;
        file.plain_size = form->plain_size;
        files_.push_back(std::move(file));
    }
}

// The file a leftover most likely belonged to: the one with its creation
// time (the most alike when several have it), else the most alike file of
// a similar size or the one it is the beginning of. Nothing where the card
// cannot tell: no time and no content to go by, or files equally alike.
Owner Planner::GuessOwner(const LeftoverFacts& leftover, bool by_content) const {
    std::string reason;
    if (leftover.created) {
        std::vector<const CardFile*> same_time;
        for (const CardFile& file : files_) {
            if (file.may_own && file.created == leftover.created) same_time.push_back(&file);
        }
        if (same_time.size() == 1) {
            Owner owner{same_time[0], "same creation time"};
            if (by_content) {
                if (const std::optional<ContentComparison> comparison =
                        CompareContents(contents_, leftover.content, same_time[0]->Content())) {
                    owner.basis += "; " + comparison->Text();
                }
            }
            return owner;
        }
        if (same_time.size() > 1) {
            const std::string many = std::to_string(same_time.size()) + " files have its creation time";
            if (!by_content) return {nullptr, many + ", and it holds no data to tell them apart by"};
            return ByContent(leftover, same_time, many, 0);
        }
        reason = "no file has its creation time";
    } else {
        reason = "this card keeps no creation times";
    }
    if (!by_content || leftover.size == 0) return {nullptr, reason + ", and it holds no data to compare"};
    std::vector<const CardFile*> near;
    for (const CardFile& file : files_) {
        if (file.may_own && file.compressed && file.plain_size >= leftover.size / 2 &&
            file.plain_size <= leftover.size * 2) {
            near.push_back(&file);
        }
    }
    const auto distance = [size = leftover.size](const CardFile* file) {
        return file->plain_size > size ? file->plain_size - size : size - file->plain_size;
    };
    std::stable_sort(near.begin(), near.end(),
                     [&](const CardFile* a, const CardFile* b) { return distance(a) < distance(b); });
    if (near.size() > kMostLikenessCandidates) near.resize(kMostLikenessCandidates);
    // An open cut short while expanding leaves the beginning of its file,
    // however long the file is.
    for (const CardFile& file : files_) {
        if (!file.may_own || !file.compressed || file.plain_size <= leftover.size * 2) continue;
        if (SameContent(contents_, leftover.content, file.Content(), leftover.size)) near.push_back(&file);
    }
    return ByContent(leftover, near, reason, kLeastLikeness);
}

// The most alike of `candidates`, if at least `least_likeness` alike (or
// the leftover is its beginning) and more alike than any other; a beginning
// that several files share tells none of them.
Owner Planner::ByContent(const LeftoverFacts& leftover, const std::vector<const CardFile*>& candidates,
                         const std::string& reason, double least_likeness) const {
    struct Ranked {
        const CardFile* file;
        ContentComparison comparison;
    };
    std::vector<Ranked> ranked;
    for (const CardFile* file : candidates) {
        const std::optional<ContentComparison> comparison =
            CompareContents(contents_, leftover.content, file->Content());
        if (!comparison) continue;
        if (comparison->Likeness() >= least_likeness || IsBeginning(*comparison)) ranked.push_back({file, *comparison});
    }
    if (ranked.empty()) {
        return {nullptr, reason + (candidates.empty() ? ", and no file has a similar size to compare it with"
                                                      : ", and no file compared is alike enough")};
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        return a.comparison.Likeness() > b.comparison.Likeness();
    });
    if (ranked.size() > 1 && ranked[1].comparison.Likeness() == ranked[0].comparison.Likeness()) {
        return {nullptr, reason + ", and it is as alike to " + ranked[0].file->path + " as to " +
                             ranked[1].file->path};
    }
    if (IsBeginning(ranked[0].comparison)) {
        const auto beginnings = std::count_if(ranked.begin(), ranked.end(),
                                              [](const Ranked& r) { return IsBeginning(r.comparison); });
        if (beginnings > 1) {
            return {nullptr, reason + ", and it is the beginning of " + std::to_string(beginnings) + " files"};
        }
    }
    const std::string how = candidates.size() == 1
                                ? "; by content: "
                                : "; by content, the most alike of " + std::to_string(candidates.size()) + " files: ";
    Owner owner{ranked[0].file, reason + how + ranked[0].comparison.Text()};
    if (!leftover.created && owner.file->modified == leftover.modified) owner.basis += "; same modification time";
    return owner;
}

// A file on the card that holds exactly `content`, of `size` bytes.
const CardFile* Planner::CopyOf(const ContentRef& content, unsigned long long size, bool expansions_count) const {
    for (const CardFile& file : files_) {
        if (file.is_expansion && !expansions_count) continue;
        if (file.plain_size != size) continue;
        if (SameContent(contents_, content, file.Content())) return &file;
    }
    return nullptr;
}

void Planner::JudgeExpansion(Leftover& leftover, const LeftoverFacts& facts) const {
    if (leftover.size == 0) {
        leftover.fate = LeftoverFate::kRemove;
        leftover.finding = "empty: it holds no data";
        SetOwner(leftover, GuessOwner(facts, false));
        return;
    }
    if (const CardFile* copy = CopyOf(facts.content, leftover.size, false)) {
        leftover.fate = LeftoverFate::kRemove;
        leftover.finding = "same content as " + copy->path +
                           ": an open that wrote nothing left it, or a close that had already put its data in place";
        if (copy->may_own) {  // not a leftover kept by an earlier run
            leftover.owner = copy->path;
            leftover.owner_basis = "same content";
        }
        return;
    }
    leftover.fate = LeftoverFate::kKeep;
    leftover.finding = "differs from every file on the card: it may hold a program's unsaved writes";
    const Owner owner = GuessOwner(facts, true);
    SetOwner(leftover, owner);
    // Worth telling, though no reason to delete it: a truncation is a write too.
    if (owner.file != nullptr && owner.file->plain_size > leftover.size &&
        SameContent(contents_, facts.content, owner.file->Content(), leftover.size)) {
        leftover.finding += " (it is the first " + ByteCount(leftover.size) + " of " + owner.file->path +
                            ", as an open that stopped while expanding it leaves, or a program that cut it short)";
    }
}

void Planner::JudgeStaging(Leftover& leftover, LeftoverFacts facts) const {
    static const std::string kNeverInPlace =
        ": the close that wrote it stopped before putting it in place, so the file it was for still holds its "
        "old or its new content, whole";
    std::unique_ptr<ByteReader> input = contents_.Open(leftover.name);
    BYTE prefix[kCodecSignatureSize] = {};
    const std::optional<size_t> got = input != nullptr ? input->Read(prefix) : std::nullopt;
    if (!got) {
        leftover.finding = "cannot be read: left where it is";
        return;
    }
    const auto remove_unfinished = [&](const std::string& why) {
        leftover.fate = LeftoverFate::kRemove;
        leftover.finding = why + kNeverInPlace;
        SetOwner(leftover, GuessOwner(facts, false));
    };
    if (!CodecIsSignature(prefix, static_cast<DWORD>(*got))) {
        if (std::memcmp(prefix, kCodecSignature, *got) == 0 && *got < kCodecSignatureSize) {
            remove_unfinished(*got == 0 ? "empty" : "cut short inside its signature");
            return;
        }
        // A close writes the signature before anything else: whatever this
        // holds, no close wrote it, and it may be somebody's data.
        leftover.fate = LeftoverFate::kKeep;
        leftover.finding = "not in the compressed format, so no close wrote it: kept, as it may be data of its own";
        facts.content.decode = false;
        SetOwner(leftover, GuessOwner(facts, true));
        return;
    }
    CodecScanReport report{};
    const CodecScanSource source = ScanSourceOf(*input);
    const CodecResult scanned = CodecScan(&source, TRUE, &report);
    if (scanned == kCodecSourceFailed || scanned == kCodecNoMemory) {
        leftover.finding = scanned == kCodecNoMemory ? "could not be checked (out of memory): left where it is"
                                                     : "cannot be read: left where it is";
        return;
    }
    if (scanned == kCodecDamaged || report.damaged) {
        remove_unfinished("damaged or cut short (the first damaged block starts at offset " +
                          std::to_string(report.damageOffset) + ")");
        return;
    }
    if (report.plainSize == 0) {
        remove_unfinished("holds no block");
        return;
    }
    facts.size = report.plainSize;
    if (const CardFile* copy = CopyOf(facts.content, report.plainSize, true)) {
        leftover.fate = LeftoverFate::kRemove;
        leftover.finding = "same content as " + CopyName(*copy) +
                           ": a close stopped after writing it but before putting it in place";
        OwnerFromCopy(leftover, *copy, "same content");
        return;
    }
    // The encoder writes whole blocks of 131072 bytes but for the last: a
    // staging file that ends after whole blocks may be a close's first part.
    if (report.plainSize % kCodecBlockSize == 0) {
        for (const CardFile& file : files_) {
            if (file.plain_size <= report.plainSize) continue;
            if (SameContent(contents_, facts.content, file.Content(), report.plainSize)) {
                leftover.fate = LeftoverFate::kRemove;
                leftover.finding = "holds only the first " + ByteCount(report.plainSize) + " of " + CopyName(file) +
                                   kNeverInPlace;
                OwnerFromCopy(leftover, file, "same first blocks");
                return;
            }
        }
    }
    leftover.fate = LeftoverFate::kKeep;
    leftover.finding =
        "a whole compressed copy of " + ByteCount(report.plainSize) +
        " that no file on the card holds: kept, as it may be the only copy of a version of some file";
    SetOwner(leftover, GuessOwner(facts, true));
}

// The folders of `wanted` ("recovered/docs/a.txt.v1A2B.TMP") spelled as the
// card already spells them, and a last name taken neither on the card nor
// by an earlier plan. Nothing when a folder on the way is a file.
std::optional<std::string> Planner::FreeKeepPath(const std::string& wanted) const {
    std::string resolved;
    size_t start = 0;
    for (;;) {
        const size_t slash = wanted.find('/', start);
        if (slash == std::string::npos) break;
        std::string component = wanted.substr(start, slash - start);
        if (const auto found = names_.find(Folded(resolved + component)); found != names_.end()) {
            if (!found->second->folder) return std::nullopt;
            component = found->second->path.substr(found->second->path.rfind('/') + 1);
        }
        resolved += component + "/";
        start = slash + 1;
    }
    const std::string last = wanted.substr(start);
    for (int number = 1;; ++number) {
        const std::u16string candidate = Folded(resolved + NumberedName(last, number));
        if (names_.count(candidate) == 0 && planned_.count(candidate) == 0) return resolved + NumberedName(last, number);
    }
}

bool FitsCard(const std::string& path) { return 1 + Utf16Length(path) <= kMaxVolumePath; }

// Where a kept leftover goes: recovered/<its file's path>.<its name> when
// the file is known, else recovered/<its name>.
std::string Planner::PlanKeepPath(const Leftover& leftover) {
    const std::string flat = std::string(kRecoveredFolder) + "/" + leftover.name;
    std::optional<std::string> path;
    if (!leftover.owner.empty()) {
        const std::string named = std::string(kRecoveredFolder) + "/" + leftover.owner + "." + leftover.name;
        if (FitsCard(named)) path = FreeKeepPath(named);
    }
    if (!path || !FitsCard(*path)) path = FreeKeepPath(flat);
    if (!path) path = flat;  // "recovered" is a file: the move will say so
    planned_.insert(Folded(*path));
    return *path;
}

RecoveryPlan Planner::Plan() {
    RecoveryPlan plan;
    std::vector<const CardEntry*> leftovers;
    for (const CardEntry& entry : card_.entries) {
        if (!entry.folder && entry.path.find('/') == std::string::npos && LeftoverKindOf(entry.path)) {
            leftovers.push_back(&entry);
        }
    }
    std::sort(leftovers.begin(), leftovers.end(),
              [](const CardEntry* a, const CardEntry* b) { return a->path < b->path; });
    CollectFiles(leftovers);

    // Expansion files first: a staging file encoded from one belonged to
    // the same file.
    for (const LeftoverKind kind : {LeftoverKind::kExpansion, LeftoverKind::kStaging}) {
        for (const CardEntry* entry : leftovers) {
            if (*LeftoverKindOf(entry->path) != kind) continue;
            Leftover leftover;
            leftover.name = entry->path;
            leftover.kind = kind;
            leftover.size = entry->size;
            const LeftoverFacts facts{{entry->path, kind == LeftoverKind::kStaging}, entry->size, entry->created,
                                      entry->modified};
            if (kind == LeftoverKind::kExpansion) {
                const bool readable = std::any_of(files_.begin(), files_.end(), [&](const CardFile& file) {
                    return file.is_expansion && file.path == entry->path;
                });
                if (!readable) {
                    leftover.finding = "cannot be read: left where it is";
                    plan.leftovers.push_back(std::move(leftover));
                    continue;
                }
                JudgeExpansion(leftover, facts);
                for (CardFile& file : files_) {
                    if (file.is_expansion && file.path == entry->path) file.owner = leftover.owner;
                }
            } else {
                JudgeStaging(leftover, facts);
            }
            if (leftover.fate == LeftoverFate::kKeep) leftover.keep_as = PlanKeepPath(leftover);
            plan.leftovers.push_back(std::move(leftover));
        }
    }
    std::sort(plan.leftovers.begin(), plan.leftovers.end(),
              [](const Leftover& a, const Leftover& b) { return a.name < b.name; });
    plan.problems = card_.problems;
    plan.problems.insert(plan.problems.end(), problems_.begin(), problems_.end());
    return plan;
}

}  // namespace

std::optional<LeftoverKind> LeftoverKindOf(std::string_view host_name) {
    return platform::WorkingFileOf(platform::Utf16FromUtf8Lossy(host_name));
}

RecoveryPlan PlanRecovery(const CardDescription& card, CardContents& contents) {
    return Planner(card, contents).Plan();
}

std::string NumberedName(const std::string& name, int number) {
    if (number <= 1) return name;
    const size_t dot = name.rfind('.');
    const std::string suffix = "-" + std::to_string(number);
    return dot == std::string::npos ? name + suffix : name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace quillane::cli
