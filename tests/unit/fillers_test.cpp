// SPDX-License-Identifier: MIT
// The column fillers: for every coding of the table, the values stored down
// the column (through the amplitude table), the bits taken (exactly the
// column's: the field written after it comes out next) and no write outside
// the columns filled; the stop codes; the raw blocks of the localization
// variants. The inputs come from the project's writer; a table of the
// codes as literal bits holds the table itself to the format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/amp_table.h"
#include "decode/codings.h"
#include "decode/fillers.h"
#include "decode/geometry.h"
#include "tests/support/acm_writer.h"
#include "unit_support.h"

namespace dravix {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSentinel = 0xB5A3C7;  // 24 bits after the columns
constexpr std::int32_t kFill = 0x7A7A7A7A;     // the block's content before
constexpr std::size_t kGuard = 16;             // slots after the block

// The codes that stop a block, as the format defines them (31 is a raw
// block only where the stream is read in a localization variant).
constexpr int kStopCodes[] = {1, 2, 25, 28, 30, 31};

bool IsStopCode(int code) {
    return std::find(std::begin(kStopCodes), std::end(kStopCodes), code) != std::end(kStopCodes);
}

struct FillRun {
    std::int32_t stopped = -1;
    std::uint64_t bits = 0;           // the reader's position afterwards
    std::uint32_t next = 0;           // the 24 bits read after FillColumns
    std::vector<std::int32_t> block;  // BlockSize values, then kGuard slots
};

// Appends the sentinel to what w holds and runs FillColumns over it.
FillRun RunFill(tools::AcmWriter& w, const BlockGeometry& g, const AmpTable& amps, RawBlocks raw,
                std::int32_t first = 0) {
    w.Bits(kSentinel, 24);
    w.Bits(0, 32);
    const Bytes bytes = w.Finish();
    MemoryByteSource source(bytes);
    BitReader reader(source);
    FillRun run;
    run.block.assign(static_cast<std::size_t>(g.BlockSize) + kGuard, kFill);
    run.stopped = FillColumns(reader, g, amps, raw, run.block.data(), first);
    run.bits = reader.BitPosition();
    run.next = reader.Read(24);
    return run;
}

// Amplitudes all distinct (an odd step over the full range), so that a
// wrong level or a wrong sign shows, and none equal to its level.
class FillerTest {
protected:
    FillerTest() { amps.Rebuild(15, 12345); }
    std::int32_t Amp(int level) const { return amps[level]; }
    AmpTable amps;
};

// ---- Every coding of the table ----------------------------------------------

// Levels of a column of the coding: a sweep over its levels, or random ones
// (often 0, so that the zero codes and the zero-pair codes occur in runs).
std::vector<int> ColumnLevels(const Coding& c, int rows, int kind, std::mt19937& rng) {
    const int range = c.MaxLevel - c.MinLevel + 1;
    std::vector<int> levels;
    for (int r = 0; r < rows; ++r) {
        int level = 0;
        if (kind == 0) {
            // Small ranges in order; large ones both ends first, then by a
            // stride that spreads over the range.
            if (range <= 64) {
                level = c.MinLevel + r % range;
            } else if (r < 2) {
                level = r == 0 ? c.MinLevel : c.MaxLevel;
            } else {
                level = c.MinLevel + static_cast<int>((static_cast<long long>(r) * 40503) % range);
            }
        } else if (kind == 1) {
            level = rng() % 2 == 0 ? 0 : test::Pick(rng, c.MinLevel, c.MaxLevel);
        } else {
            level = test::Pick(rng, c.MinLevel, c.MaxLevel);
        }
        levels.push_back(level);
    }
    return levels;
}

class EveryCoding : public FillerTest, public ::testing::TestWithParam<int> {};

// Columns 1 to 3 of a four-column block in the code under test (column 0
// before `first` stays as it was), for row counts around the fillers' group
// sizes (three and two rows per group code, eight rows per prefix group).
TEST_P(EveryCoding, StoresItsLevelsAndTakesExactlyItsBits) {
    const int code = GetParam();
    const Coding& coding = kCodings[static_cast<std::size_t>(code)];
    ASSERT_NE(coding.Family, CodingFamily::Stop) << "code " << code << " fills a column";
    std::mt19937 rng(static_cast<std::uint32_t>(1000 + code));
    for (const int rows : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 15, 16, 17, 24, 31, 33, 64, 100, 257}) {
        const BlockGeometry g = BlockGeometry::Of(2, rows);
        tools::AcmWriter w;
        std::vector<std::vector<int>> columns;
        for (int c = 1; c < 4; ++c) {
            columns.push_back(ColumnLevels(coding, rows, c - 1, rng));
            w.Column(code, columns.back());
        }
        const FillRun run = RunFill(w, g, amps, RawBlocks::None, 1);
        SCOPED_TRACE("code " + std::to_string(code) + " rows " + std::to_string(rows));
        EXPECT_EQ(run.stopped, 4);
        EXPECT_EQ(run.next, kSentinel) << "the bits after the columns were not the next ones";
        if (coding.FixedColumnBits(rows) >= 0) {
            EXPECT_EQ(run.bits, static_cast<std::uint64_t>(3 * (kCodeBits + coding.FixedColumnBits(rows))));
        }
        for (std::size_t i = 0; i < run.block.size(); ++i) {
            const std::size_t row = i / 4;
            const std::size_t column = i % 4;
            if (column == 0 || row >= static_cast<std::size_t>(rows)) {
                ASSERT_EQ(run.block[i], kFill) << "element " << i << " lies outside the columns filled";
            } else {
                const int level = columns[column - 1][row];
                ASSERT_EQ(run.block[i], Amp(level)) << "row " << row << " column " << column << " level " << level;
            }
        }
    }
}

