// The column fillers: for every code, the values stored down the column, the
// bits taken (exactly the code's bits: the field written right after the
// column must come out next), and no write outside the column.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "acm/bit_reader.h"
#include "decode/block_unpack.h"
#include "decode/fillers.h"
#include "unit_support.h"

namespace dravix {
namespace {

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

// Numbers of a fixed width (group codes, linear fields, raw values).
Payload Numbers(int width, std::initializer_list<std::uint32_t> values) {
    Payload out;
    for (std::uint32_t v : values) out.push_back({v, width});
    return out;
}

std::int64_t LengthOf(const Payload& payload) {
    std::int64_t n = 0;
    for (const Field& f : payload) n += f.width;
    return n;
}

// The amplitude table of these tests: A(0) = 0 and every other entry a
// value unlike its neighbours and unlike its mirror, so that a wrong level
// or a wrong sign shows.
std::int16_t Amp(int level) {
    if (level == 0) return 0;
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(37 * level + 11));
}

constexpr std::uint32_t kSentinel = 0xB5A3C7;  // 24 bits after the column
constexpr std::int32_t kFill = 0x7A7A7A7A;     // Block content before the filler

struct FillerRun {
    std::int32_t result = -1;
    std::int64_t bitsTaken = -1;
    std::uint32_t next = 0;  // the 24 bits read after the filler
    std::vector<std::int32_t> block;  // BlockSize values and the guard slots
};

FillerRun RunFiller(int levels, int rows, int column, int code, ColumnFiller filler,
                    const Payload& payload, std::int32_t guard = 16) {
    tools::AcmWriter w;
    test::PutHeader(w, rows > 0 ? 1u : 0u, levels, rows);
    for (const Field& f : payload) w.Bits(f.value, f.width);
    w.Bits(kSentinel, 24);
    w.Bits(0, 32);

    DecoderContext context;
    test::OpenStream open = test::Open(context, w.Finish());
    AcmStream& stream = open.Stream();
    for (int i = -32768; i < 32768; ++i) context.AmpMiddle[i] = Amp(i);
    test::GuardBlock(stream, guard, kFill);
    context.FillBits = code;
    context.CurColumn = column;

    FillerRun run;
    run.result = filler(context);
    run.bitsTaken = open.BitsTaken() - 112;
    run.next = ReadBits(stream, 24);
    run.block.assign(stream.Block.data(), stream.Block.data() + stream.Block.size());
    return run;
}

// ---- Column fillers -------------------------------------------------------

struct ColumnCase {
    const char* name;
    int code;
    ColumnFiller filler;
    int levels;
    int rows;
    int column;
    Payload payload;
    std::vector<int> rowLevels;  // the level stored in each row (0: the value 0)
};

std::vector<ColumnCase> ColumnCases() {
    return {
        {"Zero", 0, FillZero, 2, 5, 1, {}, {0, 0, 0, 0, 0}},

        {"Linear3AllFields", 3, FillLinear, 1, 8, 1, Numbers(3, {0, 1, 2, 3, 4, 5, 6, 7}),
         {-4, -3, -2, -1, 0, 1, 2, 3}},
        {"Linear16Ends", 16, FillLinear, 2, 4, 3, Numbers(16, {0, 65535, 32768, 1}),
         {-32768, 32767, 0, -32767}},
        {"Linear9", 9, FillLinear, 0, 3, 0, Numbers(9, {0, 511, 300}), {-256, 255, 44}},

        // Two zeros, one zero, then the levels: every code of the filler.
        {"Mag1ZeroPairCodes", 17, FillMag1ZeroPair, 2, 5, 2, BitsOf("0 10 110 111"), {0, 0, 0, -1, 1}},
        {"Mag1Codes", 18, FillMag1, 2, 3, 2, BitsOf("0 10 11"), {0, -1, 1}},
        // A zero row takes 1 bit; the next code starts with the next bit.
        {"Mag1ZeroTakesOneBit", 18, FillMag1, 1, 4, 0, BitsOf("0 11 0 10"), {0, 1, 0, -1}},
        {"Mag2ZeroPairCodes", 20, FillMag2ZeroPair, 2, 7, 1, BitsOf("0 10 1100 1110 1101 1111"),
         {0, 0, 0, -2, -1, 1, 2}},
        {"Mag2Codes", 21, FillMag2, 2, 5, 1, BitsOf("0 100 110 101 111"), {0, -2, -1, 1, 2}},
        {"Mag3ZeroPairCodes", 23, FillMag3ZeroPair, 2, 9, 3,
         BitsOf("0 10 1100 1101 11100 11110 11101 11111"), {0, 0, 0, -1, 1, -3, -2, 2, 3}},
        {"Mag3Codes", 24, FillMag3, 2, 7, 3, BitsOf("0 100 101 1100 1110 1101 1111"),
         {0, -1, 1, -3, -2, 2, 3}},
        {"Mag4ZeroPairCodes", 26, FillMag4ZeroPair, 2, 11, 0,
         BitsOf("0 10 11000 11100 11010 11110 11001 11101 11011 11111"),
         {0, 0, 0, -4, -3, -2, -1, 1, 2, 3, 4}},
        {"Mag4Codes", 27, FillMag4, 2, 9, 0, BitsOf("0 1000 1100 1010 1110 1001 1101 1011 1111"),
         {0, -4, -3, -2, -1, 1, 2, 3, 4}},

        // A two-zeros code at the last row stores one 0 and takes 1 bit.
        {"Mag1ZeroPairAtLastRow", 17, FillMag1ZeroPair, 1, 2, 1, BitsOf("111 0"), {1, 0}},
        {"Mag2ZeroPairAtLastRow", 20, FillMag2ZeroPair, 1, 2, 1, BitsOf("1111 0"), {2, 0}},
        {"Mag3ZeroPairAtLastRow", 23, FillMag3ZeroPair, 1, 2, 1, BitsOf("11111 0"), {3, 0}},
        {"Mag4ZeroPairAtLastRow", 26, FillMag4ZeroPair, 1, 4, 1, BitsOf("0 11111 0"), {0, 0, 4, 0}},

        // Base 3: digit d stores A(d - 1); code 5 is digits 2, 1, 0.
        {"Base3Groups", 19, FillBase3, 2, 12, 1, Numbers(5, {0, 13, 26, 5}),
         {-1, -1, -1, 0, 0, 0, 1, 1, 1, 1, 0, -1}},
        {"Base3PastTableEnd", 19, FillBase3, 2, 6, 1, Numbers(5, {27, 31}), {-1, -1, -1, -1, -1, -1}},
        {"Base3FourRows", 19, FillBase3, 2, 4, 2, Numbers(5, {13, 26}), {0, 0, 0, 1}},
        {"Base3FiveRows", 19, FillBase3, 2, 5, 2, Numbers(5, {26, 5}), {1, 1, 1, 1, 0}},
        {"Base3OneRow", 19, FillBase3, 0, 1, 0, Numbers(5, {5}), {1}},
        // Base 5: digit d stores A(d - 2); 7 is digits 2, 1, 0; 38 is 3, 2, 1.
        {"Base5Groups", 22, FillBase5, 1, 15, 1, Numbers(7, {124, 0, 62, 7, 38}),
         {2, 2, 2, -2, -2, -2, 0, 0, 0, 0, -1, -2, 1, 0, -1}},
        {"Base5PastTableEnd", 22, FillBase5, 1, 6, 1, Numbers(7, {125, 127}), {-2, -2, -2, -2, -2, -2}},
        {"Base5FourRows", 22, FillBase5, 1, 4, 0, Numbers(7, {124, 7}), {2, 2, 2, 0}},
        {"Base5FiveRows", 22, FillBase5, 1, 5, 0, Numbers(7, {7, 38}), {0, -1, -2, 1, 0}},
        // Base 11: digit d stores A(d - 5); 23 is digits 1, 2; 21 is 10, 1.
        {"Base11Groups", 29, FillBase11, 2, 14, 3, Numbers(7, {11, 120, 60, 23, 0, 108, 21}),
         {-5, -4, 5, 5, 0, 0, -4, -3, -5, -5, 4, 4, 5, -4}},
        {"Base11PastTableEnd", 29, FillBase11, 2, 4, 3, Numbers(7, {121, 127}), {-5, -5, -5, -5}},
        {"Base11OddRows", 29, FillBase11, 2, 3, 0, Numbers(7, {11, 120}), {-5, -4, 5}},
    };
}

class ColumnFillers : public ::testing::TestWithParam<ColumnCase> {};

TEST_P(ColumnFillers, StoresTheColumnAndTakesExactlyItsBits) {
    const ColumnCase& c = GetParam();
    const FillerRun run = RunFiller(c.levels, c.rows, c.column, c.code, c.filler, c.payload);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.bitsTaken, LengthOf(c.payload));
    EXPECT_EQ(run.next, kSentinel) << "the bits after the column were not the next ones";

