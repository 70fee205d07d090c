// Real files from the machine (see real_files.h).
#include "bench/real_files.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "filter/codec/codec.h"

namespace quillane::bench {

// The walk ends quietly at its first error, so a missing or unreadable folder adds nothing.
// `taken` counts only the bytes this call adds, not what `files` already holds.
void AddRealFiles(const char* folder, const std::string& suffix, size_t limit, std::vector<RealFile>& files) {
    size_t taken = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error || taken >= limit) break;
        // is_regular_file follows links, so without the symlink test a link to a regular file
        // would be read as well.
        if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
        const std::string name = it->path().string();
        if (!suffix.empty() &&
            (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        std::string content{std::istreambuf_iterator<char>(in), {}};
        // Empty files never take an entry; a file that cannot be opened also reads as empty and is
        // skipped.
        if (content.empty()) continue;
        // With limit 10 MiB and 9.5 MiB taken, a 2 MiB file keeps its first 0.5 MiB; taken then
        // equals limit, and the next step of the walk stops.
        content.resize(std::min(content.size(), limit - taken));
        taken += content.size();
        files.push_back(RealFile{name, std::move(content)});
    }
}

std::vector<RealFile> MixedCard(size_t megabytes) {
    // For 8 MiB, eighth is 1 MiB: 3 MiB each of headers and programs, 1 MiB of documentation, and
    // .gz 0.5 MiB plus .png and .jpg 0.25 MiB each.
    const size_t eighth = (megabytes << 20) / 8;
    std::vector<RealFile> files;
    AddRealFiles("/usr/include", "", 3 * eighth, files);
    AddRealFiles("/usr/share/doc", "", eighth, files);
    AddRealFiles("/usr/bin", "", 3 * eighth, files);
    AddRealFiles("/usr/share", ".gz", eighth / 2, files);
    AddRealFiles("/usr/share", ".png", eighth / 4, files);
    AddRealFiles("/usr/share", ".jpg", eighth / 4, files);
    return files;
}

std::string Joined(const std::vector<RealFile>& files) {
    std::string joined;
    for (const RealFile& file : files) joined += file.content;
    return joined;
}

std::string CompressibleFile(size_t size) {
    std::vector<RealFile> headers;
    AddRealFiles("/usr/include", "", size, headers);
    std::string text = Joined(headers);
    if (text.empty()) return text;
    while (text.size() < size) text.append(text, 0, std::min(text.size(), size - text.size()));
    return text;
}

size_t OneThreadZlib(std::string_view data) {
    std::vector<Bytef> output(kCodecOutputCapacity);
    size_t stored = kCodecSignatureSize;
    // A block is counted compressed only when compress2 succeeds and is strictly shorter;
    // otherwise its plain length is counted. Empty data gives the signature size alone.
    for (size_t at = 0; at < data.size(); at += kCodecBlockSize) {
        const size_t length = std::min<size_t>(kCodecBlockSize, data.size() - at);
        uLongf stream_length = kCodecOutputCapacity;
        const bool shorter = compress2(output.data(), &stream_length, reinterpret_cast<const Bytef*>(data.data() + at),
                                       length, kCodecLevel) == Z_OK &&
                             stream_length < length;
        stored += kCodecHeaderSize + (shorter ? stream_length : length);
    }
    return stored;
}

}  // namespace quillane::bench
