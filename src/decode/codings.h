// SPDX-License-Identifier: MIT
// The 32 column codings of a block. Each column of a block begins with a
// 5-bit code that says how its Rows values are coded. Most codings carry
// small signed levels, stored as the amplitude table's entry A(level):
//
//   0        every row 0, no bits
//   3..16    linear: k = code bits per row, the number u stands for level
//            u - 2^(k-1) (levels -2^(k-1) .. 2^(k-1) - 1)
//   17, 18   prefix codes of levels -1..1
//   20, 21   prefix codes of levels -2..2
//   23, 24   prefix codes of levels -3..3
//   26, 27   prefix codes of levels -4..4
//   19       base 3: three rows of levels -1..1 in a 5-bit group code
//   22       base 5: three rows of levels -2..2 in a 7-bit group code
//   29       base 11: two rows of levels -5..5 in a 7-bit group code
//   1, 2, 25, 28, 30, 31  stop the block; 31 is a raw block of 16-bit
//            (Levcorp variant) or 8-bit (RUS variant) values where the
//            stream is read in one of those variants
//
// The prefix codes, in stream order: "0" is one zero row, or for the
// zero-pair codings (17, 20, 23, 26) "0" is two zero rows and "1 0" one;
// then a fixed prefix and a field that selects the level, negative levels
// first. A group code of the packed codings is a number in base 3, 5 or 11
// whose least significant digit belongs to the first row; digit d stands
// for level d - (radix - 1) / 2. Group codes past the last combination
// (27-31, 125-127, 121-127) stand for every digit 0.
//
// This table is the one description of the codings: the fillers, the
// encoder and the test writer all take them from here.
#pragma once

#include <array>
#include <cstdint>

namespace dravix {

enum class CodingFamily : std::uint8_t {
    Zero,    // no bits, every row 0
    Linear,  // Width bits per row
    Prefix,  // a prefix code per row (two rows for the zero-pair code)
    Packed,  // a Width-bit group code per GroupRows rows
    Stop,    // stops the block (31: a raw block in the localization variants)
};

// A level code of a prefix coding: Prefix (its bits as they come, the first
// lowest) of PrefixLength bits, then a FieldWidth-bit field selecting
// Levels[field].
struct PrefixLevels {
    std::uint8_t Prefix = 0;
    std::uint8_t PrefixLength = 0;
    std::uint8_t FieldWidth = 0;
    std::array<std::int8_t, 8> Levels{};
};

struct Coding {
    CodingFamily Family = CodingFamily::Stop;
    std::uint8_t Width = 0;     // Linear: bits per row; Packed: bits per group code
    std::int32_t MinLevel = 0;  // the levels the coding stores
    std::int32_t MaxLevel = 0;
    // Prefix: "0" stands for two zero rows and "1 0" for one.
    bool ZeroPair = false;
    // Prefix: the longest code, in bits.
    std::uint8_t LongestCode = 0;
    std::uint8_t LevelGroups = 0;  // Prefix: how many of Groups are used
    std::array<PrefixLevels, 2> Groups{};
    std::uint8_t Radix = 0;      // Packed: 3, 5 or 11
    std::uint8_t GroupRows = 0;  // Packed: rows per group code

    // The bits of a column of this coding (its 5-bit code not included)
    // where they follow from the row count alone; -1 for a prefix coding,
    // whose length depends on its values, and for the stop codes.
    constexpr std::int64_t FixedColumnBits(std::int32_t rows) const {
        switch (Family) {
            case CodingFamily::Zero:
                return 0;
            case CodingFamily::Linear:
                return std::int64_t{rows} * Width;
            case CodingFamily::Packed:
                return (std::int64_t{rows} + GroupRows - 1) / GroupRows * Width;
            default:
                return -1;
        }
    }
    // The digit of a packed coding that stands for level 0.
    constexpr std::int32_t ZeroDigit() const { return (Radix - 1) / 2; }
};

inline constexpr std::int32_t kCodeBits = 5;
inline constexpr std::int32_t kCodingCount = 32;
// The code that is a raw block in the localization variants.
inline constexpr std::int32_t kRawCode = 31;

namespace codings_detail {

constexpr Coding Linear(int width) {
    Coding c;
    c.Family = CodingFamily::Linear;
    c.Width = static_cast<std::uint8_t>(width);
    c.MinLevel = -(1 << (width - 1));
    c.MaxLevel = (1 << (width - 1)) - 1;
    return c;
}

constexpr Coding Packed(int radix, int groupRows, int width) {
    Coding c;
    c.Family = CodingFamily::Packed;
    c.Radix = static_cast<std::uint8_t>(radix);
    c.GroupRows = static_cast<std::uint8_t>(groupRows);
    c.Width = static_cast<std::uint8_t>(width);
    c.MaxLevel = (radix - 1) / 2;
    c.MinLevel = -c.MaxLevel;
    return c;
}

constexpr Coding Prefix(bool zeroPair, int magnitude, int groups, PrefixLevels first, PrefixLevels second = {}) {
    Coding c;
    c.Family = CodingFamily::Prefix;
    c.ZeroPair = zeroPair;
    c.MaxLevel = magnitude;
    c.MinLevel = -magnitude;
    c.LevelGroups = static_cast<std::uint8_t>(groups);
    c.Groups = {first, second};
    int longest = zeroPair ? 2 : 1;
    for (int g = 0; g < groups; ++g) {
        const PrefixLevels& group = c.Groups[static_cast<std::size_t>(g)];
        const int length = group.PrefixLength + group.FieldWidth;
        if (length > longest) longest = length;
    }
    c.LongestCode = static_cast<std::uint8_t>(longest);
    return c;
}

constexpr std::array<std::int8_t, 8> kSign = {-1, 1};
constexpr std::array<std::int8_t, 8> kMag2 = {-2, -1, 1, 2};
constexpr std::array<std::int8_t, 8> kMag3 = {-3, -2, 2, 3};
constexpr std::array<std::int8_t, 8> kMag4 = {-4, -3, -2, -1, 1, 2, 3, 4};

// Prefixes as they come, first bit lowest: "1 1" is 0b11, "1 0" is 0b01,
// "1 1 0" is 0b011.
constexpr std::array<Coding, kCodingCount> Build() {
    std::array<Coding, kCodingCount> table{};
    table[0].Family = CodingFamily::Zero;
    for (int code = 3; code <= 16; ++code) table[static_cast<std::size_t>(code)] = Linear(code);
    table[17] = Prefix(true, 1, 1, {0b11, 2, 1, kSign});
    table[18] = Prefix(false, 1, 1, {0b1, 1, 1, kSign});
    table[19] = Packed(3, 3, 5);
    table[20] = Prefix(true, 2, 1, {0b11, 2, 2, kMag2});
    table[21] = Prefix(false, 2, 1, {0b1, 1, 2, kMag2});
    table[22] = Packed(5, 3, 7);
    table[23] = Prefix(true, 3, 2, {0b011, 3, 1, kSign}, {0b111, 3, 2, kMag3});
    table[24] = Prefix(false, 3, 2, {0b01, 2, 1, kSign}, {0b11, 2, 2, kMag3});
    table[26] = Prefix(true, 4, 1, {0b11, 2, 3, kMag4});
    table[27] = Prefix(false, 4, 1, {0b1, 1, 3, kMag4});
    table[29] = Packed(11, 2, 7);
    return table;
}

}  // namespace codings_detail

inline constexpr std::array<Coding, kCodingCount> kCodings = codings_detail::Build();

constexpr const Coding& CodingOf(std::int32_t code) { return kCodings[static_cast<std::size_t>(code)]; }

}  // namespace dravix
