// SPDX-License-Identifier: MIT
// Guard zones around the decoder's and the conversion's buffers (the block,
// the amplitude table, the transform's memory and working space, the bit
// reader's buffer, the file source's chunk, the delivery's destination and
// the conversion buffers), checked after streams that push every column
// coding and every buffer to its limits: every code at the first and at
// the last column, raw blocks at a later column, Levels 0 and 15, Rows 1
// and 4095, AmpPower 15, refills of the bit reader at its buffer's end.
// This copy of the core places a guard zone before and after every array
// it allocates (see platform/memory.h); arrays that are private to a layer
// are checked when they are released, through the damage count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "acm/acm_file.h"
#include "acm/acm_header.h"
#include "acm/acm_stream.h"
#include "acm/block_source.h"
#include "acm/sample_delivery.h"
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "convert/conversion.h"
#include "convert/wav_file.h"
#include "decode/block_decoder.h"
#include "decode/inverse_transform.h"
#include "platform/memory.h"
#include "tests/equivalence/reference_decoder.h"
#include "tests/support/acm_writer.h"
#include "tests/support/expected_wav.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/serial_stream.h"

namespace dravix {
namespace {

using platform::GuardDamageCount;
using platform::GuardZonesIntact;
using reference::ReferenceDecoder;
using reference::Variant;
using tools::AcmWriter;

// What the block holds before it is unpacked, so that a column nobody wrote
// can be told from one written with zeros.
constexpr std::int32_t kSentinel = 0x5A5A5A5A;

RawBlocks RawBlocksOf(Variant variant) {
    return variant == Variant::Levcorp ? RawBlocks::Bits16
           : variant == Variant::Rus   ? RawBlocks::Bits8
                                       : RawBlocks::None;
}

std::vector<TransformKernel> AvailableKernels() {
    std::vector<TransformKernel> kernels;
    for (const TransformKernel k : {TransformKernel::Scalar, TransformKernel::Sse2, TransformKernel::Avx2}) {
        if (TransformKernelAvailable(k)) kernels.push_back(k);
    }
    return kernels;
}

const char* KernelName(TransformKernel kernel) {
    return kernel == TransformKernel::Scalar ? "scalar" : kernel == TransformKernel::Sse2 ? "SSE2" : "AVX2";
}

struct Case {
    int code;
    int levels;
    int rows;
    int column;  // the column that carries the code under test
    Variant variant;
    std::uint16_t ampStep;  // AmpPower is 15: the whole amplitude table is rebuilt
};

int Columns(const Case& c) { return 1 << c.levels; }
int BlockSize(const Case& c) { return Columns(c) * c.rows; }
bool IsBadCode(const Case& c) {
    return c.code == 1 || c.code == 2 || c.code == 25 || c.code == 28 || c.code == 30 ||
           (c.code == 31 && c.variant == Variant::Normal);
}
bool IsRaw(const Case& c) { return c.code == 31 && c.variant != Variant::Normal; }
bool Localized(const Case& c) { return c.variant != Variant::Normal; }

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
            case 17:
                pattern = {-1, 1, 0, 0, 0};
                break;
            case 18:
                pattern = {-1, 1, 0};
                break;
            case 19:
                pattern = {-1, 1, 0, 1, 1, -1, 0};
                break;
            case 20:
                pattern = {-2, 2, 0, 0, -1, 1, 0};
                break;
            case 21:
                pattern = {-2, 2, 0, -1, 1};
                break;
            case 22:
                pattern = {-2, 2, 0, 1, -1, 2, -2};
                break;
            case 23:
                pattern = {-3, 3, 0, 0, -1, 1, -2, 2, 0};
                break;
            case 24:
                pattern = {-3, 3, 0, -1, 1, -2, 2};
                break;
            case 26:
                pattern = {-4, 4, 0, 0, -1, 1, -3, 3, -2, 2};
                break;
            case 27:
                pattern = {-4, 4, 0, -1, 1, -3, 3};
                break;
            case 29:
                pattern = {-5, 5, 0, 4, -4, 1, -1};
                break;
            default:
                pattern = {0};
                break;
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
    return c.variant == Variant::Levcorp ? k16[at] : k8[at];
}

struct Stream {
    std::vector<std::uint8_t> bytes;
    std::vector<std::int32_t> block;  // the block after the first Unpack
    bool complete = false;            // what the first Unpack returns
    std::int32_t stoppedAt = 0;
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
        s.stoppedAt = c.column;
    } else if (IsRaw(c)) {
        w.Code(31);
        const int shift = c.variant == Variant::Levcorp ? c.levels : c.levels + 8;
        for (int i = 0; i < size; ++i) {
            if (c.variant == Variant::Levcorp) {
                w.Raw16(static_cast<std::uint16_t>(RawValue(c, i)));
            } else {
                w.Raw8(static_cast<std::uint8_t>(RawValue(c, i)));
            }
            // Values in row order from element c.column on; those that would
            // fall past the end of the block are read and dropped.
            if (c.column + i < size) {
                s.block[static_cast<std::size_t>(c.column + i)] = static_cast<std::int32_t>(RawValue(c, i) << shift);
            }
        }
        w.BlockHead(15, 1);
        std::vector<int> first(static_cast<std::size_t>(c.rows), 0);
        first[0] = 1234;
        w.Column(16, first);
        for (int column = 1; column < columns; ++column) w.Column(0, {});
        s.stoppedAt = c.column;
    } else {
        const std::vector<int> levels = LevelsFor(c.code, c.rows);
        w.Column(c.code, levels);
        for (int r = 0; r < c.rows; ++r) at(r, c.column) = Amp(levels[static_cast<std::size_t>(r)], c.ampStep);
        s.complete = true;
        s.stoppedAt = columns;
        if (c.column + 1 < columns) {
            if (zeroAfter) {
                for (int column = c.column + 1; column < columns; ++column) {
                    w.Column(0, {});
                    for (int r = 0; r < c.rows; ++r) at(r, column) = 0;
                }
            } else {
                w.Code(1);
                s.complete = false;
                s.stoppedAt = c.column + 1;
            }
        }
    }
    s.bytes = w.Finish();
    return s;
}

