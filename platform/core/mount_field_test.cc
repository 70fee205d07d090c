#include "platform/core/mount_field.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(MountFieldTest, OctalEscapesAreDecodedAndNothingElse) {
    const struct {
        std::string field;
        std::string path;
    } cases[] = {
        {"/media/card", "/media/card"},
        {"/media/my\\040card", "/media/my card"},
        {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
        {"/cut\\04", "/cut\\04"},    // too short to be an escape
        {"/not\\089", "/not\\089"},  // 8 is no octal digit
    };
    for (const auto& c : cases) EXPECT_EQ(DecodedMountField(c.field), c.path) << c.field;
}

}  // namespace
}  // namespace platform
