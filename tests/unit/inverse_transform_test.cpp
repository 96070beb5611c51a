// The inverse transform: the worked examples, and a literal column-at-a-time
// reading of the butterfly rules as the reference for large and random cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "decode/inverse_transform.h"
#include "unit_support.h"

namespace dravix {
namespace {

// The transform as its rules state it, written for clarity rather than
// speed: level views over each pass, one column at a time, with a state of
// two values per column of every level kept in a memory of the stated
// layout (level 1: s0 and s1 as signed 16-bit halves of one word; level k:
// two words from word 3M/2 - M/2^(k-2) on).
class ReferenceTransform {
public:
    explicit ReferenceTransform(int levels)
        : levels_(levels),
          columns_(1 << levels),
          passRows_(std::max(1, 2048 / (1 << levels) - 2)),
          memory(static_cast<std::size_t>(3 * (1 << levels) / 2 - 2), 0u) {}

    void Run(std::vector<std::int32_t>& block, int rows) {
        const int m = columns_;
        int rowsLeft = rows;
        std::size_t passStart = 0;
        while (rowsLeft > 0) {
            const int n = std::min(passRows_, rowsLeft);
            std::int32_t* pass = block.data() + passStart;

            // Level 1: width M/2, height 2n, states in the 16-bit halves.
            for (int j = 0; j < m / 2; ++j) {
                const std::uint32_t word = memory[static_cast<std::size_t>(j)];
                std::uint32_t s0 = SignExtend16(word & 0xFFFFu);
                std::uint32_t s1 = SignExtend16(word >> 16);
                ButterflyColumn(pass, m / 2, 2 * n, j, s0, s1);
                memory[static_cast<std::size_t>(j)] = (s0 & 0xFFFFu) | (s1 & 0xFFFFu) << 16;
            }
            // The offset step: element (i, 0) of the level-1 view.
            for (int i = 0; i < 2 * n; ++i) {
                std::int32_t& e = pass[i * (m / 2)];
                e = static_cast<std::int32_t>(static_cast<std::uint32_t>(e) + 1u);
            }
            // Levels 2 to L.
            for (int k = 2; k <= levels_; ++k) {
                const int width = m >> k;
                const int height = n << k;
                const int first = 3 * m / 2 - (m >> (k - 2));
                for (int j = 0; j < width; ++j) {
                    std::uint32_t& s0 = memory[static_cast<std::size_t>(first + 2 * j)];
                    std::uint32_t& s1 = memory[static_cast<std::size_t>(first + 2 * j + 1)];
                    ButterflyColumn(pass, width, height, j, s0, s1);
                }
            }
            rowsLeft -= passRows_;
            passStart += static_cast<std::size_t>(passRows_) * static_cast<std::size_t>(m);
        }
    }

    // The butterfly down column j of the width x height view at region.
    static void ButterflyColumn(std::int32_t* region, int width, int height, int j, std::uint32_t& s0,
                                std::uint32_t& s1) {
        for (int i = 0; i < height; i += 2) {
            std::int32_t& e0 = region[i * width + j];
            std::int32_t& e1 = region[(i + 1) * width + j];
            const auto x0 = static_cast<std::uint32_t>(e0);
            const auto x1 = static_cast<std::uint32_t>(e1);
            e0 = static_cast<std::int32_t>(s0 + 2u * s1 + x0);
            e1 = static_cast<std::int32_t>(2u * x0 - s1 - x1);
            s0 = x0;
            s1 = x1;
        }
    }

    int PassRows() const { return passRows_; }

private:
    static std::uint32_t SignExtend16(std::uint32_t half) {
        return (half & 0x8000u) != 0 ? half | 0xFFFF0000u : half;
    }

    int levels_;
    int columns_;
    int passRows_;

public:
    std::vector<std::uint32_t> memory;
};

// A stream of the given geometry whose Block the test fills.
struct TransformStream {
    DecoderContext context;
    test::OpenStream open;

    TransformStream(int levels, int rows) {
        tools::AcmWriter w;
        test::PutHeader(w, rows > 0 ? 1u : 0u, levels, rows);
        open = test::Open(context, w.Finish());
    }
    TransformStream(const TransformStream&) = delete;
    TransformStream& operator=(const TransformStream&) = delete;

