// SPDX-License-Identifier: MIT
// The blocks of a bit stream as the sample delivery takes them: complete
// blocks transformed, stopped ones handed on as unpacked, and the
// localization warning for a first column coded 31.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acm/block_source.h"
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/block_decoder.h"
#include "tests/support/acm_writer.h"

namespace dravix {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kWarningLine =
    "Warning: this ACM is probably from some localization. Try -l or -r options.\r\n";

// DecodedBlocks over bytes in memory, its console text captured.
struct Blocks {
    Bytes bytes;
    MemoryByteSource source;
    BitReader reader;
    BlockDecoder decoder;
    std::string console;
    DecodedBlocks blocks;

    Blocks(Bytes data, int levels, int rows, RawBlocks raw = RawBlocks::None, bool withConsole = true)
        : bytes(std::move(data)),
          source(bytes),
          reader(source),
          decoder(BlockGeometry::Of(levels, rows), raw),
          blocks(reader, decoder, raw,
                 withConsole ? platform::ConsoleSink([this](std::string_view text) { console += text; })
                             : platform::ConsoleSink()) {}

    std::vector<std::int32_t> Next(bool& complete) {
        const SourceBlock block = blocks.NextBlock();
        complete = block.Complete;
        return {block.Values, block.Values + decoder.Geometry().BlockSize};
    }
};

// Levels 1: block 5, 7 transforms to 6, 4. A stopped block is handed on as
// unpacked (column 1 keeping the 4 of the block before) and leaves the
// transform's memory alone: the next block 1, 2 goes on from 5, 7 and
// becomes 21, -6.
TEST(DecodedBlocks, CompleteBlocksTransformedStoppedOnesNot) {
    tools::AcmWriter w;
    w.BlockHead(3, 1);
    w.Column(4, {5});
    w.Column(4, {7});
    w.BlockHead(3, 1);
    w.Column(4, {1});
    w.Code(25);
    w.BlockHead(3, 1);
    w.Column(4, {1});
    w.Column(4, {2});
    Blocks b(w.Finish(), 1, 1);
    bool complete = false;
    EXPECT_EQ(b.Next(complete), (std::vector<std::int32_t>{6, 4}));
    EXPECT_TRUE(complete);
    EXPECT_EQ(b.Next(complete), (std::vector<std::int32_t>{1, 4}));
    EXPECT_FALSE(complete);
    EXPECT_EQ(b.Next(complete), (std::vector<std::int32_t>{21, -6}));
    EXPECT_TRUE(complete);
    EXPECT_EQ(b.console, "");
}

// Code 31 at the first column of the first block, read in no localization
// variant: the warning, once; later 31s at a first column say nothing.
TEST(DecodedBlocks, WarningOnceForCode31AtTheVeryFirstColumn) {
    tools::AcmWriter w;
    w.BlockHead(0, 0);
    w.Code(31);
    w.BlockHead(0, 0);
    w.Code(31);
    w.BlockHead(0, 0);
    w.Code(0);
    w.Code(31);
    w.BlockHead(3, 5);
    w.Column(4, {1, -1});
    w.Column(4, {7, -8});
    Blocks b(w.Finish(), 1, 2);
    bool complete = true;
    b.Next(complete);
    EXPECT_FALSE(complete);
    EXPECT_EQ(b.console, kWarningLine);
    b.Next(complete);
    EXPECT_FALSE(complete);
    b.Next(complete);
    EXPECT_FALSE(complete);
    // Each stop left the reader right after its code: this block is whole.
    b.Next(complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(b.decoder.Amplitudes()[7], 35);
    EXPECT_EQ(b.console, kWarningLine) << "printed once";
}

TEST(DecodedBlocks, NoWarningWhenTheFirstColumnIsOrdinary) {
    tools::AcmWriter w;
    w.BlockHead(0, 0);
    w.Code(0);
    w.Code(31);
    w.BlockHead(0, 0);
    w.Code(31);
    Blocks b(w.Finish(), 1, 2);
    bool complete = true;
    b.Next(complete);
    EXPECT_FALSE(complete);
    b.Next(complete);
    EXPECT_FALSE(complete);
    EXPECT_EQ(b.console, "");
}

// In a localization variant a first column coded 31 is a raw block: no
// warning, and the block is handed on as its raw values.
TEST(DecodedBlocks, NoWarningInALocalizationVariant) {
    for (const RawBlocks raw : {RawBlocks::Bits16, RawBlocks::Bits8}) {
        const int width = raw == RawBlocks::Bits16 ? 16 : 8;
        const int shift = raw == RawBlocks::Bits16 ? 1 : 9;
        tools::AcmWriter w;
        w.BlockHead(0, 0);
        w.Code(31);
        for (const std::uint32_t v : {3u, 1u, 4u, 1u}) w.Bits(v, width);
        Blocks b(w.Finish(), 1, 2, raw);
        bool complete = true;
        EXPECT_EQ(b.Next(complete), (std::vector<std::int32_t>{3 << shift, 1 << shift, 4 << shift, 1 << shift}));
        EXPECT_FALSE(complete);
        EXPECT_EQ(b.console, "");
    }
}

// Without a console the warning goes nowhere and decoding goes on.
TEST(DecodedBlocks, NoConsoleNoWarning) {
    tools::AcmWriter w;
    w.BlockHead(0, 0);
    w.Code(31);
    w.BlockHead(2, 3);
    w.Column(3, {1, -1});
    w.Column(3, {2, 0});
    Blocks b(w.Finish(), 1, 2, RawBlocks::None, false);
    bool complete = true;
    b.Next(complete);
    EXPECT_FALSE(complete);
    b.Next(complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(b.console, "");
}

}  // namespace
}  // namespace dravix
