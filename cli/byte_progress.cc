// Progress in bytes on a terminal (see byte_progress.h).
#include "cli/byte_progress.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <iterator>

namespace quillane::cli {
namespace {

// "12.3 MiB", short enough for a line that is redrawn.
std::string Short(uint64_t bytes) {
    // Divides by 1024 until below 1024 or at TiB: 1536 gives "1.5 KiB", while anything under 1024
    // prints as exact whole bytes.
    static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(bytes);
    size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    if (unit == 0) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else {
        std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
    }
    return text;
}

// "1:05" or "2:03:40".
std::string Duration(double seconds) {
    // Rounds to the nearest second: 65.4 gives "1:05" and 7420 gives "2:03:40".
    const auto whole = static_cast<unsigned long long>(seconds + 0.5);
    char text[32];
    if (whole >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
    }
    return text;
}

size_t TerminalColumns(std::FILE* out) {
    winsize size{};
    // Falls back to 80 when `out` is not a terminal or reports fewer than 20 columns.
    if (::ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col >= 20) return size.ws_col;
    return 80;
}

// Characters a UTF-8 text takes, counting each code point once.
size_t Columns(std::string_view text) {
    size_t count = 0;
    for (const char c : text) {
        // Only UTF-8 continuation bytes (10xxxxxx) are skipped, so each code point counts once,
        // wide characters included.
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
    }
    return count;
}

// The end of `text` that fits `width` columns, "..." in front when cut.
std::string Tail(std::string_view text, size_t width) {
    if (Columns(text) <= width) return std::string(text);
    // With no room beyond the dots, only dots are returned.
    if (width <= 3) return std::string(width, '.');
    size_t start = text.size();
    size_t kept = 0;
    // Walks back from the end, counting lead bytes, until width-3 code points are kept; start ends
    // on a lead byte, so no sequence is split. Width 10 keeps the last 7 code points.
    while (start > 0 && kept < width - 3) {
        --start;
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++kept;
    }
    return "..." + std::string(text.substr(start));
}

constexpr auto kRedrawEvery = std::chrono::milliseconds(100);

}  // namespace

// next_ starts 500 ms after start_, so nothing is drawn for the first half second.
ByteProgress::ByteProgress(std::string_view label, uint64_t total, std::FILE* out)
    : label_(label), total_(total), out_(out), terminal_(::isatty(fileno(out)) != 0),
      start_(std::chrono::steady_clock::now()), next_(start_ + kRedrawEvery * 5) {}

ByteProgress::~ByteProgress() {
    // Clears the line only when something was drawn, leaving the cursor at column 0.
    if (!shown_) return;
    std::fprintf(out_, "\r\x1b[K");
    std::fflush(out_);
}

void ByteProgress::Show(uint64_t done, std::string_view detail) {
    if (!terminal_) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) return;  // quick work shows nothing; a long one, ten lines a second
    next_ = now + kRedrawEvery;
    std::string line = label_ + ": " + Short(done);
    // A total of 0 means unknown: no "of" and no percent. The percent is truncated, not rounded.
    if (total_ > 0) {
        line += " of " + Short(total_);
        char percent[16];
        std::snprintf(percent, sizeof percent, " (%d%%)", static_cast<int>(100.0 * static_cast<double>(done) / total_));
        line += percent;
    }
    const double seconds = std::chrono::duration<double>(now - start_).count();
    if (seconds > 0 && done > 0) {
        const double rate = static_cast<double>(done) / seconds;  // bytes a second
        char speed[32];
        std::snprintf(speed, sizeof speed, ", %.1f MB/s", rate / 1e6);
        line += speed;
        // Time left uses the average rate since start: 100 MB in 10 s with 400 MB total gives 10
        // MB/s and "0:30 left".
        if (total_ > done) line += ", " + Duration(static_cast<double>(total_ - done) / rate) + " left";
    }
    if (!detail.empty()) {
        // The 2 covers ", "; one column is kept unused. The detail is dropped when no room
        // remains.
        const size_t used = Columns(line) + 2;
        const size_t columns = TerminalColumns(out_) - 1;
        if (used < columns) line += ", " + Tail(detail, columns - used);
    }
    // \r returns to the line start and ESC[K erases the rest, so a shorter line leaves nothing of
    // the last.
    std::fprintf(out_, "\r\x1b[K%s", line.c_str());
    std::fflush(out_);
    shown_ = true;
}

}  // namespace quillane::cli
