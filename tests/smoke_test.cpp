// SPDX-License-Identifier: MIT
// End-to-end checks of the ACM stream on small writer-made streams whose
// samples are worked out by hand from the format's rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "acm/acm_stream.h"
#include "acm/block_source.h"
#include "bitstream/byte_source.h"
#include "tests/support/acm_writer.h"

namespace dravix {
namespace {

std::vector<std::int16_t> Samples(const std::vector<std::uint8_t>& bytes, std::int32_t count) {
    std::vector<std::int16_t> out;
    for (std::int32_t i = 0; i + 1 < count; i += 2) {
        const auto lo = bytes[static_cast<std::size_t>(i)];
        const auto hi = bytes[static_cast<std::size_t>(i) + 1];
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8)));
    }
    return out;
}

// Every sample of the stream, read six bytes at a time until the stream
// gives no more.
std::vector<std::int16_t> DecodeAll(const std::vector<std::uint8_t>& bytes, RawBlocks variant = RawBlocks::None) {
    MemoryByteSource source(bytes);
    AcmStream stream(source, AcmOptions{variant, {}});
    std::vector<std::int16_t> samples;
    std::vector<std::uint8_t> buffer(6);
    for (;;) {
        const std::int32_t n = stream.Read(buffer.data(), 6);
        if (n == 0) break;
        const auto part = Samples(buffer, n);
        samples.insert(samples.end(), part.begin(), part.end());
    }
    return samples;
}

// Levels 2, Rows 1, the amplitudes the identity: the block 10, 20, 30, 40
// transforms to 11, 2, 42, -38 (level 1 pairs 10 with 30 and 20 with 40,
// giving 10, 20, -10, 0; the offset step 11, 20, -9, 0; level 2 then 11, 2,
// 42, -38), delivered shifted right by 2 toward minus infinity.
TEST(Smoke, TransformWorkedExampleThroughTheStream) {
    tools::AcmWriter w;
    w.Header(4, 1, 22050, 2, 1);
    w.BlockHead(15, 1);
    for (int v : {10, 20, 30, 40}) w.Column(16, {v});
    const auto bytes = w.Finish();

    MemoryByteSource source(bytes);
    AcmStream stream(source, AcmOptions{});
    EXPECT_EQ(stream.Header().SampleCount, 4u);
    EXPECT_EQ(stream.Header().Channels, 1);
    EXPECT_EQ(stream.Header().Rate, 22050);
    EXPECT_EQ(stream.ByteSize(), 8);
    EXPECT_EQ(DecodeAll(bytes), (std::vector<std::int16_t>{2, 0, 10, -10}));
}

// Levels 1: block 5, 7 becomes 6, 4; the next block 1, 2 (through two
// prefix codings) goes on from the memory 5, 7 and becomes 21, -6.
// Shifted by 1: 3, 2, 10, -3.
TEST(Smoke, LevelOneCarriesStateAcrossBlocks) {
    tools::AcmWriter w;
    w.Header(4, 1, 22050, 1, 1);
    w.BlockHead(3, 1);
    w.Column(4, {5});
    w.Column(4, {7});
    w.BlockHead(3, 1);
    w.Column(18, {1});  // A(+1) = 1
    w.Column(21, {2});  // A(+2) = 2
    EXPECT_EQ(DecodeAll(w.Finish()), (std::vector<std::int16_t>{3, 2, 10, -3}));
}

TEST(Smoke, RawBlockInTheLevcorpVariant) {
    tools::AcmWriter w;
    w.Header(3, 1, 22050, 0, 3);
    w.BlockHead(0, 0);
    w.Code(31);
    w.Raw16(1);
    w.Raw16(0xFFFF);
    w.Raw16(0x1234);
    EXPECT_EQ(DecodeAll(w.Finish(), RawBlocks::Bits16), (std::vector<std::int16_t>{1, -1, 0x1234}));
}

// A first column coded 31 read in no variant: the warning reaches the
// console once; the stopped block ends the first read with nothing, and
// the blocks after it decode as in LevelOneCarriesStateAcrossBlocks.
TEST(Smoke, LocalizationWarningReachesTheConsoleOnce) {
    tools::AcmWriter w;
    w.Header(4, 1, 22050, 1, 1);
    w.BlockHead(0, 0);
    w.Code(31);
    w.BlockHead(3, 1);
    w.Column(4, {5});
    w.Column(4, {7});
    w.BlockHead(3, 1);
    w.Column(4, {1});
    w.Column(4, {2});
    const auto bytes = w.Finish();

    std::string console;
    MemoryByteSource source(bytes);
    AcmStream stream(source, AcmOptions{RawBlocks::None, [&console](std::string_view text) { console += text; }});
    std::vector<std::uint8_t> buffer(64);
    EXPECT_EQ(stream.Read(buffer.data(), 64), 0);
    EXPECT_EQ(console, std::string(kLocalizationWarning) + "\r\n");
    EXPECT_EQ(console, "Warning: this ACM is probably from some localization. Try -l or -r options.\r\n");
    const std::int32_t n = stream.Read(buffer.data(), 64);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(Samples(buffer, n), (std::vector<std::int16_t>{3, 2, 10, -3}));
    EXPECT_EQ(stream.Read(buffer.data(), 64), 0);
    EXPECT_EQ(console, std::string(kLocalizationWarning) + "\r\n") << "printed once";
}

}  // namespace
}  // namespace dravix