    AcmStream& Stream() { return open.Stream(); }
    void SetBlock(const std::vector<std::int32_t>& values) {
        ASSERT_EQ(values.size(), Stream().Block.size());
        std::copy(values.begin(), values.end(), Stream().Block.data());
    }
    std::vector<std::int32_t> Block() {
        return {Stream().Block.data(), Stream().Block.data() + Stream().Block.size()};
    }
    std::vector<std::uint32_t> Memory() {
        return {Stream().TransformMem.data(), Stream().TransformMem.data() + Stream().TransformMem.size()};
    }
    std::vector<std::int32_t> Transform(const std::vector<std::int32_t>& values) {
        SetBlock(values);
        InverseTransform(context);
        return Block();
    }
};

using Values = std::vector<std::int32_t>;
using Words = std::vector<std::uint32_t>;

TEST(InverseTransform, WorkedExample) {
    TransformStream t(2, 1);
    EXPECT_EQ(t.Transform({10, 20, 30, 40}), (Values{11, 2, 42, -38}));
    EXPECT_EQ(t.Memory(), (Words{10u | 30u << 16, 20u | 40u << 16, static_cast<std::uint32_t>(-9), 0u}));
}

TEST(InverseTransform, LevelsOneCarriesItsStateAcrossBlocks) {
    TransformStream t(1, 1);
    EXPECT_EQ(t.Transform({5, 7}), (Values{6, 4}));
    EXPECT_EQ(t.Memory(), (Words{5u | 7u << 16}));
    EXPECT_EQ(t.Transform({1, 2}), (Values{21, -6}));
    EXPECT_EQ(t.Memory(), (Words{1u | 2u << 16}));
}

TEST(InverseTransform, LevelOneHalvesAreSignExtended) {
    TransformStream t(1, 1);
    EXPECT_EQ(t.Transform({-3, -300}), (Values{-2, 295}));
    EXPECT_EQ(t.Memory(), (Words{0xFED4FFFDu}));
    EXPECT_EQ(t.Transform({0, 0}), (Values{-602, 301}));
    EXPECT_EQ(t.Memory(), (Words{0u}));
}

TEST(InverseTransform, LevelsTwoWithTwoRows) {
    TransformStream t(2, 2);
    EXPECT_EQ(t.Transform({1, 0, 0, 0, 0, 0, 0, 0}), (Values{2, 4, 5, 6, 5, 4, 3, 2}));
    EXPECT_EQ(t.Memory(), (Words{0, 0, 1, 0}));
}

TEST(InverseTransform, LevelsZeroLeavesTheBlock) {
    TransformStream t(0, 5);
    EXPECT_EQ(t.Stream().TransformMem.data(), nullptr);
    const Values block = {7, -32768, 32767, 0x12345678, -1};
    EXPECT_EQ(t.Transform(block), block);
}

TEST(InverseTransform, RowsZeroDoesNothing) {
    TransformStream t(3, 0);
    ASSERT_EQ(t.Stream().TransformMem.size(), 10u);
    for (std::size_t i = 0; i < 10; ++i) t.Stream().TransformMem[i] = 0xA5A50000u + static_cast<std::uint32_t>(i);
    const Words before = t.Memory();
    InverseTransform(t.context);
    EXPECT_EQ(t.Memory(), before);
}

Values RandomBlock(std::mt19937& rng, std::size_t size) {
    std::uniform_int_distribution<std::int32_t> value(-32768, 32767);
    Values block(size);
    for (auto& v : block) v = value(rng);
    return block;
}

// Runs `blocks` random blocks through the transform and the reference and
// compares the block and the memory after each.
void CompareWithReference(int levels, int rows, int blocks, std::uint32_t seed) {
    TransformStream t(levels, rows);
    ReferenceTransform reference(levels);
    ASSERT_EQ(t.Stream().PassRows, reference.PassRows());
    std::mt19937 rng(seed);
    for (int b = 0; b < blocks; ++b) {
        Values expected = RandomBlock(rng, static_cast<std::size_t>(rows) << levels);
        const Values got = t.Transform(expected);
        reference.Run(expected, rows);
        ASSERT_EQ(got, expected) << "levels " << levels << " rows " << rows << " block " << b;
        ASSERT_EQ(t.Memory(), reference.memory) << "levels " << levels << " rows " << rows << " block " << b;
    }
}

// Levels 2 with 600 rows: passes of 510 and 90 rows, the short pass's states
// carried into the next block.
TEST(InverseTransform, ShorterLastPass) {
    CompareWithReference(2, 600, 3, 600);
}

// From Levels 10 on every pass is one row and level 1 has height 2.
TEST(InverseTransform, LevelsTenToFifteen) {
    for (int levels = 10; levels <= 15; ++levels) {
        CompareWithReference(levels, 3, 2, static_cast<std::uint32_t>(levels));
    }
}

// Every level count, random row counts (odd and even pass heights, short
// last passes), several blocks with the state carried across them.
TEST(InverseTransform, RandomBlocksAgainstReference) {
    std::mt19937 rng(1722);
    for (int levels = 1; levels <= 15; ++levels) {
        const int passRows = std::max(1, 2048 / (1 << levels) - 2);
        const int maxRows = levels >= 10 ? 3 : std::min(4095, 3 * passRows + 1);
        for (int trial = 0; trial < 3; ++trial) {
            const int rows = 1 + static_cast<int>(rng() % static_cast<std::uint32_t>(maxRows));
            CompareWithReference(levels, rows, 3, static_cast<std::uint32_t>(rng()));
        }
    }
}

// The two level steps on their own, for the view shapes that have their own
// paths (heights 2 and 4, odd and even pair counts, narrow and wide views).
TEST(InverseTransform, LevelStepsMatchTheButterfly) {
    std::mt19937 rng(99);
    std::uniform_int_distribution<std::int32_t> any(-2000000000, 2000000000);
    for (const int width : {1, 2, 3, 8, 16, 33}) {
        for (const int height : {2, 4, 6, 8, 10, 12}) {
            Values region(static_cast<std::size_t>(width * height));
            for (auto& v : region) v = any(rng);
            // Level 1: 16-bit states in one word each.
            Words memory1(static_cast<std::size_t>(width));
            for (auto& w : memory1) w = static_cast<std::uint32_t>(rng());
            // Later levels: two words of 32 bits.
            Words memoryK(2 * static_cast<std::size_t>(width));
            for (auto& w : memoryK) w = static_cast<std::uint32_t>(rng());

            Values expected1 = region;
            Words expectedMem1 = memory1;
            for (int j = 0; j < width; ++j) {
                const std::uint32_t word = expectedMem1[static_cast<std::size_t>(j)];
                std::uint32_t s0 = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(word & 0xFFFFu)));
                std::uint32_t s1 = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(word >> 16)));
                ReferenceTransform::ButterflyColumn(expected1.data(), width, height, j, s0, s1);
                expectedMem1[static_cast<std::size_t>(j)] = (s0 & 0xFFFFu) | s1 << 16;
            }
            Values got1 = region;
            FirstLevelStep(memory1.data(), width, height, got1.data());
            EXPECT_EQ(got1, expected1) << "first level, width " << width << " height " << height;
            EXPECT_EQ(memory1, expectedMem1) << "first level, width " << width << " height " << height;

