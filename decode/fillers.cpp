#include "decode/fillers.h"

#include "acm/acm_header.h"
#include "acm/bit_reader.h"
#include "decode/block_unpack.h"

#include <bit>
#include <cstring>

namespace dravix {
namespace {

// The column routines stay functions of their own: inlined into the
// block's column loop they would share one register allocation, and the
// loops' state would go to the stack. The bit reader's refill is inlined.
#if defined(__GNUC__)
#define DRAVIX_COLUMN_ROUTINE __attribute__((noinline))
#define DRAVIX_ALWAYS_INLINE __attribute__((always_inline)) inline
#elif defined(_MSC_VER)
#define DRAVIX_COLUMN_ROUTINE
#define DRAVIX_ALWAYS_INLINE __forceinline
#else
#define DRAVIX_COLUMN_ROUTINE
#define DRAVIX_ALWAYS_INLINE inline
#endif

// Bytes of the stream as a little-endian word, whatever the host's order.
inline std::uint32_t LittleEndian(std::uint32_t word) {
    if constexpr (std::endian::native == std::endian::big) {
        return (word >> 24) | ((word >> 8) & 0xFF00u) | ((word << 8) & 0xFF0000u) | (word << 24);
    }
    return word;
}

// The bit reader's state held in locals for the length of a column or a
// block; it is stored back once when the column or block is done. A column
// routine takes its own copy from the block loop's (Nested), so that the
// state lives in the routine's registers, and hands it back at its end.
class LocalBits {
public:
    explicit DRAVIX_ALWAYS_INLINE LocalBits(BitReader& reader)
        : reader_(reader),
          buf_(reader.BitBuf),
          count_(reader.BitCount),
          pos_(reader.ReadPos),
          end_(reader.ReadPos + reader.ReadLeft) {}
    struct Nested {};
    DRAVIX_ALWAYS_INLINE LocalBits(LocalBits& outer, Nested)
        : reader_(outer.reader_),
          outer_(&outer),
          buf_(outer.buf_),
          count_(outer.count_),
          pos_(outer.pos_),
          end_(outer.end_) {}
    LocalBits(const LocalBits&) = delete;
    LocalBits& operator=(const LocalBits&) = delete;
    DRAVIX_ALWAYS_INLINE ~LocalBits() {
        if (outer_ != nullptr) {
            outer_->buf_ = buf_;
            outer_->count_ = count_;
            outer_->pos_ = pos_;
            outer_->end_ = end_;
        } else {
            Flush();
        }
    }

    // Stores the state back into the reader (before someone else reads
    // from it) and takes it up again afterwards.
    DRAVIX_ALWAYS_INLINE void Flush() {
        reader_.BitBuf = buf_;
        reader_.BitCount = count_;
        reader_.ReadPos = pos_;
        reader_.ReadLeft = Left();
    }
    DRAVIX_ALWAYS_INLINE void Reload() {
        buf_ = reader_.BitBuf;
        count_ = reader_.BitCount;
        pos_ = reader_.ReadPos;
        end_ = reader_.ReadPos + reader_.ReadLeft;
    }

    // At least n (<= 25) bits in the accumulator. Where four bytes are left
    // in the read buffer, as many whole bytes as fit are loaded at once (the
    // accumulator then holds 25 to 32 bits); near the buffer's end the bytes
    // come one at a time, through RefillBuffer when it is used up. Either
    // way the bits above count_ stay zero and count_ stays <= 32.
    // Fast: the caller knows that at least four bytes are left in the read
    // buffer (Left() was large enough for all the column's codes).
    template <bool Fast = false>
    DRAVIX_ALWAYS_INLINE void Need(std::int32_t n) {
        if (count_ >= n) return;
        if (Fast || end_ - pos_ >= 4) {
            std::uint32_t word;
            std::memcpy(&word, pos_, 4);
            // count_ < n <= 25: the whole bytes that fit above count_ are
            // kept, the bits of the byte that does not fit are cleared.
            const std::int32_t room = 32 - count_;
            const std::int32_t fill = room & ~7;
            buf_ |= LittleEndian(word) << count_;
            buf_ &= 0xFFFFFFFFu >> (room - fill);
            count_ += fill;
            pos_ += fill >> 3;
            return;
        }
        while (count_ < n) {
            std::uint32_t byte;
            if (pos_ < end_) {
                byte = *pos_++;
            } else {
                byte = RefillBuffer(reader_);
                pos_ = reader_.ReadPos;
                end_ = reader_.ReadPos + reader_.ReadLeft;
            }
            buf_ |= byte << count_;
            count_ += 8;
        }
    }
    DRAVIX_ALWAYS_INLINE std::uint32_t Peek() const { return buf_; }
    DRAVIX_ALWAYS_INLINE std::int32_t Left() const { return static_cast<std::int32_t>(end_ - pos_); }
    // Consumes m (< 32) bits that Need made available.
    DRAVIX_ALWAYS_INLINE void Drop(std::int32_t m) {
        buf_ >>= m;
        count_ -= m;
    }
    DRAVIX_ALWAYS_INLINE std::uint32_t Take(std::int32_t m) {
        const std::uint32_t value = buf_ & ((1u << m) - 1u);
        Drop(m);
        return value;
    }

private:
    friend class WideBits;
    BitReader& reader_;
    LocalBits* outer_ = nullptr;
    std::uint32_t buf_;
    std::int32_t count_;
    const std::uint8_t* pos_;  // next unread byte of the read buffer
    const std::uint8_t* end_;  // the end of its bytes
};

// The accumulator of a column routine that knows the read buffer holds
// every byte the column can read, with room to spare (FastBytes): 64 bits
// wide, so that one load of eight bytes serves several codes. At the end the whole
// bytes above the first 32 bits go back to the read buffer (they were taken
// from it, none has been refilled since), so the reader's fields read as if
// the bytes had come one at a time: BitCount <= 32 and nothing above it.
class WideBits {
public:
    explicit DRAVIX_ALWAYS_INLINE WideBits(LocalBits& outer)
        : outer_(outer), buf_(outer.buf_), count_(outer.count_), pos_(outer.pos_) {}
    WideBits(const WideBits&) = delete;
    WideBits& operator=(const WideBits&) = delete;
    DRAVIX_ALWAYS_INLINE ~WideBits() {
        const std::int32_t back = count_ > 32 ? (count_ - 25) >> 3 : 0;
        count_ -= 8 * back;
        pos_ -= back;
        outer_.buf_ = static_cast<std::uint32_t>(count_ >= 32 ? buf_ : buf_ & ((std::uint64_t{1} << count_) - 1u));
        outer_.count_ = count_;
        outer_.pos_ = pos_;
    }

