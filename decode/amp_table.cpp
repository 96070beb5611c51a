#include "decode/amp_table.h"

namespace dravix {

void AmpTable::Rebuild(std::uint32_t ampPower, std::uint16_t ampStep) {
    // Entries -n .. n - 1 in one run: entry j is j * v reduced modulo
    // 65536, formed as a running 16-bit sum from entry -n on. A sum the
    // compiler keeps in 16-bit vector lanes (eight entries, then add 8 v)
    // is cheaper than products of 32-bit indexes cut to 16 bits.
    const std::int32_t n = 1 << ampPower;
    std::int16_t* entry = middle_ - n;
    auto value = static_cast<std::uint16_t>((0u - static_cast<std::uint32_t>(n)) * ampStep);
    for (std::int32_t i = 0; i < 2 * n; ++i) {
        entry[i] = static_cast<std::int16_t>(value);
        value = static_cast<std::uint16_t>(value + ampStep);
    }
}

void AmpTable::RebuildLayer(std::int32_t layer, std::uint16_t ampStep) {
    const auto fill = [this, ampStep](std::int32_t from, std::int32_t count) {
        auto value = static_cast<std::uint16_t>(static_cast<std::uint32_t>(from) * ampStep);
        for (std::int32_t i = 0; i < count; ++i) {
            middle_[from + i] = static_cast<std::int16_t>(value);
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
