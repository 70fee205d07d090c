// Tests of the filter's working-file names: only the prefix, four
// hexadecimal digits and ".TMP", in any case.
#include "platform/core/working_names.h"

#include <gtest/gtest.h>

#include "platform/core/utf.h"

namespace platform {
namespace {

TEST(WorkingNamesTest, OnlyThePrefixFourHexDigitsAndTmpInAnyCase) {
    // Each row pairs a root name with what WorkingFileOf must answer: nothing for short or long
    // digit runs, non-hex digits, another prefix, another or longer suffix, a missing dot, a
    // space, a non-ASCII first unit and the empty name.
    const struct {
        std::u16string name;
        std::optional<WorkingFile> kind;
    } cases[] = {
        {u"v1A2B.TMP", WorkingFile::kExpansion}, {u"V00ff.tmp", WorkingFile::kExpansion},
        {u"VFFFF.Tmp", WorkingFile::kExpansion}, {u"y0000.TMP", WorkingFile::kStaging},
        {u"YABCD.Tmp", WorkingFile::kStaging},   {u"Yabcd.TMP", WorkingFile::kStaging},
        {u"v12.TMP", std::nullopt},              {u"vXYZW.TMP", std::nullopt},
        {u"v12345.TMP", std::nullopt},           {u"x1234.TMP", std::nullopt},
        {u"w1A2B.TMP", std::nullopt},            {u"v1234.TXT", std::nullopt},
        {u"v1234.TMPX", std::nullopt},           {u"v1234TMP", std::nullopt},
        {u"v 123.TMP", std::nullopt},            {u"notes.txt", std::nullopt},
        {u"\u0169123.TMP", std::nullopt},        {u"", std::nullopt},
    };
    // Each failure prints its name, so the failing row can be found among the cases.
    for (const auto& c : cases) EXPECT_EQ(WorkingFileOf(c.name), c.kind) << Utf8FromUtf16Lossy(c.name);
}

}  // namespace
}  // namespace platform
