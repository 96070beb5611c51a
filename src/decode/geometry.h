// SPDX-License-Identifier: MIT
// The shape of a block: Columns = 2^Levels columns by Rows rows, values in
// row order (row r, column c at r * Columns + c). The inverse transform
// walks a block in passes of at most PassRows rows; its memory between
// blocks is TransformMemWords words. Nothing here knows of files or headers.
#pragma once

#include <cstdint>

namespace dravix {

struct BlockGeometry {
    std::int32_t Levels = 0;     // 0 to 15
    std::int32_t Columns = 1;    // 1 << Levels
    std::int32_t Rows = 0;       // 0 to 4095
    std::int32_t BlockSize = 0;  // Columns * Rows values
    std::int32_t PassRows = 1;   // rows per transform pass
    std::int32_t PassSize = 1;   // PassRows * Columns

    static constexpr BlockGeometry Of(std::int32_t levels, std::int32_t rows) {
        BlockGeometry g;
        g.Levels = levels;
        g.Columns = 1 << levels;
        g.Rows = rows;
        g.BlockSize = g.Columns * rows;
        const std::int32_t passRows = 2048 / g.Columns - 2;
        g.PassRows = passRows < 1 ? 1 : passRows;
        g.PassSize = g.PassRows * g.Columns;
        return g;
    }

    // The inverse transform's memory: 3 * Columns / 2 - 2 words, none when
    // Levels is 0.
    constexpr std::int32_t TransformMemWords() const { return Levels == 0 ? 0 : 3 * Columns / 2 - 2; }
};

}  // namespace dravix
