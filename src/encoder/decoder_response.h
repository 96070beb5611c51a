// SPDX-License-Identifier: MIT
// What the decoder makes of coefficients, measured with its own inverse
// transform: its response to all-zero coefficients (the offset that every
// target takes off) and the energy a unit coefficient in each block column
// puts into its output (the weight of that column's squared error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "decode/geometry.h"
#include "decode/inverse_transform.h"

namespace dravix::encoder {

// The decoder's inverse transform alone, with its memory, for what the
// decoder makes of given coefficients (a block decoder also holds the
// amplitude table, which these measurements do not use: 128 KB cleared for
// each, several times per sound).
class Synthesis {
public:
    Synthesis(int levels, int rows)
        : geometry_(BlockGeometry::Of(levels, rows)),
          kernel_(BestTransformKernel()),
          block_(static_cast<std::size_t>(geometry_.BlockSize)),
          memory_(static_cast<std::size_t>(geometry_.TransformMemWords())),
          scratch_(static_cast<std::size_t>(levels > 0 ? geometry_.Columns : 0)) {}

    std::span<std::int32_t> Values() { return block_; }
    std::span<std::uint32_t> TransformMem() { return memory_; }
    void Transform() { TransformBlock(geometry_, kernel_, memory_.data(), scratch_.data(), block_.data()); }

private:
    BlockGeometry geometry_;
    TransformKernel kernel_;
    std::vector<std::int32_t> block_;
    std::vector<std::uint32_t> memory_;
    std::vector<std::uint32_t> scratch_;
};

// The decoder's response to all-zero coefficients (its offset step running
// through the levels), block by block until it settles to a constant.
struct OffsetResponse {
    std::vector<std::vector<std::int32_t>> Start;  // the first blocks
    std::int32_t Steady = 0;

    std::int32_t At(std::size_t block, std::size_t index) const {
        return block < Start.size() ? Start[block][index] : Steady;
    }
};

// The response over at most `blocks` blocks of the given geometry.
OffsetResponse MeasureOffset(int levels, int rows, std::size_t blocks);

// The energy that a unit coefficient in each block column puts into the
// decoder's output, relative to the mean over the columns: the weight of a
// column's squared error. Measured with the decoder itself on impulses.
struct ColumnEnergy {
    std::vector<double> Weights;
    double Mean = 1.0;  // the mean energy itself
};

ColumnEnergy ColumnWeights(int levels);

}  // namespace dravix::encoder
