// Guard zones around the decoder's and the conversion's buffers (Block,
// AmpTable, TransformMem, the transform's working states, the delivery's
// destination and the conversion buffer), checked after streams that push
// every column coding to its limits: every code at the first and at the last
// column, raw blocks at a later column, Levels 0 and 15, Rows 1 and 4095,
// AmpPower 15. This copy of the core places a guard zone before and after
// every array it allocates (see platform/memory.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <random>
#include <vector>

#include "acm/acm_header.h"
#include "acm/byte_source.h"
#include "acm/sample_delivery.h"
#include "convert/load_snd.h"
#include "convert/wav_file.h"
#include "decode/block_unpack.h"
#include "decode/decoder_context.h"
#include "platform/memory.h"
#include "tools/acm_writer.h"

namespace dravix {
namespace {

using platform::GuardDamageCount;
using platform::GuardZonesIntact;
using tools::AcmWriter;

// What the block holds before it is unpacked, so that a column nobody wrote
// can be told from one written with zeros.
constexpr std::int32_t kSentinel = 0x5A5A5A5A;

enum class Mode { kNormal, kLevcorp, kRus };

struct Case {
    int code;
    int levels;
    int rows;
    int column;  // the column that carries the code under test
    Mode mode;
    std::uint16_t ampStep;  // AmpPower is 15: the whole AmpTable is rebuilt
};

int Columns(const Case& c) { return 1 << c.levels; }
int BlockSize(const Case& c) { return Columns(c) * c.rows; }
bool IsBadCode(const Case& c) {
    return c.code == 1 || c.code == 2 || c.code == 25 || c.code == 28 || c.code == 30 ||
           (c.code == 31 && c.mode == Mode::kNormal);
}
bool IsRaw(const Case& c) { return c.code == 31 && c.mode != Mode::kNormal; }
bool Localized(const Case& c) { return c.mode != Mode::kNormal; }

// A(i) with AmpPower 15: i * v in 16-bit two's complement, sign-extended.
std::int32_t Amp(int level, std::uint16_t step) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(level) * step));
}

// The levels of a column coded `code`: the extremes of the coding first (a
// column of one row gets the most negative level), then the others, with
// runs of zeros that end on the column's last row.
std::vector<int> LevelsFor(int code, int rows) {
    std::vector<int> pattern;
    if (code >= 3 && code <= 16) {
        const int half = 1 << (code - 1);
        pattern = {-half, half - 1, 0, -1, 1};
    } else {
        switch (code) {
            case 17: pattern = {-1, 1, 0, 0, 0}; break;
            case 18: pattern = {-1, 1, 0}; break;
            case 19: pattern = {-1, 1, 0, 1, 1, -1, 0}; break;
            case 20: pattern = {-2, 2, 0, 0, -1, 1, 0}; break;
            case 21: pattern = {-2, 2, 0, -1, 1}; break;
            case 22: pattern = {-2, 2, 0, 1, -1, 2, -2}; break;
            case 23: pattern = {-3, 3, 0, 0, -1, 1, -2, 2, 0}; break;
            case 24: pattern = {-3, 3, 0, -1, 1, -2, 2}; break;
            case 26: pattern = {-4, 4, 0, 0, -1, 1, -3, 3, -2, 2}; break;
            case 27: pattern = {-4, 4, 0, -1, 1, -3, 3}; break;
            case 29: pattern = {-5, 5, 0, 4, -4, 1, -1}; break;
            default: pattern = {0}; break;
        }
    }
    std::vector<int> levels(static_cast<std::size_t>(rows));
    for (std::size_t r = 0; r < levels.size(); ++r) levels[r] = pattern[r % pattern.size()];
    return levels;
}

std::uint32_t RawValue(const Case& c, int i) {
    static constexpr std::uint32_t k16[] = {0xFFFF, 0, 0x8000, 0x7FFF, 1};
    static constexpr std::uint32_t k8[] = {0xFF, 0, 0x80, 0x7F, 1};
    const auto at = static_cast<std::size_t>(i % 5);
    return c.mode == Mode::kLevcorp ? k16[at] : k8[at];
}

struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::int32_t> block;  // Block after the first UnpackBlock
    std::int32_t unpackResult = 0;
};

