// Shell quoting (see shell_quote.h).
#include "platform/core/shell_quote.h"

#include <algorithm>
#include <cstring>

namespace platform {

std::string ShellQuote(std::string_view text) {
    std::string quoted = "'";
    for (const char c : text) {
        // A quote cannot stand inside single quotes, so it closes the span, adds an escaped quote
        // and reopens it: "it's" becomes 'it'\''s'.
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

std::string Quoted(std::string_view text) {
    const auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               (c != '\0' && std::strchr("/._-+,:=@%", c) != nullptr);
    };
    // Empty text is always quoted as '', since a bare empty word would vanish from the command
    // line.
    if (!text.empty() && std::all_of(text.begin(), text.end(), plain)) return std::string(text);
    return ShellQuote(text);
}

}  // namespace platform
