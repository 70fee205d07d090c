// Tests of the kernel-to-card name conversion and the case-insensitive keys
// the mount knows names by.
#include "mount/card_names.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace quillane::mount {
namespace {

// Each case pairs a kernel name with the errno CardName must return; the 255 and 256 pair pins the
// length limit at exactly 255 UTF-16 units, so one unit more turns success into ENAMETOOLONG.
TEST(CardNameTest, ConvertsOrRefuses) {
    struct {
        std::string utf8;
        int error;
        std::u16string name;
    } cases[] = {
        {"notes.txt", 0, u"notes.txt"},
        {"\xc3\xa9t\xc3\xa9.txt", 0, u"\u00e9t\u00e9.txt"},
        {"\xf0\x9f\x98\x80", 0, u"\U0001F600"},
        {"", EINVAL, u""},
        {".", EINVAL, u""},
        {"..", EINVAL, u""},
        {"a\\b", EINVAL, u""},
        {"a*", EINVAL, u""},
        {"what?", EINVAL, u""},
        {"bad\xff", EILSEQ, u""},
        {"\xc0\xaf", EILSEQ, u""},  // an overlong "/"
        {std::string(255, 'a'), 0, std::u16string(255, u'a')},
        {std::string(256, 'a'), ENAMETOOLONG, u""},
    };
    for (const auto& c : cases) {
        std::u16string name;
        EXPECT_EQ(CardName(c.utf8, name), c.error) << c.utf8;
        // The converted name is compared only on success; what CardName leaves in it after an
        // error is not checked.
        if (c.error == 0) {
            EXPECT_EQ(name, c.name) << c.utf8;
        }
    }
}

TEST(CardNameTest, KeysIgnoreCaseAndTrailingDotsAndSpaces) {
    EXPECT_EQ(NameKey(u"Notes.txt"), NameKey(u"NOTES.TXT"));
    // NameKey strips dots and spaces in any mix while they trail, so "notes. . " keys the same as
    // "notes".
    EXPECT_EQ(NameKey(u"notes"), NameKey(u"notes. . "));
    EXPECT_EQ(NameKey(u"\u00e9t\u00e9"), NameKey(u"\u00c9T\u00c9"));
    // Only trailing characters are dropped: an inner ".txt" or a leading dot still sets two names
    // apart.
    EXPECT_NE(NameKey(u"notes"), NameKey(u"notes.txt"));
    EXPECT_NE(NameKey(u".profile"), NameKey(u"profile"));
}

// Non-ASCII UTF-8 must come back byte for byte after CardName and then KernelName.
TEST(CardNameTest, KernelNamesRoundTrip) {
    std::u16string name;
    ASSERT_EQ(CardName("\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt", name), 0);
    EXPECT_EQ(KernelName(name), "\xc3\xa9t\xc3\xa9 \xe2\x82\xac.txt");
}

}  // namespace
}  // namespace quillane::mount
