// Real files of the machine as bench data (headers, documentation,
// programs, already-compressed files), and what encoding them costs on one
// thread: the yardstick of the encoder's and the mount's figures.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

// Calls `take` with the path and content of each regular file under
// `folder` whose name ends with `suffix` (any when empty), until `limit`
// bytes have been taken; the last content is cut to fit.
void WalkFiles(const char* folder, const std::string& suffix, size_t limit,
               const std::function<void(const std::filesystem::path&, std::string_view)>& take);

// Up to `limit` bytes of those files, one after another, added to `corpus`.
void AddFiles(const char* folder, const std::string& suffix, size_t limit, std::string& corpus);

// `size` bytes of the headers under /usr/include, from the first again
// once they run out.
std::string CompressibleFile(size_t size);

// The blocks of `data` through compress2 level 9 on one thread, as the
// encoder lays them out; returns the stored size.
size_t OneThreadZlib(std::string_view data);
