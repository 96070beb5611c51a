// SPDX-License-Identifier: MIT
// The block decoder: the block head and the amplitude table it rebuilds,
// blocks of every coding unpacked one after the other, the transform with
// its memory carried from block to block, stops and raw blocks, and the
// samples the values become.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/amp_table.h"
#include "decode/block_decoder.h"
#include "decode/codings.h"
#include "decode/geometry.h"
#include "tests/support/acm_writer.h"
#include "unit_support.h"

namespace dravix {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSentinel = 0xC3A55A;

// Level times step in 16-bit arithmetic: what amplitude `level` holds after
// a head with this step whose range covers it.
std::int32_t Scaled(int level, std::uint16_t step) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(level) * step));
}

// A decoder over bytes in memory.
struct Decoding {
    Bytes bytes;
    MemoryByteSource source;
    BitReader reader;
    BlockDecoder decoder;

    Decoding(Bytes data, const BlockGeometry& g, RawBlocks raw = RawBlocks::None,
             TransformKernel kernel = BestTransformKernel())
        : bytes(std::move(data)),
          source(bytes),
          reader(source),
          decoder(g, raw, kernel) {}

    std::int32_t At(int row, int column) const {
        return decoder.Values()[static_cast<std::size_t>(row * decoder.Geometry().Columns + column)];
    }
};

Bytes Finish(tools::AcmWriter& w) {
    w.Bits(kSentinel, 24);
    return w.Finish();
}

TEST(BlockDecoder, StartsAllZero) {
    for (const auto& [levels, rows] : {std::pair{0, 5}, std::pair{1, 3}, std::pair{7, 16}, std::pair{12, 2}}) {
        const BlockGeometry g = BlockGeometry::Of(levels, rows);
        const BlockDecoder decoder(g, RawBlocks::None);
        EXPECT_EQ(decoder.Values().size(), static_cast<std::size_t>(g.BlockSize));
        for (const std::int32_t v : decoder.Values()) ASSERT_EQ(v, 0);
        for (std::int32_t i = -32768; i < 32768; ++i) ASSERT_EQ(decoder.Amplitudes()[i], 0) << i;
    }
    BlockDecoder decoder(BlockGeometry::Of(3, 4), RawBlocks::None);
    EXPECT_EQ(decoder.TransformMem().size(), 10u);
    for (const std::uint32_t w : decoder.TransformMem()) EXPECT_EQ(w, 0u);
}

// ---- The amplitude table ---------------------------------------------------------

constexpr std::uint16_t kOldStep = 0x3C5B;  // the table before the head: i * kOldStep
constexpr int kKept = 100000;               // "the entry keeps its old value"

struct AmpCase {
    const char* name;
    std::uint32_t power;
    std::uint16_t step;
    std::vector<std::pair<int, int>> entries;  // index, value (or kKept)
};

std::vector<AmpCase> AmpCases() {
    return {
        {"Power0", 0, 1234, {{0, 0}, {-1, -1234}, {1, kKept}, {-2, kKept}, {32767, kKept}, {-32768, kKept}}},
        {"Power4Step4096",
         4,
         4096,
         {{0, 0},
          {1, 4096},
          {7, 28672},
          {8, -32768},
          {15, -4096},
          {-1, -4096},
          {-8, -32768},
          {-9, 28672},
          {-16, 0},
          {16, kKept},
          {-17, kKept}}},
        {"Step65535IsMinusOne", 2, 65535, {{1, -1}, {2, -2}, {3, -3}, {-1, 1}, {-4, 4}, {4, kKept}, {-5, kKept}}},
        {"Step0", 3, 0, {{-8, 0}, {-1, 0}, {1, 0}, {7, 0}, {8, kKept}, {-9, kKept}}},
        {"Step8000", 1, 0x8000, {{0, 0}, {1, -32768}, {-1, -32768}, {-2, 0}, {2, kKept}, {-3, kKept}}},
        {"Power15Step3", 15, 3, {{10922, 32766}, {10923, -32767}, {32767, 32765}, {-32768, -32768}, {-10923, 32767}}},
        {"Power15Step1", 15, 1, {{-32768, -32768}, {-1, -1}, {0, 0}, {12345, 12345}, {32767, 32767}}},
    };
}

class AmpTableRebuild : public ::testing::TestWithParam<AmpCase> {};

