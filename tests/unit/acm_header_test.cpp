// The ACM header: checks, derived geometry and the decoder state it builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "acm/acm_header.h"
#include "acm/byte_source.h"
#include "decode/decoder_context.h"
#include "platform/error.h"
#include "tools/acm_writer.h"

namespace dravix {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes Header(std::uint32_t samples, std::uint16_t channels, std::uint16_t rate, int levels, int rows) {
    tools::AcmWriter w;
    w.Header(samples, channels, rate, levels, rows);
    return w.Finish();
}

Bytes RawHeader(std::uint32_t magic, std::uint8_t version, std::uint32_t samples) {
    tools::AcmWriter w;
    w.RawHeader(magic, version, samples, 1, 22050, 0x0101);  // Levels 1, Rows 16
    return w.Finish();
}

Bytes Cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

struct Geometry {
    std::uint32_t samples;
    std::int32_t channels, rate, levels, rows;
    std::int32_t columns, blockSize, memWords, passRows, passSize;
};

struct AcceptedCase {
    const char* name;
    Bytes bytes;
    Geometry g;
};

const Bytes kExampleHeader = {0x97, 0x28, 0x03, 0x01, 0x00, 0x10, 0x00,
                              0x00, 0x02, 0x00, 0x22, 0x56, 0x07, 0x01};

std::vector<AcceptedCase> AcceptedCases() {
    return {
        {"Example", kExampleHeader, {4096, 2, 22050, 7, 16, 128, 2048, 190, 14, 1792}},
        {"Levels0", Header(5, 1, 22050, 0, 5), {5, 1, 22050, 0, 5, 1, 5, 0, 2046, 2046}},
        {"Levels1", Header(6, 1, 22050, 1, 3), {6, 1, 22050, 1, 3, 2, 6, 1, 1022, 2044}},
        {"Levels7", Header(128, 2, 44100, 7, 1), {128, 2, 44100, 7, 1, 128, 128, 190, 14, 1792}},
        {"Levels9", Header(1024, 1, 22050, 9, 2), {1024, 1, 22050, 9, 2, 512, 1024, 766, 2, 1024}},
        {"Levels10", Header(1, 1, 22050, 10, 1), {1, 1, 22050, 10, 1, 1024, 1024, 1534, 1, 1024}},
        {"Levels12", Header(1, 1, 22050, 12, 1), {1, 1, 22050, 12, 1, 4096, 4096, 6142, 1, 4096}},
        {"Levels15", Header(1, 1, 22050, 15, 1), {1, 1, 22050, 15, 1, 32768, 32768, 49150, 1, 32768}},
        {"Rows4095", Header(9, 1, 22050, 0, 4095), {9, 1, 22050, 0, 4095, 1, 4095, 0, 2046, 2046}},
        {"SampleCountZero", Header(0, 2, 22050, 7, 16), {0, 2, 22050, 7, 16, 128, 2048, 190, 14, 1792}},
        // Both halves of the sample count: low + 65536 * high.
        {"SampleCountHighHalf", Header(0x0003ABCD, 1, 22050, 2, 4), {0x0003ABCD, 1, 22050, 2, 4, 4, 16, 4, 510, 2040}},
        {"LargestSampleCount", Header((1u << 30) - 1u, 1, 22050, 1, 1), {(1u << 30) - 1u, 1, 22050, 1, 1, 2, 2, 1, 1022, 2044}},
        {"ChannelsAndRateZero", Header(3, 0, 0, 0, 3), {3, 0, 0, 0, 3, 1, 3, 0, 2046, 2046}},
        {"ChannelsAndRateMax", Header(3, 65535, 65535, 0, 3), {3, 65535, 65535, 0, 3, 1, 3, 0, 2046, 2046}},
        // An empty sound: no rows and no samples.
        {"RowsZeroNoSamples", Header(0, 1, 22050, 3, 0), {0, 1, 22050, 3, 0, 8, 0, 10, 254, 2032}},
        // Cut short: the missing bytes read as zero.
        {"OnlyMagicAndVersion", Bytes{0x97, 0x28, 0x03, 0x01}, {0, 0, 0, 0, 0, 1, 0, 0, 2046, 2046}},
        {"CutAfterChannelsLowByte", Cut(Header(0, 2, 22050, 7, 16), 9), {0, 2, 0, 0, 0, 1, 0, 0, 2046, 2046}},
        // 13 bytes: the low byte of the last word holds Levels 7 and the
        // low nibble of Rows (1); its high byte is missing.
        {"CutBeforeLastByte", Cut(Header(16, 2, 22050, 7, 0x101), 13), {16, 2, 22050, 7, 1, 128, 128, 190, 14, 1792}},
    };
}

class AcmHeaderAccepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcmHeaderAccepted, GeometryAndState) {
    const AcceptedCase& c = GetParam();
    Bytes bytes = c.bytes;
    const bool complete = bytes.size() == 14;
    if (complete) bytes.push_back(0xC6);  // the first byte of the block data
    MemoryByteSource source(bytes);
    DecoderContext context;
    const AcmStreamInfo info = AcmStreamCreate(context, source);
    ASSERT_NE(info.Stream, nullptr);
    const AcmStream& s = *info.Stream;
    const Geometry& g = c.g;

