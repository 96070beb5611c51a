// The column fillers and their packing tables.
//
// A block is a grid of Rows x Columns values. Each column is coded by one of
// 32 codings (its 5-bit filler code); the filler for that code reads the
// column's bits and stores one value per row, down the column: elements
// CurColumn, CurColumn + Columns, ... Most codings carry small signed levels
// that are stored as the AmpTable entry for the level, A(level), which the
// block head rebuilt. The two raw fillers of the localization variants read
// a whole block of raw PCM instead.
#pragma once

#include <array>
#include <cstdint>

#include "decode/decoder_context.h"

namespace dravix {

// Group codes of the packed fillers: a number in base 3, 5 or 11 whose least
// significant digit belongs to the first row of the group. The table entry
// holds the digits in fields of 2, 3 or 4 bits, lowest field first. Codes
// past the last combination (27-31, 125-127, 121-127) hold all digits 0.
inline constexpr std::array<std::uint8_t, 32> Pack3Table = [] {
    std::array<std::uint8_t, 32> table{};
    for (int c = 0; c < 27; ++c) {
        table[static_cast<std::size_t>(c)] =
            static_cast<std::uint8_t>(c % 3 | (c / 3 % 3) << 2 | (c / 9) << 4);
    }
    return table;
}();

inline constexpr std::array<std::uint16_t, 128> Pack5Table = [] {
    std::array<std::uint16_t, 128> table{};
    for (int c = 0; c < 125; ++c) {
        table[static_cast<std::size_t>(c)] =
            static_cast<std::uint16_t>(c % 5 | (c / 5 % 5) << 3 | (c / 25) << 6);
    }
    return table;
}();

inline constexpr std::array<std::uint8_t, 128> Pack11Table = [] {
    std::array<std::uint8_t, 128> table{};
    for (int c = 0; c < 121; ++c) {
        table[static_cast<std::size_t>(c)] = static_cast<std::uint8_t>(c % 11 | (c / 11) << 4);
    }
    return table;
}();

std::int32_t FillZero(DecoderContext& context);           // code 0
std::int32_t FillBadCode(DecoderContext& context);        // 1, 2, 25, 28, 30, 31
std::int32_t FillLinear(DecoderContext& context);         // 3 to 16
std::int32_t FillMag1ZeroPair(DecoderContext& context);   // 17
std::int32_t FillMag1(DecoderContext& context);           // 18
std::int32_t FillBase3(DecoderContext& context);          // 19
std::int32_t FillMag2ZeroPair(DecoderContext& context);   // 20
std::int32_t FillMag2(DecoderContext& context);           // 21
std::int32_t FillBase5(DecoderContext& context);          // 22
std::int32_t FillMag3ZeroPair(DecoderContext& context);   // 23
std::int32_t FillMag3(DecoderContext& context);           // 24
std::int32_t FillMag4ZeroPair(DecoderContext& context);   // 26
std::int32_t FillMag4(DecoderContext& context);           // 27
std::int32_t FillBase11(DecoderContext& context);         // 29
std::int32_t FillRaw16(DecoderContext& context);          // 31 in Levcorp mode
std::int32_t FillRaw8(DecoderContext& context);           // 31 in RUS mode

// The column loop of a block from column firstColumn on: for each column a
// 5-bit filler code and the filler in that slot of FillerTable, with
// FillBits and CurColumn set, exactly as one filler call per column would
// do. Returns 0 as soon as a filler returns 0, else 1.
std::int32_t FillColumns(DecoderContext& context, std::int32_t firstColumn);

// Where a block ends, found without its values: the block head and the
// column codes are read and the columns stepped over (the codes of a
// prefix-coded column walked, since only they tell its length), from bit
// position on in bytes (which must be readable up to 8 bytes past any bit
// the block can take); position moves past the block. The usual filler of
// every code is assumed, and for code 31 a raw block of rawWidth bits per
// value (0: code 31 is a bad code). Result and StaleFrom are what
// UnpackBlock returns and the first column it leaves unfilled (Columns when
// it fills them all, also for a raw block).
struct BlockExtent {
    std::int32_t Result = 1;
    std::int32_t StaleFrom = 0;
    std::int32_t AmpPower = 0;
    std::uint16_t AmpStep = 0;
};
BlockExtent ScanBlock(const std::uint8_t* bytes, std::uint64_t& position, std::int32_t columns,
                      std::int32_t rows, std::int32_t rawWidth);

}  // namespace dravix
