// Progress in bytes for work that can take more than a second (convert,
// pack, unpack, recover, stats): one line, redrawn at most ten times a
// second, with the rate so far and, when the total is known, the time left;
// shown only when its stream (standard error unless told) is a terminal, so
// scripts and logs never see it. The line is cut to the terminal's width and
// cleared when the work ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace quillane::cli {

class ByteProgress {
public:
    // `label` starts the line ("pack big.iso"); `total` 0 when unknown.
    ByteProgress(std::string_view label, uint64_t total, std::FILE* out = stderr);
    // Clears the line.
    ~ByteProgress();
    ByteProgress(const ByteProgress&) = delete;
    ByteProgress& operator=(const ByteProgress&) = delete;

    // `done` bytes so far; `detail` is shown after them ("312 files"), its
    // end kept when the line is too long.
    void Show(uint64_t done, std::string_view detail = {});
    // For work whose size is learnt once it has begun.
    void SetTotal(uint64_t total) { total_ = total; }

private:
    std::string label_;
    uint64_t total_;
    std::FILE* out_;
    bool terminal_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace quillane::cli
