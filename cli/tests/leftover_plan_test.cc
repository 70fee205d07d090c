// recover's planner on cards held in memory: a table of cards, each with
// the leftovers an interrupted open or close can leave and the files they
// may belong to, with or without the creation times a card may keep, and
// what the plan must say of each: its fate, its owner and how that was
// told, and where a kept one goes. Reads go through the same CardContents
// interface the host side serves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>

#include "cli/leftover_plan.h"
#include "cli/tests/cli_test_support.h"

namespace quillane::cli::test {
namespace {

// Card contents held in memory for PlanRecovery. Open returns nullptr for a path that is not in
// files or that is listed in unreadable; the plan must report such a leftover as "cannot be read".
class MemoryCard : public CardContents {
public:
    // Path to bytes, filled by Describe. Readers refer to these strings, so the card must outlive
    // every reader it opened.
    std::map<std::string, std::string> files;
    // Paths that are listed and sized in the CardDescription but whose Open fails.
    std::set<std::string> unreadable;

    std::unique_ptr<ByteReader> Open(const std::string& path) override {
        const auto found = files.find(path);
        if (found == files.end() || unreadable.count(path) != 0) return nullptr;
        return std::make_unique<Reader>(found->second);
    }

private:
    // Sequential reader over a referenced string. Each Read copies min(buffer, remaining) bytes
    // and returns 0 at the end. For example, 10 bytes read with a 4-byte buffer give 4, 4, 2, then
    // 0.
    class Reader : public ByteReader {
    public:
        explicit Reader(const std::string& bytes) : bytes_(bytes) {}
        std::optional<size_t> Read(std::span<BYTE> buffer) override {
            const size_t n = std::min(buffer.size(), bytes_.size() - position_);
            std::memcpy(buffer.data(), bytes_.data() + position_, n);
            position_ += n;
            return n;
        }

