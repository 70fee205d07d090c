// The terminal side of a card conversion: progress in bytes (with the rate,
// the time left, files done of total and the latest file) when the output is
// a terminal, one plain line per file as it finishes when it is not, and the
// summary at the end.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "cli/byte_progress.h"
#include "cli/card_conversion.h"

namespace quillane::cli {

class ProgressDisplay {
public:
    // A progress line when `out` is a terminal, lines otherwise.
    explicit ProgressDisplay(std::FILE* out);
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    // The file at `path` is done; `report` holds the counts so far.
    void Show(const ConversionReport& report, std::string_view path);

private:
    std::FILE* out_;
    std::unique_ptr<ByteProgress> line_;  // on a terminal only
};

// Prints the summary of a conversion of `card_dir` to `out`.
void PrintConversionSummary(std::FILE* out, const std::string& card_dir, const ConversionReport& report);

}  // namespace quillane::cli
