// SPDX-License-Identifier: MIT
#include "decode/amp_table.h"

namespace dravix {

void AmpTable::Rebuild(std::uint32_t ampPower, std::uint16_t ampStep) {
    for (std::int32_t layer = 0; layer <= static_cast<std::int32_t>(ampPower); ++layer) {
        RebuildLayer(layer, ampStep);
    }
}

void AmpTable::RebuildLayer(std::int32_t layer, std::uint16_t ampStep) {
    auto& step = steps_[static_cast<std::size_t>(layer)];
    if (step == ampStep) return;  // its entries hold i * ampStep already
    WriteLayer(layer, ampStep);
    step = ampStep;
}

void AmpTable::WriteLayer(std::int32_t layer, std::uint16_t ampStep) {
    // Entry j is j * v reduced modulo 65536, formed as a running 16-bit
    // sum: a sum the compiler keeps in 16-bit vector lanes (eight entries,
    // then add 8 v) is cheaper than products of 32-bit indexes cut to 16
    // bits.
    const auto fill = [this, ampStep](std::int32_t from, std::int32_t count) {
        std::int16_t* entry = middle_ + from;
        auto value = static_cast<std::uint16_t>(static_cast<std::uint32_t>(from) * ampStep);
        for (std::int32_t i = 0; i < count; ++i) {
            entry[i] = static_cast<std::int16_t>(value);
            value = static_cast<std::uint16_t>(value + ampStep);
        }
    };
    if (layer == 0) {
        fill(-1, 2);
        return;
    }
    const std::int32_t half = 1 << (layer - 1);
    fill(half, half);
    fill(-2 * half, half);
}

}  // namespace dravix