// The block decoder's own arrays, checked in place.
void ExpectDecoderGuards(BlockDecoder& decoder) {
    EXPECT_TRUE(GuardZonesIntact(decoder.Values().data())) << "block";
    EXPECT_TRUE(GuardZonesIntact(decoder.Amplitudes().Middle() - AmpTable::kEntries / 2)) << "amplitude table";
    if (decoder.Geometry().Levels > 0) {
        EXPECT_TRUE(GuardZonesIntact(decoder.TransformMem().data())) << "transform memory";
    }
}

using test_support::SerialStream;

// The first index at which two blocks differ, or -1.
std::ptrdiff_t FirstDifference(const std::int32_t* got, const std::vector<std::int32_t>& want) {
    const auto where = std::mismatch(want.begin(), want.end(), got);
    return where.first == want.end() ? -1 : where.first - want.begin();
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    const Case& c = info.param;
    std::string name = "L" + std::to_string(c.levels) + "R" + std::to_string(c.rows) + "_code" +
                       std::to_string(c.code) + "_col" + std::to_string(c.column);
    if (c.variant == Variant::Levcorp) name += "_levcorp";
    if (c.variant == Variant::Rus) name += "_rus";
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
                cases.push_back({code, g.levels, g.rows, column, Variant::Normal, 1});
                if (code == 31 || code == 1) {
                    cases.push_back({code, g.levels, g.rows, column, Variant::Levcorp, 1});
                    cases.push_back({code, g.levels, g.rows, column, Variant::Rus, 1});
                }
            }
        }
        // Raw blocks at a column in the middle of the first row.
        if (last > 1) {
            cases.push_back({31, g.levels, g.rows, 1, Variant::Levcorp, 1});
            cases.push_back({31, g.levels, g.rows, last / 2, Variant::Rus, 1});
        }
        // Steps that make the products wrap at 16 bits.
        for (std::uint16_t step : {std::uint16_t{0xFFFF}, std::uint16_t{0x8001}, std::uint16_t{0x7FFF}}) {
            cases.push_back({16, g.levels, g.rows, 0, Variant::Normal, step});
            cases.push_back({29, g.levels, g.rows, last, Variant::Normal, step});
        }
    }
    return cases;
}

class FillerLimits : public ::testing::TestWithParam<Case> {};

