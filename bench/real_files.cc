// Real files as bench data (see real_files.h).
#include "bench/real_files.h"

#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include "filter/codec/codec.h"

void WalkFiles(const char* folder, const std::string& suffix, size_t limit,
               const std::function<void(const std::filesystem::path&, std::string_view)>& take) {
    size_t taken = 0;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        if (error || taken >= limit) break;
        if (it->is_symlink(error) || !it->is_regular_file(error)) continue;
        const std::string name = it->path().string();
        if (!suffix.empty() && (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)) {
            continue;
        }
        std::ifstream in(it->path(), std::ios::binary);
        const std::string content{std::istreambuf_iterator<char>(in), {}};
        const std::string_view kept = std::string_view(content).substr(0, std::min(content.size(), limit - taken));
        take(it->path(), kept);
        taken += kept.size();
    }
}

void AddFiles(const char* folder, const std::string& suffix, size_t limit, std::string& corpus) {
    WalkFiles(folder, suffix, limit, [&](const std::filesystem::path&, std::string_view content) { corpus += content; });
}

std::string CompressibleFile(size_t size) {
    std::string text;
    AddFiles("/usr/include", "", size, text);
    if (text.empty()) return text;
    while (text.size() < size) text.append(text, 0, std::min(text.size(), size - text.size()));
    return text;
}

size_t OneThreadZlib(std::string_view data) {
    std::vector<Bytef> output(kCodecOutputCapacity);
    size_t stored = kCodecSignatureSize;
    for (size_t at = 0; at < data.size(); at += kCodecBlockSize) {
        const size_t length = std::min<size_t>(kCodecBlockSize, data.size() - at);
        uLongf streamLength = kCodecOutputCapacity;
        const bool shorter = compress2(output.data(), &streamLength, reinterpret_cast<const Bytef*>(data.data() + at),
                                       length, kCodecLevel) == Z_OK &&
                             streamLength < length;
        stored += kCodecHeaderSize + (shorter ? streamLength : length);
    }
    return stored;
}