            Values expectedK = region;
            Words expectedMemK = memoryK;
            for (int j = 0; j < width; ++j) {
                ReferenceTransform::ButterflyColumn(expectedK.data(), width, height, j,
                                                    expectedMemK[2 * static_cast<std::size_t>(j)],
                                                    expectedMemK[2 * static_cast<std::size_t>(j) + 1]);
            }
            Values gotK = region;
            LevelStep(memoryK.data(), width, height, gotK.data());
            EXPECT_EQ(gotK, expectedK) << "later level, width " << width << " height " << height;
            EXPECT_EQ(memoryK, expectedMemK) << "later level, width " << width << " height " << height;
        }
    }
}

// Whether the memory after a block follows from the block alone: two copies
// of a geometry, started from different memories, end a random block with
// the same memory exactly where TransformForgetsMemory says so.
TEST(InverseTransform, MemoryAfterABlockFollowsFromTheBlockWhereSaid) {
    const struct {
        int levels;
        int rows;
        bool forgets;
    } known[] = {
        {0, 5, true},    // no transform, no memory
        {1, 1, true},    // level 1 keeps the block's own last pair
        {2, 1, false},   // level 2 reads level 1's odd row, which needs s1
        {6, 16, true},   // the encoder's usual geometry
        {7, 16, true},
        {10, 1, false},  // one row per pass
    };
    for (const auto& k : known) {
        EXPECT_EQ(TransformForgetsMemory(k.levels, k.rows), k.forgets) << k.levels << " " << k.rows;
    }
    std::mt19937 rng(4242);
    for (int levels = 1; levels <= 12; ++levels) {
        for (const int rows : {1, 2, 3, 4, 5, 16, 31, 33}) {
            TransformStream a(levels, rows);
            TransformStream b(levels, rows);
            Values block(a.Stream().Block.size());
            for (auto& v : block) v = static_cast<std::int16_t>(rng());
            for (std::size_t i = 0; i < a.Stream().TransformMem.size(); ++i) {
                a.Stream().TransformMem[i] = static_cast<std::uint32_t>(rng());
                b.Stream().TransformMem[i] = static_cast<std::uint32_t>(rng());
            }
            a.Transform(block);
            b.Transform(block);
            EXPECT_EQ(a.Memory() == b.Memory(), TransformForgetsMemory(levels, rows))
                << "levels " << levels << " rows " << rows;
        }
    }
}

}  // namespace
}  // namespace dravix