    ASSERT_EQ(c.rowLevels.size(), static_cast<std::size_t>(c.rows));
    const std::size_t columns = std::size_t{1} << c.levels;
    for (std::size_t i = 0; i < run.block.size(); ++i) {
        const std::size_t row = i / columns;
        if (i % columns == static_cast<std::size_t>(c.column) && row < c.rowLevels.size()) {
            EXPECT_EQ(run.block[i], Amp(c.rowLevels[row])) << "row " << row;
        } else {
            EXPECT_EQ(run.block[i], kFill) << "element " << i << " is outside the column";
        }
    }

    // The filler table holds this filler in the code's slot.
    DecoderContext context;
    EXPECT_EQ(context.FillerTable[static_cast<std::size_t>(c.code)], c.filler);
}

INSTANTIATE_TEST_SUITE_P(Table, ColumnFillers, ::testing::ValuesIn(ColumnCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Every width of the linear filler, with random fields: u stores
// A(u - 2^(k-1)).
TEST(ColumnFillers, LinearEveryWidth) {
    std::mt19937 rng(3);
    for (int k = 3; k <= 16; ++k) {
        Payload payload;
        std::vector<int> expected;
        for (int row = 0; row < 7; ++row) {
            const std::uint32_t u = static_cast<std::uint32_t>(rng()) & ((1u << k) - 1u);
            payload.push_back({u, k});
            expected.push_back(static_cast<int>(u) - (1 << (k - 1)));
        }
        const FillerRun run = RunFiller(1, 7, 1, k, FillLinear, payload);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.bitsTaken, 7 * k) << "width " << k;
        EXPECT_EQ(run.next, kSentinel) << "width " << k;
        for (std::size_t row = 0; row < 7; ++row) {
            EXPECT_EQ(run.block[2 * row + 1], Amp(expected[row])) << "width " << k << " row " << row;
            EXPECT_EQ(run.block[2 * row], kFill);
        }
    }
}

TEST(ColumnFillers, BadCodeStoresNothingAndStops) {
    const FillerRun run = RunFiller(2, 3, 1, 25, FillBadCode, {});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.bitsTaken, 0);
    EXPECT_EQ(run.next, kSentinel);
    for (const std::int32_t v : run.block) EXPECT_EQ(v, kFill);
}