    template <bool Fast = true>
    DRAVIX_ALWAYS_INLINE void Need(std::int32_t n) {
        if (count_ < n) Refill();
    }
    // Need without the test: always loads, leaving at least 57 bits.
    // Taken where a fixed number of codes follow each load, so that no
    // branch depends on how full the accumulator was. count_ must be below
    // 64 (every caller has taken bits since the previous load), and eight
    // bytes past the bits it holds must be readable (see kLinearSlack).
    DRAVIX_ALWAYS_INLINE void Refill() {
        std::uint64_t word;
        std::memcpy(&word, pos_, 8);
        if constexpr (std::endian::native == std::endian::big) word = ByteSwap64(word);
        const std::int32_t room = 64 - count_;
        const std::int32_t fill = room & ~7;
        buf_ |= word << count_;
        buf_ &= ~std::uint64_t{0} >> (room - fill);
        count_ += fill;
        pos_ += fill >> 3;
    }
    DRAVIX_ALWAYS_INLINE std::uint32_t Peek() const { return static_cast<std::uint32_t>(buf_); }
    DRAVIX_ALWAYS_INLINE void Drop(std::int32_t m) {
        buf_ >>= m;
        count_ -= m;
    }
    DRAVIX_ALWAYS_INLINE std::uint32_t Take(std::int32_t m) {
        const auto value = static_cast<std::uint32_t>(buf_) & ((1u << m) - 1u);
        Drop(m);
        return value;
    }

private:
    static std::uint64_t ByteSwap64(std::uint64_t v) {
        std::uint64_t r = 0;
        for (int i = 0; i < 8; ++i) r |= ((v >> (8 * i)) & 0xFFu) << (56 - 8 * i);
        return r;
    }
    LocalBits& outer_;
    std::uint64_t buf_;
    std::int32_t count_;
    const std::uint8_t* pos_;
};

// The accumulator a column routine works with: the wide one when the read
// buffer holds the whole column, else a copy of the block loop's.
template <bool Fast>
struct ColumnBits;
template <>
struct ColumnBits<true> {
    WideBits bits;
    explicit ColumnBits(LocalBits& outer) : bits(outer) {}
};
template <>
struct ColumnBits<false> {
    LocalBits bits;
    explicit ColumnBits(LocalBits& outer) : bits(outer, LocalBits::Nested{}) {}
};

// Where a column filler stores: element CurColumn of Block, one row at a
// time, Columns elements apart.
struct ColumnCursor {
    std::int32_t* out;
    std::int32_t stride;
    std::int32_t rowsLeft;

    explicit ColumnCursor(const DecoderContext& context)
        : out(context.CurStream->FillBlock() + context.CurColumn),
          stride(context.CurStream->Columns),
          rowsLeft(context.CurStream->Rows) {}

