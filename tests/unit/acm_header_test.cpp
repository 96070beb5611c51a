// SPDX-License-Identifier: MIT
// The ACM header: its fields, the geometry they give, what it refuses, and
// that it takes exactly its 14 bytes of the stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "acm/acm_header.h"
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "platform/error.h"
#include "tests/support/acm_writer.h"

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

struct Expected {
    std::uint32_t samples;
    std::int32_t channels, rate, levels, rows;
    // The geometry: Columns, BlockSize, TransformMemWords, PassRows, PassSize.
    std::int32_t columns, blockSize, memWords, passRows, passSize;
};

struct AcceptedCase {
    const char* name;
    Bytes bytes;
    Expected e;
};

const Bytes kExampleHeader = {0x97, 0x28, 0x03, 0x01, 0x00, 0x10, 0x00, 0x00, 0x02, 0x00, 0x22, 0x56, 0x07, 0x01};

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
        {"Levels15Rows4095",
         Header(7, 1, 22050, 15, 4095),
         {7, 1, 22050, 15, 4095, 32768, 32768 * 4095, 49150, 1, 32768}},
        {"SampleCountZero", Header(0, 2, 22050, 7, 16), {0, 2, 22050, 7, 16, 128, 2048, 190, 14, 1792}},
        // Both halves of the sample count: low + 65536 * high.
        {"SampleCountHighHalf", Header(0x0003ABCD, 1, 22050, 2, 4), {0x0003ABCD, 1, 22050, 2, 4, 4, 16, 4, 510, 2040}},
        {"LargestSampleCount",
         Header((1u << 30) - 1u, 1, 22050, 1, 1),
         {(1u << 30) - 1u, 1, 22050, 1, 1, 2, 2, 1, 1022, 2044}},
        {"ChannelsAndRateZero", Header(3, 0, 0, 0, 3), {3, 0, 0, 0, 3, 1, 3, 0, 2046, 2046}},
        {"ChannelsAndRateMax", Header(3, 65535, 65535, 0, 3), {3, 65535, 65535, 0, 3, 1, 3, 0, 2046, 2046}},
        // An empty sound: no rows and no samples.
        {"RowsZeroNoSamples", Header(0, 1, 22050, 3, 0), {0, 1, 22050, 3, 0, 8, 0, 10, 254, 2032}},
        // Cut short: the missing bytes read as zero.
        {"OnlyMagicAndVersion", Bytes{0x97, 0x28, 0x03, 0x01}, {0, 0, 0, 0, 0, 1, 0, 0, 2046, 2046}},
        {"CutAfterChannelsLowByte", Cut(Header(0, 2, 22050, 7, 16), 9), {0, 2, 0, 0, 0, 1, 0, 0, 2046, 2046}},
        // 13 bytes: the low byte of the last word holds Levels 7 and the low
        // nibble of Rows (1); its high byte is missing.
        {"CutBeforeLastByte", Cut(Header(16, 2, 22050, 7, 0x101), 13), {16, 2, 22050, 7, 1, 128, 128, 190, 14, 1792}},
    };
}

class AcmHeaderAccepted : public ::testing::TestWithParam<AcceptedCase> {};

TEST_P(AcmHeaderAccepted, FieldsGeometryAndPosition) {
    const AcceptedCase& c = GetParam();
    Bytes bytes = c.bytes;
    const bool complete = bytes.size() == 14;
    if (complete) bytes.push_back(0xC6);  // the first byte of the block data
    MemoryByteSource source(bytes);
    BitReader reader(source);
    const AcmHeader h = ReadAcmHeader(reader);
    const Expected& e = c.e;

    EXPECT_EQ(h.SampleCount, e.samples);
    EXPECT_EQ(h.Channels, e.channels);
    EXPECT_EQ(h.Rate, e.rate);
    EXPECT_EQ(h.Levels, e.levels);
    EXPECT_EQ(h.Rows, e.rows);
    const BlockGeometry g = h.Geometry();
    EXPECT_EQ(g.Levels, e.levels);
    EXPECT_EQ(g.Rows, e.rows);
    EXPECT_EQ(g.Columns, e.columns);
    EXPECT_EQ(g.BlockSize, e.blockSize);
    EXPECT_EQ(g.TransformMemWords(), e.memWords);
    EXPECT_EQ(g.PassRows, e.passRows);
    EXPECT_EQ(g.PassSize, e.passSize);

    // The header takes exactly 14 bytes: the block data follows at once.
    EXPECT_EQ(reader.BitPosition(), 112u);
    EXPECT_EQ(reader.Read(8), complete ? 0xC6u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, AcmHeaderAccepted, ::testing::ValuesIn(AcceptedCases()),
                         [](const auto& p) { return std::string(p.param.name); });

struct RefusedCase {
    const char* name;
    Bytes bytes;
    const char* message;
};

std::vector<RefusedCase> RefusedCases() {
    return {
        {"MagicThirdByte04", RawHeader(0x042897, 1, 16), kNotAcmMessage},
        {"MagicFirstByte96", RawHeader(0x032896, 1, 16), kNotAcmMessage},
        {"MagicZero", RawHeader(0, 1, 16), kNotAcmMessage},
        {"Version0", RawHeader(0x032897, 0, 16), kNotAcmMessage},
        {"Version2", RawHeader(0x032897, 2, 16), kNotAcmMessage},
        {"Version255", RawHeader(0x032897, 255, 16), kNotAcmMessage},
        {"EmptyInput", Bytes{}, kNotAcmMessage},
        {"TwoBytes", Bytes{0x97, 0x28}, kNotAcmMessage},
        {"ThreeBytesNoVersion", Bytes{0x97, 0x28, 0x03}, kNotAcmMessage},
        // No rows: a sound that declares samples could never deliver one.
        {"RowsZeroWithSamples", Header(1, 1, 22050, 4, 0), kNotAcmMessage},
        {"RowsZeroWithTooManySamples", Header(1u << 30, 1, 22050, 4, 0), kNotAcmMessage},
        {"CutBeforeLevelsWithSamples", Cut(Header(40, 1, 22050, 2, 10), 12), kNotAcmMessage},
        // Twice these counts does not fit the WAV file's signed data size.
        {"SampleCount2Pow30", Header(1u << 30, 1, 22050, 1, 16), kSampleCountTooLargeMessage},
        {"SampleCount2Pow31", Header(1u << 31, 1, 22050, 1, 16), kSampleCountTooLargeMessage},
        {"SampleCountMax", Header(0xFFFFFFFFu, 1, 22050, 1, 16), kSampleCountTooLargeMessage},
    };
}

class AcmHeaderRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(AcmHeaderRefused, RaisesItsMessage) {
    const RefusedCase& c = GetParam();
    MemoryByteSource source(c.bytes);
    BitReader reader(source);
    try {
        ReadAcmHeader(reader);
        FAIL() << "the header was accepted";
    } catch (const DravixError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, AcmHeaderRefused, ::testing::ValuesIn(RefusedCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The texts the front end prints: the format's own, and the limit stated.
TEST(AcmHeader, MessageTexts) {
    EXPECT_STREQ(kNotAcmMessage, "File does not appear to be a valid ACM file");
    EXPECT_STREQ(kSampleCountTooLargeMessage,
                 "Sample count too large (the sound must hold fewer than 1073741824 samples)");
}

}  // namespace
}  // namespace dravix