// With no rows every filler stores nothing and reads nothing; the column
// fillers go on (1), the bad code and the raw fillers stop (0).
TEST(ColumnFillers, RowsZero) {
    struct Case {
        int code;
        ColumnFiller filler;
        std::int32_t result;
    };
    const Case cases[] = {
        {0, FillZero, 1},           {1, FillBadCode, 0},       {3, FillLinear, 1},
        {16, FillLinear, 1},        {17, FillMag1ZeroPair, 1}, {18, FillMag1, 1},
        {19, FillBase3, 1},         {20, FillMag2ZeroPair, 1}, {21, FillMag2, 1},
        {22, FillBase5, 1},         {23, FillMag3ZeroPair, 1}, {24, FillMag3, 1},
        {26, FillMag4ZeroPair, 1},  {27, FillMag4, 1},         {29, FillBase11, 1},
        {31, FillRaw16, 0},         {31, FillRaw8, 0},
    };
    for (const Case& c : cases) {
        const FillerRun run = RunFiller(2, 0, 1, c.code, c.filler, {}, 12);
        EXPECT_EQ(run.result, c.result) << "code " << c.code;
        EXPECT_EQ(run.bitsTaken, 0) << "code " << c.code;
        EXPECT_EQ(run.next, kSentinel) << "code " << c.code;
        for (const std::int32_t v : run.block) EXPECT_EQ(v, kFill) << "code " << c.code;
    }
}