// Unpacking writes exactly the column under test (a raw block: the block
// from that column on) with the values the coding gives, leaves every
// other column alone, stops where the codes say, and stays inside the
// block and the amplitude table.
TEST_P(FillerLimits, UnpackWritesOnlyItsColumn) {
    const Case& c = GetParam();
    const Stream s = Build(c, false);
    const std::size_t damaged = GuardDamageCount();
    {
        MemoryByteSource source(s.bytes);
        BitReader reader(source);
        const AcmHeader header = ReadAcmHeader(reader);
        BlockDecoder decoder(header.Geometry(), RawBlocksOf(c.variant));
        std::fill(decoder.Values().begin(), decoder.Values().end(), kSentinel);

        const UnpackResult result = decoder.Unpack(reader);
        EXPECT_EQ(result.Complete, s.complete);
        EXPECT_EQ(result.StoppedAt, s.stoppedAt);
        const std::ptrdiff_t diff = FirstDifference(decoder.Values().data(), s.block);
        const auto shown = static_cast<std::size_t>(diff < 0 ? 0 : diff);
        EXPECT_EQ(diff, -1) << "row " << diff / Columns(c) << ", column " << diff % Columns(c) << ": got "
                            << decoder.Values()[shown] << ", want " << s.block[shown];
        ExpectDecoderGuards(decoder);

        if (IsRaw(c)) {
            // All BlockSize raw values were read: the next block starts right
            // after them.
            const UnpackResult next = decoder.Unpack(reader);
            EXPECT_TRUE(next.Complete);
            EXPECT_EQ(decoder.Values()[0], 1234);
            ExpectDecoderGuards(decoder);
        }
    }
    // The reader's buffer and the decoder's working space, on release.
    EXPECT_EQ(GuardDamageCount(), damaged);
}

// The whole delivery (unpacking, the inverse transform with every kernel,
// the samples) into a guarded destination of exactly the block's size, in
// odd-sized requests; the samples are the reference decoder's.
TEST_P(FillerLimits, DeliveryStaysInsideItsBuffers) {
    const Case& c = GetParam();
    const Stream s = Build(c, true);
    const Variant variant = c.variant;
    const std::vector<std::uint8_t> expected = ReferenceDecoder(s.bytes, variant).DeliverAll();
    const auto bytes = static_cast<std::size_t>(2 * BlockSize(c));
    // A block that stops at a bad code is dropped in the normal variant and
    // delivered untransformed in a localization variant.
    ASSERT_EQ(expected.size(), IsBadCode(c) && !Localized(c) ? 0 : bytes);

    for (const TransformKernel kernel : AvailableKernels()) {
        SCOPED_TRACE(KernelName(kernel));
        const std::size_t damaged = GuardDamageCount();
        std::string console;
        {
            MemoryByteSource source(s.bytes);
            SerialStream stream(source, RawBlocksOf(variant), kernel,
                                [&console](std::string_view text) { console += text; });
            platform::ZeroedArray<std::uint8_t> out(bytes);
            std::size_t total = 0;
            for (std::int32_t request = 3;; request = request < (1 << 20) ? request * 2 + 1 : request) {
                const auto room =
                    static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(request), bytes - total));
                const std::int32_t n = stream.Read(out.data() + total, room);
                if (n == 0) break;
                total += static_cast<std::size_t>(n);
            }
            EXPECT_EQ(total, expected.size());
            EXPECT_TRUE(GuardZonesIntact(out.data())) << "destination";
            ExpectDecoderGuards(stream.Decoder());
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.data())) << "the samples differ";

            // Without the transform (Levels 0, or a raw block) the samples
            // are the block values cut to 16 bits; raw values come back
            // unchanged.
            if (total == bytes && (c.levels == 0 || IsRaw(c))) {
                for (std::size_t i = 0; i < s.block.size(); ++i) {
                    const std::int32_t value = s.block[i] == kSentinel ? 0 : s.block[i];
                    const auto want = static_cast<std::uint16_t>(static_cast<std::uint32_t>(value >> c.levels));
                    const auto got = static_cast<std::uint16_t>(out[2 * i] | out[2 * i + 1] << 8);
                    ASSERT_EQ(got, want) << "sample " << i;
                }
            }
        }
        EXPECT_EQ(GuardDamageCount(), damaged);
        // The warning of a localization stream read without the option.
        const bool warns = c.code == 31 && c.column == 0 && c.variant == Variant::Normal;
        EXPECT_EQ(console, warns ? std::string(kLocalizationWarning) + "\r\n" : std::string());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCode, FillerLimits, ::testing::ValuesIn(AllCases()), CaseName);

