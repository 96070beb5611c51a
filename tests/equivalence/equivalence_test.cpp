// SPDX-License-Identifier: MIT
// The production decoder against a plain reference decoder
// (reference_decoder.h, written straight from the format's rules).
//
// Many random streams (every column coding, bad codes, group codes past the
// packing tables' ends, raw blocks in both localization variants and read
// without the option, every level count, row counts across pass
// boundaries, streams cut short, pure noise) are decoded by both, and the
// delivered bytes, the result of every read request (of every size, odd,
// zero and negative ones included), the console text and the position in
// the bit stream must agree exactly.
//
// Each stream is decoded by the production decoder several ways: as the
// program does (AcmStream over the bytes in memory, the best transform
// kernel), and once for every transform kernel this processor runs, built
// from its pieces (bit reader, header, block decoder, decoded blocks,
// sample delivery) over a source that hands its bytes out in pieces of
// random size. The fast paths of the fillers, the bit reader's refills and
// the SIMD transforms are checked by nothing else this thoroughly. Files
// are read through AcmFile, with and without an SFAD prefix. Where the
// geometry allows it, the blocks are also decoded on worker threads
// (ParallelBlocks), with two and four workers and batches of a few blocks,
// so that every stream is cut into many batches; read errors of the input
// come out of the same request as in the serial decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "acm/acm_file.h"
#include "acm/acm_header.h"
#include "acm/acm_stream.h"
#include "acm/block_source.h"
#include "acm/parallel_blocks.h"
#include "acm/sample_delivery.h"
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "convert/conversion.h"
#include "decode/block_decoder.h"
#include "decode/inverse_transform.h"
#include "platform/error.h"
#include "tests/equivalence/reference_decoder.h"
#include "tests/support/acm_writer.h"
#include "tests/support/expected_wav.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/serial_stream.h"

namespace dravix {
namespace {

using reference::ReferenceDecoder;
using reference::Variant;

RawBlocks RawBlocksOf(Variant variant) {
    switch (variant) {
        case Variant::Levcorp:
            return RawBlocks::Bits16;
        case Variant::Rus:
            return RawBlocks::Bits8;
        default:
            return RawBlocks::None;
    }
}

const char* VariantName(Variant variant) {
    return variant == Variant::Normal ? "Normal" : variant == Variant::Levcorp ? "Levcorp" : "Rus";
}

const char* KernelName(TransformKernel kernel) {
    return kernel == TransformKernel::Scalar ? "scalar" : kernel == TransformKernel::Sse2 ? "SSE2" : "AVX2";
}

std::vector<TransformKernel> AvailableKernels() {
    std::vector<TransformKernel> kernels;
    for (const TransformKernel k : {TransformKernel::Scalar, TransformKernel::Sse2, TransformKernel::Avx2}) {
        if (TransformKernelAvailable(k)) kernels.push_back(k);
    }
    return kernels;
}

// ---------------------------------------------------------------------------
// Random streams.

struct StreamShape {
    int levels;
    int rows;
    Variant variant;
    int blocks = 0;  // 0: a few, at random
};

constexpr int kPrefixCodes[] = {17, 18, 20, 21, 23, 24, 26, 27};
constexpr int kPackedCodes[] = {19, 22, 29};
constexpr int kBadCodes[] = {1, 2, 25, 28, 30, 31};

class StreamMaker {
public:
    explicit StreamMaker(std::uint32_t seed) : random_(seed) {}

    int Uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
    bool Chance(double p) { return std::bernoulli_distribution(p)(random_); }

