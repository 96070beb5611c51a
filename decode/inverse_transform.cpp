#include "decode/inverse_transform.h"

#include "acm/acm_header.h"

namespace dravix {
namespace {

// The butterfly on one pair of a column, in 32-bit wrap-around arithmetic:
//   x0' = s0 + 2 s1 + x0,   x1' = 2 x0 - s1 - x1,   (s0, s1) = (x0, x1).
inline void Butterfly(std::int32_t& x0Ref, std::int32_t& x1Ref, std::uint32_t& s0,
                      std::uint32_t& s1) {
    const auto x0 = static_cast<std::uint32_t>(x0Ref);
    const auto x1 = static_cast<std::uint32_t>(x1Ref);
    x0Ref = static_cast<std::int32_t>(s0 + 2u * s1 + x0);
    x1Ref = static_cast<std::int32_t>(2u * x0 - s1 - x1);
    s0 = x0;
    s1 = x1;
}

// Runs the butterfly down every column of a width x height view whose
// states are in s0[] and s1[]. Wide views go row pair by row pair, so that
// adjacent columns are worked together (the inner loop is contiguous and
// vectorises); narrow views go column by column with the state in registers.
void RunView(std::uint32_t* s0, std::uint32_t* s1, std::int32_t width, std::int32_t height,
             std::int32_t* region) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t pairs = static_cast<std::size_t>(height / 2);
    if (width >= 8) {
        for (std::size_t p = 0; p < pairs; ++p) {
            std::int32_t* a = region + 2 * p * w;
            std::int32_t* b = a + w;
            for (std::size_t j = 0; j < w; ++j) {
                const auto x0 = static_cast<std::uint32_t>(a[j]);
                const auto x1 = static_cast<std::uint32_t>(b[j]);
                a[j] = static_cast<std::int32_t>(s0[j] + 2u * s1[j] + x0);
                b[j] = static_cast<std::int32_t>(2u * x0 - s1[j] - x1);
                s0[j] = x0;
                s1[j] = x1;
            }
        }
        return;
    }
    for (std::size_t j = 0; j < w; ++j) {
        std::uint32_t t0 = s0[j];
        std::uint32_t t1 = s1[j];
        std::int32_t* a = region + j;
        for (std::size_t p = 0; p < pairs; ++p, a += 2 * w) Butterfly(a[0], a[w], t0, t1);
        s0[j] = t0;
        s1[j] = t1;
    }
}

}  // namespace

void FirstLevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
                    std::int32_t* region, std::uint32_t* s0, std::uint32_t* s1) {
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::size_t j = 0; j < w; ++j) {
        // Each half is a signed 16-bit number, sign-extended when read.
        s0[j] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(memory[j] & 0xFFFFu)));
        s1[j] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(memory[j] >> 16)));
    }
    RunView(s0, s1, width, height, region);
    for (std::size_t j = 0; j < w; ++j) memory[j] = (s0[j] & 0xFFFFu) | (s1[j] << 16);
}

void LevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
               std::int32_t* region, std::uint32_t* s0, std::uint32_t* s1) {
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::size_t j = 0; j < w; ++j) {
        s0[j] = memory[2 * j];
        s1[j] = memory[2 * j + 1];
    }
    RunView(s0, s1, width, height, region);
    for (std::size_t j = 0; j < w; ++j) {
        memory[2 * j] = s0[j];
        memory[2 * j + 1] = s1[j];
    }
}

void FirstLevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
                    std::int32_t* region) {
    // Small views only (tests); the transform itself passes its scratch.
    std::uint32_t s0[1 << 14];
    std::uint32_t s1[1 << 14];
    FirstLevelStep(memory, width, height, region, s0, s1);
}

void LevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
               std::int32_t* region) {
    std::uint32_t s0[1 << 14];
    std::uint32_t s1[1 << 14];
    LevelStep(memory, width, height, region, s0, s1);
}

void InverseTransform(DecoderContext& context) {
    AcmStream& stream = *context.CurStream;
    const std::int32_t levels = stream.Levels;
    if (levels == 0) return;
    const std::int32_t columns = stream.Columns;
    const std::int32_t half = columns / 2;
    std::uint32_t* scratch = stream.TransformScratch.data();
    std::uint32_t* s0 = scratch;
    std::uint32_t* s1 = scratch + half;
    std::uint32_t* memory = stream.TransformMem.data();

    std::int32_t rowsLeft = stream.Rows;
    std::size_t passStart = 0;
    while (rowsLeft > 0) {
        const std::int32_t n = rowsLeft < stream.PassRows ? rowsLeft : stream.PassRows;
        std::int32_t* pass = stream.Block.data() + passStart;

        FirstLevelStep(memory, half, 2 * n, pass, s0, s1);

        // The offset step: columns 0 and Columns/2 of each of the pass's rows.
        for (std::int32_t i = 0; i < 2 * n; ++i) {
            std::int32_t& value = pass[static_cast<std::size_t>(i) * static_cast<std::size_t>(half)];
            value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1u);
        }

        for (std::int32_t k = 2; k <= levels; ++k) {
            const std::int32_t width = columns >> k;
            const std::int32_t height = n << k;
            std::uint32_t* levelMem = memory + (3 * half - (columns >> (k - 2)));
            LevelStep(levelMem, width, height, pass, s0, s1);
        }

        rowsLeft -= stream.PassRows;
        passStart += static_cast<std::size_t>(stream.PassSize);
    }
}

}  // namespace dravix