// Entries -2^p .. 2^p - 1 become i * v in 16 bits; the others keep what an
// earlier head wrote.
TEST_P(AmpTableRebuild, RewritesItsRangeAndKeepsTheRest) {
    const AmpCase& c = GetParam();
    AmpTable amps;
    amps.Rebuild(15, kOldStep);
    amps.Rebuild(c.power, c.step);
    for (const auto& [index, value] : c.entries) {
        EXPECT_EQ(amps[index], value == kKept ? Scaled(index, kOldStep) : value) << "entry " << index;
    }
    const int n = 1 << c.power;
    for (int i = -32768; i < 32768; ++i) {
        ASSERT_EQ(amps[i], i < -n || i >= n ? Scaled(i, kOldStep) : Scaled(i, c.step)) << "entry " << i;
    }
    EXPECT_EQ(amps.Middle()[-7], amps[-7]);
}

INSTANTIATE_TEST_SUITE_P(Table, AmpTableRebuild, ::testing::ValuesIn(AmpCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The table is known from one step per layer: after random heads, a table
// rebuilt layer by layer from the last step each layer got (0 for one no
// head reached) holds every entry the heads made; a layer rewritten alone
// leaves the other layers as they were.
TEST(AmpTableLayers, RebuildLayerGivesTheTableOfTheHeads) {
    std::mt19937 rng(4242);
    for (int trial = 0; trial < 40; ++trial) {
        AmpTable heads;
        std::uint16_t steps[AmpTable::kLayers] = {};
        const int count = 1 + static_cast<int>(rng() % 6);
        for (int h = 0; h < count; ++h) {
            // Mostly small powers, so that higher layers keep older steps.
            const auto power = static_cast<std::uint32_t>(rng() % 3 == 0 ? rng() % 16 : rng() % 5);
            const auto step = static_cast<std::uint16_t>(rng());
            heads.Rebuild(power, step);
            for (std::uint32_t l = 0; l <= power; ++l) steps[l] = step;
        }
        AmpTable layers;
        layers.Rebuild(15, kOldStep);  // whatever it held before
        for (int l = 0; l < AmpTable::kLayers; ++l) layers.RebuildLayer(l, steps[l]);
        for (int i = -32768; i < 32768; ++i) ASSERT_EQ(layers[i], heads[i]) << "trial " << trial << " entry " << i;
    }
    for (int layer = 0; layer < AmpTable::kLayers; ++layer) {
        AmpTable amps;
        amps.Rebuild(15, kOldStep);
        amps.RebuildLayer(layer, 3);
        const int high = layer == 0 ? 0 : 1 << layer;       // the layer: [low, high) and [-high, -low)
        const int low = layer == 0 ? 0 : 1 << (layer - 1);  // (layer 0: entries -1 and 0)
        for (int i = -32768; i < 32768; ++i) {
            const bool in = layer == 0 ? (i == -1 || i == 0) : ((i >= low && i < high) || (i >= -high && i < -low));
            ASSERT_EQ(amps[i], in ? Scaled(i, 3) : Scaled(i, kOldStep)) << "layer " << layer << " entry " << i;
        }
    }
}

// The head takes its 20 bits and rebuilds; a later smaller range keeps what
// the larger one before it wrote, and the table starts zeroed.
TEST(BlockDecoder, HeadsRebuildTheTableBlockAfterBlock) {
    tools::AcmWriter w;
    w.BlockHead(4, 100);
    w.BlockHead(1, 7);
    Decoding d(Finish(w), BlockGeometry::Of(0, 1));
    d.decoder.ReadHead(d.reader);
    EXPECT_EQ(d.reader.BitPosition(), 20u);
    d.decoder.ReadHead(d.reader);
    EXPECT_EQ(d.reader.BitPosition(), 40u);
    const AmpTable& a = d.decoder.Amplitudes();
    EXPECT_EQ(a[-2], -14);
    EXPECT_EQ(a[-1], -7);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 7);
    EXPECT_EQ(a[2], 200);
    EXPECT_EQ(a[15], 1500);
    EXPECT_EQ(a[-3], -300);
    EXPECT_EQ(a[-16], -1600);
    EXPECT_EQ(a[16], 0);  // never written
    EXPECT_EQ(a[-17], 0);
    EXPECT_EQ(d.reader.Read(24), kSentinel);
}

// ---- Blocks of every coding, transformed and delivered ------------------------------

// The smallest AmpPower whose range -2^p .. 2^p - 1 holds the coding's levels.
std::uint32_t PowerFor(const Coding& c) {
    std::uint32_t p = 0;
    while ((1 << p) - 1 < c.MaxLevel || -(1 << p) > c.MinLevel) ++p;
    return p;
}

struct BlockPlan {
    std::uint16_t step;
    std::vector<int> levels;  // BlockSize, row order
};

struct GeometryCase {
    int levels;
    int rows;
};

class BlocksOfEveryCoding : public ::testing::TestWithParam<GeometryCase> {};

// Random blocks, each column in a random coding of the table with random
// levels, written by the project's writer one after the other: each block
// unpacks to A(level) = level * step in 16 bits, the transform with the
// memory the blocks before left equals the plain transform, and the samples
// are the values shifted by Levels and cut to 16 bits.
TEST_P(BlocksOfEveryCoding, UnpackTransformAndStore) {
    const GeometryCase& gc = GetParam();
    const BlockGeometry g = BlockGeometry::Of(gc.levels, gc.rows);
    std::vector<int> filling;
    for (int code = 0; code < kCodingCount; ++code) {
        if (CodingOf(code).Family != CodingFamily::Stop) filling.push_back(code);
    }
    std::mt19937 rng(static_cast<std::uint32_t>(gc.levels * 5000 + gc.rows));
    // About 200,000 values, so that the small geometries' streams run past
    // several 64 KiB buffers; at least three blocks.
    const int blocks = std::max(3, std::min(400, 200000 / std::max(1, g.BlockSize)));
    std::vector<BlockPlan> plans;
    tools::AcmWriter w;
    for (int b = 0; b < blocks; ++b) {
        std::vector<int> codes;
        std::uint32_t power = 0;
        for (int c = 0; c < g.Columns; ++c) {
            codes.push_back(filling[rng() % filling.size()]);
            power = std::max(power, PowerFor(CodingOf(codes.back())));
        }
        power = static_cast<std::uint32_t>(test::Pick(rng, static_cast<int>(power), 15));
        BlockPlan plan{static_cast<std::uint16_t>(rng()), std::vector<int>(static_cast<std::size_t>(g.BlockSize))};
        w.BlockHead(static_cast<int>(power), plan.step);
        for (int c = 0; c < g.Columns; ++c) {
            const Coding& coding = CodingOf(codes[static_cast<std::size_t>(c)]);
            std::vector<int> column;
            for (int r = 0; r < g.Rows; ++r) {
                // Plenty of zeros, so that the zero codes occur in runs.
                const int level = rng() % 3 == 0 ? 0 : test::Pick(rng, coding.MinLevel, coding.MaxLevel);
                column.push_back(level);
                plan.levels[static_cast<std::size_t>(r * g.Columns + c)] = level;
            }
            w.Column(codes[static_cast<std::size_t>(c)], column);
        }
        plans.push_back(std::move(plan));
    }
    Decoding d(Finish(w), g);
    test::ReferenceTransform reference(gc.levels);
    std::vector<std::uint8_t> out(2 * static_cast<std::size_t>(g.BlockSize) + 4, 0xEE);
    for (std::size_t b = 0; b < plans.size(); ++b) {
        SCOPED_TRACE("block " + std::to_string(b));
        const UnpackResult result = d.decoder.Unpack(d.reader);
        ASSERT_TRUE(result.Complete);
        ASSERT_EQ(result.StoppedAt, g.Columns);
        std::vector<std::int32_t> expected(static_cast<std::size_t>(g.BlockSize));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            expected[i] = Scaled(plans[b].levels[i], plans[b].step);
            ASSERT_EQ(d.decoder.Values()[i], expected[i]) << "value " << i << " level " << plans[b].levels[i];
        }
        d.decoder.Transform();
        reference.Run(expected, g.Rows);
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), d.decoder.Values().begin()))
            << "the transform differs from the plain one";
        ASSERT_TRUE(std::equal(reference.memory.begin(), reference.memory.end(), d.decoder.TransformMem().begin(),
                               d.decoder.TransformMem().end()));

        StoreSamples(d.decoder.Values().data(), out.data(), g.BlockSize, g.Levels);
        const auto samples = test::SamplesOfBytes(out.data(), 2 * static_cast<std::size_t>(g.BlockSize));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            ASSERT_EQ(samples[i], test::SampleOf(expected[i], g.Levels)) << "sample " << i;
        }
        ASSERT_EQ(out[2 * static_cast<std::size_t>(g.BlockSize)], 0xEE) << "a sample past the count";
    }
    EXPECT_EQ(d.reader.Read(24), kSentinel) << "the blocks did not take exactly their bits";
}

