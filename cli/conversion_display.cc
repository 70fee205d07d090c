// The terminal side of a card conversion (see conversion_display.h).
#include "cli/conversion_display.h"

#include <unistd.h>

#include <vector>

#include "cli/messages.h"

namespace quillane::cli {
namespace {

// Prints the label padded to 20 columns with the list's size, then at most five paths. With 8
// paths, the first 5 are shown and then "... and 3 more". An empty list prints nothing, label
// included.
void PrintList(std::FILE* out, const char* label, const std::vector<std::string>& paths) {
    if (paths.empty()) return;
    std::fprintf(out, "    %-20s %zu\n", label, paths.size());
    constexpr size_t kShown = 5;
    for (size_t i = 0; i < paths.size() && i < kShown; ++i) std::fprintf(out, "      %s\n", paths[i].c_str());
    if (paths.size() > kShown) std::fprintf(out, "      ... and %zu more\n", paths.size() - kShown);
}

}  // namespace

ProgressDisplay::ProgressDisplay(std::FILE* out) : out_(out) {
    // A ByteProgress line is made only when the stream's descriptor is a terminal. Otherwise line_
    // stays null and Show prints plain lines. The byte total starts at 0 and is taken from each
    // report.
    if (::isatty(fileno(out)) != 0) line_ = std::make_unique<ByteProgress>("convert", 0, out);
}

void ProgressDisplay::Show(const ConversionReport& report, std::string_view path) {
    const auto done = static_cast<unsigned long long>(report.files_done);
    const auto total = static_cast<unsigned long long>(report.files_total);
    // Not a terminal: one whole line per finished file, with files done and files in total.
    if (line_ == nullptr) {
        std::fprintf(out_, "converting %llu/%llu %.*s\n", done, total, static_cast<int>(path.size()), path.data());
        return;
    }
    // The byte total is set on every call, since the report carries it and the line was made
    // without it.
    line_->SetTotal(report.bytes_total);
    line_->Show(report.bytes_done, std::to_string(done) + "/" + std::to_string(total) + " files, " + std::string(path));
}

void PrintConversionSummary(std::FILE* out, const std::string& card_dir, const ConversionReport& report) {
    // The lists of files passed over, plus the count Failures() gives.
    const size_t passed_over =
        report.exempt.size() + report.empty.size() + report.leftovers.size() + report.Failures();
    std::fprintf(out, "Converted %s\n", card_dir.c_str());
    std::fprintf(out, "  files walked:          %llu\n", static_cast<unsigned long long>(report.files_done));
    std::fprintf(out, "  compressed:            %llu\n", static_cast<unsigned long long>(report.compressed));
    std::fprintf(out, "  stored before:         %s\n", ByteCount(report.bytes_total).c_str());
    std::fprintf(out, "  stored after:          %s", ByteCount(report.bytes_after).c_str());
    // Guards the division: with nothing stored before, no share is printed. With 1000 bytes before
    // and 400 after, the line ends ", 40.0% of before".
    if (report.bytes_total > 0) {
        std::fprintf(out, ", %.1f%% of before", 100.0 * static_cast<double>(report.bytes_after) / report.bytes_total);
    }
    std::fprintf(out, "\n  passed over:           %zu\n", passed_over);
    PrintList(out, "exempt type:", report.exempt);
    PrintList(out, "empty:", report.empty);
    PrintList(out, "held open elsewhere:", report.held_open);
    PrintList(out, "damaged, left as is:", report.damaged);
    PrintList(out, "could not be opened:", report.not_opened);
    PrintList(out, "path too long (>255):", report.too_long);
    PrintList(out, "folder unreadable:", report.unreadable);
    PrintList(out, "name no card holds:", report.not_card_names);
    PrintList(out, "left plain:", report.left_plain);
    PrintList(out, "close failed:", report.close_failed);
    PrintList(out, "filter's leftovers:", report.leftovers);
    // The hint follows the leftovers list only when that list was printed.
    if (!report.leftovers.empty()) {
        std::fprintf(out, "      (working files of an interrupted open or close: 'quillane recover %s'\n"
                          "       tells what they hold)\n",
                     card_dir.c_str());
    }
    // marker_existed and marker_hidden choose the wording. When the marker was not created,
    // marker_error is printed as text instead.
    if (report.marker_created) {
        // Only what the card keeps is claimed: a FAT host served by some
        // FUSE drivers has no place for the hidden attribute.
        const char* made = report.marker_existed ? "was already there" : "created";
        const char* how = report.marker_hidden ? "hidden, empty" : "empty; this card keeps no hidden attribute";
        std::fprintf(out, "  marker:                quillane.x13 %s (%s): the card %s\n"
                          "                         twice its capacity\n",
                     made, how, report.marker_existed ? "reports" : "now reports");
    } else {
        std::fprintf(out, "  marker:                quillane.x13 NOT created: %s\n",
                     PlatformErrorText(report.marker_error).c_str());
    }
}

}  // namespace quillane::cli