// ---------------------------------------------------------------------------
// The bit reader at the end of its buffer.

// Hands the data out in pieces of a fixed size (0: as much as asked for),
// so that the reader's buffer ends at every place of a column.
class ChunkedSource final : public ByteSource {
public:
    ChunkedSource(const std::vector<std::uint8_t>& data, std::size_t piece) : data_(data), piece_(piece) {}
    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        const std::size_t step = std::min({count, piece_ == 0 ? count : piece_, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), step, buffer);
        pos_ += step;
        return step;
    }

private:
    const std::vector<std::uint8_t>& data_;
    std::size_t piece_;
    std::size_t pos_ = 0;
};

// The widest columns there are (16 bits per row, 4095 rows, 8 KiB a
// column), the widest raw blocks, and a run of prefix codes, in a stream
// several times the reader's buffer.
std::vector<std::uint8_t> WideStream(int levels, Variant variant, int blocks) {
    const int columns = 1 << levels;
    const int rows = 4095;
    AcmWriter w;
    w.Header(static_cast<std::uint32_t>(blocks * columns * rows), 1, 22050, levels, rows);
    std::uint32_t value = 12345;
    const auto next = [&value] {
        value = value * 1103515245u + 12345u;
        return value >> 8;
    };
    for (int b = 0; b < blocks; ++b) {
        w.BlockHead(15, static_cast<std::uint16_t>(next()));
        if (variant == Variant::Levcorp && b % 3 == 1) {
            w.Code(31);
            for (int i = 0; i < columns * rows; ++i) w.Raw16(static_cast<std::uint16_t>(next()));
            continue;
        }
        for (int c = 0; c < columns; ++c) {
            std::vector<int> levelsOf(static_cast<std::size_t>(rows));
            const int code = c % 4 == 3 ? 27 : 16;
            const int limit = tools::MaxLevel(code);
            for (int& v : levelsOf) {
                v = static_cast<int>(next() % static_cast<std::uint32_t>(2 * limit + 1)) - limit;
            }
            w.Column(code, levelsOf);
        }
    }
    return w.Finish();
}