// Levels 0 to 15; row counts below, at and past PassRows (2046, 1022, 510,
// 254, 126, 62, 30, 14, 6, 2, then 1).
INSTANTIATE_TEST_SUITE_P(Geometries, BlocksOfEveryCoding,
                         ::testing::Values(GeometryCase{0, 5}, GeometryCase{0, 4095}, GeometryCase{1, 1},
                                           GeometryCase{1, 1023}, GeometryCase{2, 600}, GeometryCase{3, 255},
                                           GeometryCase{4, 127}, GeometryCase{5, 61}, GeometryCase{6, 16},
                                           GeometryCase{7, 15}, GeometryCase{8, 7}, GeometryCase{9, 3},
                                           GeometryCase{10, 2}, GeometryCase{11, 1}, GeometryCase{12, 3},
                                           GeometryCase{13, 1}, GeometryCase{14, 2}, GeometryCase{15, 2}),
                         [](const auto& p) {
                             return "Levels" + std::to_string(p.param.levels) + "Rows" + std::to_string(p.param.rows);
                         });

// Every kernel gives the same decoded values.
TEST(BlockDecoder, KernelsDecodeAlike) {
    const BlockGeometry g = BlockGeometry::Of(6, 40);
    tools::AcmWriter w;
    std::mt19937 rng(8);
    for (int b = 0; b < 4; ++b) {
        w.BlockHead(15, static_cast<std::uint16_t>(rng()));
        for (int c = 0; c < g.Columns; ++c) {
            std::vector<int> levels;
            for (int r = 0; r < g.Rows; ++r) levels.push_back(test::Pick(rng, -32768, 32767));
            w.Column(16, levels);
        }
    }
    const Bytes bytes = Finish(w);
    std::vector<std::vector<std::int32_t>> scalar;
    for (const TransformKernel kernel : {TransformKernel::Scalar, TransformKernel::Sse2, TransformKernel::Avx2}) {
        if (!TransformKernelAvailable(kernel)) continue;
        Decoding d(bytes, g, RawBlocks::None, kernel);
        for (std::size_t b = 0; b < 4; ++b) {
            ASSERT_TRUE(d.decoder.Unpack(d.reader).Complete);
            d.decoder.Transform();
            const std::vector<std::int32_t> values(d.decoder.Values().begin(), d.decoder.Values().end());
            if (kernel == TransformKernel::Scalar) {
                scalar.push_back(values);
            } else {
                ASSERT_EQ(values, scalar[b]) << "kernel " << static_cast<int>(kernel) << " block " << b;
            }
        }
    }
}