std::vector<int> FillingCodes() {
    std::vector<int> codes;
    for (int code = 0; code < kCodingCount; ++code) {
        if (!IsStopCode(code)) codes.push_back(code);
    }
    return codes;
}

INSTANTIATE_TEST_SUITE_P(Codes, EveryCoding, ::testing::ValuesIn(FillingCodes()),
                         [](const auto& p) { return "Code" + std::to_string(p.param); });

// The table stops a block at exactly the format's stop codes; every other
// code is one of the codings above.
TEST(Codings, StopExactlyAtTheStopCodes) {
    for (int code = 0; code < kCodingCount; ++code) {
        EXPECT_EQ(CodingOf(code).Family == CodingFamily::Stop, IsStopCode(code)) << "code " << code;
    }
}

// The codes as the format writes them, bit by bit, independent of the
// table and of the writer (which takes its codes from the table): a
// table that names a level wrongly shows here.
struct Field {
    std::uint32_t value;
    int width;
};
using Payload = std::vector<Field>;

// Bits in stream order, first bit first ("1 1 0" is b1 = 1, b2 = 1, b3 = 0).
Payload BitsOf(const char* bits) {
    Payload out;
    for (const char* p = bits; *p != '\0'; ++p) {
        if (*p == '0' || *p == '1') out.push_back({*p == '1' ? 1u : 0u, 1});
    }
    return out;
}

// Numbers of a fixed width (group codes, linear fields).
Payload Numbers(int width, std::initializer_list<std::uint32_t> values) {
    Payload out;
    for (std::uint32_t v : values) out.push_back({v, width});
    return out;
}

struct FormatCase {
    const char* name;
    int code;
    Payload payload;
    std::vector<int> rowLevels;  // the level stored in each row
};

