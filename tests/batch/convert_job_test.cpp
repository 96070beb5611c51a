// SPDX-License-Identifier: MIT
// One file of the batch written from a test sample source: the bytes of the
// WAV, and where in its cache line each read's buffer lies, which must be
// where the bytes will lie in the file's pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "acm/sample_source.h"
#include "platform/memory.h"
#include "programs/dravix-batch/convert_job.h"
#include "tests/support/acm_writer.h"
#include "tests/support/byte_pattern.h"
#include "tests/support/expected_wav.h"
#include "tests/support/scratch_dir.h"

namespace dravix::batch {
namespace {

using dravix::testing::Channels;
using dravix::testing::ExpectedWav;
using dravix::testing::Pattern;
using dravix::testing::PatternByte;
using dravix::testing::ScratchDir;

constexpr std::int32_t kMiB = 1048576;
constexpr std::int32_t kUnlimited = std::numeric_limits<std::int32_t>::max();

// Declares a size, delivers a number of bytes, at most chunk per read, and
// records where each read's buffer starts in its line and how many bytes
// came before it.
class TestSource final : public SampleSource {
public:
    TestSource(std::int32_t declared, std::int64_t deliverable, std::int32_t chunk)
        : declared_(declared),
          deliverable_(deliverable),
          chunk_(chunk) {}
    std::int32_t ByteSize() const override { return declared_; }
    std::int32_t Read(std::uint8_t* buffer, std::int32_t count) override {
        const std::int64_t n = std::min<std::int64_t>({count, chunk_, deliverable_ - delivered_});
        if (n > 0) reads.push_back({reinterpret_cast<std::uintptr_t>(buffer) % platform::kLineBytes, delivered_});
        for (std::int64_t i = 0; i < n; ++i) buffer[i] = PatternByte(delivered_ + i);
        delivered_ += n;
        return static_cast<std::int32_t>(n);
    }

    struct ReadPlace {
        std::uintptr_t lineOffset;
        std::int64_t before;  // bytes of samples delivered before the read
    };
    std::vector<ReadPlace> reads;

private:
    std::int32_t declared_;
    std::int64_t deliverable_;
    std::int32_t chunk_;
    std::int64_t delivered_ = 0;
};

struct FileCase {
    const char* name;
    std::int32_t declared;
    std::int64_t delivered;
    std::int32_t chunk;
};

void PrintTo(const FileCase& c, std::ostream* out) { *out << c.name; }

const FileCase kFileCases[] = {
    {"OneWrite", 40000, 40000, kUnlimited},
    {"FullBuffers", 3 * kMiB + 100, 3 * kMiB + 100, kUnlimited},
    // Reads that end inside a line move where the next bytes must go.
    {"ShortReads", 2 * kMiB + 6, 2 * kMiB + 6, 1000},
    {"EndsEarlyInTheBuffer", 10000, 6002, kUnlimited},
    {"EndsEarlyAfterWrites", 3000000, 1500006, 70000},
};

class FileWrites : public ::testing::TestWithParam<FileCase> {};

TEST_P(FileWrites, EachReadLiesInItsLineAsInTheFile) {
    const FileCase& c = GetParam();
    ScratchDir scratch;
    const Job job{"x.acm", "x.acm", scratch / "x.wav", ""};
    TestSource source(c.declared, c.delivered, c.chunk);
    WorkBuffer work;
    std::uint64_t bytes = 0;
    {
        NewOutputFile file(job.OutputPath, 1, false);
        bytes = ConvertToFile(job, WavFormat{}, source, file, work);
        ASSERT_TRUE(file.Commit(false));
    }
    ASSERT_FALSE(source.reads.empty());
    for (const auto& read : source.reads) {
        const auto fileOffset = static_cast<std::uint64_t>(kWavHeaderSize) + static_cast<std::uint64_t>(read.before);
        EXPECT_EQ(read.lineOffset, fileOffset % platform::kLineBytes) << "after " << read.before << " bytes";
    }
    const auto expected = ExpectedWav(Channels::Stereo, "x.acm", Pattern(c.delivered));
    EXPECT_EQ(bytes, expected.size());
    EXPECT_EQ(tools::ReadFile(job.OutputPath), expected);
}

INSTANTIATE_TEST_SUITE_P(Batch, FileWrites, ::testing::ValuesIn(kFileCases),
                         [](const ::testing::TestParamInfo<FileCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace dravix::batch
