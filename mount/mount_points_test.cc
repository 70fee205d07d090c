#include "mount/mount_points.h"

#include <gtest/gtest.h>

namespace quillane::mount {
namespace {

TEST(MountPointsTest, MountinfoPathsAreUnescapedAndTheRootIsAMountPoint) {
    const struct {
        std::string field;
        std::string path;
    } cases[] = {
        {"/media/card", "/media/card"},
        {"/media/my\\040card", "/media/my card"},
        {"/a\\011b\\012c\\134d", "/a\tb\nc\\d"},
        {"/cut\\04", "/cut\\04"},     // too short to be an escape
        {"/not\\089", "/not\\089"},   // 8 is no octal digit
    };
    for (const auto& c : cases) EXPECT_EQ(UnescapedMountPath(c.field), c.path) << c.field;
    EXPECT_TRUE(IsMountPoint("/"));
    EXPECT_FALSE(IsMountPoint("/no/such/folder"));
}

}  // namespace
}  // namespace quillane::mount
