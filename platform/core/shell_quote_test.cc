/*
 * Checks Quoted's exact output for each case, then passes the words from both ShellQuote and
 * Quoted through a real shell to confirm that each comes back as the original text in one word.
 */
#include "platform/core/shell_quote.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace platform {
namespace {

// Each text, quoted, comes back through a real shell as one word.
TEST(ShellQuoteTest, EveryTextIsOneWordThatAShellGivesBack) {
    const struct {
        std::string text;
        std::string quoted;  // by Quoted
    } cases[] = {
        {"/media/card", "/media/card"},
        {"a-b_c.d+e,f:g=h@i%j", "a-b_c.d+e,f:g=h@i%j"},
        {"", "''"},
        {"two words", "'two words'"},
        {"it's", "'it'\\''s'"},
        {"$HOME`x`;|&<>*?", "'$HOME`x`;|&<>*?'"},
        {"line\nbreak", "'line\nbreak'"},
        {"'", "''\\'''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Quoted(c.text), c.quoted);
        for (const std::string& word : {ShellQuote(c.text), Quoted(c.text)}) {
            // printf repeats '%s|' once per argument, so text that the shell split into several
            // words would come back with several bars.
            const std::string command = "printf '%s|' " + word;
            FILE* shell = ::popen(command.c_str(), "r");
            ASSERT_NE(shell, nullptr) << command;
            std::string back;
            for (int ch; (ch = std::fgetc(shell)) != EOF;) back += static_cast<char>(ch);
            // pclose gives the shell's exit status, which is 0 only when printf ran without error.
            EXPECT_EQ(::pclose(shell), 0) << command;
            EXPECT_EQ(back, c.text + "|");
        }
    }
}

}  // namespace
}  // namespace platform