    // Stores one value; true while rows remain.
    bool Store(std::int32_t value) {
        *out = value;
        out += stride;
        return --rowsLeft > 0;
    }
};

// One code of a prefix-coded filler, found by the low bits of the
// accumulator: the bits it takes, the rows it fills (2 for the two-zeros
// code) and its level (0 for the zero codes; A(0) is always 0).
struct PrefixCode {
    std::uint8_t length;
    std::uint8_t rows;
    std::int8_t level;
};

template <int Need>
using PrefixTable = std::array<PrefixCode, 1u << Need>;

// A description of a prefix-coded filler. In stream order (first bit first):
//   zero pair fillers:  0 -> two zero rows, 1 0 -> one zero row
//   the others:         0 -> one zero row
// then the level codes: a stretch of fixed prefix bits and a field.
struct PrefixShape {
    bool zeroPair;
    // Level codes: up to two groups, each with its prefix (in stream order,
    // as bits of the accumulator), prefix length, field width and levels.
    struct Group {
        std::uint32_t prefix;
        int prefixLength;
        int fieldWidth;
        std::array<std::int8_t, 8> levels;
    };
    int groupCount;
    std::array<Group, 2> groups;
};

template <int Need>
constexpr PrefixTable<Need> BuildPrefixTable(const PrefixShape& shape) {
    PrefixTable<Need> table{};
    for (std::uint32_t bits = 0; bits < (1u << Need); ++bits) {
        PrefixCode code{0, 1, 0};
        if ((bits & 1u) == 0) {
            code = {1, static_cast<std::uint8_t>(shape.zeroPair ? 2 : 1), 0};
        } else if (shape.zeroPair && (bits & 3u) == 1u) {
            code = {2, 1, 0};
        } else {
            for (int g = 0; g < shape.groupCount; ++g) {
                const auto& group = shape.groups[static_cast<std::size_t>(g)];
                const std::uint32_t mask = (1u << group.prefixLength) - 1u;
                if ((bits & mask) == group.prefix) {
                    const std::uint32_t field =
                        (bits >> group.prefixLength) & ((1u << group.fieldWidth) - 1u);
                    code = {static_cast<std::uint8_t>(group.prefixLength + group.fieldWidth), 1,
                            group.levels[field]};
                }
            }
        }
        table[bits] = code;
    }
    return table;
}

constexpr std::array<std::int8_t, 8> kSign1 = {-1, 1};
constexpr std::array<std::int8_t, 8> kMag2 = {-2, -1, 1, 2};
constexpr std::array<std::int8_t, 8> kMag3 = {-3, -2, 2, 3};
constexpr std::array<std::int8_t, 8> kMag4 = {-4, -3, -2, -1, 1, 2, 3, 4};

// Prefixes as accumulator bits: "1 1" is 0b11, "1 0" is 0b01, "1 1 0" 0b011.
constexpr auto kMag1ZeroPairTable =
    BuildPrefixTable<3>({true, 1, {{{0b11, 2, 1, kSign1}, {}}}});
constexpr auto kMag1Table = BuildPrefixTable<2>({false, 1, {{{0b1, 1, 1, kSign1}, {}}}});
constexpr auto kMag2ZeroPairTable =
    BuildPrefixTable<4>({true, 1, {{{0b11, 2, 2, kMag2}, {}}}});
constexpr auto kMag2Table = BuildPrefixTable<3>({false, 1, {{{0b1, 1, 2, kMag2}, {}}}});
constexpr auto kMag3ZeroPairTable =
    BuildPrefixTable<5>({true, 2, {{{0b011, 3, 1, kSign1}, {0b111, 3, 2, kMag3}}}});
constexpr auto kMag3Table =
    BuildPrefixTable<4>({false, 2, {{{0b01, 2, 1, kSign1}, {0b11, 2, 2, kMag3}}}});
constexpr auto kMag4ZeroPairTable =
    BuildPrefixTable<5>({true, 1, {{{0b11, 2, 3, kMag4}, {}}}});
constexpr auto kMag4Table = BuildPrefixTable<4>({false, 1, {{{0b1, 1, 3, kMag4}, {}}}});

// The bytes that a column whose codes take at most `bits` bits can read,
// with room for the loads that look ahead: an eight-byte load starts at
// most four bytes past the bits taken. When this many bytes are left in
// the read buffer, the column's loop needs no refill and reads nothing past
// the buffer's data.
constexpr std::int32_t FastBytes(std::int32_t bits) { return (bits + 7) / 8 + 13; }

// Several codes at once: the codes that lie wholly in the next
// kGroupBits bits of the stream, as long as they fill at most kGroupRows
// rows. Each row's value is given as an index into the filler's value list
// (level + 4, so 4 is a zero row), four bits per row, first row lowest.
constexpr int kGroupBits = 8;
constexpr int kGroupRows = 8;

struct PrefixGroup {
    std::uint32_t values;  // kGroupRows indexes of 4 bits; unused rows hold 4
    std::uint8_t bits;     // bits that the codes take together
    std::uint8_t rows;     // rows that they fill, 1 to kGroupRows
    std::uint8_t firstBits;  // the first code alone: its bits
    std::uint8_t firstRows;  // and its rows (2 for the two-zeros code)
};

template <int Need>
constexpr std::array<PrefixGroup, 1u << kGroupBits> BuildGroupTable(const PrefixTable<Need>& single) {
    std::array<PrefixGroup, 1u << kGroupBits> table{};
    for (std::uint32_t bits = 0; bits < (1u << kGroupBits); ++bits) {
        std::uint32_t values = 0x44444444u;
        int position = 0;
        int rows = 0;
        for (;;) {
            // A code is known from its own bits alone, so a look-up with the
            // bits past the window unknown (here 0) finds it whenever it is
            // no longer than the bits left in the window.
            const PrefixCode code = single[(bits >> position) & ((1u << Need) - 1u)];
            if (position + code.length > kGroupBits || rows + code.rows > kGroupRows) break;
            for (int r = 0; r < code.rows; ++r) {
                const auto index = static_cast<std::uint32_t>(r == 0 ? code.level + 4 : 4);
                values = (values & ~(0xFu << (4 * (rows + r)))) | index << (4 * (rows + r));
            }
            rows += code.rows;
            position += code.length;
        }
        const PrefixCode first = single[bits & ((1u << Need) - 1u)];
        table[bits] = {values, static_cast<std::uint8_t>(position), static_cast<std::uint8_t>(rows),
                       first.length, first.rows};
    }
    return table;
}

template <int Need, const PrefixTable<Need>& Table>
inline constexpr auto kGroupTable = BuildGroupTable<Need>(Table);

// The frame of the prefix-coded fillers. While at least kGroupRows rows
// remain, the codes are decoded a group at a time (kGroupRows values are
// stored, those past the group's rows being overwritten by the next group);
// near the column's end a group is used only when it fits, and the last
// rows are decoded one code at a time, the first code of a group: only its
// bits are taken. A two-row code at the last row stores one zero and takes
// its bit. The column is rows values from out on, stride apart;
// values[level + 4] is the value of a level (values[4] is 0).
template <int Need, const PrefixTable<Need>& Table, bool Fast>
DRAVIX_COLUMN_ROUTINE void PrefixColumnLoop(LocalBits& outer, std::int32_t* out, std::size_t stride,
                                        std::int32_t left, const std::int32_t* values) {
    ColumnBits<Fast> column(outer);
    auto& bits = column.bits;
    const auto& groups = kGroupTable<Need, Table>;
    while (left >= kGroupRows) {
        bits.template Need<Fast>(kGroupBits);
        const PrefixGroup group = groups[bits.Peek() & ((1u << kGroupBits) - 1u)];
        bits.Drop(group.bits);
        const std::uint32_t v = group.values;
        out[0] = values[v & 15u];
        out[stride] = values[(v >> 4) & 15u];
        out[2 * stride] = values[(v >> 8) & 15u];
        out[3 * stride] = values[(v >> 12) & 15u];
        out[4 * stride] = values[(v >> 16) & 15u];
        out[5 * stride] = values[(v >> 20) & 15u];
        out[6 * stride] = values[(v >> 24) & 15u];
        out[7 * stride] = values[v >> 28];
        out += group.rows * stride;
        left -= group.rows;
    }
    while (left > 0) {
        bits.template Need<Fast>(kGroupBits);
        const PrefixGroup group = groups[bits.Peek() & ((1u << kGroupBits) - 1u)];
        if (group.rows > left) break;
        bits.Drop(group.bits);
        std::uint32_t v = group.values;
        for (int r = 0; r < group.rows; ++r, v >>= 4) {
            *out = values[v & 15u];
            out += stride;
        }
        left -= group.rows;
    }
    while (left > 0) {
        // The group's first code by itself.
        bits.template Need<Fast>(kGroupBits);
        const PrefixGroup group = groups[bits.Peek() & ((1u << kGroupBits) - 1u)];
        bits.Drop(group.firstBits);
        *out = values[group.values & 15u];
        out += stride;
        --left;
        if (group.firstRows == 2 && left > 0) {
            *out = 0;
            out += stride;
            --left;
        }
    }
}

template <int Need, const PrefixTable<Need>& Table>
inline void PrefixColumn(LocalBits& bits, std::int32_t* out, std::size_t stride, std::int32_t left,
                         const std::int32_t* values) {
    if (bits.Left() >= FastBytes(5 * left)) {  // no code is longer than 5 bits
        PrefixColumnLoop<Need, Table, true>(bits, out, stride, left, values);
    } else {
        PrefixColumnLoop<Need, Table, false>(bits, out, stride, left, values);
    }
}

// The bits of a stream in memory, read by position, least significant bit
// first: for walking over a block without decoding its values. Eight bytes
// past every position read must be readable.
struct PositionBits {
    const std::uint8_t* bytes;
    std::uint64_t position;

