// SPDX-License-Identifier: MIT
// The inverse transform: every kernel this build and processor can run is
// held to the worked examples and to the transform written plainly from its
// rules (unit_support.h), over every level count, row counts at the passes'
// edges, blocks in a row with the memory carried, and 32-bit values that
// wrap. Guard words around every array show a write outside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "decode/geometry.h"
#include "decode/inverse_transform.h"
#include "unit_support.h"

namespace dravix {
namespace {

using Values = std::vector<std::int32_t>;
using Words = std::vector<std::uint32_t>;

constexpr std::size_t kGuard = 8;
constexpr std::uint32_t kGuardWord = 0xDEADBEEFu;

const char* KernelName(TransformKernel kernel) {
    switch (kernel) {
        case TransformKernel::Scalar:
            return "Scalar";
        case TransformKernel::Sse2:
            return "Sse2";
        case TransformKernel::Avx2:
            return "Avx2";
        case TransformKernel::Simd128:
            return "Simd128";
    }
    return "?";
}

// One geometry's block, memory and working space, each followed by guard
// words; the working space starts as garbage.
class Transformer {
public:
    Transformer(int levels, int rows, TransformKernel kernel)
        : g_(BlockGeometry::Of(levels, rows)),
          kernel_(kernel),
          block_(static_cast<std::size_t>(g_.BlockSize) + kGuard, static_cast<std::int32_t>(kGuardWord)),
          memory_(static_cast<std::size_t>(g_.TransformMemWords()) + kGuard, kGuardWord),
          scratch_(static_cast<std::size_t>(g_.Columns) + kGuard, kGuardWord) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(g_.TransformMemWords()); ++i) memory_[i] = 0;
    }

    const BlockGeometry& Geometry() const { return g_; }

    void SetMemory(const Words& memory) {
        ASSERT_EQ(memory.size(), static_cast<std::size_t>(g_.TransformMemWords()));
        std::copy(memory.begin(), memory.end(), memory_.begin());
    }
    Words Memory() const { return {memory_.begin(), memory_.begin() + g_.TransformMemWords()}; }

    Values Transform(const Values& values) {
        EXPECT_EQ(values.size(), static_cast<std::size_t>(g_.BlockSize));
        std::copy(values.begin(), values.end(), block_.begin());
        for (std::size_t i = 0; i < static_cast<std::size_t>(g_.Columns); ++i) {
            scratch_[i] = 0x5A5A0000u + static_cast<std::uint32_t>(i);
        }
        TransformBlock(g_, kernel_, memory_.data(), scratch_.data(), block_.data());
        CheckGuards();
        return {block_.begin(), block_.begin() + g_.BlockSize};
    }

private:
    void CheckGuards() const {
        for (std::size_t i = 0; i < kGuard; ++i) {
            EXPECT_EQ(static_cast<std::uint32_t>(block_[static_cast<std::size_t>(g_.BlockSize) + i]), kGuardWord)
                << "written past the block";
            EXPECT_EQ(memory_[static_cast<std::size_t>(g_.TransformMemWords()) + i], kGuardWord)
                << "written past the memory";
            EXPECT_EQ(scratch_[static_cast<std::size_t>(g_.Columns) + i], kGuardWord)
                << "written past the working space";
        }
    }

    BlockGeometry g_;
    TransformKernel kernel_;
    Values block_;
    Words memory_;
    Words scratch_;
};

class Kernels : public ::testing::TestWithParam<TransformKernel> {
protected:
    void SetUp() override {
        if (!TransformKernelAvailable(GetParam())) {
            GTEST_SKIP() << KernelName(GetParam()) << " is not available on this build or processor";
        }
    }
};

TEST_P(Kernels, WorkedExample) {
    Transformer t(2, 1, GetParam());
    EXPECT_EQ(t.Transform({10, 20, 30, 40}), (Values{11, 2, 42, -38}));
    EXPECT_EQ(t.Memory(), (Words{10u | 30u << 16, 20u | 40u << 16, static_cast<std::uint32_t>(-9), 0u}));
}

TEST_P(Kernels, LevelOneCarriesItsStateAcrossBlocks) {
    Transformer t(1, 1, GetParam());
    EXPECT_EQ(t.Transform({5, 7}), (Values{6, 4}));
    EXPECT_EQ(t.Memory(), (Words{5u | 7u << 16}));
    EXPECT_EQ(t.Transform({1, 2}), (Values{21, -6}));
    EXPECT_EQ(t.Memory(), (Words{1u | 2u << 16}));
}

TEST_P(Kernels, LevelsTwoWithTwoRows) {
    Transformer t(2, 2, GetParam());
    EXPECT_EQ(t.Transform({1, 0, 0, 0, 0, 0, 0, 0}), (Values{2, 4, 5, 6, 5, 4, 3, 2}));
    EXPECT_EQ(t.Memory(), (Words{0, 0, 1, 0}));
}

// The level-1 state keeps the low 16 bits of each value and reads them back
// as a signed 16-bit number.
TEST_P(Kernels, LevelOneHalvesAreSigned16Bits) {
    Transformer t(1, 1, GetParam());
    EXPECT_EQ(t.Transform({-3, -300}), (Values{-2, 295}));
    EXPECT_EQ(t.Memory(), (Words{0xFED4FFFDu}));
    EXPECT_EQ(t.Transform({0, 0}), (Values{-602, 301}));
    EXPECT_EQ(t.Memory(), (Words{0u}));

    // Values beyond 16 bits: only their low halves stay, 0x8000 and 0xFFFF,
    // which come back as -32768 and -1.
    Transformer u(1, 1, GetParam());
    const Values wide = {0x12348000, 0x0001FFFF};
    Values expected = wide;
    test::ReferenceTransform reference(1);
    reference.Run(expected, 1);
    EXPECT_EQ(u.Transform(wide), expected);
    EXPECT_EQ(u.Memory(), (Words{0xFFFF8000u}));
    // x0' = -32768 + 2 (-1) + 0, x1' = 0 - (-1) - 0, each plus 1.
    EXPECT_EQ(u.Transform({0, 0}), (Values{-32769, 2}));
}

