// SPDX-License-Identifier: MIT
// The decoder's offset and column weights, measured on its own inverse
// transform: zero blocks until the response settles, and one impulse per
// column.
#include "encoder/decoder_response.h"

#include <algorithm>
#include <utility>

namespace dravix::encoder {
namespace {

constexpr int kWeightLevelLimit = 10;  // column weights measured up to here

}  // namespace

OffsetResponse MeasureOffset(int levels, int rows, std::size_t blocks) {
    OffsetResponse response;
    if (levels == 0) return response;
    Synthesis decoder(levels, rows);
    const std::span<std::int32_t> block = decoder.Values();
    for (std::size_t b = 0; b < blocks; ++b) {
        std::fill(block.begin(), block.end(), 0);
        decoder.Transform();
        std::vector<std::int32_t> values(block.begin(), block.end());
        const bool flat = std::all_of(values.begin(), values.end(), [&](std::int32_t v) { return v == values.back(); });
        if (flat && !response.Start.empty() && response.Start.back().back() == values.back()) {
            response.Steady = values.back();
            return response;
        }
        response.Start.push_back(std::move(values));
    }
    response.Steady = response.Start.empty() ? 0 : response.Start.back().back();
    return response;
}

ColumnEnergy ColumnWeights(int levels) {
    const std::size_t columns = std::size_t{1} << levels;
    ColumnEnergy result;
    std::vector<double>& weights = result.Weights;
    weights.assign(columns, 1.0);
    if (levels == 0 || levels > kWeightLevelLimit) return result;
    // A coefficient reaches the output over a few rows after its own (one
    // pair of delay a level): one block of 12 rows with the impulse in its
    // second row holds the whole response up to kWeightLevelLimit levels.
    constexpr int kRows = 12;
    constexpr std::size_t kImpulseRow = 1;
    Synthesis decoder(levels, kRows);
    const std::span<std::int32_t> block = decoder.Values();
    const std::span<std::uint32_t> memory = decoder.TransformMem();
    const std::size_t size = block.size();

    // A block of zeros for the offset alone, then the same with one
    // impulse; the difference is the impulse's response.
    std::fill(memory.begin(), memory.end(), 0u);
    std::fill(block.begin(), block.end(), 0);
    decoder.Transform();
    const std::vector<std::int32_t> base(block.begin(), block.end());
    double total = 0.0;
    for (std::size_t c = 0; c < columns; ++c) {
        std::fill(memory.begin(), memory.end(), 0u);
        std::fill(block.begin(), block.end(), 0);
        block[kImpulseRow * columns + c] = 1;
        decoder.Transform();
        double energy = 0.0;
        for (std::size_t i = 0; i < size; ++i) {
            const double d = static_cast<double>(block[i]) - base[i];
            energy += d * d;
        }
        weights[c] = energy;
        total += energy;
    }
    const double mean = total / static_cast<double>(columns);
    for (double& w : weights) w /= mean;
    result.Mean = mean;
    return result;
}

}  // namespace dravix::encoder
