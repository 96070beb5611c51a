// SPDX-License-Identifier: MIT
#include "decode/fillers.h"

#include <utility>

namespace dravix {
namespace {

// The column routines are inlined into the block's column loop, each under
// its code's case of one switch: the cursor stays in registers from column
// to column, where a call would pass it through memory (measured: a whole
// stream decoded about 8 % faster than with an indirect call per column).
#if defined(__GNUC__)
#define DRAVIX_COLUMN_ROUTINE inline __attribute__((always_inline))
#else
#define DRAVIX_COLUMN_ROUTINE inline
#endif
// The prefix-coded columns are the exception: called, not inlined. Inlined,
// their look-up loop and word of indexes took registers from the whole
// column loop (measured: a whole stream about 2.5 % slower, the column
// loop's own instructions tripled).
#if defined(__GNUC__)
#define DRAVIX_PREFIX_ROUTINE __attribute__((noinline))
#else
#define DRAVIX_PREFIX_ROUTINE
#endif

// The bytes a column of rows can read past the cursor's Pos: its code and
// at most 16 bits per row (the widest coding), and the look-ahead of the
// loads (Pos runs at most 8 bytes ahead of the bits taken, and a load reads
// eight bytes from Pos). With this many bytes buffered before a column's
// code, the column's loads need no check.
constexpr std::int32_t ColumnBytes(std::int32_t rows) { return (kCodeBits + 16 * rows + 7) / 8 + 17; }

// ---- Prefix codings -------------------------------------------------------

// One code of a prefix coding, found by the low bits of the accumulator:
// the bits it takes, the rows it fills (2 for the two-zeros code) and its
// level (0 for the zero codes).
struct PrefixCode {
    std::uint8_t length;
    std::uint8_t rows;
    std::int8_t level;
};

template <std::int32_t Code>
constexpr auto BuildPrefixTable() {
    constexpr Coding c = CodingOf(Code);
    std::array<PrefixCode, 1u << c.LongestCode> table{};
    for (std::uint32_t bits = 0; bits < table.size(); ++bits) {
        PrefixCode code{0, 1, 0};
        if ((bits & 1u) == 0) {
            code = {1, static_cast<std::uint8_t>(c.ZeroPair ? 2 : 1), 0};
        } else if (c.ZeroPair && (bits & 3u) == 1u) {
            code = {2, 1, 0};
        } else {
            for (int g = 0; g < c.LevelGroups; ++g) {
                const PrefixLevels& group = c.Groups[static_cast<std::size_t>(g)];
                const std::uint32_t mask = (1u << group.PrefixLength) - 1u;
                if ((bits & mask) == group.Prefix) {
                    const std::uint32_t field = (bits >> group.PrefixLength) & ((1u << group.FieldWidth) - 1u);
                    code = {static_cast<std::uint8_t>(group.PrefixLength + group.FieldWidth), 1, group.Levels[field]};
                }
            }
        }
        table[bits] = code;
    }
    return table;
}

// Several codes at once: the codes that lie wholly in the next kGroupBits
// bits, as long as they fill at most kGroupRows rows. Each row's value is
// an index into the column's value list (level + 4, so 4 is a zero row),
// four bits per row, first row lowest; the nibbles past the group's rows
// are 0, so that the next group's can be or-ed over them. Nibble k of ends
// is the bits taken by the codes that cover rows 0 to k: where a column
// ends inside a group, the group is cut after its last row.
constexpr int kGroupBits = 8;
constexpr int kGroupRows = 8;

struct PrefixGroup {
    std::uint32_t values;  // kGroupRows indexes of 4 bits
    std::uint32_t ends;    // kGroupRows bit counts of 4 bits
    std::uint8_t rows;     // rows that the codes fill, 1 to kGroupRows
    std::uint8_t bits;     // the bits they take (ends' nibble rows - 1)
};

template <std::int32_t Code>
constexpr auto BuildGroupTable() {
    constexpr auto single = BuildPrefixTable<Code>();
    constexpr std::uint32_t mask = static_cast<std::uint32_t>(single.size() - 1);
    std::array<PrefixGroup, 1u << kGroupBits> table{};
    for (std::uint32_t bits = 0; bits < (1u << kGroupBits); ++bits) {
        std::uint32_t values = 0;
        std::uint32_t ends = 0;
        int position = 0;
        int rows = 0;
        for (;;) {
            // A code is known from its own bits alone, so a look-up with the
            // bits past the window unknown (here 0) finds it whenever it is
            // no longer than the bits left in the window.
            const PrefixCode code = single[(bits >> position) & mask];
            if (position + code.length > kGroupBits || rows + code.rows > kGroupRows) break;
            position += code.length;
            for (int r = 0; r < code.rows; ++r, ++rows) {
                const auto index = static_cast<std::uint32_t>(r == 0 ? code.level + 4 : 4);
                values |= index << (4 * rows);
                ends |= static_cast<std::uint32_t>(position) << (4 * rows);
            }
        }
        table[bits] = {values, ends, static_cast<std::uint8_t>(rows), static_cast<std::uint8_t>(position)};
    }
    return table;
}

template <std::int32_t Code>
inline constexpr auto kGroupTable = BuildGroupTable<Code>();

// The values of levels -4 to +4 (level 0 is the constant 0), read from the
// amplitude table once per block.
struct LevelValues {
    std::int32_t values[9];
    explicit LevelValues(const AmpTable& amps) {
        for (int level = -4; level <= 4; ++level) values[level + 4] = level == 0 ? 0 : amps[level];
    }
};

// A column's rows decoded together into one 64-bit word of value indexes.
constexpr std::int32_t kWordRows = 16;

// The codes of rows (<= kWordRows) rows: a group per look-up, the last one
// cut after the column's last row. The row indexes, four bits per row, first
// row lowest (past the rows: anything). Its only branch that depends on
// the values is the loop's end. Each look-up drops its whole group's bits,
// so that the next look-up waits only for the table load and one shift;
// the last group is cut afterwards, from the cursor as it stood before it
// (measured: prefix-coded columns about 12 % faster than with the cut
// worked out at every look-up).
inline std::uint64_t PrefixWord(BitCursor& bits, const PrefixGroup* groups, std::int32_t rows) {
    std::uint64_t word = 0;
    std::int32_t row = 0;
    BitCursor before;
    PrefixGroup group;
    do {
        bits.NeedBuffered(kGroupBits);
        before = bits;
        group = groups[bits.Peek() & ((1u << kGroupBits) - 1u)];
        bits.Drop(group.bits);
        word |= static_cast<std::uint64_t>(group.values) << (4 * row);
        row += group.rows;
    } while (row < rows);
    // The rows of the last group up to the column's end (all of them where
    // it ends there): the bits of those rows alone.
    const std::int32_t taken = rows - (row - group.rows);
    bits = before;
    bits.Drop(static_cast<std::int32_t>((group.ends >> (4 * (taken - 1))) & 15u));
    return word;
}

// The codes of a longer column, in the same steps: kWordRows rows at a
// time, a group cut at the end of each piece. A two-row code cut after its
// first row leaves its second (a zero) to the next piece, which begins
// with it and takes no bits for it.
template <bool Stores>
inline void PrefixLong(BitCursor& bits, const PrefixGroup* groups, std::int32_t* out, std::size_t stride,
                       std::int32_t rows, const std::int32_t* values) {
    std::int32_t row = 0;
    while (row < rows) {
        const std::int32_t pieceRows = rows - row < kWordRows ? rows - row : kWordRows;
        std::uint64_t word = 0;
        std::int32_t r = 0;
        bool carried = false;
        do {
            bits.NeedBuffered(kGroupBits);
            const PrefixGroup group = groups[bits.Peek() & ((1u << kGroupBits) - 1u)];
            const auto groupRows = static_cast<std::int32_t>(group.rows);
            const std::int32_t taken = groupRows < pieceRows - r ? groupRows : pieceRows - r;
            const std::uint32_t end = (group.ends >> (4 * (taken - 1))) & 15u;
            bits.Drop(static_cast<std::int32_t>(end));
            word |= static_cast<std::uint64_t>(group.values) << (4 * r);
            r += taken;
            // Cut inside a two-row code: the row after the piece is its second.
            if (taken < groupRows) carried = ((group.ends >> (4 * taken)) & 15u) == end;
        } while (r < pieceRows);
        if constexpr (Stores) {
            for (std::int32_t i = 0; i < pieceRows; ++i, word >>= 4, out += stride) *out = values[word & 15u];
        }
        row += pieceRows;
        if (carried && row < rows) {
            if constexpr (Stores) {
                *out = 0;
                out += stride;
            }
            ++row;
        }
    }
}

// A prefix-coded column.
template <std::int32_t Code>
DRAVIX_PREFIX_ROUTINE void PrefixColumn(BitCursor& outer, std::int32_t* out, std::size_t stride, std::int32_t rows,
                                        const std::int32_t* values) {
    BitCursor bits = outer;
    const PrefixGroup* groups = kGroupTable<Code>.data();
    if (rows <= kWordRows) {
        if (rows > 0) {
            std::uint64_t word = PrefixWord(bits, groups, rows);
            for (std::int32_t r = 0; r < rows; ++r, word >>= 4, out += stride) *out = values[word & 15u];
        }
    } else {
        PrefixLong<true>(bits, groups, out, stride, rows, values);
    }
    outer = bits;
}

// ---- Packed codings -------------------------------------------------------

// Whole groups while they fit, then the last group's code (taken whole)
// for the rows that remain. Digit d stores A(d - ZeroDigit).
template <std::int32_t Code>
DRAVIX_COLUMN_ROUTINE void PackedColumn(BitCursor& outer, std::int32_t* out, std::size_t stride, std::int32_t left,
                                        const std::int16_t* ampMiddle) {
    constexpr Coding c = CodingOf(Code);
    constexpr std::int32_t width = c.Width;
    constexpr std::int32_t groupRows = c.GroupRows;
    constexpr std::int32_t fieldBits = PackTable<Code>::FieldBits;
    constexpr std::uint32_t fieldMask = (1u << fieldBits) - 1u;
    const auto& table = PackTable<Code>::Entries;
    BitCursor bits = outer;
    const std::int16_t* amp = ampMiddle - c.ZeroDigit();
    for (; left >= groupRows; left -= groupRows) {
        bits.NeedBuffered(width);
        std::uint32_t digits = table[bits.Take(width)];
        for (std::int32_t i = 0; i < groupRows; ++i, digits >>= fieldBits) {
            *out = amp[digits & fieldMask];
            out += stride;
        }
    }
    if (left > 0) {
        bits.NeedBuffered(width);
        std::uint32_t digits = table[bits.Take(width)];
        for (; left > 0; --left, digits >>= fieldBits) {
            *out = amp[digits & fieldMask];
            out += stride;
        }
    }
    outer = bits;
}

// ---- Linear and zero codings ----------------------------------------------

// Group rows per load of the accumulator (Group * width <= 56, and a load
// leaves at least 56 bits): the loads come at fixed places, so the loop has
// no branch but its own. The rows past the last whole group go one at a
// time. u stores A(u - 2^(width-1)).
template <std::int32_t Group>
DRAVIX_COLUMN_ROUTINE void LinearColumn(BitCursor& outer, std::int32_t* out, std::size_t stride, std::int32_t rows,
                                        const std::int16_t* ampMiddle, std::int32_t width) {
    BitCursor bits = outer;
    const std::int16_t* amp = ampMiddle - (1 << (width - 1));
    std::int32_t r = 0;
    for (; r + Group <= rows; r += Group) {
        bits.LoadBuffered();
        // A pointer stepped row by row, rather than Group multiples of the
        // stride held (or spilled) across the column.
        for (std::int32_t i = 0; i < Group; ++i, out += stride) *out = amp[bits.Take(width)];
    }
    for (; r < rows; ++r, out += stride) {
        bits.NeedBuffered(width);
        *out = amp[bits.Take(width)];
    }
    outer = bits;
}

DRAVIX_COLUMN_ROUTINE void ZeroColumn(std::int32_t* out, std::size_t stride, std::int32_t rows) {
    std::int32_t r = 0;
    for (; r + 4 <= rows; r += 4, out += 4 * stride) {
        out[0] = 0;
        out[stride] = 0;
        out[2 * stride] = 0;
        out[3 * stride] = 0;
    }
    for (; r < rows; ++r, out += stride) *out = 0;
}

// ---- The dispatch ---------------------------------------------------------

// What a column routine gets besides the bits and its place.
struct ColumnArgs {
    const std::int32_t* values;  // the level values of the prefix codings
    const std::int16_t* ampMiddle;
};

// A Linear column's rows per load: as many as fit in 56 bits.
constexpr std::int32_t LinearGroup(std::int32_t width) { return width <= 7 ? 8 : width <= 14 ? 4 : 2; }

// The column of one code; nothing for the stop codes.
template <std::int32_t Code>
DRAVIX_COLUMN_ROUTINE void Column(BitCursor& bits, std::int32_t* out, std::size_t stride, std::int32_t rows,
                                  const ColumnArgs& args) {
    constexpr Coding c = CodingOf(Code);
    if constexpr (c.Family == CodingFamily::Zero) {
        ZeroColumn(out, stride, rows);
    } else if constexpr (c.Family == CodingFamily::Linear) {
        constexpr std::int32_t group = LinearGroup(c.Width);
        LinearColumn<group>(bits, out, stride, rows, args.ampMiddle, c.Width);
    } else if constexpr (c.Family == CodingFamily::Prefix) {
        PrefixColumn<Code>(bits, out, stride, rows, args.values);
    } else if constexpr (c.Family == CodingFamily::Packed) {
        PackedColumn<Code>(bits, out, stride, rows, args.ampMiddle);
    }
}

// Where the values of a block's columns go: the store sink writes them to
// the block; the discard sink only reads their bits, in the same steps, so
// that a reader that scans a stream ahead of its decoding ends every column
// in the same state.
struct StoreSink {
    static constexpr bool kStores = true;
};
struct DiscardSink {
    static constexpr bool kStores = false;
};

// A raw block: BlockSize values in row order from element `column` on.
template <class Sink>
void RawBlock(BitCursor& bits, const BlockGeometry& geometry, RawBlocks raw, std::int32_t* block, std::int32_t column) {
    const std::int32_t width = raw == RawBlocks::Bits16 ? 16 : 8;
    const std::int32_t shift = raw == RawBlocks::Bits16 ? geometry.Levels : geometry.Levels + 8;
    const std::int32_t end = geometry.BlockSize;
    std::int32_t i = 0;
    for (; column + i < end; ++i) {
        const std::uint32_t value = bits.Read(width);
        if constexpr (Sink::kStores) block[column + i] = static_cast<std::int32_t>(value << shift);
    }
    for (; i < end; ++i) bits.Read(width);  // past the block's end: read, not stored
}

// The scan reads the columns in the block's loop itself, with no call, so
// that the cursor stays in registers: the same loads and takes as the
// column routines (a Linear column's group of takes is one drop of the
// group's bits, which leaves the same accumulator; a prefix column's
// groups are looked up for their bits and rows only).
struct SkipStep {
    CodingFamily family;
    std::uint8_t width;  // Linear: bits per row; Packed: bits per group code
    std::uint8_t group;  // Linear: rows per load; Packed: rows per group code
};

template <std::size_t... Codes>
constexpr std::array<SkipStep, kCodingCount> BuildSkipSteps(std::index_sequence<Codes...>) {
    return {SkipStep{
        CodingOf(Codes).Family, CodingOf(Codes).Width,
        static_cast<std::uint8_t>(CodingOf(Codes).Family == CodingFamily::Linear ? LinearGroup(CodingOf(Codes).Width)
                                                                                 : CodingOf(Codes).GroupRows)}...};
}
constexpr auto kSkipSteps = BuildSkipSteps(std::make_index_sequence<kCodingCount>{});

template <std::int32_t Code>
constexpr const PrefixGroup* GroupTableOf() {
    if constexpr (CodingOf(Code).Family == CodingFamily::Prefix) {
        return kGroupTable<Code>.data();
    } else {
        return nullptr;
    }
}
template <std::size_t... Codes>
constexpr std::array<const PrefixGroup*, kCodingCount> BuildGroupTables(std::index_sequence<Codes...>) {
    return {GroupTableOf<static_cast<std::int32_t>(Codes)>()...};
}
constexpr auto kGroupTables = BuildGroupTables(std::make_index_sequence<kCodingCount>{});

// The bits of a prefix-coded column, in PrefixColumn's steps.
inline void SkipPrefixColumn(BitCursor& bits, const PrefixGroup* groups, std::int32_t rows) {
    if (rows <= kWordRows) {
        if (rows > 0) PrefixWord(bits, groups, rows);
    } else {
        PrefixLong<false>(bits, groups, nullptr, 0, rows, nullptr);
    }
}

// The bits of a column of a filling code (groups: a prefix coding's table).
inline void SkipColumn(BitCursor& bits, const SkipStep& step, const PrefixGroup* groups, std::int32_t rows) {
    const std::int32_t width = step.width;
    const std::int32_t group = step.group;
    switch (step.family) {
        case CodingFamily::Zero:
            return;
        case CodingFamily::Linear: {
            std::int32_t r = 0;
            for (; r + group <= rows; r += group) {
                bits.LoadBuffered();
                bits.Drop(group * width);
            }
            for (; r < rows; ++r) {
                bits.NeedBuffered(width);
                bits.Drop(width);
            }
            return;
        }
        case CodingFamily::Packed:
            for (std::int32_t left = rows; left > 0; left -= group) {
                bits.NeedBuffered(width);
                bits.Drop(width);
            }
            return;
        case CodingFamily::Prefix:
            SkipPrefixColumn(bits, groups, rows);
            return;
        case CodingFamily::Stop:
            return;
    }
}

// The block's column loop, for either sink (a discarding one reads only
// the bits: block and amps are not used).
template <class Sink>
ColumnStop Columns(BitReader& reader, const BlockGeometry& geometry, const ColumnArgs& args, RawBlocks raw,
                   std::int32_t* block, std::int32_t first) {
    const auto stride = static_cast<std::size_t>(geometry.Columns);
    const std::int32_t rows = geometry.Rows;
    const std::int32_t columnBytes = ColumnBytes(rows);

    BitCursor bits = reader.Cursor();
    for (std::int32_t column = first; column < geometry.Columns; ++column) {
        bits.Ensure(columnBytes);
        bits.NeedBuffered(kCodeBits);
        const auto code = static_cast<std::int32_t>(bits.Take(kCodeBits));
        const auto stop = [&] {
            const bool rawBlock = code == kRawCode && raw != RawBlocks::None;
            if (rawBlock) RawBlock<Sink>(bits, geometry, raw, block, column);
            reader.Cursor() = bits;
            return ColumnStop{column, rawBlock};
        };
        if constexpr (Sink::kStores) {
            // One jump on the code, to its coding's routine (a case per
            // code, 0 to kCodingCount - 1, each doing what kCodings says),
            // rather than branches on the coding's details, which the
            // processor would mispredict as often as the codes change.
            std::int32_t* const out = block + column;
            static_assert(kCodingCount == 32);
            switch (code) {
#define DRAVIX_CODE_CASE(N)                                       \
    case N:                                                       \
        if constexpr (CodingOf(N).Family == CodingFamily::Stop) { \
            return stop();                                        \
        } else {                                                  \
            Column<N>(bits, out, stride, rows, args);             \
        }                                                         \
        break;
                DRAVIX_CODE_CASE(0)
                DRAVIX_CODE_CASE(1) DRAVIX_CODE_CASE(2) DRAVIX_CODE_CASE(3) DRAVIX_CODE_CASE(4) DRAVIX_CODE_CASE(5)
                    DRAVIX_CODE_CASE(6) DRAVIX_CODE_CASE(7) DRAVIX_CODE_CASE(8) DRAVIX_CODE_CASE(9) DRAVIX_CODE_CASE(10)
                        DRAVIX_CODE_CASE(11) DRAVIX_CODE_CASE(12) DRAVIX_CODE_CASE(13) DRAVIX_CODE_CASE(14)
                            DRAVIX_CODE_CASE(15) DRAVIX_CODE_CASE(16) DRAVIX_CODE_CASE(17) DRAVIX_CODE_CASE(18)
                                DRAVIX_CODE_CASE(19) DRAVIX_CODE_CASE(20) DRAVIX_CODE_CASE(21) DRAVIX_CODE_CASE(22)
                                    DRAVIX_CODE_CASE(23) DRAVIX_CODE_CASE(24) DRAVIX_CODE_CASE(25) DRAVIX_CODE_CASE(26)
                                        DRAVIX_CODE_CASE(27) DRAVIX_CODE_CASE(28) DRAVIX_CODE_CASE(29)
                                            DRAVIX_CODE_CASE(30) DRAVIX_CODE_CASE(31)
#undef DRAVIX_CODE_CASE
                                                default : break;  // a 5-bit code is one of the above
            }
        } else {
            const SkipStep& step = kSkipSteps[static_cast<std::size_t>(code)];
            if (step.family == CodingFamily::Stop) [[unlikely]]
                return stop();
            SkipColumn(bits, step, kGroupTables[static_cast<std::size_t>(code)], rows);
        }
    }
    reader.Cursor() = bits;
    return {geometry.Columns, false};
}

}  // namespace

std::int32_t FillColumns(BitReader& reader, const BlockGeometry& geometry, const AmpTable& amps, RawBlocks raw,
                         std::int32_t* block, std::int32_t first) {
    const LevelValues levels(amps);
    const ColumnArgs args{levels.values, amps.Middle()};
    return Columns<StoreSink>(reader, geometry, args, raw, block, first).Column;
}

ColumnStop ScanColumns(BitReader& reader, const BlockGeometry& geometry, RawBlocks raw, std::int32_t first) {
    return Columns<DiscardSink>(reader, geometry, ColumnArgs{nullptr, nullptr}, raw, nullptr, first);
}

}  // namespace dravix