    std::uint32_t Peek() const { return static_cast<std::uint32_t>(Peek64(position)); }
    std::uint32_t Take(int n) {
        const std::uint32_t value = Peek() & ((1u << n) - 1u);
        position += static_cast<std::uint64_t>(n);
        return value;
    }
    // The bits from position at on: 64 - at % 8 of them are valid.
    std::uint64_t Peek64(std::uint64_t at) const {
        std::uint64_t word;
        std::memcpy(&word, bytes + (at >> 3), 8);
        if constexpr (std::endian::native == std::endian::big) {
            std::uint64_t swapped = 0;
            for (int i = 0; i < 8; ++i) swapped |= ((word >> (8 * i)) & 0xFFu) << (56 - 8 * i);
            word = swapped;
        }
        return word >> (at & 7u);
    }
};

// The bits a prefix-coded column takes. The codes form a prefix code, so the
// bits that the column's rows take are the same however the codes are
// grouped: here a group of the look-up table is taken whenever its rows fit
// in the rows left, else its first code alone (a two-row code at the last
// row fills that row). The upcoming bits are held in a register and shifted
// on, which keeps the memory load out of the chain from one look-up to the
// next.
template <int Need, const PrefixTable<Need>& Table>
void WalkPrefixColumn(PositionBits& bits, std::int32_t left) {
    const auto& groups = kGroupTable<Need, Table>;
    std::uint64_t position = bits.position;
    std::uint64_t buffer = 0;
    std::int32_t count = 0;  // the valid bits of buffer, from position on
    while (left > 0) {
        if (count < kGroupBits) {
            buffer = bits.Peek64(position);
            count = 64 - static_cast<std::int32_t>(position & 7u);
        }
        const PrefixGroup& group = groups[buffer & ((1u << kGroupBits) - 1u)];
        std::int32_t taken;
        if (group.rows <= left) {
            taken = group.bits;
            left -= group.rows;
        } else {
            taken = group.firstBits;
            left -= group.firstRows == 2 && left > 1 ? 2 : 1;
        }
        buffer >>= taken;
        count -= taken;
        position += static_cast<std::uint64_t>(taken);
    }
    bits.position = position;
}

// The values of levels -4 to +4 (level 0 is the constant 0), read from
// AmpTable once per column or block.
inline void LevelValues(const DecoderContext& context, std::int32_t* values) {
    for (int level = -4; level <= 4; ++level) {
        values[level + 4] = level == 0 ? 0 : context.AmpMiddle[level];
    }
}

template <int Need, const PrefixTable<Need>& Table>
std::int32_t FillPrefixCoded(DecoderContext& context) {
    ColumnCursor column(context);
    if (column.rowsLeft <= 0) return 1;
    std::int32_t values[9];
    LevelValues(context, values);
    LocalBits bits(*context.CurStream);
    PrefixColumn<Need, Table>(bits, column.out, static_cast<std::size_t>(column.stride), column.rowsLeft,
                              values);
    return 1;
}

// The frame of the packed fillers: a group code of Width bits gives the
// digits of Group rows; digit d is stored as A(d - Offset). The three
// packed codings: the table, the bits of a group code, the bits
// of a digit in the table's entries, the rows per group and the digit that
// stands for level 0.
struct Base3 {
    static constexpr const auto& Table = Pack3Table;
    static constexpr std::int32_t Width = 5, FieldBits = 2, Group = 3, Offset = 1;
};
struct Base5 {
    static constexpr const auto& Table = Pack5Table;
    static constexpr std::int32_t Width = 7, FieldBits = 3, Group = 3, Offset = 2;
};
struct Base11 {
    static constexpr const auto& Table = Pack11Table;
    static constexpr std::int32_t Width = 7, FieldBits = 4, Group = 2, Offset = 5;
};

// A packed column: whole groups while they fit, then the last group's code
// (taken whole) for the rows that remain.
template <bool Fast, typename Shape>
DRAVIX_COLUMN_ROUTINE void PackedColumnLoop(LocalBits& outer, std::int32_t* out, std::size_t stride,
                                            std::int32_t left, const std::int16_t* ampMiddle) {
    ColumnBits<Fast> column(outer);
    auto& bits = column.bits;
    const std::int16_t* amp = ampMiddle - Shape::Offset;
    constexpr std::uint32_t fieldMask = (1u << Shape::FieldBits) - 1u;
    for (; left >= Shape::Group; left -= Shape::Group) {
        bits.template Need<Fast>(Shape::Width);
        std::uint32_t digits = Shape::Table[bits.Take(Shape::Width)];
        for (std::int32_t i = 0; i < Shape::Group; ++i, digits >>= Shape::FieldBits) {
            *out = amp[digits & fieldMask];
            out += stride;
        }
    }
    if (left > 0) {
        bits.template Need<Fast>(Shape::Width);
        std::uint32_t digits = Shape::Table[bits.Take(Shape::Width)];
        for (; left > 0; --left, digits >>= Shape::FieldBits) {
            *out = amp[digits & fieldMask];
            out += stride;
        }
    }
}

template <typename Shape>
inline void PackedColumn(LocalBits& bits, std::int32_t* out, std::size_t stride, std::int32_t left,
                         const std::int16_t* ampMiddle) {
    if (bits.Left() >= FastBytes((left + Shape::Group - 1) / Shape::Group * Shape::Width)) {
        PackedColumnLoop<true, Shape>(bits, out, stride, left, ampMiddle);
    } else {
        PackedColumnLoop<false, Shape>(bits, out, stride, left, ampMiddle);
    }
}

template <typename Shape>
std::int32_t FillPacked(DecoderContext& context) {
    ColumnCursor column(context);
    if (column.rowsLeft <= 0) return 1;
    LocalBits bits(*context.CurStream);
    PackedColumn<Shape>(bits, column.out, static_cast<std::size_t>(column.stride), column.rowsLeft,
                        context.AmpMiddle);
    return 1;
}

// A column of zeros.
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

// A linear column: k bits per row, u stores A(u - 2^(k-1)).
template <bool Fast>
DRAVIX_COLUMN_ROUTINE void LinearColumnLoop(LocalBits& outer, std::int32_t* out, std::size_t stride,
                                        std::int32_t rows, const std::int16_t* ampMiddle,
                                        std::int32_t width) {
    ColumnBits<Fast> column(outer);
    auto& bits = column.bits;
    const std::int16_t* amp = ampMiddle - (1 << (width - 1));
    std::int32_t r = 0;
    if (width <= 12) {
        // Two rows per load of the accumulator.
        for (; r + 2 <= rows; r += 2, out += 2 * stride) {
            bits.template Need<Fast>(2 * width);
            const std::uint32_t first = bits.Take(width);
            const std::uint32_t second = bits.Take(width);
            out[0] = amp[first];
            out[stride] = amp[second];
        }
    }
    for (; r < rows; ++r, out += stride) {
        bits.template Need<Fast>(width);
        *out = amp[bits.Take(width)];
    }
}

// A linear column whose bytes are all in the read buffer, Group rows per
// load of the wide accumulator (Group * width <= 56, and a load leaves at
// least 57 bits): the loads come at fixed places, so the loop has no branch
// but its own. The rows past the last whole group go one at a time.
template <std::int32_t Group>
DRAVIX_COLUMN_ROUTINE void LinearGroupLoop(LocalBits& outer, std::int32_t* out, std::size_t stride,
                                           std::int32_t rows, const std::int16_t* ampMiddle,
                                           std::int32_t width) {
    WideBits bits(outer);
    const std::int16_t* amp = ampMiddle - (1 << (width - 1));
    std::int32_t r = 0;
    for (; r + Group <= rows; r += Group) {
        bits.Refill();
        // A pointer stepped row by row, rather than Group multiples of the
        // stride held (or spilled) across the column.
        for (std::int32_t i = 0; i < Group; ++i, out += stride) *out = amp[bits.Take(width)];
    }
    for (; r < rows; ++r, out += stride) {
        bits.Need(width);
        *out = amp[bits.Take(width)];
    }
}

// The bytes a grouped linear column may read past its bits: a load starts
// at most eight bytes past the bits taken (the accumulator holds at most
// 64 bits) and reads eight.
constexpr std::int32_t kLinearSlack = 17;

inline void LinearColumn(LocalBits& bits, std::int32_t* out, std::size_t stride, std::int32_t rows,
                         const std::int16_t* ampMiddle, std::int32_t width) {
    const std::int32_t bytes = (rows * width + 7) / 8;
    if (bits.Left() >= bytes + kLinearSlack) {
        if (width <= 7) {
            LinearGroupLoop<8>(bits, out, stride, rows, ampMiddle, width);
        } else if (width <= 14) {
            LinearGroupLoop<4>(bits, out, stride, rows, ampMiddle, width);
        } else {
            LinearGroupLoop<2>(bits, out, stride, rows, ampMiddle, width);
        }
    } else if (bits.Left() >= FastBytes(rows * width)) {
        LinearColumnLoop<true>(bits, out, stride, rows, ampMiddle, width);
    } else {
        LinearColumnLoop<false>(bits, out, stride, rows, ampMiddle, width);
    }
}

// The raw fillers: BlockSize values in row order from element CurColumn on.
// Values that would fall past the end of Block (a raw code at a column other
// than 0) are read but not stored.
std::int32_t FillRaw(DecoderContext& context, std::int32_t width, std::int32_t shift) {
    AcmStream& stream = *context.CurStream;
    std::int32_t* block = stream.FillBlock();
    const std::int32_t end = stream.BlockSize;
    LocalBits bits(stream);
    for (std::int32_t i = 0; i < end; ++i) {
        bits.Need(width);
        const std::uint32_t raw = bits.Take(width);
        const std::int32_t index = context.CurColumn + i;
        if (index < end) block[index] = static_cast<std::int32_t>(raw << shift);
    }
    return 0;
}

// The column routines of the usual codes for a column whose bytes are all
// in the read buffer with room to spare (FastColumnBytes), in one table
// indexed by the code: the block loop then picks a column's routine with
// one indirect call, instead of a jump on the code followed by branches on
// the family's details (the linear width, whether the bytes are there),
// which the processor mispredicts as often as the codes change.
struct ColumnArgs {
    const std::int32_t* values;  // the level values of the prefix codes
    const std::int16_t* ampMiddle;
};
using FastColumn = void (*)(LocalBits& bits, std::int32_t* out, std::size_t stride, std::int32_t rows,
                            std::int32_t code, const ColumnArgs& args);

// No usual code takes more than 16 bits per row; kLinearSlack covers the
// look-ahead of every wide accumulator's loads.
constexpr std::int32_t FastColumnBytes(std::int32_t rows) { return (16 * rows + 7) / 8 + kLinearSlack; }

void FastZero(LocalBits&, std::int32_t* out, std::size_t stride, std::int32_t rows, std::int32_t,
              const ColumnArgs&) {
    ZeroColumn(out, stride, rows);
}
template <int Need, const PrefixTable<Need>& Table>
void FastPrefix(LocalBits& bits, std::int32_t* out, std::size_t stride, std::int32_t rows, std::int32_t,
                const ColumnArgs& args) {
    PrefixColumnLoop<Need, Table, true>(bits, out, stride, rows, args.values);
}
template <typename Shape>
void FastPacked(LocalBits& bits, std::int32_t* out, std::size_t stride, std::int32_t rows, std::int32_t,
                const ColumnArgs& args) {
    PackedColumnLoop<true, Shape>(bits, out, stride, rows, args.ampMiddle);
}
template <std::int32_t Group>
void FastLinear(LocalBits& bits, std::int32_t* out, std::size_t stride, std::int32_t rows, std::int32_t code,
                const ColumnArgs& args) {
    LinearGroupLoop<Group>(bits, out, stride, rows, args.ampMiddle, code);
}

// nullptr for the codes that have no usual filler of their own (1, 2, 25,
// 28, 30 and 31).
constexpr std::array<FastColumn, 32> FastColumnTable() {
    std::array<FastColumn, 32> table{};
    table[0] = FastZero;
    // The linear widths, as many rows per load as fit (see LinearColumn).
    for (std::size_t code = 3; code <= 16; ++code) {
        table[code] = code <= 7 ? FastLinear<8> : code <= 14 ? FastLinear<4> : FastLinear<2>;
    }
    table[17] = FastPrefix<3, kMag1ZeroPairTable>;
    table[18] = FastPrefix<2, kMag1Table>;
    table[19] = FastPacked<Base3>;
    table[20] = FastPrefix<4, kMag2ZeroPairTable>;
    table[21] = FastPrefix<3, kMag2Table>;
    table[22] = FastPacked<Base5>;
    table[23] = FastPrefix<5, kMag3ZeroPairTable>;
    table[24] = FastPrefix<4, kMag3Table>;
    table[26] = FastPrefix<5, kMag4ZeroPairTable>;
    table[27] = FastPrefix<4, kMag4Table>;
    table[29] = FastPacked<Base11>;
    return table;
}

constexpr std::array<FastColumn, 32> kFastColumns = FastColumnTable();

}  // namespace

std::int32_t FillZero(DecoderContext& context) {
    ColumnCursor column(context);
    ZeroColumn(column.out, static_cast<std::size_t>(column.stride), column.rowsLeft);
    return 1;
}

std::int32_t FillBadCode(DecoderContext&) { return 0; }

std::int32_t FillLinear(DecoderContext& context) {
    ColumnCursor column(context);
    if (column.rowsLeft <= 0) return 1;
    LocalBits bits(*context.CurStream);
    LinearColumn(bits, column.out, static_cast<std::size_t>(column.stride), column.rowsLeft,
                 context.AmpMiddle, context.FillBits);
    return 1;
}

std::int32_t FillMag1ZeroPair(DecoderContext& c) { return FillPrefixCoded<3, kMag1ZeroPairTable>(c); }
std::int32_t FillMag1(DecoderContext& c) { return FillPrefixCoded<2, kMag1Table>(c); }
std::int32_t FillMag2ZeroPair(DecoderContext& c) { return FillPrefixCoded<4, kMag2ZeroPairTable>(c); }
std::int32_t FillMag2(DecoderContext& c) { return FillPrefixCoded<3, kMag2Table>(c); }
std::int32_t FillMag3ZeroPair(DecoderContext& c) { return FillPrefixCoded<5, kMag3ZeroPairTable>(c); }
std::int32_t FillMag3(DecoderContext& c) { return FillPrefixCoded<4, kMag3Table>(c); }
std::int32_t FillMag4ZeroPair(DecoderContext& c) { return FillPrefixCoded<5, kMag4ZeroPairTable>(c); }
std::int32_t FillMag4(DecoderContext& c) { return FillPrefixCoded<4, kMag4Table>(c); }

std::int32_t FillBase3(DecoderContext& c) { return FillPacked<Base3>(c); }
std::int32_t FillBase5(DecoderContext& c) { return FillPacked<Base5>(c); }
std::int32_t FillBase11(DecoderContext& c) { return FillPacked<Base11>(c); }

std::int32_t FillRaw16(DecoderContext& c) { return FillRaw(c, 16, c.CurStream->Levels); }
std::int32_t FillRaw8(DecoderContext& c) { return FillRaw(c, 8, c.CurStream->Levels + 8); }

std::int32_t FillColumns(DecoderContext& context, std::int32_t firstColumn) {
    AcmStream& stream = *context.CurStream;
    const auto& table = context.FillerTable;
    // Codes whose slot holds its usual filler are decoded here, with the
    // bit reader's state in locals for the whole block and the level values
    // read once; any other slot (31 always, and a slot that someone
    // replaced) is called through the table.
    static const std::array<ColumnFiller, 32> usual = InitialFillerTable();
    bool direct[32];
    for (std::size_t code = 0; code < 32; ++code) {
        direct[code] = code != 31 && table[code] == usual[code] && usual[code] != FillBadCode;
    }
    const std::int32_t fastBytes = FastColumnBytes(stream.Rows);
    std::int32_t values[9];
    LevelValues(context, values);
    const std::int16_t* amp = context.AmpMiddle;
    std::int32_t* block = stream.FillBlock();
    const auto stride = static_cast<std::size_t>(stream.Columns);
    const std::int32_t rows = stream.Rows;

    const ColumnArgs args{values, amp};

    LocalBits bits(stream);
    for (std::int32_t column = firstColumn; column < stream.Columns; ++column) {
        bits.Need(5);
        const auto code = static_cast<std::int32_t>(bits.Take(5));
        context.FillBits = code;
        context.CurColumn = column;
        std::int32_t* out = block + column;
        if (!direct[static_cast<std::size_t>(code)]) {
            bits.Flush();
            const std::int32_t result = table[static_cast<std::size_t>(code)](context);
            bits.Reload();
            if (result == 0) return 0;
            continue;
        }
        if (rows <= 0) continue;
        if (bits.Left() >= fastBytes) {
            kFastColumns[static_cast<std::size_t>(code)](bits, out, stride, rows, code, args);
            continue;
        }
        switch (code) {
            case 0: ZeroColumn(out, stride, rows); break;
            case 17: PrefixColumn<3, kMag1ZeroPairTable>(bits, out, stride, rows, values); break;
            case 18: PrefixColumn<2, kMag1Table>(bits, out, stride, rows, values); break;
            case 19: PackedColumn<Base3>(bits, out, stride, rows, amp); break;
            case 20: PrefixColumn<4, kMag2ZeroPairTable>(bits, out, stride, rows, values); break;
            case 21: PrefixColumn<3, kMag2Table>(bits, out, stride, rows, values); break;
            case 22: PackedColumn<Base5>(bits, out, stride, rows, amp); break;
            case 23: PrefixColumn<5, kMag3ZeroPairTable>(bits, out, stride, rows, values); break;
            case 24: PrefixColumn<4, kMag3Table>(bits, out, stride, rows, values); break;
            case 26: PrefixColumn<5, kMag4ZeroPairTable>(bits, out, stride, rows, values); break;
            case 27: PrefixColumn<4, kMag4Table>(bits, out, stride, rows, values); break;
            case 29: PackedColumn<Base11>(bits, out, stride, rows, amp); break;
            default: LinearColumn(bits, out, stride, rows, amp, code); break;  // 3 to 16
        }
    }
    return 1;
}

BlockExtent ScanBlock(const std::uint8_t* bytes, std::uint64_t& position, std::int32_t columns,
                      std::int32_t rows, std::int32_t rawWidth) {
    PositionBits bits{bytes, position};
    BlockExtent extent;
    extent.AmpPower = static_cast<std::int32_t>(bits.Take(4));
    extent.AmpStep = static_cast<std::uint16_t>(bits.Take(16));
    // The bits of a column for the codes whose columns have a fixed length
    // (zero, linear and packed), -1 for the prefix codes and -2 for the
    // codes that stop the block.
    const std::int64_t r = rows;
    std::int64_t fixed[32];
    for (std::int32_t code = 0; code < 32; ++code) {
        std::int64_t length = -2;
        if (code == 0) length = 0;
        else if (code >= 3 && code <= 16) length = r * code;
        else if (code == 19) length = (r + 2) / 3 * Base3::Width;
        else if (code == 22) length = (r + 2) / 3 * Base5::Width;
        else if (code == 29) length = (r + 1) / 2 * Base11::Width;
        else if (code >= 17 && code <= 27 && code != 25) length = -1;
        fixed[code] = length;
    }
    extent.Result = 1;
    extent.StaleFrom = columns;
    for (std::int32_t column = 0; column < columns; ++column) {
        const auto code = static_cast<std::int32_t>(bits.Take(5));
        const std::int64_t length = fixed[code];
        if (length >= 0) {
            bits.position += static_cast<std::uint64_t>(length);
            continue;
        }
        if (length == -2) {
            // A raw block (code 31 in a localization mode) reads a whole
            // block of values and ends the block; a bad code ends it at once.
            extent.Result = 0;
            if (code == 31 && rawWidth > 0) {
                bits.position += static_cast<std::uint64_t>(r * columns * rawWidth);
            } else {
                extent.StaleFrom = column;
            }
            break;
        }
        switch (code) {
            case 17: WalkPrefixColumn<3, kMag1ZeroPairTable>(bits, rows); break;
            case 18: WalkPrefixColumn<2, kMag1Table>(bits, rows); break;
            case 20: WalkPrefixColumn<4, kMag2ZeroPairTable>(bits, rows); break;
            case 21: WalkPrefixColumn<3, kMag2Table>(bits, rows); break;
            case 23: WalkPrefixColumn<5, kMag3ZeroPairTable>(bits, rows); break;
            case 24: WalkPrefixColumn<4, kMag3Table>(bits, rows); break;
            case 26: WalkPrefixColumn<5, kMag4ZeroPairTable>(bits, rows); break;
            default: WalkPrefixColumn<4, kMag4Table>(bits, rows); break;  // 27
        }
    }
    position = bits.position;
    return extent;
}

}  // namespace dravix