TEST_P(Kernels, LevelsZeroLeavesTheBlock) {
    const BlockGeometry g = BlockGeometry::Of(0, 5);
    ASSERT_EQ(g.TransformMemWords(), 0);
    Values block = {7, -32768, 32767, 0x12345678, -1};
    const Values before = block;
    // No memory and no working space: none may be touched.
    TransformBlock(g, GetParam(), nullptr, nullptr, block.data());
    EXPECT_EQ(block, before);
}

TEST_P(Kernels, RowsZeroDoesNothing) {
    Transformer t(3, 0, GetParam());
    Words memory(10);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = 0xA5A50000u + static_cast<std::uint32_t>(i);
    t.SetMemory(memory);
    EXPECT_EQ(t.Transform({}), Values{});
    EXPECT_EQ(t.Memory(), memory);
}

// Row counts at the edges of the passes: one pass of 1, 2, 3 rows, just
// under, at and just over PassRows and its multiples, and the largest.
std::vector<int> EdgeRows(int levels) {
    const int p = BlockGeometry::Of(levels, 1).PassRows;
    std::vector<int> rows;
    for (const int r : {1, 2, 3, 4, 5, p - 1, p, p + 1, 2 * p - 1, 2 * p, 2 * p + 1, 3 * p + 2, 4095}) {
        const bool small = (static_cast<long long>(r) << levels) <= (1 << 20);
        if (r >= 1 && r <= 4095 && small && std::find(rows.begin(), rows.end(), r) == rows.end()) rows.push_back(r);
    }
    return rows;
}

// Random 32-bit values (sums wrap) and a random memory to start from; three
// blocks in a row, block and memory compared after each.
TEST_P(Kernels, EqualsThePlainTransform) {
    std::mt19937 rng(1722);
    for (int levels = 1; levels <= 15; ++levels) {
        for (const int rows : EdgeRows(levels)) {
            SCOPED_TRACE("levels " + std::to_string(levels) + " rows " + std::to_string(rows));
            Transformer t(levels, rows, GetParam());
            test::ReferenceTransform reference(levels);
            ASSERT_EQ(t.Geometry().PassRows, reference.PassRows());
            for (auto& w : reference.memory) w = static_cast<std::uint32_t>(rng());
            t.SetMemory(reference.memory);
            for (int b = 0; b < 3; ++b) {
                Values expected(static_cast<std::size_t>(t.Geometry().BlockSize));
                for (auto& v : expected) v = static_cast<std::int32_t>(rng());
                const Values got = t.Transform(expected);
                reference.Run(expected, rows);
                ASSERT_EQ(got, expected) << "block " << b;
                ASSERT_EQ(t.Memory(), reference.memory) << "block " << b;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, Kernels,
                         ::testing::Values(TransformKernel::Scalar, TransformKernel::Sse2, TransformKernel::Avx2,
                                           TransformKernel::Simd128),
                         [](const auto& p) { return std::string(KernelName(p.param)); });

TEST(TransformKernels, TheBestIsAvailableAndScalarAlwaysIs) {
    EXPECT_TRUE(TransformKernelAvailable(TransformKernel::Scalar));
    EXPECT_TRUE(TransformKernelAvailable(BestTransformKernel()));
}

// Whether the memory after a block follows from the block alone: the same
// block transformed from two different memories ends with the same memory
// exactly where TransformForgetsMemory says so.
TEST(TransformForgetsMemory, AgreesWithTwoRunsFromDifferentMemories) {
    struct Known {
        int levels;
        int rows;
        bool forgets;
    };
    const Known known[] = {
        {0, 5, true},                   // no transform, no memory
        {1, 1, true},                   // level 1 keeps the block's own last pair
        {2, 1, false},                  // level 2 reads level 1's odd row, which needs s1
        {6, 16, true},                  // the encoder's usual geometry
        {7, 16, true}, {10, 1, false},  // one row per pass
        {3, 0, true},                   // no rows: nothing happens
    };
    for (const Known& k : known) {
        EXPECT_EQ(TransformForgetsMemory(k.levels, k.rows), k.forgets) << k.levels << " " << k.rows;
    }
    std::mt19937 rng(4242);
    const TransformKernel kernel = BestTransformKernel();
    for (int levels = 1; levels <= 12; ++levels) {
        for (const int rows : {1, 2, 3, 4, 5, 6, 7, 8, 16, 31, 33, 64}) {
            Transformer a(levels, rows, kernel);
            Transformer b(levels, rows, kernel);
            Values block(static_cast<std::size_t>(a.Geometry().BlockSize));
            for (auto& v : block) v = static_cast<std::int16_t>(rng());
            Words memoryA(static_cast<std::size_t>(a.Geometry().TransformMemWords()));
            Words memoryB(memoryA.size());
            for (auto& w : memoryA) w = static_cast<std::uint32_t>(rng());
            for (auto& w : memoryB) w = static_cast<std::uint32_t>(rng());
            a.SetMemory(memoryA);
            b.SetMemory(memoryB);
            a.Transform(block);
            b.Transform(block);
            EXPECT_EQ(a.Memory() == b.Memory(), TransformForgetsMemory(levels, rows))
                << "levels " << levels << " rows " << rows;
        }
    }
}

}  // namespace
}  // namespace dravix