    std::vector<std::uint8_t> Make(const StreamShape& shape) {
        tools::AcmWriter w;
        const int columns = 1 << shape.levels;
        const int blockSize = columns * shape.rows;
        const int blocks =
            shape.blocks > 0 ? shape.blocks : Uniform(1, std::max(1, std::min(6, 20000 / std::max(1, blockSize))));
        // Sometimes fewer samples than the blocks hold (the last block is
        // cut), sometimes more (the rest decodes from zero bits).
        int samples = blocks * blockSize + Uniform(-blockSize + 1, blockSize / 2 + 3);
        samples = std::max(1, samples);
        w.Header(static_cast<std::uint32_t>(samples), 1, 22050, shape.levels, shape.rows);
        for (int b = 0; b < blocks; ++b) {
            w.BlockHead(Uniform(0, 15), static_cast<std::uint16_t>(Uniform(0, 65535)));
            // Raw blocks in the localization variants; now and then one in a
            // stream read without the option (the warning, then the raw
            // values read as blocks).
            const bool rawBlock =
                shape.variant != Variant::Normal ? (b == 0 ? Chance(0.7) : Chance(0.3)) : b == 0 && Chance(0.1);
            for (int c = 0; c < columns; ++c) {
                if (rawBlock && c == 0) {
                    w.Code(31);
                    for (int i = 0; i < blockSize; ++i) {
                        if (shape.variant == Variant::Rus) {
                            w.Raw8(static_cast<std::uint8_t>(Uniform(0, 255)));
                        } else {
                            w.Raw16(static_cast<std::uint16_t>(Uniform(0, 65535)));
                        }
                    }
                    break;
                }
                if (!Column(w, shape)) break;
            }
        }
        std::vector<std::uint8_t> bytes = w.Finish();
        // Some streams end in the middle of their data.
        if (Chance(0.2) && bytes.size() > 20) {
            bytes.resize(static_cast<std::size_t>(Uniform(14, static_cast<int>(bytes.size()))));
        }
        return bytes;
    }

private:
    // One column; false when the block stops there (a bad code).
    bool Column(tools::AcmWriter& w, const StreamShape& shape) {
        const int kind = Uniform(0, 99);
        std::vector<int> levels(static_cast<std::size_t>(shape.rows));
        if (kind < 2) {
            // A bad code, also 31 at a later column in a localization
            // variant (a raw block that starts past column 0).
            const int code = kBadCodes[Uniform(0, 5)];
            w.Code(code);
            if (code == 31 && shape.variant != Variant::Normal) {
                const int values = (1 << shape.levels) * shape.rows;
                const int width = shape.variant == Variant::Levcorp ? 16 : 8;
                for (int i = 0; i < values; ++i) w.Bits(static_cast<std::uint32_t>(Uniform(0, 65535)), width);
            }
            return false;
        }
        if (kind < 4) {
            // Garbage: a valid code followed by random bits, so that the
            // decoder meets whatever the bits happen to say.
            w.Code(Uniform(0, 29));
            w.Bits(static_cast<std::uint32_t>(Uniform(0, 1 << 20)), Uniform(1, 20));
            return true;
        }
        if (kind < 14) {
            w.Column(0, {});
            return true;
        }
        if (kind < 34) {
            const int width = Uniform(3, 16);
            const int bias = 1 << (width - 1);
            for (int& v : levels) v = Uniform(-bias, bias - 1);
            w.Column(width, levels);
            return true;
        }
        if (kind < 50) {
            const int code = kPackedCodes[Uniform(0, 2)];
            if (Chance(0.15)) {
                // Group codes past the table's end (27-31, 125-127, 121-127).
                w.Code(code);
                const int group = code == 29 ? 2 : 3;
                const int width = code == 19 ? 5 : 7;
                for (int r = 0; r < shape.rows; r += group) {
                    w.GroupCode(code, static_cast<std::uint32_t>(Uniform(0, (1 << width) - 1)));
                }
                return true;
            }
            const int limit = tools::MaxLevel(code);
            for (int& v : levels) v = Uniform(-limit, limit);
            w.Column(code, levels);
            return true;
        }
        const int code = kPrefixCodes[Uniform(0, 7)];
        const int limit = tools::MaxLevel(code);
        const double zeros = Uniform(0, 100) / 100.0;
        for (int& v : levels) {
            if (Chance(zeros)) {
                v = 0;
            } else {
                do v = Uniform(-limit, limit);
                while (v == 0);
            }
        }
        w.Column(code, levels);
        return true;
    }

    std::mt19937 random_;
};

// ---------------------------------------------------------------------------
// The production decoder, two ways.

// The stream's bytes handed out in pieces of random size (a few bytes, a
// few hundred, or more than the bit reader's buffer holds), so that the
// reader's refills meet short reads at every place.
class PieceSource final : public ByteSource {
public:
    PieceSource(const std::vector<std::uint8_t>& data, std::uint32_t seed) : data_(data), random_(seed) {}

    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        std::size_t piece = 0;
        switch (std::uniform_int_distribution<int>(0, 3)(random_)) {
            case 0:
                piece = std::uniform_int_distribution<std::size_t>(1, 9)(random_);
                break;
            case 1:
                piece = std::uniform_int_distribution<std::size_t>(1, 700)(random_);
                break;
            default:
                piece = count;
                break;
        }
        const std::size_t step = std::min({count, piece, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), step, buffer);
        pos_ += step;
        return step;
    }

private:
    const std::vector<std::uint8_t>& data_;
    std::mt19937 random_;
    std::size_t pos_ = 0;
};

using test_support::SerialStream;

// The pieces as AcmStream puts them together with the blocks decoded on
// worker threads (SerialStream, tests/support/serial_stream.h, is the same
// with the serial decoder).
class ParallelPipeline {
public:
    ParallelPipeline(ByteSource& source, RawBlocks raw, std::int32_t workers, std::int32_t batchValues,
                     platform::ConsoleSink console)
        : reader_(source),
          header_(ReadAcmHeader(reader_)),
          blocks_(reader_, header_.Geometry(), raw, header_.SampleCount, raw != RawBlocks::None, std::move(console),
                  workers, batchValues),
          delivery_(blocks_, header_.Geometry(), header_.SampleCount, raw != RawBlocks::None) {}