// ---- Stops and raw blocks -----------------------------------------------------------

struct StopCase {
    int code;
    int column;
};

class DecoderStops : public ::testing::TestWithParam<StopCase> {};

// A stop at column c after a complete, transformed block: the columns
// before c hold this block's values, the others the block before's
// transformed ones; the reader stands right after the code, so the next
// block decodes as if nothing happened.
TEST_P(DecoderStops, LaterColumnsKeepTheBlockBefore) {
    const auto [code, column] = GetParam();
    const BlockGeometry g = BlockGeometry::Of(2, 2);
    tools::AcmWriter w;
    w.BlockHead(15, 1);
    for (int c = 0; c < 4; ++c) w.Column(8, {10 * c, 10 * c + 1});
    w.BlockHead(15, 1);
    for (int c = 0; c < column; ++c) w.Column(8, {-c - 1, -c - 50});
    w.Code(code);
    w.BlockHead(15, 3);
    for (int c = 0; c < 4; ++c) w.Column(5, {c, -c});
    Decoding d(Finish(w), g);

    ASSERT_TRUE(d.decoder.Unpack(d.reader).Complete);
    d.decoder.Transform();
    const std::vector<std::int32_t> first(d.decoder.Values().begin(), d.decoder.Values().end());
    const std::vector<std::uint32_t> memory(d.decoder.TransformMem().begin(), d.decoder.TransformMem().end());

    const UnpackResult stopped = d.decoder.Unpack(d.reader);
    EXPECT_FALSE(stopped.Complete);
    EXPECT_EQ(stopped.StoppedAt, column);
    for (int c = 0; c < 4; ++c) {
        for (int r = 0; r < 2; ++r) {
            const std::int32_t expected =
                c < column ? (r == 0 ? -c - 1 : -c - 50) : first[static_cast<std::size_t>(r * 4 + c)];
            EXPECT_EQ(d.At(r, c), expected) << "row " << r << " column " << c;
        }
    }
    EXPECT_TRUE(std::equal(memory.begin(), memory.end(), d.decoder.TransformMem().begin()))
        << "unpacking touched the transform's memory";

    const UnpackResult next = d.decoder.Unpack(d.reader);
    EXPECT_TRUE(next.Complete);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(d.At(0, c), 3 * c);
        EXPECT_EQ(d.At(1, c), -3 * c);
    }
    EXPECT_EQ(d.reader.Read(24), kSentinel);
}