// ---- Raw fillers ----------------------------------------------------------

constexpr std::int64_t kUntouched = -1;

struct RawCase {
    const char* name;
    ColumnFiller filler;
    int levels;
    int rows;
    int column;
    Payload payload;
    std::vector<std::int64_t> block;  // all BlockSize values afterwards
};

std::vector<RawCase> RawCases() {
    return {
        // Stored u << Levels, consecutive elements in row order.
        {"Raw16Levels3", FillRaw16, 3, 1, 0,
         Numbers(16, {65535, 0, 1, 0x8000, 0x1234, 2, 3, 0xFFFE}),
         {524280, 0, 8, 262144, 0x91A0, 16, 24, 524272}},
        {"Raw16Levels0", FillRaw16, 0, 3, 0, Numbers(16, {0xFFFF, 0x8001, 7}), {65535, 32769, 7}},
        // Stored u << (Levels + 8).
        {"Raw8Levels0", FillRaw8, 0, 4, 0, Numbers(8, {128, 0, 255, 1}), {32768, 0, 65280, 256}},
        {"Raw8Levels2", FillRaw8, 2, 1, 0, Numbers(8, {1, 255, 128, 3}), {1024, 261120, 131072, 3072}},
        // At column 1 all BlockSize values are read; those that would fall
        // past the end of Block are dropped.
        {"Raw16AtColumn1", FillRaw16, 1, 3, 1, Numbers(16, {10, 11, 12, 13, 14, 15}),
         {kUntouched, 20, 22, 24, 26, 28}},
        {"Raw8AtColumn3", FillRaw8, 2, 2, 3, Numbers(8, {1, 2, 3, 4, 5, 6, 7, 8}),
         {kUntouched, kUntouched, kUntouched, 1024, 2048, 3072, 4096, 5120}},
    };
}

class RawFillers : public ::testing::TestWithParam<RawCase> {};

TEST_P(RawFillers, FillTheBlockAndStop) {
    const RawCase& c = GetParam();
    const std::int32_t guard = 8;
    const FillerRun run = RunFiller(c.levels, c.rows, c.column, 31, c.filler, c.payload, guard);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.bitsTaken, LengthOf(c.payload));
    EXPECT_EQ(run.next, kSentinel);
    ASSERT_EQ(run.block.size(), c.block.size() + static_cast<std::size_t>(guard));
    for (std::size_t i = 0; i < c.block.size(); ++i) {
        EXPECT_EQ(run.block[i], c.block[i] == kUntouched ? kFill : c.block[i]) << "element " << i;
    }
    for (std::size_t i = c.block.size(); i < run.block.size(); ++i) {
        EXPECT_EQ(run.block[i], kFill) << "written past the end of Block at " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RawFillers, ::testing::ValuesIn(RawCases()),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Packing tables -------------------------------------------------------

TEST(PackTables, EntriesHoldTheDigitsLowestFirst) {
    EXPECT_EQ(Pack3Table[5], 6);        // digits 2, 1, 0
    EXPECT_EQ(Pack3Table[26], 0x2A);    // 2, 2, 2
    EXPECT_EQ(Pack5Table[38], 3 | 2 << 3 | 1 << 6);
    EXPECT_EQ(Pack5Table[124], 4 | 4 << 3 | 4 << 6);
    EXPECT_EQ(Pack11Table[23], 33);     // digits 1, 2
    EXPECT_EQ(Pack11Table[120], 0xAA);  // 10, 10
    // Past the last combination: every digit 0.
    for (std::size_t c = 27; c < 32; ++c) EXPECT_EQ(Pack3Table[c], 0) << c;
    for (std::size_t c = 125; c < 128; ++c) EXPECT_EQ(Pack5Table[c], 0) << c;
    for (std::size_t c = 121; c < 128; ++c) EXPECT_EQ(Pack11Table[c], 0) << c;
}

}  // namespace
}  // namespace dravix
