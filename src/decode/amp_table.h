// SPDX-License-Identifier: MIT
// The amplitude table: 65,536 signed 16-bit amplitudes addressed from their
// middle entry, A(i) for i from -32768 to 32767. Each block head rewrites
// entries -2^p .. 2^p - 1 (p its AmpPower) with i * AmpStep in 16-bit
// arithmetic and leaves the others as earlier blocks made them; a column
// may read those. It starts all zero.
//
// The table remembers the step each layer (below) was last written with,
// so a rebuild rewrites only the layers whose step changes: most sounds
// keep one step from block to block, and then a block head costs nothing.
#pragma once

#include <array>
#include <cstdint>

#include "platform/memory.h"

namespace dravix {

class AmpTable {
public:
    static constexpr std::int32_t kEntries = 65536;

    AmpTable() : entries_(kEntries), middle_(entries_.data() + kEntries / 2) {}
    AmpTable(const AmpTable&) = delete;
    AmpTable& operator=(const AmpTable&) = delete;

    // Rewrites entries -2^ampPower .. 2^ampPower - 1 with i * ampStep
    // (ampPower at most 15).
    void Rebuild(std::uint32_t ampPower, std::uint16_t ampStep);

    // The entries fall into kLayers layers: layer 0 holds entries -1 and
    // 0, layer l >= 1 entries 2^(l-1) .. 2^l - 1 and -2^l .. -2^(l-1) - 1.
    // Rebuild(p, v) rewrites layers 0 .. p with i * v, so the table is
    // known from the last step given to each layer (0 for one never
    // written). Rewrites layer `layer` with i * ampStep.
    static constexpr std::int32_t kLayers = 16;
    void RebuildLayer(std::int32_t layer, std::uint16_t ampStep);

    std::int16_t operator[](std::int32_t i) const { return middle_[i]; }
    // Entry 0; entries -32768 .. 32767 lie around it.
    const std::int16_t* Middle() const { return middle_; }

private:
    // Writes layer `layer` with i * ampStep.
    void WriteLayer(std::int32_t layer, std::uint16_t ampStep);

    platform::ZeroedArray<std::int16_t> entries_;
    std::int16_t* middle_;
    std::array<std::uint16_t, kLayers> steps_{};  // the step of each layer's entries
};

}  // namespace dravix
