// Sample delivery, with a block source of the test's own in the decoder's
// seam: it fills each block with known values and fails on chosen blocks,
// and its "transform" marks the blocks it was run on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "acm/sample_delivery.h"
#include "unit_support.h"

namespace dravix {
namespace {

// Block b holds the values (100 b + i) << Levels before the transform; the
// transform adds 1000 << Levels. A delivered sample thus tells the block,
// the index and whether the block was transformed.
struct BlockScript {
    AcmStream* stream = nullptr;
    std::vector<int> failing;  // blocks that do not unpack
    bool constant = false;     // fill every value with constantValue instead
    std::int32_t constantValue = 0;
    int opened = 0;
    int current = -1;
    std::vector<int> transformed;
    bool wrongStream = false;
};
BlockScript* g_script = nullptr;

std::int32_t ScriptUnpack(DecoderContext& context) {
    BlockScript& s = *g_script;
    if (context.CurStream != s.stream) s.wrongStream = true;
    AcmStream& stream = *context.CurStream;
    s.current = s.opened++;
    for (std::int32_t i = 0; i < stream.BlockSize; ++i) {
        const auto plain = static_cast<std::uint32_t>(100 * s.current + i) << stream.Levels;
        stream.Block[static_cast<std::size_t>(i)] = s.constant ? s.constantValue : static_cast<std::int32_t>(plain);
    }
    return std::find(s.failing.begin(), s.failing.end(), s.current) == s.failing.end() ? 1 : 0;
}

void ScriptTransform(DecoderContext& context) {
    BlockScript& s = *g_script;
    if (context.CurStream != s.stream) s.wrongStream = true;
    s.transformed.push_back(s.current);
    if (s.constant) return;
    AcmStream& stream = *context.CurStream;
    for (std::int32_t i = 0; i < stream.BlockSize; ++i) {
        std::int32_t& v = stream.Block[static_cast<std::size_t>(i)];
        v = static_cast<std::int32_t>(static_cast<std::uint32_t>(v) + (1000u << stream.Levels));
    }
}

constexpr std::uint8_t kGuard = 0xEE;

class Delivery : public ::testing::Test {
protected:
    void SetUp() override { g_script = &script; }
    void TearDown() override { g_script = nullptr; }

    void Open(std::uint32_t samples, int levels, int rows, bool levcorp = false, bool rus = false) {
        tools::AcmWriter w;
        test::PutHeader(w, samples, levels, rows);
        context.LevcorpMode = levcorp;
        context.RusMode = rus;
        context.UnpackBlockProc = ScriptUnpack;
        context.InverseTransformProc = ScriptTransform;
        open = test::Open(context, w.Finish());
        script.stream = &open.Stream();
        context.CurStream = nullptr;
    }
    AcmStream& Stream() { return open.Stream(); }

    // One request of byteCount bytes into a guarded buffer; the samples are
    // appended to `delivered`, and nothing past the result may be written.
    std::int32_t Request(std::int32_t byteCount) {
        const std::size_t room = static_cast<std::size_t>(std::max(byteCount, 0));
        std::vector<std::uint8_t> buffer(room + 16, kGuard);
        const std::int32_t result = DeliverSamples(context, Stream(), buffer.data(), byteCount);
        EXPECT_EQ(context.CurStream, &Stream());
        EXPECT_GE(result, 0);
        EXPECT_EQ(result % 2, 0);
        EXPECT_LE(static_cast<std::size_t>(result), room);
        for (std::size_t i = static_cast<std::size_t>(result); i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], kGuard) << "byte " << i << " written past the result " << result;
        }
        for (std::int32_t i = 0; i + 1 < result; i += 2) {
            const auto lo = buffer[static_cast<std::size_t>(i)];
            const auto hi = buffer[static_cast<std::size_t>(i) + 1];
            delivered.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | hi << 8)));
        }
        return result;
    }

    static std::vector<std::int16_t> Run(int from, int count) {
        std::vector<std::int16_t> out;
        for (int v = from; v < from + count; ++v) out.push_back(static_cast<std::int16_t>(v));
        return out;
    }
    static std::vector<std::int16_t> Join(std::initializer_list<std::vector<std::int16_t>> parts) {
        std::vector<std::int16_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    }

    BlockScript script;
    DecoderContext context;
    test::OpenStream open;
    std::vector<std::int16_t> delivered;
};

