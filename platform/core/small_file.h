// Small host text files read whole: /proc entries, notes, logs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace platform {

// The first `limit` bytes of the file at `path`, or nothing when it cannot be
// opened or read. A read error (a process that ended while its /proc entry
// was read, a folder where a file was expected, a failing host) is an answer
// here, never an exception: the streams of the standard library throw from
// a read error whatever their exception mask says.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t limit = std::size_t{1} << 20);

}  // namespace platform
