// SPDX-License-Identifier: MIT
// Sample delivery over a block source of the test's own: it hands out
// prepared blocks, some of them marked stopped, and counts what it was
// asked for. A delivered sample tells the block and the index it came from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "acm/block_source.h"
#include "acm/sample_delivery.h"
#include "decode/geometry.h"
#include "unit_support.h"

namespace dravix {
namespace {

// Block b holds the values (100 b + i) << Levels, so that its samples are
// 100 b + i; or every value `constant` where set.
class ScriptedBlocks final : public BlockSource {
public:
    ScriptedBlocks(const BlockGeometry& g, std::initializer_list<int> stopped = {}) : g_(g), stopped_(stopped) {}

    SourceBlock NextBlock() override {
        const int b = taken++;
        values_.assign(static_cast<std::size_t>(g_.BlockSize), 0);
        for (std::int32_t i = 0; i < g_.BlockSize; ++i) {
            values_[static_cast<std::size_t>(i)] =
                constant ? *constant : static_cast<std::int32_t>(static_cast<std::uint32_t>(100 * b + i) << g_.Levels);
        }
        const bool complete = std::find(stopped_.begin(), stopped_.end(), b) == stopped_.end();
        return {values_.data(), complete};
    }

    int taken = 0;
    std::optional<std::int32_t> constant;

private:
    BlockGeometry g_;
    std::vector<int> stopped_;
    std::vector<std::int32_t> values_;
};

constexpr std::uint8_t kGuard = 0xEE;

// A delivery over scripted blocks, with every read checked: an even result
// within the request, nothing written past it.
struct Delivering {
    BlockGeometry g;
    ScriptedBlocks blocks;
    SampleDelivery delivery;
    std::vector<std::int16_t> delivered;

    Delivering(std::uint32_t samples, int levels, int rows, std::initializer_list<int> stopped = {},
               bool deliverStopped = false, bool silenceAfterStop = false)
        : g(BlockGeometry::Of(levels, rows)),
          blocks(g, stopped),
          delivery(blocks, g, samples, deliverStopped, silenceAfterStop) {}

    std::int32_t Read(std::int32_t byteCount) {
        const std::size_t room = static_cast<std::size_t>(std::max(byteCount, 0));
        std::vector<std::uint8_t> buffer(room + 16, kGuard);
        const std::int32_t result = delivery.Deliver(buffer.data(), byteCount);
        EXPECT_GE(result, 0);
        EXPECT_EQ(result % 2, 0);
        EXPECT_LE(static_cast<std::size_t>(result), room);
        for (std::size_t i = static_cast<std::size_t>(std::max(result, 0)); i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], kGuard) << "byte " << i << " written past the result " << result;
        }
        const auto samples = test::SamplesOfBytes(buffer.data(), static_cast<std::size_t>(std::max(result, 0)));
        delivered.insert(delivered.end(), samples.begin(), samples.end());
        return result;
    }
};

std::vector<std::int16_t> Samples(int from, int count) {
    std::vector<std::int16_t> out;
    for (int v = from; v < from + count; ++v) out.push_back(static_cast<std::int16_t>(v));
    return out;
}

