// Real files from the machine for the benchmarks that compress: headers,
// documentation, programs and already-compressed files, read as they are
// (never made up of repeated words), and what zlib level 9 makes of their
// blocks on one thread, the yardstick the encoder's goals are set against.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillane::bench {

struct RealFile {
    std::string path;  // where it was read
    std::string content;
};

// Adds regular files under `folder` whose names end with `suffix` (any when
// empty), in the order the folder walk meets them, until `limit` bytes are
// taken (the last file cut to fit).
void AddRealFiles(const char* folder, const std::string& suffix, size_t limit, std::vector<RealFile>& files);

// The mixed card both encoder benchmarks use: about `megabytes` MiB, three
// eighths headers, one eighth documentation, three eighths programs and one
// eighth already-compressed files (.gz, .png, .jpg).
std::vector<RealFile> MixedCard(size_t megabytes);

// `files`' contents one after another.
std::string Joined(const std::vector<RealFile>& files);

// `size` bytes of the headers under /usr/include, from the first again once
// they run out: one big compressible file of real text.
std::string CompressibleFile(size_t size);

// The blocks of `data` through compress2 level 9 on one thread, as the
// block encoder lays them out; returns the stored size, signature included.
size_t OneThreadZlib(std::string_view data);

}  // namespace quillane::bench