// One block with the code under test at c.column. Earlier columns are
// coded 0; later ones are coded 0 too (zeroAfter) or stop the block with a
// bad code, so that a stray write into them stays visible. A raw block is
// followed by a second block whose first value is 1234.
Stream Build(const Case& c, bool zeroAfter) {
    const int columns = Columns(c);
    const int size = BlockSize(c);
    Stream s;
    s.block.assign(static_cast<std::size_t>(size), kSentinel);
    const auto at = [&](int row, int column) -> std::int32_t& {
        return s.block[static_cast<std::size_t>(row * columns + column)];
    };
    AcmWriter w;
    w.Header(static_cast<std::uint32_t>(size), 1, 22050, c.levels, c.rows);
    w.BlockHead(15, c.ampStep);
    for (int column = 0; column < c.column; ++column) {
        w.Column(0, {});
        for (int r = 0; r < c.rows; ++r) at(r, column) = 0;
    }
    if (IsBadCode(c)) {
        w.Code(c.code);
        s.unpackResult = 0;
    } else if (IsRaw(c)) {
        w.Code(31);
        const int shift = c.mode == Mode::kLevcorp ? c.levels : c.levels + 8;
        for (int i = 0; i < size; ++i) {
            if (c.mode == Mode::kLevcorp) {
                w.Raw16(static_cast<std::uint16_t>(RawValue(c, i)));
            } else {
                w.Raw8(static_cast<std::uint8_t>(RawValue(c, i)));
            }
            // Values in row order from element c.column on; those that would
            // fall past the end of Block are read and dropped.
            if (c.column + i < size) {
                s.block[static_cast<std::size_t>(c.column + i)] = static_cast<std::int32_t>(RawValue(c, i) << shift);
            }
        }
        w.BlockHead(15, 1);
        std::vector<int> first(static_cast<std::size_t>(c.rows), 0);
        first[0] = 1234;
        w.Column(16, first);
        for (int column = 1; column < columns; ++column) w.Column(0, {});
        s.unpackResult = 0;
    } else {
        const std::vector<int> levels = LevelsFor(c.code, c.rows);
        w.Column(c.code, levels);
        for (int r = 0; r < c.rows; ++r) at(r, c.column) = Amp(levels[static_cast<std::size_t>(r)], c.ampStep);
        s.unpackResult = 1;
        if (c.column + 1 < columns) {
            if (zeroAfter) {
                for (int column = c.column + 1; column < columns; ++column) {
                    w.Column(0, {});
                    for (int r = 0; r < c.rows; ++r) at(r, column) = 0;
                }
            } else {
                w.Code(1);
                s.unpackResult = 0;
            }
        }
    }
    s.bytes = w.Finish();
    return s;
}

void SetMode(DecoderContext& context, Mode mode) {
    context.LevcorpMode = mode == Mode::kLevcorp;
    context.RusMode = mode == Mode::kRus;
}

void ExpectStreamGuards(const DecoderContext& context, const AcmStream& stream) {
    EXPECT_TRUE(GuardZonesIntact(stream.Block.data())) << "Block";
    EXPECT_TRUE(GuardZonesIntact(context.AmpTable.data())) << "AmpTable";
    if (stream.Levels > 0) {
        EXPECT_TRUE(GuardZonesIntact(stream.TransformMem.data())) << "TransformMem";
        EXPECT_TRUE(GuardZonesIntact(stream.TransformScratch.data())) << "transform states";
    }
}

// The first index at which two blocks differ, or -1.
std::ptrdiff_t FirstDifference(const std::int32_t* got, const std::vector<std::int32_t>& want) {
    const auto where = std::mismatch(want.begin(), want.end(), got);
    return where.first == want.end() ? -1 : where.first - want.begin();
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    std::string name = "L" + std::to_string(c.levels) + "R" + std::to_string(c.rows) + "_code" +
                       std::to_string(c.code) + "_col" + std::to_string(c.column);
    if (c.mode == Mode::kLevcorp) name += "_levcorp";
    if (c.mode == Mode::kRus) name += "_rus";
    if (c.ampStep != 1) name += "_step" + std::to_string(c.ampStep);
    return name;
}

