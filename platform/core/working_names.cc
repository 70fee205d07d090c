// The filter's working-file names (see working_names.h).
#include "platform/core/working_names.h"

#include "platform/core/wide_string.h"

namespace platform {

std::optional<WorkingFile> WorkingFileOf(std::u16string_view name) {
    // Nine units: the prefix, four digits and the five of ".TMP"; "v12.TMP" with seven and
    // "v12345.TMP" with ten stop here.
    if (name.size() != 9) return std::nullopt;
    for (const char16_t unit : name.substr(1, 4)) {
        const bool hex = (unit >= u'0' && unit <= u'9') || (unit >= u'a' && unit <= u'f') || (unit >= u'A' && unit <= u'F');
        if (!hex) return std::nullopt;
    }
    if (WideFoldUpper(name.substr(5)) != u".TMP") return std::nullopt;
    // The prefix is read last, once the rest has the working-file shape, so "x1234.TMP" still
    // answers nothing.
    const char16_t prefix = WideToUpper(name[0]);
    if (prefix == u'V') return WorkingFile::kExpansion;
    if (prefix == u'Y') return WorkingFile::kStaging;
    return std::nullopt;
}

}  // namespace platform
