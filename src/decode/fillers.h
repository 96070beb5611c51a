// SPDX-License-Identifier: MIT
// The column fillers. A block is a grid of Rows x Columns values; each
// column is coded by one of the 32 codings (decode/codings.h) and its
// filler stores one value per row, down the column: elements c, c +
// Columns, ... The raw blocks of the localization variants fill the whole
// block instead.
#pragma once

#include <array>
#include <cstdint>

#include "bitstream/bit_reader.h"
#include "decode/amp_table.h"
#include "decode/codings.h"
#include "decode/geometry.h"

namespace dravix {

// What code 31 means: a bad code, or a raw block of 16-bit (Levcorp) or
// 8-bit (RUS) values.
enum class RawBlocks : std::uint8_t { None, Bits16, Bits8 };

// Group codes of the packed codings: entry g holds the digits of group code
// g in fields of FieldBits bits, the first row's digit lowest.
template <std::int32_t Code>
struct PackTable {
    static constexpr std::int32_t FieldBits = CodingOf(Code).Radix == 3 ? 2 : CodingOf(Code).Radix == 5 ? 3 : 4;
    static constexpr auto Entries = [] {
        constexpr Coding c = CodingOf(Code);
        std::array<std::uint16_t, 1u << c.Width> table{};
        std::int32_t combinations = 1;
        for (int r = 0; r < c.GroupRows; ++r) combinations *= c.Radix;
        for (std::int32_t g = 0; g < combinations; ++g) {
            std::uint32_t entry = 0;
            std::int32_t rest = g;
            for (int r = 0; r < c.GroupRows; ++r, rest /= c.Radix) {
                entry |= static_cast<std::uint32_t>(rest % c.Radix) << (FieldBits * r);
            }
            table[static_cast<std::size_t>(g)] = static_cast<std::uint16_t>(entry);
        }
        return table;
    }();
};

// The columns of a block from column first on, each a 5-bit code and its
// column; values go to block (geometry.BlockSize values). Returns the
// column whose code stopped the block (a stop code, or a raw block), or
// geometry.Columns when every column was filled. A raw block stores its
// values in row order from element `column` on, as far as the block goes
// (the rest are read but not stored), each shifted left by Levels (16-bit
// values) or Levels + 8 (8-bit values).
std::int32_t FillColumns(BitReader& reader, const BlockGeometry& geometry, const AmpTable& amps, RawBlocks raw,
                         std::int32_t* block, std::int32_t first = 0);

// Where a block's columns stopped: the column (geometry.Columns when every
// column was filled) and whether its code began a raw block.
struct ColumnStop {
    std::int32_t Column = 0;
    bool Raw = false;
};

// FillColumns without the stores: reads the same bits in the same steps
// (the same loads, the same checks of the buffered bytes, so the reader
// asks its source for bytes at the same places) and leaves the reader in
// the same state. A reader that runs ahead of the decoding finds each
// block's end with it.
ColumnStop ScanColumns(BitReader& reader, const BlockGeometry& geometry, RawBlocks raw, std::int32_t first = 0);

}  // namespace dravix