    EXPECT_EQ(info.SampleCount, g.samples);
    EXPECT_EQ(info.Channels, g.channels);
    EXPECT_EQ(info.Rate, g.rate);
    EXPECT_EQ(s.SamplesLeft, static_cast<std::int32_t>(g.samples));
    EXPECT_EQ(s.Channels, g.channels);
    EXPECT_EQ(s.Rate, g.rate);
    EXPECT_EQ(s.Levels, g.levels);
    EXPECT_EQ(s.Rows, g.rows);
    EXPECT_EQ(s.Columns, g.columns);
    EXPECT_EQ(s.BlockSize, g.blockSize);
    EXPECT_EQ(s.PassRows, g.passRows);
    EXPECT_EQ(s.PassSize, g.passSize);
    EXPECT_EQ(s.TransformMem.size(), static_cast<std::size_t>(g.memWords));
    EXPECT_EQ(s.TransformMem.data() == nullptr, g.memWords == 0);
    EXPECT_EQ(s.Block.size(), static_cast<std::size_t>(g.blockSize));
    EXPECT_EQ(s.OutLeft, 0);

    // Everything the decoder reads before writing starts at zero.
    for (std::size_t i = 0; i < s.TransformMem.size(); ++i) ASSERT_EQ(s.TransformMem[i], 0u) << i;
    for (std::size_t i = 0; i < s.Block.size(); ++i) ASSERT_EQ(s.Block[i], 0) << i;
    ASSERT_EQ(context.AmpTable.size(), 65536u);
    EXPECT_EQ(context.AmpMiddle, context.AmpTable.data() + 32768);
    for (std::size_t i = 0; i < 65536; ++i) ASSERT_EQ(context.AmpTable[i], 0) << i;

    // The header used exactly 14 bytes: the reader stands on the first bit
    // of the block data with nothing left in the accumulator.
    AcmStream& reader = *info.Stream;
    EXPECT_EQ(reader.BitCount, 0);
    EXPECT_EQ(ReadBits(reader, 8), complete ? 0xC6u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, AcmHeaderAccepted, ::testing::ValuesIn(AcceptedCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The format's one error text, and the start of the too-large refusal.
constexpr const char* kNotAcm = "File does not appear to be a valid ACM file";
constexpr const char* kTooLarge = "Sample count too large";

struct RefusedCase {
    const char* name;
    Bytes bytes;
    const char* message;  // the whole message, or its start for kTooLarge
};

std::vector<RefusedCase> RefusedCases() {
    return {
        {"MagicThirdByte04", RawHeader(0x042897, 1, 16), kNotAcm},
        {"MagicFirstByte96", RawHeader(0x032896, 1, 16), kNotAcm},
        {"Version0", RawHeader(0x032897, 0, 16), kNotAcm},
        {"Version2", RawHeader(0x032897, 2, 16), kNotAcm},
        {"Version255", RawHeader(0x032897, 255, 16), kNotAcm},
        {"EmptyFile", Bytes{}, kNotAcm},
        {"TwoBytes", Bytes{0x97, 0x28}, kNotAcm},
        {"ThreeBytesNoVersion", Bytes{0x97, 0x28, 0x03}, kNotAcm},
        // No rows: a sound that declares samples could never deliver one.
        {"RowsZeroWithSamples", Header(1, 1, 22050, 4, 0), kNotAcm},
        {"CutBeforeLevelsWithSamples", Cut(Header(40, 1, 22050, 2, 10), 12), kNotAcm},
        // Twice these counts does not fit the WAV file's signed data size.
        {"SampleCount2Pow30", Header(1u << 30, 1, 22050, 1, 16), kTooLarge},
        {"SampleCount2Pow31", Header(1u << 31, 1, 22050, 1, 16), kTooLarge},
        {"SampleCountMax", Header(0xFFFFFFFFu, 1, 22050, 1, 16), kTooLarge},
    };
}

class AcmHeaderRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(AcmHeaderRefused, RaisesItsMessage) {
    const RefusedCase& c = GetParam();
    MemoryByteSource source(c.bytes);
    DecoderContext context;
    try {
        AcmStreamCreate(context, source);
        FAIL() << "the header was accepted";
    } catch (const DravixError& e) {
        const std::string message = e.what();
        if (c.message == kTooLarge) {
            EXPECT_EQ(message.rfind(kTooLarge, 0), 0u) << message;
        } else {
            EXPECT_EQ(message, c.message);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AcmHeaderRefused, ::testing::ValuesIn(RefusedCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Each stream gets a fresh, zeroed amplitude table, whatever the previous
// stream of the same context left in its own.
TEST(AcmHeader, EveryStreamGetsAFreshZeroedAmpTable) {
    DecoderContext context;
    const Bytes bytes = Header(16, 1, 22050, 2, 4);
    MemoryByteSource first(bytes);
    const AcmStreamInfo a = AcmStreamCreate(context, first);
    for (std::int32_t i = -32768; i < 32768; ++i) context.AmpMiddle[i] = 0x1234;
    MemoryByteSource second(bytes);
    const AcmStreamInfo b = AcmStreamCreate(context, second);
    ASSERT_EQ(context.AmpTable.size(), 65536u);
    for (std::int32_t i = -32768; i < 32768; ++i) ASSERT_EQ(context.AmpMiddle[i], 0) << i;
}

}  // namespace
}  // namespace dravix
