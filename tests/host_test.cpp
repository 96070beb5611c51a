// SPDX-License-Identifier: MIT
// The host layer's file errors: each failing open gives the message of its
// error code, whichever host the program runs on.
#include <gtest/gtest.h>

#include <stdlib.h>

#if defined(__linux__)
#include <sched.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/error.h"
#include "platform/host.h"

namespace dravix::platform {
namespace {

namespace fs = std::filesystem;

struct OpenCase {
    const char* Name;
    const char* Path;  // relative to a scratch directory holding dir/ and dir/file
    const char* Message;
};

class HostOpenRead : public testing::TestWithParam<OpenCase> {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "dravix-host-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        fs::create_directories(root_ / "dir");
        File::Create((root_ / "dir" / "file").string()).Close();
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path root_;
};

TEST_P(HostOpenRead, RaisesTheMessageOfTheErrorCode) {
    const std::string path = *GetParam().Path == '\0' ? std::string() : (root_ / GetParam().Path).string();
    try {
        File::OpenRead(path);
        FAIL() << "opened " << path;
    } catch (const DravixError& error) {
        EXPECT_STREQ(error.what(), GetParam().Message);
    }
}

const OpenCase kOpenCases[] = {
    {"MissingFile", "dir/none", "File not found"},
    {"MissingDirectory", "nodir/file", "Invalid filename"},
    {"FileUsedAsDirectory", "dir/file/x", "Invalid filename"},
    {"Directory", "dir", "File access denied"},
    // An empty name designates no file in any directory.
    {"EmptyName", "", "Invalid filename"},
};

INSTANTIATE_TEST_SUITE_P(Paths, HostOpenRead, testing::ValuesIn(kOpenCases),
                         [](const testing::TestParamInfo<OpenCase>& param) { return std::string(param.param.Name); });

TEST(HostOpenRead, ExistingFileOpensAndReadsToItsEnd) {
    const fs::path path = fs::temp_directory_path() / "dravix-host-existing";
    File out = File::Create(path.string());
    out.Write("abc", 3);
    out.Close();
    File in = File::OpenRead(path.string());
    char bytes[8] = {};
    EXPECT_EQ(in.ReadUpTo(bytes, sizeof bytes), 3u);
    EXPECT_STREQ(bytes, "abc");
    try {
        in.ReadExact(bytes, 1);
        FAIL() << "read past the end";
    } catch (const DravixError& error) {
        EXPECT_STREQ(error.what(), "Read beyond end of file");
    }
    fs::remove(path);
}

#if defined(__linux__)
// The processors the program counts are those its affinity allows: pinned to
// one, it counts one (and then decodes on one thread), whatever the machine has.
TEST(HostProcessors, AffinityLimitsTheCount) {
    cpu_set_t saved;
    ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
    const unsigned all = UsableProcessors();
    EXPECT_GE(all, 1u);
    EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&saved)));
    std::size_t first = 0;
    while (!CPU_ISSET(first, &saved)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    const unsigned pinned = UsableProcessors();
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
    EXPECT_EQ(pinned, 1u);
}
#endif

}  // namespace
}  // namespace dravix::platform