// Sample count 40, BlockSize 16: the third block is cut to 8 values.
TEST_F(Delivery, RequestsAcrossBlocksAndTheCutLastBlock) {
    Open(40, 2, 4);
    ASSERT_EQ(Stream().BlockSize, 16);
    struct Step {
        std::int32_t request, result, outLeft, samplesLeft;
    };
    const Step steps[] = {{10, 10, 11, 24}, {30, 30, 12, 8}, {100, 40, 0, 0}, {20, 0, 0, 0}};
    for (const Step& s : steps) {
        EXPECT_EQ(Request(s.request), s.result) << "request " << s.request;
        EXPECT_EQ(Stream().OutLeft, s.outLeft) << "request " << s.request;
        EXPECT_EQ(Stream().SamplesLeft, s.samplesLeft) << "request " << s.request;
    }
    EXPECT_EQ(script.opened, 3) << "the finished stream opens no block";
    EXPECT_EQ(script.transformed, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(delivered, Join({Run(1000, 16), Run(1100, 16), Run(1200, 8)}));
    EXPECT_FALSE(script.wrongStream);
}

// BlockSize 12, sample count 30, the second block fails in normal mode: it
// is skipped without being counted.
TEST_F(Delivery, FailedBlockInNormalModeIsSkipped) {
    Open(30, 2, 3);
    ASSERT_EQ(Stream().BlockSize, 12);
    script.failing = {1};
    EXPECT_EQ(Request(20), 20);
    EXPECT_EQ(Stream().OutLeft, 2);
    EXPECT_EQ(Stream().SamplesLeft, 18);
    EXPECT_EQ(Request(40), 4);
    EXPECT_EQ(Stream().SamplesLeft, 18);
    EXPECT_EQ(Stream().OutLeft, 0);
    EXPECT_EQ(Request(40), 36);
    EXPECT_EQ(Stream().SamplesLeft, 0);
    EXPECT_EQ(Request(40), 0);
    EXPECT_EQ(script.opened, 4);
    EXPECT_EQ(script.transformed, (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(delivered, Join({Run(1000, 12), Run(1200, 12), Run(1300, 6)}));
}

// The same in a localization mode: the failed block is delivered without
// the transform and counted like any other.
class DeliveryLocalized : public Delivery, public ::testing::WithParamInterface<bool> {};

TEST_P(DeliveryLocalized, FailedBlockIsDeliveredUntransformed) {
    const bool levcorp = GetParam();
    Open(30, 2, 3, levcorp, !levcorp);
    script.failing = {1};
    EXPECT_EQ(Request(20), 20);
    EXPECT_EQ(Request(40), 40);
    EXPECT_EQ(Stream().SamplesLeft, 0);
    EXPECT_EQ(Stream().OutLeft, 0);
    EXPECT_EQ(Request(40), 0);
    EXPECT_EQ(script.opened, 3);
    EXPECT_EQ(script.transformed, (std::vector<int>{0, 2}));
    EXPECT_EQ(delivered, Join({Run(1000, 12), Run(100, 12), Run(1200, 6)}));
}

INSTANTIATE_TEST_SUITE_P(Modes, DeliveryLocalized, ::testing::Values(true, false),
                         [](const auto& p) { return std::string(p.param ? "Levcorp" : "Rus"); });

TEST_F(Delivery, ByteCountZeroOrLessOpensNothing) {
    Open(40, 0, 16);
    for (const std::int32_t count : {0, -2, -1}) {
        EXPECT_EQ(Request(count), 0);
        EXPECT_EQ(script.opened, 0);
    }
    // With a value in hand the state stays as it was.
    EXPECT_EQ(Request(6), 6);
    EXPECT_EQ(Request(0), 0);
    EXPECT_EQ(Stream().OutLeft, 13);
    EXPECT_EQ(Stream().SamplesLeft, 24);
    EXPECT_EQ(script.opened, 1);
}

// A failure at the start of a call delivers nothing; the stream then needs
// a block, with SamplesLeft unchanged, and the next call unpacks anew.
TEST_F(Delivery, FailureOnTheVeryFirstBlock) {
    Open(40, 2, 4);
    script.failing = {0};
    EXPECT_EQ(Request(64), 0);
    EXPECT_EQ(Stream().SamplesLeft, 40);
    EXPECT_EQ(Stream().OutLeft, 0);
    EXPECT_TRUE(script.transformed.empty());
    EXPECT_EQ(Request(8), 8);
    EXPECT_EQ(script.opened, 2);
    EXPECT_EQ(delivered, Run(1100, 4));
    EXPECT_EQ(Stream().SamplesLeft, 24);
}

// An odd count delivers count div 2 samples and writes nothing beyond them.
TEST_F(Delivery, OddByteCounts) {
    Open(40, 0, 16);
    EXPECT_EQ(Request(7), 6);
    EXPECT_EQ(Stream().OutLeft, 13);
    EXPECT_EQ(Request(1), 0);
    EXPECT_EQ(script.opened, 1);
    EXPECT_EQ(Request(29), 28);  // the 13 values left, then one of the next block
    EXPECT_EQ(Stream().OutLeft, 15);
    EXPECT_EQ(script.opened, 2);
    EXPECT_EQ(delivered, Join({Run(1000, 16), Run(1100, 1)}));
}

// The sample of value v: v shifted right arithmetically by Levels, cut to
// its low 16 bits, little-endian.
struct ValueCase {
    int levels;
    std::int32_t value;
    std::int16_t sample;
};

class DeliveryValues : public Delivery, public ::testing::WithParamInterface<ValueCase> {};

TEST_P(DeliveryValues, ShiftAndCut) {
    const ValueCase& c = GetParam();
    Open(2, c.levels, 2);
    script.constant = true;
    script.constantValue = c.value;
    EXPECT_EQ(Request(4), 4);
    EXPECT_EQ(delivered, (std::vector<std::int16_t>{c.sample, c.sample}));
}

INSTANTIATE_TEST_SUITE_P(
    Table, DeliveryValues,
    ::testing::Values(ValueCase{4, -17, -2}, ValueCase{4, -1, -1}, ValueCase{4, 15, 0}, ValueCase{4, 16, 1},
                      ValueCase{2, (1 << 20) + 40, 10}, ValueCase{0, 0x12345678, 0x5678},
                      ValueCase{0, 70000, 4464}, ValueCase{0, 0x18000, -32768}, ValueCase{0, -32769, 32767},
                      ValueCase{0, -1, -1}, ValueCase{8, 0x7FFFFFFF, -1},
                      ValueCase{15, 0x7FFF8000, -1}, ValueCase{15, -2147483647 - 1, 0},
                      ValueCase{1, -3, -2}));

// The bytes of one sample are written low byte first.
TEST_F(Delivery, SamplesAreLittleEndian) {
    Open(1, 0, 1);
    script.constant = true;
    script.constantValue = 0x1234;
    std::uint8_t buffer[2] = {0, 0};
    EXPECT_EQ(DeliverSamples(context, Stream(), buffer, 2), 2);
    EXPECT_EQ(buffer[0], 0x34);
    EXPECT_EQ(buffer[1], 0x12);
}

}  // namespace
}  // namespace dravix