// Every sample as the reference gives it, whichever way the bytes arrive:
// as much as the reader asks for (its buffer filled to the end), one byte
// at a time, in pieces just short of or a little past a multiple of eight
// (the width of the accumulator's loads), and in pieces that leave the
// buffer one byte short. Streams cut just before, at and after the
// buffer's size end in zero bits right where the buffer ends.
TEST(ReaderRefills, WidestColumnsAcrossTheBufferEnd) {
    constexpr auto kBuffer = static_cast<std::size_t>(BitReader::kBufferBytes);
    const struct {
        int levels;
        Variant variant;
        int blocks;
    } streams[] = {{0, Variant::Normal, 40}, {3, Variant::Normal, 6}, {5, Variant::Levcorp, 3}};
    for (const auto& shape : streams) {
        const std::vector<std::uint8_t> whole = WideStream(shape.levels, shape.variant, shape.blocks);
        ASSERT_GT(whole.size(), 3 * kBuffer);
        for (const std::size_t cut : {whole.size(), kBuffer - 1, kBuffer, kBuffer + 1, 2 * kBuffer + 7}) {
            const std::vector<std::uint8_t> data(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
            const std::vector<std::uint8_t> expected = ReferenceDecoder(data, shape.variant).DeliverAll();
            for (const std::size_t piece :
                 {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{9}, kBuffer - 1, kBuffer / 2 + 3}) {
                SCOPED_TRACE("levels " + std::to_string(shape.levels) + ", " + std::to_string(cut) +
                             " bytes in pieces of " + std::to_string(piece));
                const std::size_t damaged = GuardDamageCount();
                std::vector<std::uint8_t> got;
                {
                    ChunkedSource source(data, piece);
                    SerialStream stream(source, RawBlocksOf(shape.variant), BestTransformKernel(), nullptr);
                    platform::ZeroedArray<std::uint8_t> out(kMaxBufferSize);
                    for (;;) {
                        const std::int32_t n = stream.Read(out.data(), kMaxBufferSize);
                        if (n == 0) break;
                        got.insert(got.end(), out.data(), out.data() + n);
                    }
                    ExpectDecoderGuards(stream.Decoder());
                    EXPECT_TRUE(GuardZonesIntact(out.data()));
                }
                EXPECT_EQ(GuardDamageCount(), damaged);
                ASSERT_EQ(got.size(), expected.size());
                ASSERT_TRUE(got == expected);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// The whole conversion, through the file layer, the conversion buffers and
// the WAV file, on the largest geometries of the table.

class ConversionGuard : public ::testing::TestWithParam<Case> {};

TEST_P(ConversionGuard, ConversionBufferAndDecoderStayInside) {
    const Case& c = GetParam();
    const Stream s = Build(c, true);
    testing::ScratchDir scratch;
    const std::string input = scratch / "g.acm";
    tools::WriteFile(input, tools::WithSfad(s.bytes, 11));
    const std::vector<std::uint8_t> samples = ReferenceDecoder(s.bytes, c.variant).DeliverAll();
    const auto channels = Localized(c) ? testing::Channels::Mono : testing::Channels::Stereo;

    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "written in the background" : "written in turn");
        ConversionRun run;
        run.InputBaseName = "g.acm";
        run.OutputName = scratch / "g.wav";
        run.BackgroundWrite = background;
        if (Localized(c)) run.Format.Channels = 1;
        std::string console;
        run.Console = [&console](std::string_view text) { console += text; };
        const std::size_t damaged = GuardDamageCount();
        {
            const auto file = AcmFile::Open(input, AcmOptions{RawBlocksOf(c.variant), run.Console});
            ConvertSound(run, *file);
        }
        // The conversion buffers were released at the end of the
        // conversion; the stream's arrays and the file source's chunk with
        // the file.
        EXPECT_EQ(GuardDamageCount(), damaged);
        const auto bytes = static_cast<std::size_t>(2 * BlockSize(c));
        EXPECT_EQ(samples.size(), bytes);
        EXPECT_EQ(run.BytesWritten, static_cast<std::int32_t>(bytes));
        EXPECT_EQ(console, "#\r\n");
        EXPECT_TRUE(tools::ReadFile(run.OutputName) == testing::ExpectedWav(channels, "g.acm", samples));
    }
}

INSTANTIATE_TEST_SUITE_P(LargestGeometries, ConversionGuard,
                         ::testing::Values(Case{16, 15, 1, 32767, Variant::Normal, 1},
                                           Case{29, 0, 4095, 0, Variant::Normal, 0xFFFF},
                                           Case{26, 5, 4095, 31, Variant::Normal, 1},
                                           Case{31, 5, 4095, 0, Variant::Levcorp, 1},
                                           Case{31, 15, 1, 32767, Variant::Rus, 1}),
                         CaseName);

// The zones themselves: a write one byte past the end or one byte before the
// start of an array is seen at once and counted when the array is released,
// also where the array is placed at an offset within a cache line (as the
// conversion buffers are).
TEST(GuardZones, SeeWritesJustOutsideAnArray) {
    for (const std::size_t line : {platform::kLineBytes, std::size_t{0}, std::size_t{44}, std::size_t{60}}) {
        for (const std::ptrdiff_t offset : {std::ptrdiff_t{-1}, std::ptrdiff_t{20}}) {
            SCOPED_TRACE("line offset " + std::to_string(line) + ", write at " + std::to_string(offset));
            const std::size_t damaged = GuardDamageCount();
            {
                platform::ZeroedArray<std::int32_t> array(5, line);
                auto* bytes = reinterpret_cast<unsigned char*>(array.data());
                if (line < platform::kLineBytes) {
                    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes) % platform::kLineBytes, line);
                }
                EXPECT_TRUE(std::all_of(bytes, bytes + 20, [](unsigned char b) { return b == 0; }));
                EXPECT_TRUE(GuardZonesIntact(array.data()));
                bytes[offset] = 0;
                EXPECT_FALSE(GuardZonesIntact(array.data()));
            }
            EXPECT_EQ(GuardDamageCount(), damaged + 1);
        }
    }
}

}  // namespace
}  // namespace dravix