std::vector<FormatCase> FormatCases() {
    return {
        {"Linear3AllFields", 3, Numbers(3, {0, 1, 2, 3, 4, 5, 6, 7}), {-4, -3, -2, -1, 0, 1, 2, 3}},
        {"Linear16Ends", 16, Numbers(16, {0, 65535, 32768, 1}), {-32768, 32767, 0, -32767}},
        // Two zeros, one zero, then the levels: every code of the coding.
        {"Mag1ZeroPairCodes", 17, BitsOf("0 10 110 111"), {0, 0, 0, -1, 1}},
        {"Mag1Codes", 18, BitsOf("0 10 11"), {0, -1, 1}},
        {"Mag1ZeroTakesOneBit", 18, BitsOf("0 11 0 10"), {0, 1, 0, -1}},
        {"Mag2ZeroPairCodes", 20, BitsOf("0 10 1100 1110 1101 1111"), {0, 0, 0, -2, -1, 1, 2}},
        {"Mag2Codes", 21, BitsOf("0 100 110 101 111"), {0, -2, -1, 1, 2}},
        {"Mag3ZeroPairCodes", 23, BitsOf("0 10 1100 1101 11100 11110 11101 11111"), {0, 0, 0, -1, 1, -3, -2, 2, 3}},
        {"Mag3Codes", 24, BitsOf("0 100 101 1100 1110 1101 1111"), {0, -1, 1, -3, -2, 2, 3}},
        {"Mag4ZeroPairCodes",
         26,
         BitsOf("0 10 11000 11100 11010 11110 11001 11101 11011 11111"),
         {0, 0, 0, -4, -3, -2, -1, 1, 2, 3, 4}},
        {"Mag4Codes", 27, BitsOf("0 1000 1100 1010 1110 1001 1101 1011 1111"), {0, -4, -3, -2, -1, 1, 2, 3, 4}},
        // A two-zeros code at the last row stores one 0 and takes its 1 bit.
        {"Mag1ZeroPairAtLastRow", 17, BitsOf("111 0"), {1, 0}},
        {"Mag2ZeroPairAtLastRow", 20, BitsOf("1111 0"), {2, 0}},
        {"Mag3ZeroPairAtLastRow", 23, BitsOf("11111 0"), {3, 0}},
        {"Mag4ZeroPairAtLastRow", 26, BitsOf("0 11111 0"), {0, 0, 4, 0}},
        // Base 3: digit d stores A(d - 1); code 5 is digits 2, 1, 0.
        {"Base3Groups", 19, Numbers(5, {0, 13, 26, 5}), {-1, -1, -1, 0, 0, 0, 1, 1, 1, 1, 0, -1}},
        {"Base3FourRows", 19, Numbers(5, {13, 26}), {0, 0, 0, 1}},
        // Base 5: digit d stores A(d - 2); 7 is digits 2, 1, 0; 38 is 3, 2, 1.
        {"Base5Groups", 22, Numbers(7, {124, 0, 62, 7, 38}), {2, 2, 2, -2, -2, -2, 0, 0, 0, 0, -1, -2, 1, 0, -1}},
        {"Base5FiveRows", 22, Numbers(7, {7, 38}), {0, -1, -2, 1, 0}},
        // Base 11: digit d stores A(d - 5); 23 is digits 1, 2; 21 is 10, 1.
        {"Base11Groups",
         29,
         Numbers(7, {11, 120, 60, 23, 0, 108, 21}),
         {-5, -4, 5, 5, 0, 0, -4, -3, -5, -5, 4, 4, 5, -4}},
        {"Base11OddRows", 29, Numbers(7, {11, 120}), {-5, -4, 5}},
    };
}

