#include "platform/core/small_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace platform {
namespace {

TEST(SmallFileTest, ReadsWholeOrUpToTheLimitAndAnswersNothingForWhatCannotBeRead) {
    char folder[] = "/tmp/small-file-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/note";
    std::ofstream(file) << "held by quillane mount";

    EXPECT_EQ(ReadSmallFile(file), "held by quillane mount");
    EXPECT_EQ(ReadSmallFile(file, 4), "held");
    // A /proc entry says size 0 and still has text.
    EXPECT_NE(ReadSmallFile("/proc/self/cmdline").value_or(""), "");
    EXPECT_EQ(ReadSmallFile(std::string(folder) + "/absent"), std::nullopt);
    // A folder opens and fails at its first read (EISDIR).
    EXPECT_EQ(ReadSmallFile(folder), std::nullopt);

    ::unlink(file.c_str());
    ::rmdir(folder);
}

}  // namespace
}  // namespace platform