    std::int32_t Read(std::uint8_t* buffer, std::int32_t count) { return delivery_.Deliver(buffer, count); }
    const StreamDamage& Damage() const { return delivery_.Damage(); }

private:
    BitReader reader_;
    AcmHeader header_;
    ParallelBlocks blocks_;
    SampleDelivery delivery_;
};

// Whether a stream's blocks can go to worker threads.
bool ParallelSuits(const std::vector<std::uint8_t>& data) {
    try {
        MemoryByteSource source(data);
        BitReader reader(source);
        const AcmHeader header = ReadAcmHeader(reader);
        return ParallelBlocks::Suits(header.Geometry(), header.SampleCount);
    } catch (const DravixError&) {
        return false;
    }
}

// Worker counts and batch sizes (in blocks) of the parallel runs: the
// smallest batches (two blocks), and a few blocks on more workers.
struct ParallelShape {
    std::int32_t workers;
    std::int32_t batchBlocks;
};
constexpr ParallelShape kParallelShapes[] = {{2, 2}, {4, 5}};

std::int32_t BatchValues(const std::vector<std::uint8_t>& data, std::int32_t blocks) {
    MemoryByteSource source(data);
    BitReader reader(source);
    return blocks * ReadAcmHeader(reader).Geometry().BlockSize;
}

// ---------------------------------------------------------------------------
// The comparison.

std::vector<std::int32_t> RequestSizes(std::mt19937& random, int count) {
    std::vector<std::int32_t> sizes;
    for (int i = 0; i < count; ++i) {
        const int kind = std::uniform_int_distribution<int>(0, 11)(random);
        std::int32_t size = 0;
        if (kind == 0)
            size = std::uniform_int_distribution<int>(-3, 0)(random);
        else if (kind == 1)
            size = std::uniform_int_distribution<int>(1, 7)(random);  // odd ones too
        else if (kind < 5)
            size = 2 * std::uniform_int_distribution<int>(1, 8)(random);
        else if (kind < 9)
            size = 2 * std::uniform_int_distribution<int>(1, 3000)(random);
        else if (kind == 9)
            size = std::uniform_int_distribution<int>(1, 6001)(random);
        else
            size = 65536 * std::uniform_int_distribution<int>(1, 2)(random);
        sizes.push_back(size);
    }
    return sizes;
}

// What the reference does with a sequence of requests: for each, its
// result and the bit position after it; every delivered byte; the console.
struct ReferenceRun {
    std::vector<std::int32_t> sizes;
    std::vector<std::int32_t> results;
    std::vector<std::uint64_t> positions;
    std::vector<std::uint8_t> bytes;
    std::string console;
};

// The requests go on until three in a row that asked for bytes got none.
ReferenceRun RunReference(const std::vector<std::uint8_t>& data, Variant variant,
                          const std::vector<std::int32_t>& sizes) {
    ReferenceRun run;
    ReferenceDecoder reference(data, variant);
    int zeros = 0;
    for (std::size_t i = 0; i < sizes.size() && zeros < 3; ++i) {
        run.sizes.push_back(sizes[i]);
        const std::int32_t n = reference.Deliver(sizes[i], run.bytes);
        run.results.push_back(n);
        run.positions.push_back(reference.BitPosition());
        if (sizes[i] > 1) zeros = n == 0 ? zeros + 1 : 0;
    }
    run.console = reference.Console();
    return run;
}

// The stream's next n (<= 64) bits from a bit position, first bit lowest;
// zero past the data.
std::uint64_t StreamBits(const std::vector<std::uint8_t>& data, std::uint64_t position, int n) {
    std::uint64_t bits = 0;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t at = position + static_cast<std::uint64_t>(i);
        const std::uint64_t byte = at / 8;
        if (byte < data.size()) bits |= (std::uint64_t{data[static_cast<std::size_t>(byte)]} >> (at % 8) & 1u) << i;
    }
    return bits;
}

// The reader stands where the reference does, and its accumulator holds
// what the cursor's invariant says: Count (0-63) bits, and above them
// either zeros or the stream's following bits.
void ExpectReaderAt(BitReader& reader, const std::vector<std::uint8_t>& data, std::uint64_t position,
                    const std::string& where) {
    ASSERT_EQ(reader.BitPosition(), position) << where;
    const BitCursor& cursor = reader.Cursor();
    ASSERT_GE(cursor.Count, 0) << where;
    ASSERT_LE(cursor.Count, 63) << where;
    const std::uint64_t above = cursor.Bits >> cursor.Count;
    // Bit 0 of the accumulator is the stream's next bit.
    const std::uint64_t stream = StreamBits(data, position, 64);
    const std::uint64_t expected = (stream >> cursor.Count);
    // The bits above Count are a prefix (possibly empty) of the following
    // bits, with zeros above it.
    const auto width = static_cast<int>(std::bit_width(above));
    const std::uint64_t prefixMask = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1u;
    ASSERT_EQ(above, expected & prefixMask) << where << ": bits above Count";
    // And the Count bits themselves are the stream's next bits.
    const std::uint64_t countMask = (std::uint64_t{1} << cursor.Count) - 1u;
    ASSERT_EQ(cursor.Bits & countMask, stream & countMask) << where << ": bits held";
}