    private:
        // A reference into MemoryCard::files, not a copy: changing or erasing that entry while a
        // reader is open changes what it reads.
        const std::string& bytes_;
        size_t position_ = 0;
    };
};

// FILETIME counts 100-nanosecond ticks, so 864000000000 is one day and 10000000 is one second.
// kTuesday is a day after kMonday, and kLater is one second after kTuesday.
constexpr std::uint64_t kMonday = 133000000000000000ULL;  // FILETIME values
constexpr std::uint64_t kTuesday = kMonday + 864000000000ULL;
constexpr std::uint64_t kLater = kTuesday + 10000000ULL;

// One entry of a test card. modified defaults to kMonday. unreadable keeps the entry in the
// listing but makes Open fail.
struct File {
    std::string path;
    std::string bytes;
    std::optional<std::uint64_t> created;  // none: the card keeps no creation times
    std::uint64_t modified = kMonday;
    bool unreadable = false;
};

// owner empty means the plan must claim no owner. keep_as empty means the leftover is not kept
// anywhere. Each text in says must appear in either finding or owner_basis.
struct Expected {
    std::string name;
    LeftoverFate fate;
    std::string owner;
    std::vector<std::string> says;  // each in its finding or owner basis
    std::string keep_as;
};

struct Case {
    const char* what;
    std::vector<File> card;
    // Unlisted names, such as v12.TMP or docs/v6002.TMP, must yield no leftover at all.
    std::vector<Expected> leftovers;  // the plan's, all of them, in name order
};

// Content that differs at `count` offsets, the first at `first`, then every
// 100 bytes: a program's edits in place.
std::string EditedAt(std::string text, size_t first, size_t count) {
    // XOR with 0x20 flips one bit, so every touched byte differs. For example, first 100 with
    // count 13 changes offsets 100, 200, …, 1300. The caller keeps first + 100 × (count − 1) below
    // the text's length.
    for (size_t i = 0; i < count; ++i) text[first + 100 * i] ^= 0x20;
    return text;
}

const std::string kReport = TextOfSize(300000);
const std::string kOther = RandomOfSize(290000, 2);
// Three whole codec blocks plus 777 bytes. This allows both a cut at a block boundary and a cut
// mid-block. The expected "first 262144 bytes" for two blocks puts a block at 131072 bytes.
const std::string kBig = RandomOfSize(3 * kCodecBlockSize + 777, 3);
const std::string kStranger = RandomOfSize(40000, 5);

std::vector<Case> Cases() {
    // Changes 13 bytes of 300000, starting at offset 100. The plan must report this near-copy as
    // 13 differing bytes, never as 100% alike.
    const std::string edited = EditedAt(kReport, 100, 13);
    // Encoded once, so y0A02's half is a prefix of big.log's own encoding, cut mid-block. y0A03
    // instead encodes only the first two blocks whole.
    const std::string encoded_big = Encode(kBig);
    return {
        {"a staging file whose content a file holds can go",
         {{"notes.txt", Encode(TextOfSize(5000)), kMonday}, {"y0A01.TMP", Encode(TextOfSize(5000)), kMonday}},
         {{"y0A01.TMP", LeftoverFate::kRemove, "notes.txt", {"same content as notes.txt"}, ""}}},
        {"a damaged staging file and one cut after whole blocks can go",
         {{"big.log", encoded_big},
          {"y0A02.TMP", encoded_big.substr(0, encoded_big.size() / 2)},
          {"y0A03.TMP", Encode(kBig.substr(0, 2 * kCodecBlockSize))}},
         {{"y0A02.TMP", LeftoverFate::kRemove, "", {"damaged or cut short", "this card keeps no creation times"}, ""},
          {"y0A03.TMP", LeftoverFate::kRemove, "big.log",
           {"holds only the first 262144 bytes (256.0 KiB) of big.log", "same first blocks"}, ""}}},
        {"an edit of 13 bytes is told as such, never as 100% alike",
         {{"report.txt", Encode(kReport), kMonday}, {"v0B02.TMP", edited, kMonday, kLater}},
         {{"v0B02.TMP", LeftoverFate::kKeep, "report.txt",
           {"differs from every file", "same creation time; same length, 13 bytes differ, the first at offset 100"},
           "recovered/report.txt.v0B02.TMP"}}},
        {"where the card keeps no creation times the content tells, and the modification time is told along",
         {{"report.txt", Encode(kReport), std::nullopt, kLater},
          {"other.txt", Encode(kOther), std::nullopt, kLater},
          {"v0B02.TMP", edited, std::nullopt, kLater}},
         {{"v0B02.TMP", LeftoverFate::kKeep, "report.txt",
           {"this card keeps no creation times; by content, the most alike of 2 files: same length, 13 bytes "
            "differ, the first at offset 100; same modification time"},
           "recovered/report.txt.v0B02.TMP"}}},
        {"no creation times and a time that matches another file: the content decides",
         {{"report.txt", Encode(kReport), std::nullopt, kMonday},
          {"other.txt", Encode(kOther), std::nullopt, kLater},
          {"v0B02.TMP", edited, std::nullopt, kLater}},
         {{"v0B02.TMP", LeftoverFate::kKeep, "report.txt", {"by content"}, "recovered/report.txt.v0B02.TMP"}}},
        {"two files equally alike: no owner is claimed",
         {{"report.txt", Encode(kReport)}, {"copy.txt", Encode(kReport)}, {"v0C01.TMP", edited}},
         {{"v0C01.TMP", LeftoverFate::kKeep, "", {"as alike to report.txt as to copy.txt"}, "recovered/v0C01.TMP"}}},
        {"several files with its creation time: the most alike of them",
         {{"a.txt", Encode(kOther), kMonday}, {"b.txt", Encode(kReport), kMonday}, {"v0D01.TMP", edited, kMonday}},
         {{"v0D01.TMP", LeftoverFate::kKeep, "b.txt",
           {"2 files have its creation time; by content, the most alike of 2 files: same length, 13 bytes differ"},
           "recovered/b.txt.v0D01.TMP"}}},
        {"the beginning of a longer file, as an open cut short while expanding leaves",
         {{"docs/report.txt", Encode(kReport)}, {"v0E01.TMP", kReport.substr(0, 100000)}},
         {{"v0E01.TMP", LeftoverFate::kKeep, "docs/report.txt",
           {"it is the first 100000 bytes (97.7 KiB) of docs/report.txt",
            "200000 bytes shorter, the first 100000 bytes the same"},
           "recovered/docs/report.txt.v0E01.TMP"}}},
        {"a beginning that two files share tells neither",
         {{"docs/report.txt", Encode(kReport)},
          {"docs/report-long.txt", Encode(kReport + kOther)},
          {"v0E02.TMP", kReport.substr(0, 100000)}},
         {{"v0E02.TMP", LeftoverFate::kKeep, "", {"it is the beginning of 2 files"}, "recovered/v0E02.TMP"}}},
        {"several files with its creation time, none much alike: still the most alike of them",
         {{"a.txt", Encode(kOther), kMonday},
          {"b.txt", Encode(RandomOfSize(300000, 9)), kMonday},
          {"v0D02.TMP", kOther.substr(0, 100000) + RandomOfSize(190000, 11), kMonday}},
         {{"v0D02.TMP", LeftoverFate::kKeep, "a.txt", {"2 files have its creation time"}, "recovered/a.txt.v0D02.TMP"}}},
        {"empty leftovers go, and without a time to go by name no owner",
         {{"report.txt", Encode(kReport), std::nullopt, kLater},
          {"V0f01.tmp", "", std::nullopt, kLater},
          {"y0F02.TMP", "", std::nullopt, kLater}},
         {{"V0f01.tmp", LeftoverFate::kRemove, "",
           {"empty: it holds no data", "this card keeps no creation times, and it holds no data to compare"}, ""},
          {"y0F02.TMP", LeftoverFate::kRemove, "", {"empty: the close that wrote it stopped"}, ""}}},
        {"a staging file not in the compressed format is kept as it is",
         {{"notes.txt", Encode(TextOfSize(1000))}, {"y1001.TMP", "plain text that no close writes"}},
         {{"y1001.TMP", LeftoverFate::kKeep, "", {"not in the compressed format"}, "recovered/y1001.TMP"}}},
        {"a staging file encoded from an expansion file belonged to that file's file",
         {{"report.txt", Encode(kReport), kMonday}, {"v1101.TMP", edited, kMonday}, {"y1102.TMP", Encode(edited)}},
         {{"v1101.TMP", LeftoverFate::kKeep, "report.txt", {"same creation time"}, "recovered/report.txt.v1101.TMP"},
          {"y1102.TMP", LeftoverFate::kRemove, "report.txt",
           {"same content as the expansion file v1101.TMP", "encoded from v1101.TMP"}, ""}}},
        {"kept names use the card's spelling of recovered/ and never one taken in any case",
         {{"report.txt", Encode(kReport), kMonday},
          {"Recovered/REPORT.TXT.V2001.TMP", "kept by an earlier run"},
          {"Recovered/v2002.tmp", "kept by an earlier run"},
          {"v2001.TMP", edited, kMonday},
          {"v2002.TMP", kStranger, kTuesday}},
         {{"v2001.TMP", LeftoverFate::kKeep, "report.txt", {}, "Recovered/report.txt.v2001-2.TMP"},
          {"v2002.TMP", LeftoverFate::kKeep, "", {"no file has its creation time"}, "Recovered/v2002-2.TMP"}}},
        {"files under recovered/ own no leftover, though their data counts as held",
         {{"recovered/report.txt.v0001.TMP", edited, kMonday},
          {"v3001.TMP", EditedAt(kReport, 5000, 2), kMonday},
          {"v3002.TMP", edited, kTuesday}},
         {{"v3001.TMP", LeftoverFate::kKeep, "", {"no file has its creation time"}, "recovered/v3001.TMP"},
          {"v3002.TMP", LeftoverFate::kRemove, "", {"same content as recovered/report.txt.v0001.TMP"}, ""}}},
        {"a file named recovered leaves the flat name, for the move to refuse",
         {{"recovered", "a file, not a folder"}, {"v4001.TMP", kStranger}},
         {{"v4001.TMP", LeftoverFate::kKeep, "", {}, "recovered/v4001.TMP"}}},
        {"an unreadable leftover is left where it is",
         {{"report.txt", Encode(kReport)}, {"v5001.TMP", edited, std::nullopt, kMonday, true},
          {"y5002.TMP", Encode(kReport), std::nullopt, kMonday, true}},
         {{"v5001.TMP", LeftoverFate::kUntouched, "", {"cannot be read"}, ""},
          {"y5002.TMP", LeftoverFate::kUntouched, "", {"cannot be read"}, ""}}},
        {"the mount's hidden files hold no copy, and names not the filter's are no leftovers",
         {{".quillane-unlinked-7", edited},
          {"v6001.TMP", edited},
          {"v12.TMP", "x"}, {"vXYZW.TMP", "x"}, {"v12345.TMP", "x"}, {"docs/v6002.TMP", "x"}},
         {{"v6001.TMP", LeftoverFate::kKeep, "", {"differs from every file"}, "recovered/v6001.TMP"}}},
    };
}

// Builds the card listing from a Case and fills contents with the same bytes. File entries come
// first, in case order, followed by one folder entry for each distinct prefix ending before a
// slash. For example, "a/b/c" adds folders "a" and "a/b", while "Recovered/v2002.tmp" adds
// "Recovered".
CardDescription Describe(const Case& c, MemoryCard& contents) {
    CardDescription card;
    std::set<std::string> folders;
    for (const File& file : c.card) {
        for (size_t slash = file.path.find('/'); slash != std::string::npos; slash = file.path.find('/', slash + 1)) {
            // The set removes duplicates when several files share a folder, and sorts the folder
            // entries.
            folders.insert(file.path.substr(0, slash));
        }
        CardEntry entry;
        entry.path = file.path;
        entry.size = file.bytes.size();
        entry.created = file.created;
        entry.modified = file.modified;
        card.entries.push_back(entry);
        // contents keeps its own copy of the bytes, and readers opened later refer to that copy,
        // so contents must outlive the plan.
        contents.files[file.path] = file.bytes;
        if (file.unreadable) contents.unreadable.insert(file.path);
    }
    for (const std::string& folder : folders) {
        CardEntry entry;
        entry.path = folder;
        entry.folder = true;
        card.entries.push_back(entry);
    }
    return card;
}

TEST(LeftoverPlanTest, JudgesEachLeftoverByWhatTheCardHolds) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.what);
        MemoryCard contents;
        const CardDescription card = Describe(c, contents);
        // PlanRecovery reads bytes only through contents, the same interface a served card
        // provides.
        const RecoveryPlan plan = PlanRecovery(card, contents);
        // Leftovers are compared by index, so the plan must list every leftover and nothing else,
        // sorted by name like the expected lists.
        ASSERT_EQ(plan.leftovers.size(), c.leftovers.size());
        for (size_t i = 0; i < c.leftovers.size(); ++i) {
            const Expected& expected = c.leftovers[i];
            const Leftover& leftover = plan.leftovers[i];
            // The trace shows the plan's finding and owner basis, so a mismatch can be read
            // without rerunning.
            SCOPED_TRACE(leftover.name + ": " + leftover.finding + " / owner " + leftover.owner + " (" +
                         leftover.owner_basis + ")");
            EXPECT_EQ(leftover.name, expected.name);
            EXPECT_EQ(leftover.fate, expected.fate);
            EXPECT_EQ(leftover.owner, expected.owner);
            for (const std::string& text : expected.says) {
                // A phrase may appear in either field: expected texts do not say whether they
                // describe the finding or the owner.
                EXPECT_TRUE(Holds(leftover.finding, text) || Holds(leftover.owner_basis, text)) << text;
            }
            // No owner basis may claim 100% likeness, even for the 13-byte edit of 300000 bytes.
            EXPECT_FALSE(Holds(leftover.owner_basis, "100%"));
            EXPECT_EQ(leftover.keep_as, expected.keep_as);
        }
    }
}

// Number 1 leaves the name unchanged. Higher numbers go before the last extension only:
// "a.txt.v1A2B.TMP" becomes "a.txt.v1A2B-2.TMP". A name without a dot gets the number at its end.
TEST(LeftoverPlanTest, NumberedNamesGoBeforeTheExtension) {
    EXPECT_EQ(NumberedName("a.txt.v1A2B.TMP", 1), "a.txt.v1A2B.TMP");
    EXPECT_EQ(NumberedName("a.txt.v1A2B.TMP", 2), "a.txt.v1A2B-2.TMP");
    EXPECT_EQ(NumberedName("README", 3), "README-3");
}

}  // namespace
}  // namespace quillane::cli::test