class FormatCodes : public FillerTest, public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatCodes, LiteralBitsDecodeToTheirLevels) {
    const FormatCase& c = GetParam();
    const auto rows = static_cast<int>(c.rowLevels.size());
    const BlockGeometry g = BlockGeometry::Of(1, rows);
    tools::AcmWriter w;
    w.Code(c.code);
    std::uint64_t length = kCodeBits;
    for (const Field& f : c.payload) {
        w.Bits(f.value, f.width);
        length += static_cast<std::uint64_t>(f.width);
    }
    const FillRun run = RunFill(w, g, amps, RawBlocks::None, 1);
    EXPECT_EQ(run.stopped, 2);
    EXPECT_EQ(run.bits, length);
    EXPECT_EQ(run.next, kSentinel);
    for (int r = 0; r < rows; ++r) {
        EXPECT_EQ(run.block[static_cast<std::size_t>(2 * r + 1)], Amp(c.rowLevels[static_cast<std::size_t>(r)]))
            << "row " << r;
        EXPECT_EQ(run.block[static_cast<std::size_t>(2 * r)], kFill);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FormatCodes, ::testing::ValuesIn(FormatCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// A group code past the last combination of its radix stands for every
// digit 0, that is every row at the coding's lowest level; it takes its
// Width bits like any other.
struct PastCase {
    int code;
    int rows;
};

class PackedPastTheEnd : public FillerTest, public ::testing::TestWithParam<PastCase> {};

TEST_P(PackedPastTheEnd, EveryDigitZero) {
    const auto [code, rows] = GetParam();
    const Coding& c = CodingOf(code);
    ASSERT_EQ(c.Family, CodingFamily::Packed);
    std::uint32_t combinations = 1;
    for (int r = 0; r < c.GroupRows; ++r) combinations *= c.Radix;
    ASSERT_LT(combinations, 1u << c.Width);
    const BlockGeometry g = BlockGeometry::Of(1, rows);
    for (std::uint32_t group = combinations; group < (1u << c.Width); ++group) {
        tools::AcmWriter w;
        w.Code(code);
        for (int r = 0; r < rows; r += c.GroupRows) w.GroupCode(code, group);
        const FillRun run = RunFill(w, g, amps, RawBlocks::None, 1);
        SCOPED_TRACE("group code " + std::to_string(group));
        EXPECT_EQ(run.stopped, 2);
        EXPECT_EQ(run.bits, static_cast<std::uint64_t>(kCodeBits + c.FixedColumnBits(rows)));
        EXPECT_EQ(run.next, kSentinel);
        for (int r = 0; r < rows; ++r) {
            EXPECT_EQ(run.block[static_cast<std::size_t>(2 * r + 1)], Amp(c.MinLevel)) << "row " << r;
            EXPECT_EQ(run.block[static_cast<std::size_t>(2 * r)], kFill);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PackedPastTheEnd,
                         ::testing::Values(PastCase{19, 3}, PastCase{19, 1}, PastCase{19, 5}, PastCase{19, 9},
                                           PastCase{22, 3}, PastCase{22, 2}, PastCase{22, 7}, PastCase{29, 2},
                                           PastCase{29, 1}, PastCase{29, 5}),
                         [](const auto& p) {
                             return "Code" + std::to_string(p.param.code) + "Rows" + std::to_string(p.param.rows);
                         });

// The digits of the group codes, the first row's lowest, and every digit 0
// past the last combination.
TEST(PackTables, EntriesHoldTheDigitsLowestFirst) {
    EXPECT_EQ(PackTable<19>::Entries[5], 2 | 1 << 2);  // digits 2, 1, 0
    EXPECT_EQ(PackTable<19>::Entries[26], 2 | 2 << 2 | 2 << 4);
    EXPECT_EQ(PackTable<22>::Entries[38], 3 | 2 << 3 | 1 << 6);
    EXPECT_EQ(PackTable<22>::Entries[124], 4 | 4 << 3 | 4 << 6);
    EXPECT_EQ(PackTable<29>::Entries[23], 1 | 2 << 4);  // digits 1, 2
    EXPECT_EQ(PackTable<29>::Entries[120], 10 | 10 << 4);
    for (std::size_t g = 27; g < 32; ++g) EXPECT_EQ(PackTable<19>::Entries[g], 0) << g;
    for (std::size_t g = 125; g < 128; ++g) EXPECT_EQ(PackTable<22>::Entries[g], 0) << g;
    for (std::size_t g = 121; g < 128; ++g) EXPECT_EQ(PackTable<29>::Entries[g], 0) << g;
}

// ---- Stop codes ---------------------------------------------------------------

struct StopCase {
    int code;
    int column;
    RawBlocks raw;
};

class StopCodes : public FillerTest, public ::testing::TestWithParam<StopCase> {};

// A stop code at column c: the columns before it hold their new values,
// the stopping column and those after it what they held before, and the
// reader stands right after the 5-bit code.
TEST_P(StopCodes, ReturnTheColumnAndLeaveTheRest) {
    const StopCase& s = GetParam();
    EXPECT_EQ(CodingOf(s.code).Family, CodingFamily::Stop);
    const BlockGeometry g = BlockGeometry::Of(2, 3);
    tools::AcmWriter w;
    for (int c = 0; c < s.column; ++c) w.Column(8, {10 * c - 7, 10 * c + 1, -10 * c - 3});
    w.Code(s.code);
    const FillRun run = RunFill(w, g, amps, s.raw);
    EXPECT_EQ(run.stopped, s.column);
    EXPECT_EQ(run.bits, static_cast<std::uint64_t>(s.column * (kCodeBits + 3 * 8) + kCodeBits));
    EXPECT_EQ(run.next, kSentinel);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) {
            const std::int32_t v = run.block[static_cast<std::size_t>(4 * r + c)];
            if (c < s.column) {
                const int level = r == 0 ? 10 * c - 7 : r == 1 ? 10 * c + 1 : -10 * c - 3;
                EXPECT_EQ(v, Amp(level)) << "row " << r << " column " << c;
            } else {
                EXPECT_EQ(v, kFill) << "row " << r << " column " << c;
            }
        }
    }
    for (std::size_t i = 12; i < run.block.size(); ++i) EXPECT_EQ(run.block[i], kFill);
}

std::vector<StopCase> StopCases() {
    std::vector<StopCase> cases;
    for (const int code : kStopCodes) {
        for (const int column : {0, 1, 3}) {
            cases.push_back({code, column, RawBlocks::None});
            // The localization variants change the meaning of 31 only.
            if (code != kRawCode) {
                cases.push_back({code, column, RawBlocks::Bits16});
                cases.push_back({code, column, RawBlocks::Bits8});
            }
        }
    }
    return cases;
}

const char* RawName(RawBlocks raw) {
    return raw == RawBlocks::None ? "None" : raw == RawBlocks::Bits16 ? "Bits16" : "Bits8";
}

INSTANTIATE_TEST_SUITE_P(Table, StopCodes, ::testing::ValuesIn(StopCases()), [](const auto& p) {
    return "Code" + std::to_string(p.param.code) + "Column" + std::to_string(p.param.column) + RawName(p.param.raw);
});

// With no rows a filling code reads only itself and the block goes on; a
// stop code stops it, a raw block of no values included.
TEST(Fillers, RowsZero) {
    AmpTable amps;
    const BlockGeometry g = BlockGeometry::Of(2, 0);
    for (int code = 0; code < kCodingCount; ++code) {
        for (const RawBlocks raw : {RawBlocks::None, RawBlocks::Bits16, RawBlocks::Bits8}) {
            tools::AcmWriter w;
            w.Code(code);
            const FillRun run = RunFill(w, g, amps, raw, 3);
            SCOPED_TRACE("code " + std::to_string(code) + " " + RawName(raw));
            EXPECT_EQ(run.stopped, IsStopCode(code) ? 3 : 4);
            EXPECT_EQ(run.bits, static_cast<std::uint64_t>(kCodeBits));
            EXPECT_EQ(run.next, kSentinel);
            for (const std::int32_t v : run.block) EXPECT_EQ(v, kFill);
        }
    }
}

// `first` at the end: nothing is read, nothing stored.
TEST(Fillers, FirstAtTheEndReadsNothing) {
    AmpTable amps;
    const BlockGeometry g = BlockGeometry::Of(1, 2);
    tools::AcmWriter w;
    const FillRun run = RunFill(w, g, amps, RawBlocks::None, 2);
    EXPECT_EQ(run.stopped, 2);
    EXPECT_EQ(run.bits, 0u);
    EXPECT_EQ(run.next, kSentinel);
    for (const std::int32_t v : run.block) EXPECT_EQ(v, kFill);
}

// Column after column, each picking up where the one before ended, codes of
// every kind mixed.
TEST(Fillers, MixedColumnsFollowEachOther) {
    AmpTable amps;
    amps.Rebuild(3, 9);
    const BlockGeometry g = BlockGeometry::Of(3, 5);
    const std::vector<std::pair<int, std::vector<int>>> columns = {
        {18, {0, 1, -1, 0, 0}}, {29, {-5, 5, 0, 3, -2}}, {0, {0, 0, 0, 0, 0}},   {4, {-8, 7, 0, 1, -1}},
        {23, {0, 0, -3, 0, 2}}, {19, {1, 0, -1, 1, 1}},  {27, {4, -4, 0, 3, 0}}, {16, {-8, 7, 6, 5, 4}},
    };
    tools::AcmWriter w;
    for (const auto& [code, levels] : columns) w.Column(code, levels);
    const FillRun run = RunFill(w, g, amps, RawBlocks::None);
    EXPECT_EQ(run.stopped, 8);
    EXPECT_EQ(run.next, kSentinel);
    for (std::size_t c = 0; c < columns.size(); ++c) {
        for (std::size_t r = 0; r < 5; ++r) {
            EXPECT_EQ(run.block[8 * r + c], 9 * columns[c].second[r]) << "row " << r << " column " << c;
        }
    }
}

// ---- Raw blocks ------------------------------------------------------------------

constexpr std::int64_t kUntouched = -1;

struct RawCase {
    const char* name;
    RawBlocks raw;
    int levels;
    int rows;
    int first;                          // FillColumns' first column
    int zeroColumns;                    // columns coded 0 before the raw code
    std::vector<std::uint32_t> values;  // the raw values, BlockSize of them
    std::vector<std::int64_t> block;    // all BlockSize values afterwards
};

std::vector<RawCase> RawCases() {
    return {
        // Stored u << Levels, consecutive elements in row order.
        {"Bits16Levels3",
         RawBlocks::Bits16,
         3,
         1,
         0,
         0,
         {65535, 0, 1, 0x8000, 0x1234, 2, 3, 0xFFFE},
         {524280, 0, 8, 262144, 0x91A0, 16, 24, 524272}},
        {"Bits16Levels0", RawBlocks::Bits16, 0, 3, 0, 0, {0xFFFF, 0x8001, 7}, {65535, 32769, 7}},
        // Stored u << (Levels + 8).
        {"Bits8Levels0", RawBlocks::Bits8, 0, 4, 0, 0, {128, 0, 255, 1}, {32768, 0, 65280, 256}},
        {"Bits8Levels2", RawBlocks::Bits8, 2, 1, 0, 0, {1, 255, 128, 3}, {1024, 261120, 131072, 3072}},
        // From column 1 on (first = 1): all BlockSize values are read, the
        // one that would fall past the block's end is dropped.
        {"Bits16FirstColumn1",
         RawBlocks::Bits16,
         1,
         3,
         1,
         0,
         {10, 11, 12, 13, 14, 15},
         {kUntouched, 20, 22, 24, 26, 28}},
        // After three zero columns: the raw values overwrite the zeros of
        // later rows too, from element 3 on.
        {"Bits8AfterZeroColumns",
         RawBlocks::Bits8,
         2,
         2,
         0,
         3,
         {1, 2, 3, 4, 5, 6, 7, 8},
         {0, 0, 0, 1024, 2048, 3072, 4096, 5120}},
        {"Bits16AfterZeroColumns", RawBlocks::Bits16, 1, 2, 0, 1, {0xFFFF, 2, 3, 4}, {0, 131070, 4, 6}},
    };
}

class RawBlockCases : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawBlockCases, FillTheBlockFromTheColumnOn) {
    const RawCase& c = GetParam();
    AmpTable amps;
    const BlockGeometry g = BlockGeometry::Of(c.levels, c.rows);
    ASSERT_EQ(c.values.size(), static_cast<std::size_t>(g.BlockSize));
    ASSERT_EQ(c.block.size(), static_cast<std::size_t>(g.BlockSize));
    const int width = c.raw == RawBlocks::Bits16 ? 16 : 8;
    tools::AcmWriter w;
    for (int i = 0; i < c.zeroColumns; ++i) w.Code(0);
    w.Code(kRawCode);
    for (const std::uint32_t v : c.values) w.Bits(v, width);
    const FillRun run = RunFill(w, g, amps, c.raw, c.first);
    EXPECT_EQ(run.stopped, c.first + c.zeroColumns);
    EXPECT_EQ(run.bits, static_cast<std::uint64_t>(kCodeBits * (c.zeroColumns + 1) + width * g.BlockSize));
    EXPECT_EQ(run.next, kSentinel);
    for (std::size_t i = 0; i < c.block.size(); ++i) {
        EXPECT_EQ(run.block[i], c.block[i] == kUntouched ? kFill : c.block[i]) << "element " << i;
    }
    for (std::size_t i = c.block.size(); i < run.block.size(); ++i) {
        EXPECT_EQ(run.block[i], kFill) << "written past the block's end at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RawBlockCases, ::testing::ValuesIn(RawCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// The largest shifts (Levels 15: 15 and 23 bits) over a whole row of
// random values.
TEST(RawBlocks, LargestShifts) {
    AmpTable amps;
    const BlockGeometry g = BlockGeometry::Of(15, 1);
    for (const RawBlocks raw : {RawBlocks::Bits16, RawBlocks::Bits8}) {
        const int width = raw == RawBlocks::Bits16 ? 16 : 8;
        const int shift = raw == RawBlocks::Bits16 ? 15 : 23;
        std::mt19937 rng(static_cast<std::uint32_t>(width));
        std::vector<std::uint32_t> values(static_cast<std::size_t>(g.BlockSize));
        tools::AcmWriter w;
        w.Code(kRawCode);
        for (auto& v : values) {
            v = static_cast<std::uint32_t>(rng()) & ((1u << width) - 1u);
            w.Bits(v, width);
        }
        const FillRun run = RunFill(w, g, amps, raw);
        EXPECT_EQ(run.stopped, 0);
        EXPECT_EQ(run.next, kSentinel);
        for (std::size_t i = 0; i < values.size(); ++i) {
            ASSERT_EQ(run.block[i], static_cast<std::int32_t>(values[i] << shift)) << RawName(raw) << " " << i;
        }
    }
}

// ---- The scan without stores ------------------------------------------------

namespace scan {

// The stream's bytes in small pieces of changing size, the requests
// counted: readers refill often, in the middle of columns.
class PieceSource final : public ByteSource {
public:
    explicit PieceSource(const Bytes& bytes) : bytes_(bytes) {}
    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        ++requests;
        const std::size_t piece = 1 + (requests * 7) % 41;
        const std::size_t step = std::min({count, piece, bytes_.size() - pos_});
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_), step, buffer);
        pos_ += step;
        return step;
    }
    std::size_t requests = 0;

private:
    const Bytes& bytes_;
    std::size_t pos_ = 0;
};

// Everything of a reader that later reads depend on.
struct ReaderState {
    std::uint64_t position;
    std::uint64_t bits;
    std::int32_t count;
    std::ptrdiff_t pos;  // in the buffer
    std::ptrdiff_t end;
    std::uint64_t bufferStart;
    std::size_t requests;
    bool operator==(const ReaderState&) const = default;
};

ReaderState StateOf(BitReader& reader, const PieceSource& source) {
    const auto buffered = reader.Buffered();
    const BitCursor& c = reader.Cursor();
    return {reader.BitPosition(),          c.Bits,          c.Count,        c.Pos - buffered.first.data(),
            c.End - buffered.first.data(), buffered.second, source.requests};
}

}  // namespace scan

// ScanColumns reads as FillColumns does: for every code at a random column
// of blocks of random columns, in every variant, the same stopping column,
// and afterwards the same position, accumulator, place in the buffer and
// requests to the source, block after block (FillColumns' first column
// included).
TEST(ScanColumns, LeavesTheReaderAsFillColumnsDoes) {
    const std::vector<int> filling = FillingCodes();
    AmpTable amps;
    amps.Rebuild(15, 777);
    for (int code = 0; code < kCodingCount; ++code) {
        for (const RawBlocks raw : {RawBlocks::None, RawBlocks::Bits16, RawBlocks::Bits8}) {
            for (const int levels : {0, 2, 4}) {
                for (const int rows : {1, 2, 3, 7, 8, 9, 17, 33}) {
                    const BlockGeometry g = BlockGeometry::Of(levels, rows);
                    std::mt19937 rng(static_cast<std::uint32_t>(code * 1000 + levels * 100 + rows));
                    tools::AcmWriter w;
                    std::vector<int> firsts;
                    constexpr int kBlocks = 6;
                    for (int b = 0; b < kBlocks; ++b) {
                        const int first = b % 3 == 2 && g.Columns > 1 ? 1 : 0;
                        firsts.push_back(first);
                        const int at = test::Pick(rng, first, g.Columns - 1);
                        for (int c = first; c < g.Columns; ++c) {
                            const int k = c == at ? code : filling[rng() % filling.size()];
                            const Coding& coding = kCodings[static_cast<std::size_t>(k)];
                            if (coding.Family != CodingFamily::Stop) {
                                w.Column(k, ColumnLevels(coding, rows, static_cast<int>(rng() % 3), rng));
                                continue;
                            }
                            w.Code(k);
                            if (k == kRawCode && raw != RawBlocks::None) {
                                for (int i = 0; i < g.BlockSize; ++i) {
                                    w.Bits(rng() & 0xFFFFu, raw == RawBlocks::Bits16 ? 16 : 8);
                                }
                            }
                            break;
                        }
                    }
                    const Bytes bytes = w.Finish();
                    scan::PieceSource fillSource(bytes);
                    scan::PieceSource scanSource(bytes);
                    BitReader filled(fillSource);
                    BitReader scanned(scanSource);
                    std::vector<std::int32_t> block(static_cast<std::size_t>(g.BlockSize));
                    for (int b = 0; b < kBlocks; ++b) {
                        SCOPED_TRACE("code " + std::to_string(code) + " raw " + RawName(raw) + " levels " +
                                     std::to_string(levels) + " rows " + std::to_string(rows) + " block " +
                                     std::to_string(b));
                        const std::int32_t stopped =
                            FillColumns(filled, g, amps, raw, block.data(), firsts[static_cast<std::size_t>(b)]);
                        const ColumnStop scan = ScanColumns(scanned, g, raw, firsts[static_cast<std::size_t>(b)]);
                        ASSERT_EQ(scan.Column, stopped);
                        EXPECT_EQ(scan.Raw, stopped < g.Columns && code == kRawCode && raw != RawBlocks::None);
                        ASSERT_TRUE(scan::StateOf(scanned, scanSource) == scan::StateOf(filled, fillSource));
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace dravix
