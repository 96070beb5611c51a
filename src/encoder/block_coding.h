// SPDX-License-Identifier: MIT
// One block at one step: every column's coding chosen (column_coder.h) and
// the block written, its AmpPower and step first, then the columns. The
// step search counts a block's bits and error without writing it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "encoder/bit_sink.h"
#include "encoder/column_coder.h"

namespace dravix::encoder {

// The range of a 16-bit sample, and of an amplitude level * step.
inline constexpr int kMaxSampleValue = 32767;
inline constexpr int kMinSampleValue = -32768;

// What one thread needs to code blocks.
struct BlockWorker {
    explicit BlockWorker(int rows, std::size_t blockSize, std::size_t columns)
        : Chooser(rows),
          T(static_cast<std::size_t>(rows)),
          Levels(blockSize),
          Codes(columns),
          Bits(columns) {}
    ColumnChooser Chooser;
    std::vector<double> T;
    std::vector<int> Levels;
    std::vector<int> Codes;
    std::vector<std::int64_t> Bits;  // payload bits per column
};

struct BlockCoding {
    BitSink Bits;
    std::uint64_t BitCount = 0;  // as written (or as it would be)
    std::uint64_t Saturated = 0;
    double PeakRatio = 0.0;   // the largest value over the amplitude limit
    double Distortion = 0.0;  // weighted squared error of the coefficients
    std::array<std::uint16_t, 32> CodeUse{};
};

}  // namespace dravix::encoder
