// SPDX-License-Identifier: MIT
// Shared pieces of the unit tests: the inverse transform written plainly
// from its rules (the reference the kernels and the block decoder are held
// to), the sample a value becomes, and a few small helpers.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace dravix::test {

// The inverse transform as its rules state it, written for clarity rather
// than speed. Over each pass of at most PassRows rows (2048 / Columns - 2,
// at least 1), level k sees the pass's values in memory order as a matrix
// Columns / 2^k wide and runs the butterfly down each of its columns:
//   x0' = s0 + 2 s1 + x0,   x1' = 2 x0 - s1 - x1,   then (s0, s1) = (x0, x1)
// with the column's state (s0, s1) kept from pass to pass and from block to
// block. Between level 1 and level 2 the offset step adds 1 to columns 0 and
// Columns / 2 of every row of the pass. The memory has the decoder's layout:
// level 1 one word per column, s0 and s1 as signed 16-bit halves; level k two
// words per column from word 3 Columns / 2 - Columns / 2^(k-2) on.
class ReferenceTransform {
public:
    explicit ReferenceTransform(int levels)
        : levels_(levels),
          columns_(1 << levels),
          passRows_(std::max(1, 2048 / (1 << levels) - 2)),
          memory(levels == 0 ? 0 : static_cast<std::size_t>(3 * (1 << levels) / 2 - 2), 0u) {}

    int PassRows() const { return passRows_; }

    void Run(std::vector<std::int32_t>& block, int rows) {
        if (levels_ == 0) return;
        const int m = columns_;
        int rowsLeft = rows;
        std::size_t passStart = 0;
        while (rowsLeft > 0) {
            const int n = std::min(passRows_, rowsLeft);
            std::int32_t* pass = block.data() + passStart;

            for (int j = 0; j < m / 2; ++j) {
                const std::uint32_t word = memory[static_cast<std::size_t>(j)];
                std::uint32_t s0 = SignExtend16(word & 0xFFFFu);
                std::uint32_t s1 = SignExtend16(word >> 16);
                ButterflyColumn(pass, m / 2, 2 * n, j, s0, s1);
                memory[static_cast<std::size_t>(j)] = (s0 & 0xFFFFu) | (s1 & 0xFFFFu) << 16;
            }
            for (int i = 0; i < 2 * n; ++i) {
                std::int32_t& e = pass[i * (m / 2)];
                e = static_cast<std::int32_t>(static_cast<std::uint32_t>(e) + 1u);
            }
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
        for (int i = 0; i + 1 < height; i += 2) {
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

private:
    static std::uint32_t SignExtend16(std::uint32_t half) { return (half & 0x8000u) != 0 ? half | 0xFFFF0000u : half; }

    int levels_;
    int columns_;
    int passRows_;

public:
    std::vector<std::uint32_t> memory;
};

// The 16-bit sample of a block value: value >> shift (rounding toward minus
// infinity), cut to its low 16 bits.
inline std::int16_t SampleOf(std::int32_t value, int shift) {
    const std::int64_t shifted = static_cast<std::int64_t>(value) >> shift;  // floor division by 2^shift
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint64_t>(shifted) & 0xFFFFu));
}

// The signed 16-bit samples of little-endian bytes.
inline std::vector<std::int16_t> SamplesOfBytes(const std::uint8_t* bytes, std::size_t byteCount) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i + 1 < byteCount; i += 2) {
        out.push_back(static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8)));
    }
    return out;
}

// A uniformly drawn integer of lo .. hi.
inline int Pick(std::mt19937& rng, int lo, int hi) {
    return lo + static_cast<int>(rng() % static_cast<std::uint32_t>(hi - lo + 1));
}

}  // namespace dravix::test
