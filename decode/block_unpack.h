// Block unpacking. A block of the bit stream is
//   AmpPower  4 bits   p: the block rebuilds AmpTable entries -2^p .. 2^p - 1
//   AmpStep  16 bits   v: entry i becomes i * v in 16-bit arithmetic
//   then for every column in turn: a 5-bit filler code and the filler's bits.
// Nothing is aligned to bytes; each block follows the previous one directly.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "decode/decoder_context.h"

namespace dravix {

inline constexpr std::string_view kLocalizationWarning =
    "Warning: this ACM is probably from some localization. Try -l or -r options.";

// The FillerTable before the localization hook has run.
std::array<ColumnFiller, 32> InitialFillerTable();

// Rewrites AmpTable entries -2^p .. 2^p - 1 with i * v, by running 16-bit sums.
void RebuildAmpTable(DecoderContext& context, std::uint32_t ampPower, std::uint16_t ampStep);

// Unpacks the next block of CurStream into its Block. Returns 1 when every
// column was filled, 0 when a filler stopped the block (a bad code, or a raw
// filler that filled the whole block itself).
std::int32_t UnpackBlock(DecoderContext& context);

}  // namespace dravix
