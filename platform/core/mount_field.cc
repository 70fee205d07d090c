/*
 * Turns a mount-table field back into a path: each backslash followed by three octal digits
 * becomes the byte they give, and every other character is copied as it is.
 */
#include "platform/core/mount_field.h"

namespace platform {

std::string DecodedMountField(std::string_view field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string_view digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string_view::npos) {
                // For "\040" this is 0*64 + 4*8 + 0 = 32, a space; the three digits are then
                // skipped.
                out.push_back(static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
                i += 3;
                continue;
            }
        }
        out.push_back(field[i]);
    }
    return out;
}

}  // namespace platform
