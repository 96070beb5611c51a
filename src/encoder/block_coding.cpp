// SPDX-License-Identifier: MIT
// A block coded at one step: each column's coding chosen on its
// coefficients in units of the step, then the head and the columns written.
#include "encoder/block_coding.h"

#include <algorithm>
#include <cmath>

#include "encoder/sound_encoder.h"

namespace dravix::encoder {
namespace {

// The smallest AmpPower p whose rebuilt range -2^p .. 2^p - 1 holds every
// level used.
std::uint32_t AmpPowerFor(int lowest, int highest) {
    std::uint32_t p = 0;
    while (p < 15 && (lowest < -(1 << p) || highest > (1 << p) - 1)) ++p;
    return p;
}

}  // namespace

void SoundEncoder::CodeBlock(std::size_t b, double shrink, int step, BlockWorker& w, BlockCoding& out,
                             bool write) const {
    // Amplitudes level * step must stay 16-bit numbers.
    const int maxLevel = std::max(1, kMaxSampleValue / step);
    const int minLevel = std::min(-1, kMinSampleValue / step);
    const double inv = shrink / step;
    const std::size_t rows = static_cast<std::size_t>(rows_);
    int lowest = 0;
    int highest = 0;
    double peak = 0.0;
    out.Saturated = 0;
    out.Distortion = 0.0;
    out.CodeUse.fill(0);
    for (std::size_t c = 0; c < columns_; ++c) {
        const double* column = leaves_.data() + c * leafStride_ + LeafRow(b);
        for (std::size_t r = 0; r < rows; ++r) {
            w.T[r] = column[r] * inv;
            peak = std::max(peak, std::fabs(w.T[r]));
        }
        int* levels = w.Levels.data() + c * rows;
        const ColumnChooser::Choice choice =
            w.Chooser.Choose(w.T.data(), weights_[c], options_.Lambda, minLevel, maxLevel, levels);
        w.Codes[c] = choice.code;
        w.Bits[c] = choice.bits;
        ++out.CodeUse[static_cast<std::size_t>(choice.code)];
        out.Saturated += static_cast<std::uint64_t>(choice.clamped);
        out.Distortion += (choice.cost - options_.Lambda * static_cast<double>(choice.bits)) * step * step;
        for (std::size_t r = 0; r < rows; ++r) {
            lowest = std::min(lowest, levels[r]);
            highest = std::max(highest, levels[r]);
        }
    }
    out.PeakRatio = peak / (maxLevel + 0.5);
    out.BitCount = 20;  // the AmpPower and the step
    for (std::size_t c = 0; c < columns_; ++c) out.BitCount += kCodeBits + static_cast<std::uint64_t>(w.Bits[c]);
    if (!write) return;
    out.Bits.Clear();
    out.Bits.Put(AmpPowerFor(lowest, highest), 4);
    out.Bits.Put(static_cast<std::uint32_t>(step), 16);
    for (std::size_t c = 0; c < columns_; ++c) {
        WriteColumn(out.Bits, w.Codes[c], w.Levels.data() + c * rows, rows_);
    }
}

}  // namespace dravix::encoder
