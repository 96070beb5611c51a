// Block unpacking: the block head's AmpTable rebuild, the column dispatch
// through FillerTable, the localization hook and the stop at a filler that
// returns 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "acm/bit_reader.h"
#include "decode/block_unpack.h"
#include "decode/fillers.h"
#include "unit_support.h"

namespace dravix {
namespace {

constexpr std::string_view kWarningLine =
    "Warning: this ACM is probably from some localization. Try -l or -r options.\r\n";
constexpr std::int32_t kFill = 0x6B6B6B6B;
constexpr std::uint32_t kSentinel = 0xC3A55A;

// A context whose console text is captured, with a stream opened from the
// given bytes.
struct Unpacker {
    DecoderContext context;
    std::string console;
    test::OpenStream open;

    explicit Unpacker(std::vector<std::uint8_t> bytes, bool levcorp = false, bool rus = false) {
        context.LevcorpMode = levcorp;
        context.RusMode = rus;
        context.Console = [this](std::string_view text) { console += text; };
        open = test::Open(context, std::move(bytes));
    }
    Unpacker(const Unpacker&) = delete;
    Unpacker& operator=(const Unpacker&) = delete;

    AcmStream& Stream() { return open.Stream(); }
    std::int32_t Unpack() { return UnpackBlock(context); }
    std::int32_t At(int row, int column) {
        return Stream().Block[static_cast<std::size_t>(row * Stream().Columns + column)];
    }
};

// ---- AmpTable rebuild -----------------------------------------------------

constexpr std::int16_t kOld = 0x5A5A;  // AmpTable content before the block
constexpr int kKept = 100000;          // "the entry keeps its old value"

struct AmpCase {
    const char* name;
    int power;
    std::uint16_t step;
    std::vector<std::pair<int, int>> entries;  // index, value (or kKept)
};

std::vector<AmpCase> AmpCases() {
    return {
        {"Power0", 0, 1234, {{0, 0}, {-1, -1234}, {1, kKept}, {-2, kKept}, {32767, kKept}, {-32768, kKept}}},
        {"Power4Step4096", 4, 4096,
         {{0, 0}, {1, 4096}, {7, 28672}, {8, -32768}, {15, -4096}, {-1, -4096}, {-8, -32768},
          {-9, 28672}, {-16, 0}, {16, kKept}, {-17, kKept}}},
        {"Step65535IsMinusOne", 2, 65535,
         {{1, -1}, {2, -2}, {3, -3}, {-1, 1}, {-4, 4}, {4, kKept}, {-5, kKept}}},
        {"Step0", 3, 0, {{-8, 0}, {-1, 0}, {1, 0}, {7, 0}, {8, kKept}, {-9, kKept}}},
        {"Step8000", 1, 0x8000, {{0, 0}, {1, -32768}, {-1, -32768}, {-2, 0}, {2, kKept}, {-3, kKept}}},
        {"Power15Step3", 15, 3, {{10922, 32766}, {10923, -32767}, {32767, 32765}, {-32768, -32768}, {-10923, 32767}}},
    };
}

class AmpTableRebuild : public ::testing::TestWithParam<AmpCase> {};

TEST_P(AmpTableRebuild, EntriesOfTheBlockRange) {
    const AmpCase& c = GetParam();
    tools::AcmWriter w;
    test::PutHeader(w, 1, 0, 1);
    w.BlockHead(c.power, c.step);
    w.Code(0);
    w.Bits(kSentinel, 24);
    Unpacker u(w.Finish());
    for (int i = -32768; i < 32768; ++i) u.context.AmpMiddle[i] = kOld;

    EXPECT_EQ(u.Unpack(), 1);
    for (const auto& [index, value] : c.entries) {
        EXPECT_EQ(u.context.AmpMiddle[index], value == kKept ? kOld : value) << "entry " << index;
    }
    const int n = 1 << c.power;
    for (int i = -32768; i < 32768; ++i) {
        if (i < -n || i >= n) {
            ASSERT_EQ(u.context.AmpMiddle[i], kOld) << "entry " << i << " was rewritten";
        }
    }
    EXPECT_EQ(ReadBits(u.Stream(), 24), kSentinel);
}

INSTANTIATE_TEST_SUITE_P(Table, AmpTableRebuild, ::testing::ValuesIn(AmpCases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(AmpTableRebuild, Power15Step1IsTheIdentity) {
    DecoderContext context;
    tools::AcmWriter w;
    test::PutHeader(w, 1, 0, 1);
    test::OpenStream open = test::Open(context, w.Finish());
    for (int i = -32768; i < 32768; ++i) context.AmpMiddle[i] = kOld;
    RebuildAmpTable(context, 15, 1);
    for (int i = -32768; i < 32768; ++i) ASSERT_EQ(context.AmpMiddle[i], i);
}

// Entries outside the current block's range hold what the last block whose
// range covered them wrote.
TEST(AmpTableRebuild, LaterSmallerRangeKeepsTheRest) {
    tools::AcmWriter w;
    test::PutHeader(w, 2, 0, 1);
    w.BlockHead(4, 100);
    w.Code(0);
    w.BlockHead(1, 7);
    w.Code(0);
    Unpacker u(w.Finish());
    ASSERT_EQ(u.Unpack(), 1);
    ASSERT_EQ(u.Unpack(), 1);
    const std::int16_t* a = u.context.AmpMiddle;
    EXPECT_EQ(a[-2], -14);
    EXPECT_EQ(a[-1], -7);
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 7);
    EXPECT_EQ(a[2], 200);
    EXPECT_EQ(a[15], 1500);
    EXPECT_EQ(a[-3], -300);
    EXPECT_EQ(a[-16], -1600);
    EXPECT_EQ(a[16], 0);  // never written: the table starts zeroed
}

// ---- Dispatch ---------------------------------------------------------------

TEST(FillerTable, InitialSlots) {
    const std::array<ColumnFiller, 32> t = InitialFillerTable();
    const ColumnFiller expected[32] = {
        FillZero,         FillBadCode,      FillBadCode, FillLinear,       FillLinear,
        FillLinear,       FillLinear,       FillLinear,  FillLinear,       FillLinear,
        FillLinear,       FillLinear,       FillLinear,  FillLinear,       FillLinear,
        FillLinear,       FillLinear,       FillMag1ZeroPair, FillMag1,    FillBase3,
        FillMag2ZeroPair, FillMag2,         FillBase5,   FillMag3ZeroPair, FillMag3,
        FillBadCode,      FillMag4ZeroPair, FillMag4,    FillBadCode,      FillBase11,
        FillBadCode,      FillBadCode};
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(t[i], expected[i]) << "slot " << i;
    EXPECT_EQ(DecoderContext().FillerTable, t);
}

// Fillers that record how they were called; slot 6 stops the block.
struct Call {
    std::int32_t fillBits;
    std::int32_t column;
    std::int16_t ampPlusOne;
};
std::vector<Call> g_calls;

std::int32_t RecordGoOn(DecoderContext& c) {
    g_calls.push_back({c.FillBits, c.CurColumn, c.AmpMiddle[1]});
    return 1;
}
std::int32_t RecordStop(DecoderContext& c) {
    g_calls.push_back({c.FillBits, c.CurColumn, c.AmpMiddle[1]});
    return 0;
}

TEST(UnpackBlock, StopsAtTheFirstFillerThatReturnsZero) {
    tools::AcmWriter w;
    test::PutHeader(w, 8, 2, 2);
    w.BlockHead(2, 321);
    for (int code : {5, 7, 6, 5}) w.Code(code);  // the recorders read no bits
    w.Bits(kSentinel, 24);
    Unpacker u(w.Finish());
    u.context.FillerTable[5] = RecordGoOn;
    u.context.FillerTable[7] = RecordGoOn;
    u.context.FillerTable[6] = RecordStop;
    g_calls.clear();

    EXPECT_EQ(u.Unpack(), 0);
    ASSERT_EQ(g_calls.size(), 3u);
    const Call expected[] = {{5, 0, 321}, {7, 1, 321}, {6, 2, 321}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(g_calls[i].fillBits, expected[i].fillBits) << i;
        EXPECT_EQ(g_calls[i].column, expected[i].column) << i;
        EXPECT_EQ(g_calls[i].ampPlusOne, expected[i].ampPlusOne) << "AmpTable is rebuilt first";
    }
    // The fourth code is not read.
    EXPECT_EQ(u.open.BitsTaken(), 112 + 20 + 3 * 5);
    EXPECT_EQ(ReadBits(u.Stream(), 5), 5u);
}

// A bad code at column c: the earlier columns hold this block's values, the
// stopping column and the later ones what the previous block left, and the
// next read starts right after the 5-bit code.
struct BadCodeCase {
    int code;
    int column;
};

class UnpackBadCode : public ::testing::TestWithParam<BadCodeCase> {};

TEST_P(UnpackBadCode, LaterColumnsNeitherReadNorWritten) {
    const auto [code, column] = GetParam();
    tools::AcmWriter w;
    test::PutHeader(w, 16, 2, 2);
    // Block 1: every column linear, levels 10 * c + r.
    w.BlockHead(15, 1);
    for (int c = 0; c < 4; ++c) w.Column(8, {10 * c, 10 * c + 1});
    const std::int64_t block1Bits = 20 + 4 * (5 + 16);
    // Block 2: columns before `column` linear with new levels, then the code.
    w.BlockHead(15, 1);
    for (int c = 0; c < column; ++c) w.Column(8, {-c - 1, -c - 50});
    w.Code(code);
    w.Bits(kSentinel, 24);
    Unpacker u(w.Finish());
    test::GuardBlock(u.Stream(), 4, kFill);

    ASSERT_EQ(u.Unpack(), 1);
    EXPECT_EQ(u.Unpack(), 0);
    for (int c = 0; c < 4; ++c) {
        if (c < column) {
            EXPECT_EQ(u.At(0, c), -c - 1);
            EXPECT_EQ(u.At(1, c), -c - 50);
        } else {
            EXPECT_EQ(u.At(0, c), 10 * c) << "column " << c;
            EXPECT_EQ(u.At(1, c), 10 * c + 1) << "column " << c;
        }
    }
    for (std::size_t i = 8; i < 12; ++i) EXPECT_EQ(u.Stream().Block[i], kFill);
    EXPECT_EQ(u.open.BitsTaken(), 112 + block1Bits + 20 + column * (5 + 16) + 5);
    EXPECT_EQ(ReadBits(u.Stream(), 24), kSentinel);
    EXPECT_EQ(u.console, "");
}

INSTANTIATE_TEST_SUITE_P(Table, UnpackBadCode,
                         ::testing::Values(BadCodeCase{1, 0}, BadCodeCase{2, 1}, BadCodeCase{25, 2},
                                           BadCodeCase{28, 3}, BadCodeCase{30, 1}, BadCodeCase{31, 0},
                                           BadCodeCase{31, 3}));

// One filler code per block when there is one column; blocks follow each
// other bit by bit.
TEST(UnpackBlock, OneColumnBlocksBackToBack) {
    tools::AcmWriter w;
    test::PutHeader(w, 6, 0, 3);
    w.BlockHead(1, 9);
    w.Column(18, {0, 1, -1});  // 0 11 10
    w.BlockHead(3, 5);
    w.Column(29, {-5, 5, 0});
    w.Bits(kSentinel, 24);
    Unpacker u(w.Finish());
    ASSERT_EQ(u.Unpack(), 1);
    EXPECT_EQ(u.At(0, 0), 0);
    EXPECT_EQ(u.At(1, 0), 9);
    EXPECT_EQ(u.At(2, 0), -9);
    ASSERT_EQ(u.Unpack(), 1);
    EXPECT_EQ(u.At(0, 0), -25);
    EXPECT_EQ(u.At(1, 0), 25);
    EXPECT_EQ(u.At(2, 0), 0);
    EXPECT_EQ(ReadBits(u.Stream(), 24), kSentinel);
}

// Past the end of the data every bit is 0: p = 0, v = 0 and every column
// coded 0.
TEST(UnpackBlock, ZeroBitsDecodeAsSilence) {
    tools::AcmWriter w;
    test::PutHeader(w, 12, 2, 3);
    Unpacker u(w.Finish());
    test::GuardBlock(u.Stream(), 0, kFill);
    u.context.AmpMiddle[-1] = 77;
    for (int block = 0; block < 3; ++block) {
        ASSERT_EQ(u.Unpack(), 1);
        for (std::size_t i = 0; i < 12; ++i) ASSERT_EQ(u.Stream().Block[i], 0);
        EXPECT_EQ(u.context.AmpMiddle[-1], 0);
    }
    EXPECT_EQ(u.console, "");
}

// Random blocks of every column coding, written by the project's writer
// from chosen levels: every value comes back as A(level) = level x v in 16
// bits, the codes and fields of one column run on into the next column and
// the next block, across many refills of the reader's buffer.
TEST(UnpackBlock, RandomBlocksOfEveryCoding) {
    struct Coding {
        int code;
        int maxLevel;  // levels -maxLevel .. maxLevel (linear: its own range)
    };
    std::vector<Coding> codings = {{0, 0},  {17, 1}, {18, 1}, {19, 1}, {20, 2}, {21, 2}, {22, 2},
                                   {23, 3}, {24, 3}, {26, 4}, {27, 4}, {29, 5}};
    for (int k = 3; k <= 16; ++k) codings.push_back({k, -1});

    std::mt19937 rng(4242);
    const auto pick = [&rng](int lo, int hi) {
        return lo + static_cast<int>(rng() % static_cast<std::uint32_t>(hi - lo + 1));
    };
    for (int levels = 0; levels <= 4; ++levels) {
        const int columns = 1 << levels;
        const int rows = pick(1, 40);
        struct Expected {
            std::uint16_t step;
            std::vector<int> values;  // levels, row by row
        };
        std::vector<Expected> blocks;
        tools::AcmWriter w;
        test::PutHeader(w, 1, levels, rows);
        // Enough blocks for the data to span several 512-byte refills.
        const int blockCount = std::max(12, 6000 / (rows * columns));
        for (int b = 0; b < blockCount; ++b) {
            std::vector<Coding> chosen;
            int power = 0;
            for (int c = 0; c < columns; ++c) {
                const Coding coding = codings[rng() % codings.size()];
                chosen.push_back(coding);
                // The smallest p whose range -2^p .. 2^p - 1 holds the levels.
                int need = 3;  // magnitudes 4 and 5
                if (coding.maxLevel < 0) {
                    need = coding.code - 1;
                } else if (coding.maxLevel <= 1) {
                    need = coding.maxLevel;
                } else if (coding.maxLevel <= 3) {
                    need = 2;
                }
                power = std::max(power, need);
            }
            power = pick(power, 15);
            const auto step = static_cast<std::uint16_t>(rng());
            w.BlockHead(power, step);
            Expected e{step, std::vector<int>(static_cast<std::size_t>(rows * columns))};
            for (int c = 0; c < columns; ++c) {
                const Coding& coding = chosen[static_cast<std::size_t>(c)];
                std::vector<int> column;
                for (int r = 0; r < rows; ++r) {
                    int level = 0;
                    if (coding.maxLevel < 0) {
                        level = pick(-(1 << (coding.code - 1)), (1 << (coding.code - 1)) - 1);
                    } else if (coding.maxLevel > 0) {
                        // Plenty of zeros, so that the zero codes occur.
                        level = rng() % 3 == 0 ? 0 : pick(-coding.maxLevel, coding.maxLevel);
                    }
                    column.push_back(level);
                    e.values[static_cast<std::size_t>(r * columns + c)] = level;
                }
                w.Column(coding.code, column);
            }
            blocks.push_back(std::move(e));
        }
        w.Bits(kSentinel, 24);
        Unpacker u(w.Finish());
        ASSERT_GT(u.open.bytes.size(), 1024u);
        for (std::size_t b = 0; b < blocks.size(); ++b) {
            ASSERT_EQ(u.Unpack(), 1) << "levels " << levels << " block " << b;
            for (std::size_t i = 0; i < blocks[b].values.size(); ++i) {
                const auto expected = static_cast<std::int16_t>(
                    static_cast<std::uint16_t>(static_cast<std::uint32_t>(blocks[b].values[i]) * blocks[b].step));
                ASSERT_EQ(u.Stream().Block[i], expected) << "levels " << levels << " block " << b << " value " << i;
            }
        }
        EXPECT_EQ(ReadBits(u.Stream(), 24), kSentinel) << "levels " << levels;
    }
}

// ---- Localization hook ------------------------------------------------------

TEST(LocalizationHook, WarningOnceForCode31AtTheFirstColumnOfTheRun) {
    tools::AcmWriter w;
    test::PutHeader(w, 16, 1, 2);
    w.BlockHead(0, 0);
    w.Code(31);  // first column of the run: the warning
    w.BlockHead(0, 0);
    w.Code(31);  // first column of a later block: no warning
    w.BlockHead(0, 0);
    w.Code(0);
    w.Code(31);  // a later column: no warning
    w.BlockHead(3, 5);
    w.Column(4, {1, -1});
    w.Column(4, {7, -8});
    w.Bits(kSentinel, 24);
    Unpacker u(w.Finish());

    EXPECT_EQ(u.Unpack(), 0);
    EXPECT_EQ(u.console, kWarningLine);
    EXPECT_EQ(u.context.FillerTable[31], FillBadCode);
    EXPECT_FALSE(u.context.FirstColumnCheck);
    EXPECT_EQ(u.Unpack(), 0);
    EXPECT_EQ(u.Unpack(), 0);
    // Each stop left the reader right after the code: this block is whole.
    EXPECT_EQ(u.Unpack(), 1);
    EXPECT_EQ(u.At(0, 0), 5);
    EXPECT_EQ(u.At(1, 0), -5);
    EXPECT_EQ(u.At(0, 1), 35);
    EXPECT_EQ(u.At(1, 1), -40);
    EXPECT_EQ(ReadBits(u.Stream(), 24), kSentinel);
    EXPECT_EQ(u.console, kWarningLine) << "printed once";
}

TEST(LocalizationHook, NoWarningWhenTheFirstColumnIsOrdinary) {
    tools::AcmWriter w;
    test::PutHeader(w, 16, 1, 2);
    w.BlockHead(0, 0);
    w.Code(0);
    w.Code(31);
    w.BlockHead(0, 0);
    w.Code(31);
    Unpacker u(w.Finish());
    EXPECT_EQ(u.Unpack(), 0);
    EXPECT_EQ(u.Unpack(), 0);
    EXPECT_EQ(u.console, "");
    EXPECT_EQ(u.context.FillerTable[31], FillBadCode);
}

// In a localization mode the hook puts the raw filler of the mode into slot
// 31; a first column coded 31 is then a raw block: BlockSize values, the
// block stops (0), and the next block head follows the last raw value.
struct ModeCase {
    const char* name;
    bool levcorp;
    bool rus;
    ColumnFiller slot31;
    int width;  // raw value width
    int shift;  // Levels (1) plus 8 for 8-bit values
};

class LocalizationModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(LocalizationModes, RawBlockAtTheFirstColumn) {
    const ModeCase& m = GetParam();
    const std::uint32_t raw[2][4] = {{1, 0xFF, 0x80, 0}, {0x7F, 2, 3, 0xFE}};
    tools::AcmWriter w;
    test::PutHeader(w, 24, 1, 2);
    for (const auto& values : raw) {
        w.BlockHead(6, 0xABCD);
        w.Code(31);
        for (std::uint32_t v : values) w.Bits(v, m.width);
    }
    w.BlockHead(3, 2);
    w.Column(5, {3, -3});
    w.Column(5, {-16, 15});
    w.Bits(kSentinel, 24);
    Unpacker u(w.Finish(), m.levcorp, m.rus);

    for (const auto& values : raw) {
        EXPECT_EQ(u.Unpack(), 0);
        EXPECT_EQ(u.context.FillerTable[31], m.slot31);
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(u.Stream().Block[i], static_cast<std::int32_t>(values[i] << m.shift)) << i;
        }
    }
    EXPECT_EQ(u.Unpack(), 1);
    EXPECT_EQ(u.At(0, 0), 6);
    EXPECT_EQ(u.At(1, 0), -6);
    // Entries -16 and 15 lie outside p = 3: they keep what the raw blocks'
    // heads (p = 6, v = 0xABCD) wrote, -16 v and 15 v in 16 bits.
    EXPECT_EQ(u.At(0, 1), 17200);
    EXPECT_EQ(u.At(1, 1), 4355);
    EXPECT_EQ(ReadBits(u.Stream(), 24), kSentinel);
    EXPECT_EQ(u.console, "") << "no warning in a localization mode";
}

INSTANTIATE_TEST_SUITE_P(Table, LocalizationModes,
                         ::testing::Values(ModeCase{"Levcorp", true, false, FillRaw16, 16, 1},
                                           ModeCase{"Rus", false, true, FillRaw8, 8, 9},
                                           ModeCase{"Both", true, true, FillRaw8, 8, 9}),
                         [](const auto& p) { return std::string(p.param.name); });

// A mode set and an ordinary first column: blocks decode as without the
// mode; a later 31 at column 1 is a raw filler there, which reads BlockSize
// values, stores those that fit and stops the block.
TEST(LocalizationHook, ModeWithOrdinaryFileAndLateRawCode) {
    tools::AcmWriter w;
    test::PutHeader(w, 24, 1, 2);
    w.BlockHead(2, 10);
    w.Column(18, {1, -1});
    w.Column(21, {2, -2});
    w.BlockHead(2, 10);
    w.Column(18, {-1, 0});
    w.Code(31);
    for (std::uint32_t v : {5u, 6u, 7u, 8u}) w.Bits(v, 16);
    w.Bits(kSentinel, 24);
    Unpacker u(w.Finish(), true, false);
    test::GuardBlock(u.Stream(), 4, kFill);

    EXPECT_EQ(u.Unpack(), 1);
    EXPECT_EQ(u.context.FillerTable[31], FillRaw16);
    EXPECT_EQ(u.At(0, 0), 10);
    EXPECT_EQ(u.At(1, 0), -10);
    EXPECT_EQ(u.At(0, 1), 20);
    EXPECT_EQ(u.At(1, 1), -20);

    EXPECT_EQ(u.Unpack(), 0);
    EXPECT_EQ(u.Stream().Block[0], -10);  // column 0 of this block
    EXPECT_EQ(u.Stream().Block[1], 10);   // raw values from element 1 on
    EXPECT_EQ(u.Stream().Block[2], 12);
    EXPECT_EQ(u.Stream().Block[3], 14);
    for (std::size_t i = 4; i < 8; ++i) EXPECT_EQ(u.Stream().Block[i], kFill) << "past the end at " << i;
    EXPECT_EQ(ReadBits(u.Stream(), 24), kSentinel) << "all four raw values were read";
    EXPECT_EQ(u.console, "");
}

}  // namespace
}  // namespace dravix