std::vector<Case> AllCases() {
    struct Geometry {
        int levels;
        int rows;
    };
    const Geometry geometries[] = {{0, 1}, {0, 4095}, {15, 1}, {5, 4095}, {3, 7}};
    std::vector<Case> cases;
    for (const Geometry& g : geometries) {
        const int last = (1 << g.levels) - 1;
        std::vector<int> columns = {0};
        if (last > 0) columns.push_back(last);
        for (int code = 0; code < 32; ++code) {
            for (int column : columns) {
                cases.push_back({code, g.levels, g.rows, column, Mode::kNormal, 1});
                if (code == 31 || code == 1) {
                    cases.push_back({code, g.levels, g.rows, column, Mode::kLevcorp, 1});
                    cases.push_back({code, g.levels, g.rows, column, Mode::kRus, 1});
                }
            }
        }
        // Raw blocks at a column in the middle of the first row.
        if (last > 1) {
            cases.push_back({31, g.levels, g.rows, 1, Mode::kLevcorp, 1});
            cases.push_back({31, g.levels, g.rows, last / 2, Mode::kRus, 1});
        }
        // Steps that make the products wrap at 16 bits.
        for (std::uint16_t step : {std::uint16_t{0xFFFF}, std::uint16_t{0x8001}, std::uint16_t{0x7FFF}}) {
            cases.push_back({16, g.levels, g.rows, 0, Mode::kNormal, step});
            cases.push_back({29, g.levels, g.rows, last, Mode::kNormal, step});
        }
    }
    return cases;
}

class FillerLimits : public ::testing::TestWithParam<Case> {};

// UnpackBlock writes exactly the column under test (a raw filler: the block
// from that column on) with the values the coding gives, leaves every other
// column alone, and stays inside Block and AmpTable.
TEST_P(FillerLimits, UnpackWritesOnlyItsColumn) {
    const Case& c = GetParam();
    const Stream s = Build(c, false);
    DecoderContext context;
    SetMode(context, c.mode);
    std::string console;
    context.Console = [&console](std::string_view text) { console += text; };
    MemoryByteSource source(s.bytes);
    AcmStreamInfo info = AcmStreamCreate(context, source);
    AcmStream& stream = *info.Stream;
    std::fill(stream.Block.data(), stream.Block.data() + stream.BlockSize, kSentinel);
    context.CurStream = &stream;

    EXPECT_EQ(UnpackBlock(context), s.unpackResult);
    const std::ptrdiff_t diff = FirstDifference(stream.Block.data(), s.block);
    EXPECT_EQ(diff, -1) << "row " << diff / Columns(c) << ", column " << diff % Columns(c) << ": got "
                        << stream.Block[static_cast<std::size_t>(diff < 0 ? 0 : diff)] << ", want "
                        << s.block[static_cast<std::size_t>(diff < 0 ? 0 : diff)];
    ExpectStreamGuards(context, stream);

    const bool warns = c.code == 31 && c.column == 0 && c.mode == Mode::kNormal;
    EXPECT_EQ(console, warns ? std::string(kLocalizationWarning) + "\r\n" : std::string());

    if (IsRaw(c)) {
        // All BlockSize raw values were read: the next block starts right
        // after them.
        EXPECT_EQ(UnpackBlock(context), 1);
        EXPECT_EQ(stream.Block[0], 1234);
        ExpectStreamGuards(context, stream);
    }
}