// Replays the reference's requests on a production reader: every result
// and every byte agree, nothing past the bytes delivered is touched, and
// where the reader is at hand it stands where the reference does.
void Replay(const ReferenceRun& expected, const std::vector<std::uint8_t>& data,
            const std::function<std::int32_t(std::uint8_t*, std::int32_t)>& read, BitReader* reader,
            const std::string& label) {
    std::size_t offset = 0;  // the bytes delivered so far
    for (std::size_t i = 0; i < expected.sizes.size(); ++i) {
        const std::int32_t size = expected.sizes[i];
        const std::string where = label + ": request " + std::to_string(i) + " of " + std::to_string(size);
        const std::size_t room = static_cast<std::size_t>(std::max(size, 0));
        std::vector<std::uint8_t> buffer(room + 16, 0xCC);
        const std::int32_t n = read(buffer.data(), size);
        ASSERT_EQ(n, expected.results[i]) << where;
        const auto delivered = static_cast<std::size_t>(n);
        for (std::size_t k = delivered; k < buffer.size(); ++k) {
            ASSERT_EQ(buffer[k], 0xCC) << where << ": byte " << k << " touched";
        }
        ASSERT_LE(offset + delivered, expected.bytes.size()) << where;
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(delivered),
                               expected.bytes.begin() + static_cast<std::ptrdiff_t>(offset)))
            << where << ": the bytes from " << offset << " on differ";
        offset += delivered;
        if (reader != nullptr) {
            ExpectReaderAt(*reader, data, expected.positions[i], where);
        }
    }
    ASSERT_EQ(offset, expected.bytes.size()) << label;
}

// Decodes the stream with every production path and compares each with the
// reference.
void CompareStream(const std::vector<std::uint8_t>& data, Variant variant, std::uint32_t seed,
                   const std::string& label) {
    std::mt19937 requests(seed * 7 + 1);
    const ReferenceRun expected = RunReference(data, variant, RequestSizes(requests, 400));
    const RawBlocks raw = RawBlocksOf(variant);
    // The damage the serial stream reports (a bad code, or bits past the
    // data): every other path reports the same.
    StreamDamage damage;
    const auto sameDamage = [&damage](const StreamDamage& got, const std::string& path) {
        EXPECT_EQ(got.Damaged, damage.Damaged) << path;
        EXPECT_EQ(got.Cut, damage.Cut) << path;
        EXPECT_EQ(got.Block, damage.Block) << path;
        EXPECT_EQ(got.FirstSample, damage.FirstSample) << path;
    };

    {
        std::string console;
        AcmOptions options{raw, [&console](std::string_view text) { console.append(text); }};
        MemoryByteSource source(data);
        AcmStream stream(source, options);
        Replay(
            expected, data, [&stream](std::uint8_t* b, std::int32_t n) { return stream.Read(b, n); }, nullptr,
            label + " (AcmStream)");
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(console, expected.console) << label << " (AcmStream)";
        damage = stream.Damage();
    }
    if (ParallelSuits(data)) {
        {
            // As the program chooses it: three workers, the default batches.
            std::string console;
            AcmOptions options{raw, [&console](std::string_view text) { console.append(text); }, 3};
            MemoryByteSource source(data);
            AcmStream stream(source, options);
            Replay(
                expected, data, [&stream](std::uint8_t* b, std::int32_t n) { return stream.Read(b, n); }, nullptr,
                label + " (AcmStream, 3 threads)");
            if (::testing::Test::HasFatalFailure()) return;
            EXPECT_EQ(console, expected.console) << label << " (AcmStream, 3 threads)";
            sameDamage(stream.Damage(), label + " (AcmStream, 3 threads)");
        }
        for (const ParallelShape& shape : kParallelShapes) {
            const std::string path = label + " (" + std::to_string(shape.workers) + " workers, batches of " +
                                     std::to_string(shape.batchBlocks) + " blocks, bytes in pieces)";
            std::string console;
            PieceSource source(data, seed);
            ParallelPipeline pipeline(source, raw, shape.workers, BatchValues(data, shape.batchBlocks),
                                      [&console](std::string_view text) { console.append(text); });
            Replay(
                expected, data, [&pipeline](std::uint8_t* b, std::int32_t n) { return pipeline.Read(b, n); }, nullptr,
                path);
            if (::testing::Test::HasFatalFailure()) return;
            EXPECT_EQ(console, expected.console) << path;
            sameDamage(pipeline.Damage(), path);
        }
    }
    for (const TransformKernel kernel : AvailableKernels()) {
        const std::string path = label + " (" + KernelName(kernel) + " kernel, bytes in pieces)";
        std::string console;
        PieceSource source(data, seed);
        SerialStream pipeline(source, raw, kernel, [&console](std::string_view text) { console.append(text); });
        Replay(
            expected, data, [&pipeline](std::uint8_t* b, std::int32_t n) { return pipeline.Read(b, n); },
            &pipeline.Reader(), path);
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_EQ(console, expected.console) << path;
        sameDamage(pipeline.Damage(), path);
    }
}

struct LevelCase {
    int levels;
    std::vector<int> rows;
};

class Equivalence : public ::testing::TestWithParam<Variant> {};