INSTANTIATE_TEST_SUITE_P(Table, DecoderStops,
                         ::testing::Values(StopCase{1, 0}, StopCase{2, 1}, StopCase{25, 2}, StopCase{28, 3},
                                           StopCase{30, 1}, StopCase{31, 0}, StopCase{31, 3}),
                         [](const auto& p) {
                             return "Code" + std::to_string(p.param.code) + "Column" + std::to_string(p.param.column);
                         });

// In a localization variant code 31 is a raw block: BlockSize values, the
// block stops, and the next head follows the last raw value. The raw
// blocks' heads still rebuild the table, which later blocks read beyond
// their own range.
struct VariantCase {
    const char* name;
    RawBlocks raw;
    int width;  // raw value width
    int shift;  // Levels (1), plus 8 for 8-bit values
};

class DecoderRawBlocks : public ::testing::TestWithParam<VariantCase> {};

TEST_P(DecoderRawBlocks, RawBlocksBetweenOrdinaryOnes) {
    const VariantCase& v = GetParam();
    const std::uint32_t raw[2][4] = {{1, 0xFF, 0x80, 0}, {0x7F, 2, 3, 0xFE}};
    tools::AcmWriter w;
    for (const auto& values : raw) {
        w.BlockHead(6, 0xABCD);
        w.Code(31);
        for (std::uint32_t value : values) w.Bits(value, v.width);
    }
    w.BlockHead(3, 2);
    w.Column(5, {3, -3});
    w.Column(5, {-16, 15});
    Decoding d(Finish(w), BlockGeometry::Of(1, 2), v.raw);

    for (const auto& values : raw) {
        const UnpackResult result = d.decoder.Unpack(d.reader);
        EXPECT_FALSE(result.Complete);
        EXPECT_EQ(result.StoppedAt, 0);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(d.decoder.Values()[i], static_cast<std::int32_t>(values[i] << v.shift)) << i;
        }
    }
    EXPECT_TRUE(d.decoder.Unpack(d.reader).Complete);
    EXPECT_EQ(d.At(0, 0), 6);
    EXPECT_EQ(d.At(1, 0), -6);
    // Entries -16 and 15 lie outside p = 3: they keep what the raw blocks'
    // heads (p = 6, v = 0xABCD) wrote, -16 v and 15 v in 16 bits.
    EXPECT_EQ(d.At(0, 1), 17200);
    EXPECT_EQ(d.At(1, 1), 4355);
    EXPECT_EQ(d.reader.Read(24), kSentinel);
}

INSTANTIATE_TEST_SUITE_P(Table, DecoderRawBlocks,
                         ::testing::Values(VariantCase{"Bits16", RawBlocks::Bits16, 16, 1},
                                           VariantCase{"Bits8", RawBlocks::Bits8, 8, 9}),
                         [](const auto& p) { return std::string(p.param.name); });

// Past the end of the data every bit is 0: p = 0, v = 0 and every column
// coded 0, so each block is silence and entries -1 and 0 become 0.
TEST(BlockDecoder, ZeroBitsDecodeAsSilence) {
    tools::AcmWriter w;
    w.BlockHead(2, 77);
    w.Column(3, {-1, 1, 0});
    w.Column(3, {2, -2, 3});
    w.Column(3, {0, 0, 0});
    w.Column(3, {-4, 3, 1});
    Decoding d(w.Finish(), BlockGeometry::Of(2, 3));
    ASSERT_TRUE(d.decoder.Unpack(d.reader).Complete);
    EXPECT_EQ(d.At(0, 0), -77);
    EXPECT_EQ(d.decoder.Amplitudes()[-1], -77);
    for (int block = 0; block < 3; ++block) {
        ASSERT_TRUE(d.decoder.Unpack(d.reader).Complete);
        for (const std::int32_t v : d.decoder.Values()) ASSERT_EQ(v, 0);
        EXPECT_EQ(d.decoder.Amplitudes()[-1], 0);
        EXPECT_EQ(d.decoder.Amplitudes()[1], 77) << "entries beyond p = 0 stay";
    }
}

