// Host text as one word of a POSIX shell command line (sh, bash), for the
// commands the programs and tests run and the ones messages show.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// `text` in single quotes, any single quote in it closed, escaped and
// reopened: one word whatever it holds.
std::string ShellQuote(std::string_view text);

// `text` as it is when it holds only characters no shell treats specially
// (letters, digits and "/._-+,:=@%"), else ShellQuote's: easier to read in
// messages, and still one word.
std::string Quoted(std::string_view text);

}  // namespace platform