// Every level count with row counts that give one pass, several passes and
// a shorter last pass, odd row counts, and single rows.
TEST_P(Equivalence, RandomStreamsDecodeAsTheReferenceDoes) {
    const LevelCase cases[] = {
        {0, {1, 2, 7, 2046, 2047, 3000}},
        {1, {1, 3, 16, 1022, 1500}},
        {2, {1, 2, 5, 510, 600}},
        {3, {1, 4, 9, 254, 300}},
        {4, {1, 16, 17, 126, 200}},
        {5, {1, 16, 61, 62, 63, 100}},
        {6, {1, 2, 15, 16, 30, 31, 64}},
        {7, {1, 8, 13, 14, 15, 16, 29}},
        {8, {1, 6, 7, 16}},
        {9, {1, 2, 3, 16}},
        {10, {1, 2, 3}},
        {11, {1, 2}},
        {12, {1, 3}},
        {13, {1, 2}},
        {14, {1}},
        {15, {1}},
    };
    std::string kernels;
    for (const TransformKernel kernel : AvailableKernels())
        kernels += std::string(kernels.empty() ? "" : " ") + KernelName(kernel);
    RecordProperty("kernels", kernels);

    const Variant variant = GetParam();
    std::uint32_t seed = 1000 + 100 * static_cast<std::uint32_t>(variant);
    for (const auto& levelCase : cases) {
        for (int rows : levelCase.rows) {
            const int repeats = (1 << levelCase.levels) * rows > 20000 ? 2 : 6;
            for (int r = 0; r < repeats; ++r) {
                StreamMaker maker(seed);
                const auto data = maker.Make({levelCase.levels, rows, variant});
                CompareStream(data, variant, seed,
                              "levels " + std::to_string(levelCase.levels) + " rows " + std::to_string(rows) +
                                  " seed " + std::to_string(seed));
                ++seed;
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Streams of many small blocks and streams larger than the bit reader's
// buffer: the reader refills many times, at every place in a block, and
// the transform's memory carries over hundreds of blocks.
TEST_P(Equivalence, LongStreamsDecodeAsTheReferenceDoes) {
    const Variant variant = GetParam();
    const struct {
        int levels;
        int rows;
        int blocks;
    } cases[] = {{0, 1, 1500}, {1, 2, 6000}, {2, 3, 900}, {6, 16, 700}, {7, 9, 300}, {10, 1, 200}, {3, 300, 60}};
    std::uint32_t seed = 9000 + 100 * static_cast<std::uint32_t>(variant);
    for (const auto& c : cases) {
        for (int r = 0; r < 2; ++r) {
            StreamMaker maker(seed);
            const auto data = maker.Make({c.levels, c.rows, variant, c.blocks});
            CompareStream(data, variant, seed,
                          "long: levels " + std::to_string(c.levels) + " rows " + std::to_string(c.rows) + " seed " +
                              std::to_string(seed));
            ++seed;
            if (HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, Equivalence, ::testing::Values(Variant::Normal, Variant::Levcorp, Variant::Rus),
                         [](const auto& param) { return std::string(VariantName(param.param)); });

// Pure random bytes behind a valid header: whatever the bits say is decoded
// alike, bad codes and stale table entries included.
TEST(EquivalenceNoise, RandomBitsAfterTheHeader) {
    std::mt19937 random(77);
    for (std::uint32_t t = 0; t < 300; ++t) {
        const int levels = std::uniform_int_distribution<int>(0, 9)(random);
        const int rows = std::uniform_int_distribution<int>(1, 40)(random);
        tools::AcmWriter w;
        w.Header(static_cast<std::uint32_t>(std::uniform_int_distribution<int>(1, 50000)(random)), 1, 22050, levels,
                 rows);
        auto data = w.Finish();
        const int length = std::uniform_int_distribution<int>(0, 6000)(random);
        for (int i = 0; i < length; ++i) data.push_back(static_cast<std::uint8_t>(random()));
        const auto variant = static_cast<Variant>(t % 3);
        CompareStream(data, variant, t, "noise " + std::to_string(t));
        if (HasFatalFailure()) return;
    }
}

// ---------------------------------------------------------------------------
// Files.

// A stream whose every block unpacks: zero and prefix-coded columns.
std::vector<std::uint8_t> CompleteStream(std::uint32_t seed, int levels, int rows, int blocks, int samples) {
    std::mt19937 random(seed);
    tools::AcmWriter w;
    const int columns = 1 << levels;
    w.Header(static_cast<std::uint32_t>(samples), 1, 22050, levels, rows);
    for (int b = 0; b < blocks; ++b) {
        w.BlockHead(static_cast<int>(random() % 8), static_cast<std::uint16_t>(random()));
        for (int col = 0; col < columns; ++col) {
            const int code = random() % 5 == 0 ? 0 : kPrefixCodes[random() % 8];
            std::vector<int> values(static_cast<std::size_t>(rows));
            const int limit = tools::MaxLevel(code);
            for (int& v : values) v = static_cast<int>(random() % static_cast<unsigned>(2 * limit + 1)) - limit;
            w.Column(code, values);
        }
    }
    return w.Finish();
}

// SFAD prefix lengths: an empty one, an odd length, and one longer than the
// file source's chunk of 256 KiB.
const std::uint32_t kSfadLengths[] = {0, 37, 300000};

// Random streams read from a file through AcmFile, with and without an SFAD
// prefix in front: the same results and bytes as the reference. The
// longer streams cross the file source's chunks.
TEST(EquivalenceFile, FilesReadAsTheReferenceDecodes) {
    testing::ScratchDir scratch;
    const std::string input = scratch / "in.acm";
    const struct {
        int levels;
        int rows;
        Variant variant;
        int blocks;
    } cases[] = {{6, 16, Variant::Normal, 0},    {7, 29, Variant::Levcorp, 0}, {4, 61, Variant::Rus, 0},
                 {5, 100, Variant::Normal, 400}, {2, 7, Variant::Rus, 3000},   {0, 2047, Variant::Levcorp, 8}};
    std::uint32_t seed = 700;
    for (const auto& c : cases) {
        StreamMaker maker(seed);
        const auto stream = maker.Make({c.levels, c.rows, c.variant, c.blocks});
        std::mt19937 requests(seed);
        const ReferenceRun expected = RunReference(stream, c.variant, RequestSizes(requests, 400));
        for (const bool sfad : {false, true}) {
            for (const std::uint32_t length : kSfadLengths) {
                if (!sfad && length != 0) continue;
                const std::string label = "levels " + std::to_string(c.levels) + " seed " + std::to_string(seed) +
                                          (sfad ? " SFAD " + std::to_string(length) : " bare");
                tools::WriteFile(input, sfad ? tools::WithSfad(stream, length) : stream);
                std::string console;
                const auto file = AcmFile::Open(
                    input, AcmOptions{RawBlocksOf(c.variant), [&console](std::string_view t) { console.append(t); }});
                EXPECT_EQ(file->HadSfadPrefix(), sfad) << label;
                EXPECT_EQ(file->Header().Levels, c.levels) << label;
                EXPECT_EQ(file->Header().Rows, c.rows) << label;
                Replay(
                    expected, stream, [&file](std::uint8_t* b, std::int32_t n) { return file->Read(b, n); }, nullptr,
                    label);
                if (HasFatalFailure()) return;
                EXPECT_EQ(console, expected.console) << label;
            }
        }
        ++seed;
    }
}

// A whole conversion from a file: the WAV file is the header, the
// reference's samples and the INFO trailer, byte for byte, and the console
// shows one mark per buffer; with the output written in turn and in the
// background, with and without an SFAD prefix.
TEST(EquivalenceFile, ConversionWritesTheReferenceSamples) {
    testing::ScratchDir scratch;
    const struct {
        int levels;
        int rows;
        int blocks;
    } cases[] = {{6, 16, 1200}, {7, 29, 300}, {0, 2047, 40}, {10, 3, 70}};
    std::uint32_t seed = 5;
    for (const auto& c : cases) {
        const int samples = c.blocks * (1 << c.levels) * c.rows - 5;
        const auto data = CompleteStream(seed++, c.levels, c.rows, c.blocks, samples);
        ReferenceDecoder reference(data, Variant::Normal);
        const std::vector<std::uint8_t> samplesExpected = reference.DeliverAll();
        ASSERT_EQ(samplesExpected.size(), 2u * static_cast<std::size_t>(samples));
        const auto expected = testing::ExpectedWav(testing::Channels::Stereo, "in.acm", samplesExpected);
        const std::size_t marks = (samplesExpected.size() + (1u << 20) - 1) >> 20;

        for (const std::uint32_t sfad : {0u, 37u}) {
            const std::string input = scratch / "in.acm";
            tools::WriteFile(input, sfad == 0 ? data : tools::WithSfad(data, sfad));
            for (const bool background : {false, true}) {
                const std::string label = "levels " + std::to_string(c.levels) + (sfad ? " SFAD" : "") +
                                          (background ? " background" : " in turn");
                ConversionRun run;
                run.InputBaseName = "in.acm";
                run.OutputName = scratch / "in.wav";
                run.BackgroundWrite = background;
                std::string console;
                run.Console = [&console](std::string_view text) { console.append(text); };
                const auto file = AcmFile::Open(input, AcmOptions{RawBlocks::None, run.Console});
                ConvertSound(run, *file);

                const auto actual = tools::ReadFile(run.OutputName);
                ASSERT_EQ(actual.size(), expected.size()) << label;
                EXPECT_TRUE(actual == expected) << label;
                EXPECT_EQ(console, std::string(marks, '#') + "\r\n") << label;
                EXPECT_EQ(run.BytesWritten, static_cast<std::int32_t>(samplesExpected.size())) << label;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Read errors.

// A source that fails: its bytes up to a point, then the error a failing
// file read raises.
class FailingSource final : public ByteSource {
public:
    FailingSource(const std::vector<std::uint8_t>& data, std::size_t failAt) : data_(data), failAt_(failAt) {}
    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        if (pos_ >= failAt_) Raise("I/O error 5");
        const std::size_t step = std::min({count, failAt_ - pos_, data_.size() - pos_});
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), step, buffer);
        pos_ += step;
        return step;
    }

private:
    const std::vector<std::uint8_t>& data_;
    std::size_t failAt_;
    std::size_t pos_ = 0;
};

struct FailingOutcome {
    std::vector<std::int32_t> results;
    std::vector<std::uint8_t> bytes;
    std::string error;
};

FailingOutcome DecodeUntilError(const std::vector<std::uint8_t>& data, std::size_t failAt,
                                std::optional<TransformKernel> kernel) {
    FailingOutcome outcome;
    FailingSource source(data, failAt);
    try {
        std::unique_ptr<AcmStream> stream;
        std::unique_ptr<SerialStream> pipeline;
        if (kernel) {
            pipeline = std::make_unique<SerialStream>(source, RawBlocks::None, *kernel, nullptr);
        } else {
            stream = std::make_unique<AcmStream>(source, AcmOptions{});
        }
        std::vector<std::uint8_t> buffer(6000);
        for (int i = 0; i < 10000; ++i) {
            const std::int32_t size = 2 * (1 + i % 3000);
            const std::int32_t n = kernel ? pipeline->Read(buffer.data(), size) : stream->Read(buffer.data(), size);
            outcome.results.push_back(n);
            outcome.bytes.insert(outcome.bytes.end(), buffer.begin(), buffer.begin() + n);
            if (n == 0) break;
        }
    } catch (const DravixError& error) {
        outcome.error = error.what();
    }
    return outcome;
}

// A read error of the input comes out of the request that needs the bytes
// behind it, after the reference's samples up to there, and the same on
// every path.
TEST(EquivalenceReadError, TheErrorComesAfterTheSamplesBeforeIt) {
    const auto data = CompleteStream(31, 6, 16, 600, 600 * 64 * 16);
    ReferenceDecoder reference(data, Variant::Normal);
    const std::vector<std::uint8_t> all = reference.DeliverAll();
    for (const std::size_t failAt : {std::size_t{14}, std::size_t{512}, std::size_t{1024}, data.size() / 3,
                                     data.size() / 2 + 7, data.size() - 1}) {
        const FailingOutcome stream = DecodeUntilError(data, failAt, std::nullopt);
        EXPECT_EQ(stream.error, "I/O error 5") << failAt;
        ASSERT_LE(stream.bytes.size(), all.size()) << failAt;
        EXPECT_TRUE(std::equal(stream.bytes.begin(), stream.bytes.end(), all.begin())) << failAt;
        // Samples came out before the error (a block takes about 200 bytes
        // and gives 2048).
        if (failAt >= 512) {
            EXPECT_GT(stream.bytes.size(), failAt) << failAt;
        }
        for (const TransformKernel kernel : AvailableKernels()) {
            const FailingOutcome other = DecodeUntilError(data, failAt, kernel);
            EXPECT_EQ(other.error, stream.error) << failAt << " " << KernelName(kernel);
            EXPECT_EQ(other.results, stream.results) << failAt << " " << KernelName(kernel);
            EXPECT_TRUE(other.bytes == stream.bytes) << failAt << " " << KernelName(kernel);
        }
    }
}

// ---------------------------------------------------------------------------
// The parallel decoder's read errors.

// The stream's bytes in pieces of random size; its N-th request raises
// the error of a failing file read (never, for N = 0). Where pauseAt is
// set it reports its end once when that many bytes are out, and then goes
// on with the rest (the stream then holds the zeros the reader supplied).
class FailOnRequest final : public ByteSource {
public:
    FailOnRequest(const std::vector<std::uint8_t>& data, std::uint32_t seed, std::size_t failOn, std::size_t pauseAt)
        : data_(data),
          random_(seed),
          failOn_(failOn),
          pauseAt_(pauseAt) {}

    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        ++requests;
        if (requests == failOn_) Raise("I/O error 5");
        if (pos_ == pauseAt_) {
            pauseAt_ = SIZE_MAX;
            return 0;
        }
        std::size_t piece = count;
        if (random_() % 64 != 0) piece = 1 + random_() % 700;
        std::size_t step = std::min({count, piece, data_.size() - pos_});
        if (pauseAt_ > pos_) step = std::min(step, pauseAt_ - pos_);
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), step, buffer);
        pos_ += step;
        return step;
    }

    std::size_t requests = 0;

private:
    const std::vector<std::uint8_t>& data_;
    std::mt19937 random_;
    std::size_t failOn_;
    std::size_t pauseAt_;
    std::size_t pos_ = 0;
};

struct RequestOutcome {
    std::vector<std::int32_t> results;  // every request's, up to the one that raised
    std::vector<std::uint8_t> bytes;
    std::string console;
    std::string error;         // empty when none came
    std::size_t requests = 0;  // asked of the source
};

// The requests go on until twenty in a row that asked for bytes got none
// (in the normal variant each stopped block ends a request), or one
// raises. shape: none for the serial decoder.
RequestOutcome RunRequests(const std::vector<std::uint8_t>& data, RawBlocks raw, std::uint32_t seed, std::size_t failOn,
                           std::size_t pauseAt, const std::optional<ParallelShape>& shape) {
    RequestOutcome outcome;
    FailOnRequest source(data, seed, failOn, pauseAt);
    const platform::ConsoleSink console = [&outcome](std::string_view text) { outcome.console.append(text); };
    std::mt19937 random(seed * 3 + 1);
    const std::vector<std::int32_t> sizes = RequestSizes(random, 600);
    try {
        std::unique_ptr<SerialStream> serial;
        std::unique_ptr<ParallelPipeline> parallel;
        if (shape) {
            parallel = std::make_unique<ParallelPipeline>(source, raw, shape->workers,
                                                          BatchValues(data, shape->batchBlocks), console);
        } else {
            serial = std::make_unique<SerialStream>(source, raw, BestTransformKernel(), console);
        }
        std::vector<std::uint8_t> buffer(2 * 65536 + 16);
        int zeros = 0;
        for (std::size_t i = 0; i < sizes.size() && zeros < 20; ++i) {
            outcome.results.push_back(-1000);  // stays where the request raises
            const std::int32_t n =
                shape ? parallel->Read(buffer.data(), sizes[i]) : serial->Read(buffer.data(), sizes[i]);
            outcome.results.back() = n;
            outcome.bytes.insert(outcome.bytes.end(), buffer.begin(), buffer.begin() + n);
            if (sizes[i] > 1) zeros = n == 0 ? zeros + 1 : 0;
        }
    } catch (const DravixError& error) {
        outcome.error = error.what();
    }
    outcome.requests = source.requests;
    return outcome;
}

// A normal-variant stream whose first block begins with code 31 (the
// localization warning, and a stopped block), then complete blocks.
std::vector<std::uint8_t> WarningStream() {
    const int levels = 4;
    const int rows = 8;
    tools::AcmWriter w;
    w.Header(40 * 16 * 8, 1, 22050, levels, rows);
    w.BlockHead(3, 77);
    w.Code(31);
    std::mt19937 random(5);
    for (int b = 0; b < 45; ++b) {
        w.BlockHead(static_cast<int>(random() % 8), static_cast<std::uint16_t>(random()));
        for (int c = 0; c < 16; ++c) {
            const int code = kPrefixCodes[random() % 8];
            const int limit = tools::MaxLevel(code);
            std::vector<int> values(rows);
            for (int& v : values) v = static_cast<int>(random() % static_cast<unsigned>(2 * limit + 1)) - limit;
            w.Column(code, values);
        }
    }
    return w.Finish();
}

// For every request to the source that the stream reaches, a source that
// fails on it: the parallel decoder delivers the serial decoder's bytes and
// console text, the same result for every read request, and raises at the
// same request (the blocks read on ahead of the delivery never raise
// early). Streams with stopped and raw blocks in every variant, the
// warning, a source that reports its end once in the middle.
TEST(EquivalenceParallel, ReadErrorsComeOutOfTheSameRequest) {
    struct Case {
        std::string name;
        std::vector<std::uint8_t> data;
        Variant variant;
        std::size_t pauseAt;
    };
    std::vector<Case> cases;
    cases.push_back({"complete blocks", CompleteStream(41, 6, 16, 70, 70 * 64 * 16 - 9), Variant::Normal, SIZE_MAX});
    cases.push_back({"warning", WarningStream(), Variant::Normal, SIZE_MAX});
    std::uint32_t seed = 300;
    for (const Variant variant : {Variant::Normal, Variant::Levcorp, Variant::Rus}) {
        // One that is not cut short early, and read on well past its start.
        std::vector<std::uint8_t> data;
        while (data.size() < 4000 ||
               RunRequests(data, RawBlocksOf(variant), 11, 0, SIZE_MAX, std::nullopt).requests < 6) {
            data = StreamMaker(seed++).Make({3, 9, variant, 120});
        }
        cases.push_back({std::string(VariantName(variant)) + " stream", data, variant, SIZE_MAX});
    }
    {
        const auto data = CompleteStream(43, 2, 30, 200, 200 * 4 * 30);
        cases.push_back({"end reported once", data, Variant::Normal, data.size() / 2});
    }
    for (const Case& c : cases) {
        ASSERT_TRUE(ParallelSuits(c.data)) << c.name;
        const RawBlocks raw = RawBlocksOf(c.variant);
        const RequestOutcome whole = RunRequests(c.data, raw, 11, 0, c.pauseAt, std::nullopt);
        ASSERT_EQ(whole.error, "") << c.name;
        ASSERT_GT(whole.requests, 5u) << c.name;
        for (std::size_t failOn = 0; failOn <= whole.requests; ++failOn) {
            const RequestOutcome serial = RunRequests(c.data, raw, 11, failOn, c.pauseAt, std::nullopt);
            if (failOn > 0) {
                ASSERT_EQ(serial.error, "I/O error 5") << c.name << " request " << failOn;
            }
            for (const ParallelShape& shape : kParallelShapes) {
                const std::string label = c.name + ", request " + std::to_string(failOn) + " fails, " +
                                          std::to_string(shape.workers) + " workers";
                const RequestOutcome parallel = RunRequests(c.data, raw, 11, failOn, c.pauseAt, shape);
                ASSERT_EQ(parallel.error, serial.error) << label;
                ASSERT_EQ(parallel.results, serial.results) << label;
                ASSERT_TRUE(parallel.bytes == serial.bytes) << label;
                ASSERT_EQ(parallel.console, serial.console) << label;
            }
        }
    }
}

// A decoder given up early (no read, one read, or reads up to a stopped
// block that a caller takes for the end) stops its threads, though the
// scanning one waits for room to go on: the destructor returns.
TEST(EquivalenceParallel, GivenUpEarlyItStops) {
    const auto data = CompleteStream(45, 3, 8, 3000, 3000 * 8 * 8);
    for (const std::int32_t reads : {0, 1, 40}) {
        MemoryByteSource source(data);
        auto pipeline = std::make_unique<ParallelPipeline>(source, RawBlocks::None, 2, 2 * 64, nullptr);
        std::vector<std::uint8_t> buffer(256);
        for (std::int32_t i = 0; i < reads; ++i) ASSERT_EQ(pipeline->Read(buffer.data(), 256), 256) << i;
        pipeline.reset();
    }
}

}  // namespace
}  // namespace dravix