// The whole delivery (unpacking, the inverse transform, the samples) into a
// guarded destination of exactly the requested size, in odd-sized requests.
TEST_P(FillerLimits, DeliveryStaysInsideItsBuffers) {
    const Case& c = GetParam();
    const Stream s = Build(c, true);
    DecoderContext context;
    SetMode(context, c.mode);
    context.Console = [](std::string_view) {};
    MemoryByteSource source(s.bytes);
    AcmStreamInfo info = AcmStreamCreate(context, source);
    AcmStream& stream = *info.Stream;
    const std::size_t damaged = GuardDamageCount();

    const auto bytes = static_cast<std::size_t>(2 * BlockSize(c));
    platform::ZeroedArray<std::uint8_t> out(bytes);
    std::size_t total = 0;
    for (std::int32_t request = 3;; request = request < (1 << 20) ? request * 2 + 1 : request) {
        const auto room = static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(request), bytes - total));
        const std::int32_t n = DeliverSamples(context, stream, out.data() + total, room);
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    // A block that stops at a bad code is dropped in normal mode and
    // delivered untransformed in a localization mode.
    EXPECT_EQ(total, IsBadCode(c) && !Localized(c) ? 0 : bytes);
    EXPECT_TRUE(GuardZonesIntact(out.data())) << "destination";
    ExpectStreamGuards(context, stream);
    EXPECT_EQ(GuardDamageCount(), damaged);

    // Without the transform (Levels 0, or a raw block) the samples are the
    // block values cut to 16 bits; raw values come back unchanged.
    if (total == bytes && (c.levels == 0 || IsRaw(c))) {
        for (std::size_t i = 0; i < s.block.size(); ++i) {
            const std::int32_t value = s.block[i] == kSentinel ? 0 : s.block[i];
            const auto want = static_cast<std::uint16_t>(static_cast<std::uint32_t>(value >> c.levels));
            const auto got = static_cast<std::uint16_t>(out[2 * i] | out[2 * i + 1] << 8);
            ASSERT_EQ(got, want) << "sample " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCode, FillerLimits, ::testing::ValuesIn(AllCases()), CaseName);

// The whole conversion, through the file procedures and the conversion
// buffer, on the largest geometries of the table.
class ConversionGuard : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("dravix-guard-" + std::to_string(std::random_device{}()) + "-" + CaseName({GetParam(), 0}));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

TEST_P(ConversionGuard, ConversionBufferAndDecoderStayInside) {
    const Case& c = GetParam();
    const Stream s = Build(c, true);
    const std::string input = (dir_ / "g.acm").string();
    tools::WriteFile(input, s.bytes);

    ConversionRun run;
    run.InputPath = input;
    run.InputBaseName = "g.acm";
    run.OutputName = (dir_ / "g.wav").string();
    if (c.mode != Mode::kNormal) run.Header.SetMono();
    SetMode(run.Decoder, c.mode);
    std::string console;
    run.Console = [&console](std::string_view text) { console += text; };
    run.Decoder.Console = run.Console;
    const std::size_t damaged = GuardDamageCount();

    ConvertSnd(run, input, 14, 16);

    // The conversion buffer was released at the end of the conversion; the
    // stream's buffers with the sound record.
    EXPECT_EQ(GuardDamageCount(), damaged);
    EXPECT_TRUE(GuardZonesIntact(run.Decoder.AmpTable.data()));
    const auto bytes = static_cast<std::uintmax_t>(2 * BlockSize(c));
    EXPECT_EQ(run.BytesWritten, static_cast<std::int32_t>(bytes));
    EXPECT_EQ(std::filesystem::file_size(run.OutputName),
              kWavHeaderSize + bytes + kInfoListSize + NameFieldSize(5));
}

INSTANTIATE_TEST_SUITE_P(LargestGeometries, ConversionGuard,
                         ::testing::Values(Case{16, 15, 1, 32767, Mode::kNormal, 1},
                                           Case{29, 0, 4095, 0, Mode::kNormal, 0xFFFF},
                                           Case{26, 5, 4095, 31, Mode::kNormal, 1},
                                           Case{31, 5, 4095, 0, Mode::kLevcorp, 1},
                                           Case{31, 15, 1, 32767, Mode::kRus, 1}),
                         CaseName);

// The zones themselves: a write one byte past the end or one byte before the
// start of an array is seen at once and counted when the array is released.
TEST(GuardZones, SeeWritesJustOutsideAnArray) {
    for (const std::ptrdiff_t offset : {std::ptrdiff_t{-1}, std::ptrdiff_t{20}}) {
        const std::size_t damaged = GuardDamageCount();
        {
            platform::ZeroedArray<std::int32_t> array(5);
            auto* bytes = reinterpret_cast<unsigned char*>(array.data());
            EXPECT_TRUE(GuardZonesIntact(array.data()));
            bytes[offset] = 0;
            EXPECT_FALSE(GuardZonesIntact(array.data())) << "offset " << offset;
        }
        EXPECT_EQ(GuardDamageCount(), damaged + 1) << "offset " << offset;
    }
}

}  // namespace
}  // namespace dravix
