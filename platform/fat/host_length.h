// Setting the length of the host file behind a handle, for SetEndOfFile and
// for the opens that empty a file.
#pragma once

#include <cstdint>

#include "platform/core/types.h"

namespace platform::fat {

// Gives the host file behind `fd` the length `length`. Once the host has
// changed the length, the number `fd` stands for a descriptor opened afresh
// on the same file with the same flags. Returns ERROR_SUCCESS or the error.
DWORD SetHostLength(int fd, std::uint64_t length);

}  // namespace platform::fat
