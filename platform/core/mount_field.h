// A field of /proc/self/mounts or /proc/self/mountinfo as the path it names.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The kernel writes a space, tab, newline or backslash in a mount field as a
// backslash and three octal digits; anything else stands as it is.
std::string DecodedMountField(std::string_view field);

}  // namespace platform