// One column per block, blocks back to back bit by bit.
TEST(BlockDecoder, OneColumnBlocksBackToBack) {
    tools::AcmWriter w;
    w.BlockHead(1, 9);
    w.Column(18, {0, 1, -1});  // 0 11 10
    w.BlockHead(3, 5);
    w.Column(29, {-5, 5, 0});
    Decoding d(Finish(w), BlockGeometry::Of(0, 3));
    ASSERT_TRUE(d.decoder.Unpack(d.reader).Complete);
    EXPECT_EQ(d.decoder.Values()[0], 0);
    EXPECT_EQ(d.decoder.Values()[1], 9);
    EXPECT_EQ(d.decoder.Values()[2], -9);
    ASSERT_TRUE(d.decoder.Unpack(d.reader).Complete);
    EXPECT_EQ(d.decoder.Values()[0], -25);
    EXPECT_EQ(d.decoder.Values()[1], 25);
    EXPECT_EQ(d.decoder.Values()[2], 0);
    d.decoder.Transform();  // Levels 0: nothing happens
    EXPECT_EQ(d.decoder.Values()[0], -25);
    EXPECT_EQ(d.reader.Read(24), kSentinel);
}

// ---- StoreSamples -------------------------------------------------------------------

// The sample of value v: v shifted right arithmetically (toward minus
// infinity), cut to its low 16 bits, little-endian.
struct SampleCase {
    int shift;
    std::int32_t value;
    std::int16_t sample;
};

TEST(StoreSamples, ShiftAndCut) {
    const SampleCase cases[] = {
        {4, -17, -2},
        {4, -1, -1},
        {4, 15, 0},
        {4, 16, 1},
        {2, (1 << 20) + 40, 10},
        {0, 0x12345678, 0x5678},
        {0, 70000, 4464},
        {0, 0x18000, -32768},
        {0, -32769, 32767},
        {0, -1, -1},
        {8, 0x7FFFFFFF, -1},
        {15, 0x7FFF8000, -1},
        {15, -2147483647 - 1, 0},
        {1, -3, -2},
        {15, -1, -1},
        {15, 32767, 0},
    };
    for (const SampleCase& c : cases) {
        // Alone, and as every element of a run long enough for the wide path.
        for (const std::int32_t count : {1, 8, 19}) {
            const std::vector<std::int32_t> values(static_cast<std::size_t>(count), c.value);
            std::vector<std::uint8_t> out(2 * static_cast<std::size_t>(count));
            StoreSamples(values.data(), out.data(), count, c.shift);
            for (const std::int16_t s : test::SamplesOfBytes(out.data(), out.size())) {
                EXPECT_EQ(s, c.sample) << "value " << c.value << " shift " << c.shift << " count " << count;
            }
        }
    }
}

TEST(StoreSamples, LittleEndianAndNothingPastTheCount) {
    const std::int32_t values[] = {0x1234, -2, 0x00AB};
    std::uint8_t out[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    StoreSamples(values, out, 3, 0);
    const std::uint8_t expected[8] = {0x34, 0x12, 0xFE, 0xFF, 0xAB, 0x00, 0xEE, 0xEE};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], expected[i]) << i;
    StoreSamples(values, out, 0, 0);
    EXPECT_EQ(out[0], 0x34);
}

// Random values, every shift a stream can have, counts around the wide
// path's eight values.
TEST(StoreSamples, EveryShiftAndCount) {
    std::mt19937 rng(31);
    for (int shift = 0; shift <= 15; ++shift) {
        for (std::int32_t count = 0; count <= 41; ++count) {
            std::vector<std::int32_t> values(static_cast<std::size_t>(count));
            for (auto& v : values) v = static_cast<std::int32_t>(rng());
            std::vector<std::uint8_t> out(2 * static_cast<std::size_t>(count) + 6, 0xEE);
            StoreSamples(values.data(), out.data(), count, shift);
            const auto samples = test::SamplesOfBytes(out.data(), 2 * static_cast<std::size_t>(count));
            for (std::size_t i = 0; i < samples.size(); ++i) {
                ASSERT_EQ(samples[i], test::SampleOf(values[i], shift)) << "shift " << shift << " count " << count;
            }
            for (std::size_t i = 2 * static_cast<std::size_t>(count); i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE);
        }
    }
}

}  // namespace
}  // namespace dravix