std::vector<std::int16_t> Join(std::initializer_list<std::vector<std::int16_t>> parts) {
    std::vector<std::int16_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Sample count 40, BlockSize 16: the third block is cut to 8 values, and
// the finished stream takes no further block.
TEST(SampleDelivery, ReadsAcrossBlocksAndTheCutLastBlock) {
    Delivering d(40, 2, 4);
    ASSERT_EQ(d.g.BlockSize, 16);
    struct Step {
        std::int32_t request, result;
        int taken;
    };
    const Step steps[] = {{10, 10, 1}, {30, 30, 2}, {100, 40, 3}, {20, 0, 3}, {2, 0, 3}};
    for (const Step& s : steps) {
        EXPECT_EQ(d.Read(s.request), s.result) << "request " << s.request;
        EXPECT_EQ(d.blocks.taken, s.taken) << "request " << s.request;
    }
    EXPECT_EQ(d.delivered, Join({Samples(0, 16), Samples(100, 16), Samples(200, 8)}));
}

// The same count whatever the reads: the whole stream at once, two bytes at
// a time, and in odd sizes; the cut falls inside a block or at its end.
TEST(SampleDelivery, ExactCountWhateverTheReads) {
    for (const std::uint32_t samples : {1u, 15u, 16u, 17u, 47u, 48u}) {
        for (const std::int32_t request : {2, 3, 7, 33, 1000}) {
            Delivering d(samples, 2, 4);
            while (d.Read(request) > 0) {}
            const int blocks = static_cast<int>((samples + 15) / 16);
            std::vector<std::int16_t> expected;
            for (int b = 0; b < blocks; ++b) {
                const auto run = Samples(100 * b, std::min(16, static_cast<int>(samples) - 16 * b));
                expected.insert(expected.end(), run.begin(), run.end());
            }
            EXPECT_EQ(d.delivered, expected) << "samples " << samples << " request " << request;
            EXPECT_EQ(d.blocks.taken, blocks);
            EXPECT_EQ(d.Read(request), 0) << "0 at the end";
        }
    }
}

// An odd count delivers count div 2 samples and writes nothing beyond them;
// a block is taken only when a sample is wanted from it.
TEST(SampleDelivery, OddByteCounts) {
    Delivering d(40, 0, 16);
    EXPECT_EQ(d.Read(7), 6);
    EXPECT_EQ(d.Read(1), 0);
    EXPECT_EQ(d.blocks.taken, 1);
    EXPECT_EQ(d.Read(29), 28);  // the 13 values left, then one of the next block
    EXPECT_EQ(d.blocks.taken, 2);
    EXPECT_EQ(d.delivered, Join({Samples(0, 16), Samples(100, 1)}));
}

TEST(SampleDelivery, ByteCountZeroOrLessTakesNothing) {
    Delivering d(40, 0, 16);
    for (const std::int32_t count : {0, -2, -1, 1}) {
        EXPECT_EQ(d.Read(count), 0);
        EXPECT_EQ(d.blocks.taken, 0);
    }
    EXPECT_EQ(d.Read(6), 6);
    EXPECT_EQ(d.Read(0), 0);
    EXPECT_EQ(d.Read(4), 4);
    EXPECT_EQ(d.delivered, Samples(0, 5));
}

// Without deliverStopped a stopped block ends the read there and is not
// counted; the next read goes on with the next block. BlockSize 12, sample
// count 30, block 1 stopped.
TEST(SampleDelivery, StoppedBlockEndsTheRead) {
    Delivering d(30, 2, 3, {1});
    ASSERT_EQ(d.g.BlockSize, 12);
    EXPECT_EQ(d.Read(20), 20);
    EXPECT_EQ(d.Read(40), 4);  // the rest of block 0, then block 1 stops
    EXPECT_EQ(d.blocks.taken, 2);
    EXPECT_EQ(d.Read(40), 36);
    EXPECT_EQ(d.Read(40), 0);
    EXPECT_EQ(d.blocks.taken, 4);
    EXPECT_EQ(d.delivered, Join({Samples(0, 12), Samples(200, 12), Samples(300, 6)}));
}

// A stop on the very first block delivers nothing; the next read decodes on.
TEST(SampleDelivery, StoppedFirstBlock) {
    Delivering d(40, 2, 4, {0, 1});
    EXPECT_EQ(d.Read(64), 0);
    EXPECT_EQ(d.blocks.taken, 1);
    EXPECT_EQ(d.Read(64), 0);
    EXPECT_EQ(d.Read(8), 8);
    EXPECT_EQ(d.blocks.taken, 3);
    EXPECT_EQ(d.delivered, Samples(200, 4));
    while (d.Read(64) > 0) {}
    EXPECT_EQ(d.delivered.size(), 40u) << "stopped blocks do not count toward the samples";
}

// With deliverStopped (the localization variants) a stopped block is
// delivered as it is and counted like any other.
TEST(SampleDelivery, DeliverStoppedDeliversTheBlockAsItIs) {
    Delivering d(30, 2, 3, {1}, true);
    EXPECT_EQ(d.Read(20), 20);
    EXPECT_EQ(d.Read(40), 40);
    EXPECT_EQ(d.Read(40), 0);
    EXPECT_EQ(d.blocks.taken, 3);
    EXPECT_EQ(d.delivered, Join({Samples(0, 12), Samples(100, 12), Samples(200, 6)}));
}

// The first stopped block is the damage the delivery reports, whichever
// way it treats it: in the read ending there (and reading on), or in
// silence from there to the count, taking no further block. The
// localization variants have none. BlockSize 12, sample count 50.
TEST(SampleDelivery, FirstStoppedBlockIsTheDamage) {
    struct Case {
        const char* Name;
        std::initializer_list<int> Stopped;
        bool DeliverStopped, Silence;
        std::int32_t Request;
        std::vector<std::int16_t> Expected;
        bool Damaged;
        std::uint32_t Block, FirstSample;
        int Taken;
    };
    const Case cases[] = {
        {"read on",
         {2, 4},
         false,
         false,
         14,
         Join({Samples(0, 12), Samples(100, 12), Samples(300, 12), Samples(500, 12), Samples(600, 2)}),
         true,
         2,
         24,
         7},
        {"silence",
         {2, 4},
         false,
         true,
         14,
         Join({Samples(0, 12), Samples(100, 12), std::vector<std::int16_t>(26)}),
         true,
         2,
         24,
         3},
        {"silence from the start", {0}, false, true, 1000, std::vector<std::int16_t>(50), true, 0, 0, 1},
        {"silence in one read",
         {3},
         false,
         true,
         1000,
         Join({Samples(0, 12), Samples(100, 12), Samples(200, 12), std::vector<std::int16_t>(14)}),
         true,
         3,
         36,
         4},
        {"no stop",
         {},
         false,
         true,
         14,
         Join({Samples(0, 12), Samples(100, 12), Samples(200, 12), Samples(300, 12), Samples(400, 2)}),
         false,
         0,
         0,
         5},
        {"localization",
         {2},
         true,
         false,
         14,
         Join({Samples(0, 12), Samples(100, 12), Samples(200, 12), Samples(300, 12), Samples(400, 2)}),
         false,
         0,
         0,
         5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Delivering d(50, 2, 3, c.Stopped, c.DeliverStopped, c.Silence);
        for (int reads = 0; reads < 100 && d.delivered.size() < 50; ++reads) d.Read(2 * c.Request);
        EXPECT_EQ(d.Read(2 * c.Request), 0);
        EXPECT_EQ(d.delivered, c.Expected);
        EXPECT_EQ(d.delivery.Damage().Damaged, c.Damaged);
        EXPECT_EQ(d.delivery.Damage().Block, c.Block);
        EXPECT_EQ(d.delivery.Damage().FirstSample, c.FirstSample);
        EXPECT_EQ(d.blocks.taken, c.Taken);
    }
}

// A geometry without values cannot deliver: the stream ends at once.
TEST(SampleDelivery, NoRowsEndsTheStream) {
    Delivering d(5, 3, 0);
    EXPECT_EQ(d.Read(10), 0);
    EXPECT_EQ(d.Read(10), 0);
    EXPECT_EQ(d.blocks.taken, 0);
    Delivering empty(0, 3, 0);
    EXPECT_EQ(empty.Read(10), 0);
    EXPECT_EQ(empty.blocks.taken, 0);
}

// The sample of value v: v shifted right arithmetically by Levels (toward
// minus infinity), cut to its low 16 bits.
struct ValueCase {
    int levels;
    std::int32_t value;
    std::int16_t sample;
};

class DeliveryValues : public ::testing::TestWithParam<ValueCase> {};

TEST_P(DeliveryValues, ShiftAndCut) {
    const ValueCase& c = GetParam();
    Delivering d(2, c.levels, 2);
    d.blocks.constant = c.value;
    EXPECT_EQ(d.Read(4), 4);
    EXPECT_EQ(d.delivered, (std::vector<std::int16_t>{c.sample, c.sample}));
}

INSTANTIATE_TEST_SUITE_P(Table, DeliveryValues,
                         ::testing::Values(ValueCase{4, -17, -2}, ValueCase{4, -1, -1}, ValueCase{4, 15, 0},
                                           ValueCase{4, 16, 1}, ValueCase{2, (1 << 20) + 40, 10},
                                           ValueCase{0, 0x12345678, 0x5678}, ValueCase{0, 70000, 4464},
                                           ValueCase{0, 0x18000, -32768}, ValueCase{0, -32769, 32767},
                                           ValueCase{0, -1, -1}, ValueCase{8, 0x7FFFFFFF, -1},
                                           ValueCase{15, 0x7FFF8000, -1}, ValueCase{15, -2147483647 - 1, 0},
                                           ValueCase{1, -3, -2}));

// The bytes of a sample, low byte first.
TEST(SampleDelivery, SamplesAreLittleEndian) {
    Delivering d(1, 0, 1);
    d.blocks.constant = 0x1234;
    std::uint8_t buffer[2] = {0, 0};
    EXPECT_EQ(d.delivery.Deliver(buffer, 2), 2);
    EXPECT_EQ(buffer[0], 0x34);
    EXPECT_EQ(buffer[1], 0x12);
}

}  // namespace
}  // namespace dravix
