#include "mount/mount_points.h"

#include <gtest/gtest.h>

namespace quillane::mount {
namespace {

// Mount points are compared decoded (platform/core/mount_field.h).
TEST(MountPointsTest, TheRootIsAMountPointAndAMissingFolderIsNot) {
    EXPECT_TRUE(IsMountPoint("/"));
    EXPECT_FALSE(IsMountPoint("/no/such/folder"));
}

}  // namespace
}  // namespace quillane::mount
