// The production decoder against a plain reference decoder.
//
// The reference below is written straight from the format's rules, with no
// regard to speed: a bit reader that takes one bit at a time, fillers that
// read their codes bit by bit, a transform that walks each column of each
// level's view down from the top with the butterfly as stated, and a sample
// delivery that follows the delivery rules step by step. Many random streams
// (every filler code, bad codes, group codes past the tables' ends, raw
// blocks in both localization modes, every level count, row counts across
// pass boundaries, streams cut short) are decoded by both, and the delivered
// bytes, the results of every request, the console text and the position in
// the bit stream must agree exactly. The fast paths of the production
// decoder are checked by nothing else this thoroughly. Every comparison runs
// a second time with the blocks unpacked ahead on a second thread, as the
// program decodes them (the stream's own bit reader then stands still).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "acm/acm_header.h"
#include "acm/bit_reader.h"
#include "acm/byte_source.h"
#include "acm/sample_delivery.h"
#include "convert/load_snd.h"
#include "decode/block_unpack.h"
#include "decode/decoder_context.h"
#include "platform/error.h"
#include "tools/acm_writer.h"

namespace dravix {
namespace {

constexpr const char* kWarningLine =
    "Warning: this ACM is probably from some localization. Try -l or -r options.\r\n";

// ---------------------------------------------------------------------------
// The reference decoder.

class ReferenceDecoder {
public:
    ReferenceDecoder(const std::vector<std::uint8_t>& data, bool levcorp, bool rus)
        : data_(data), levcorp_(levcorp), rus_(rus), amp_(65536, 0) {
        if (Take(24) != 0x032897u || Take(8) != 1u) throw std::runtime_error("not ACM");
        const std::uint32_t low = Take(16);
        const std::uint32_t high = Take(16);
        samplesLeft_ = static_cast<std::int64_t>(low) + 65536 * static_cast<std::int64_t>(high);
        Take(16);  // channels
        Take(16);  // rate
        levels_ = static_cast<int>(Take(4));
        rows_ = static_cast<int>(Take(12));
        columns_ = 1 << levels_;
        blockSize_ = columns_ * rows_;
        passRows_ = std::max(1, 2048 / columns_ - 2);
        block_.assign(static_cast<std::size_t>(blockSize_), 0);
        // One state (s0, s1) per column of every level's view; level k has
        // Columns / 2^k columns. Index 0 is unused.
        for (int k = 0; k <= levels_; ++k) {
            const auto width = static_cast<std::size_t>(k == 0 ? 0 : columns_ >> k);
            s0_.emplace_back(width, 0);
            s1_.emplace_back(width, 0);
        }
    }

    // One delivery request: the bytes written (appended to out), or 0.
    std::int32_t Deliver(std::int32_t byteCount, std::vector<std::uint8_t>& out) {
        std::int32_t written = 0;
        while (written < byteCount) {
            if (outLeft_ == 0) {
                if (samplesLeft_ == 0) break;
                if (UnpackBlock()) {
                    Transform();
                } else if (!levcorp_ && !rus_) {
                    break;
                }
                outPos_ = 0;
                outLeft_ = blockSize_;
                samplesLeft_ -= blockSize_;
                if (samplesLeft_ < 0) {
                    outLeft_ += samplesLeft_;
                    samplesLeft_ = 0;
                }
            }
            const std::int32_t v = block_[outPos_++];
            // Arithmetic shift right by Levels, then the low 16 bits.
            std::int64_t shifted = v;
            for (int i = 0; i < levels_; ++i) shifted = shifted >= 0 ? shifted / 2 : (shifted - 1) / 2;
            const auto sample = static_cast<std::uint16_t>(static_cast<std::uint64_t>(shifted) & 0xFFFFu);
            out.push_back(static_cast<std::uint8_t>(sample & 0xFF));
            out.push_back(static_cast<std::uint8_t>(sample >> 8));
            --outLeft_;
            written += 2;
        }
        return written;
    }

    std::uint64_t BitPosition() const { return bitPos_; }
    const std::string& Console() const { return console_; }

private:
    std::uint32_t TakeBit() {
        const std::uint64_t byte = bitPos_ / 8;
        const std::uint32_t bit = byte < data_.size() ? (data_[byte] >> (bitPos_ % 8)) & 1u : 0u;
        ++bitPos_;
        return bit;
    }
    std::uint32_t Take(int n) {
        std::uint32_t value = 0;
        for (int i = 0; i < n; ++i) value |= TakeBit() << i;
        return value;
    }

    // A(i): the table entry, sign-extended.
    std::int32_t A(int i) const { return amp_[static_cast<std::size_t>(i + 32768)]; }

    void Store(int column, int row, std::int32_t value) {
        block_[static_cast<std::size_t>(row * columns_ + column)] = value;
    }

    bool UnpackBlock() {
        const int p = static_cast<int>(Take(4));
        const std::uint32_t v = Take(16);
        const int n = 1 << p;
        for (int i = -n; i < n; ++i) {
            // i * v reduced modulo 65536, read as a signed 16-bit number.
            const std::int64_t product = static_cast<std::int64_t>(i) * v;
            const auto bits = static_cast<std::uint16_t>(((product % 65536) + 65536) % 65536);
            amp_[static_cast<std::size_t>(i + 32768)] =
                bits >= 32768 ? static_cast<std::int16_t>(static_cast<int>(bits) - 65536)
                              : static_cast<std::int16_t>(bits);
        }
        for (int c = 0; c < columns_; ++c) {
            const int code = static_cast<int>(Take(5));
            if (firstColumnCheck_) {
                firstColumnCheck_ = false;
                if (code == 31 && !levcorp_ && !rus_) console_ += kWarningLine;
            }
            if (!FillColumn(code, c)) return false;
        }
        return true;
    }

    bool FillColumn(int code, int c) {
        if (code == 1 || code == 2 || code == 25 || code == 28 || code == 30) return false;
        if (code == 31) {
            if (rus_) {
                Raw(c, 8, levels_ + 8);
            } else if (levcorp_) {
                Raw(c, 16, levels_);
            }
            return false;
        }
        if (code == 0) {
            for (int r = 0; r < rows_; ++r) Store(c, r, 0);
        } else if (code >= 3 && code <= 16) {
            for (int r = 0; r < rows_; ++r) Store(c, r, A(static_cast<int>(Take(code)) - (1 << (code - 1))));
        } else if (code == 19 || code == 22 || code == 29) {
            const int base = code == 19 ? 3 : code == 22 ? 5 : 11;
            const int group = code == 29 ? 2 : 3;
            const int width = code == 19 ? 5 : 7;
            const int offset = base / 2;
            int combinations = 1;
            for (int i = 0; i < group; ++i) combinations *= base;
            int r = 0;
            while (r < rows_) {
                int g = static_cast<int>(Take(width));
                // Group codes past the last combination give digits 0.
                if (g >= combinations) g = 0;
                for (int i = 0; i < group && r < rows_; ++i, ++r) {
                    Store(c, r, A(g % base - offset));
                    g /= base;
                }
            }
        } else {
            PrefixColumn(code, c);
        }
        return true;
    }

    void PrefixColumn(int code, int c) {
        const bool zeroPair = code == 17 || code == 20 || code == 23 || code == 26;
        int r = 0;
        while (r < rows_) {
            if (Take(1) == 0) {
                Store(c, r++, 0);
                if (zeroPair && r < rows_) Store(c, r++, 0);
                continue;
            }
            if (zeroPair && Take(1) == 0) {
                Store(c, r++, 0);
                continue;
            }
            int level = 0;
            switch (code) {
                case 17:
                case 18: level = Take(1) == 0 ? -1 : 1; break;
                case 20:
                case 21: {
                    constexpr int kLevels[] = {-2, -1, 1, 2};
                    level = kLevels[Take(2)];
                    break;
                }
                case 23:
                case 24: {
                    constexpr int kLevels[] = {-3, -2, 2, 3};
                    if (Take(1) == 0) {
                        level = Take(1) == 0 ? -1 : 1;
                    } else {
                        level = kLevels[Take(2)];
                    }
                    break;
                }
                default: {  // 26, 27
                    constexpr int kLevels[] = {-4, -3, -2, -1, 1, 2, 3, 4};
                    level = kLevels[Take(3)];
                    break;
                }
            }
            Store(c, r++, A(level));
        }
    }

    void Raw(int c, int width, int shift) {
        for (int i = 0; i < blockSize_; ++i) {
            const std::uint32_t u = Take(width);
            if (c + i < blockSize_) block_[static_cast<std::size_t>(c + i)] = static_cast<std::int32_t>(u << shift);
        }
    }

    static std::int32_t Wrap(std::int64_t value) {
        return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(value)));
    }
    static std::int32_t Low16(std::int32_t value) {
        return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value)));
    }

    void Transform() {
        if (levels_ == 0) return;
        for (int start = 0; start < rows_; start += passRows_) {
            const int n = std::min(passRows_, rows_ - start);
            std::int32_t* pass = block_.data() + static_cast<std::ptrdiff_t>(start) * columns_;
            for (int k = 1; k <= levels_; ++k) {
                const int w = columns_ >> k;
                const int h = n << k;
                for (int j = 0; j < w; ++j) {
                    std::int32_t s0 = s0_[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)];
                    std::int32_t s1 = s1_[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)];
                    for (int i = 0; i < h; i += 2) {
                        std::int32_t& e0 = pass[i * w + j];
                        std::int32_t& e1 = pass[(i + 1) * w + j];
                        const std::int32_t x0 = e0;
                        const std::int32_t x1 = e1;
                        e0 = Wrap(std::int64_t{s0} + 2 * std::int64_t{s1} + x0);
                        e1 = Wrap(2 * std::int64_t{x0} - s1 - x1);
                        s0 = x0;
                        s1 = x1;
                    }
                    // Level 1 keeps its states as 16-bit halves.
                    if (k == 1) {
                        s0 = Low16(s0);
                        s1 = Low16(s1);
                    }
                    s0_[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] = s0;
                    s1_[static_cast<std::size_t>(k)][static_cast<std::size_t>(j)] = s1;
                }
                if (k == 1) {
                    for (int i = 0; i < 2 * n; ++i) pass[i * w] = Wrap(std::int64_t{pass[i * w]} + 1);
                }
            }
        }
    }

    const std::vector<std::uint8_t>& data_;
    std::uint64_t bitPos_ = 0;
    bool levcorp_;
    bool rus_;
    bool firstColumnCheck_ = true;
    std::string console_;
    std::vector<std::int16_t> amp_;
    int levels_ = 0;
    int rows_ = 0;
    int columns_ = 1;
    int blockSize_ = 0;
    int passRows_ = 1;
    std::int64_t samplesLeft_ = 0;
    std::vector<std::int32_t> block_;
    std::vector<std::vector<std::int32_t>> s0_;
    std::vector<std::vector<std::int32_t>> s1_;
    std::size_t outPos_ = 0;
    std::int64_t outLeft_ = 0;
};

// ---------------------------------------------------------------------------
// Random streams.

enum class Mode { Normal, Levcorp, Rus };

struct StreamShape {
    int levels;
    int rows;
    Mode mode;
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
        const int blocks = shape.blocks > 0 ? shape.blocks
                                            : Uniform(1, std::max(1, std::min(6, 20000 / std::max(1, blockSize))));
        // Sometimes fewer samples than the blocks hold (the last block is
        // cut), sometimes more (the rest decodes from zero bits).
        int samples = blocks * blockSize + Uniform(-blockSize + 1, blockSize / 2 + 3);
        samples = std::max(1, samples);
        w.Header(static_cast<std::uint32_t>(samples), 1, 22050, shape.levels, shape.rows);
        for (int b = 0; b < blocks; ++b) {
            w.BlockHead(Uniform(0, 15), static_cast<std::uint16_t>(Uniform(0, 65535)));
            const bool rawBlock = shape.mode != Mode::Normal && (b == 0 ? Chance(0.7) : Chance(0.3));
            for (int c = 0; c < columns; ++c) {
                if (rawBlock && c == 0) {
                    w.Code(31);
                    for (int i = 0; i < blockSize; ++i) {
                        if (shape.mode == Mode::Levcorp) {
                            w.Raw16(static_cast<std::uint16_t>(Uniform(0, 65535)));
                        } else {
                            w.Raw8(static_cast<std::uint8_t>(Uniform(0, 255)));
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
            // A bad code, also 31 at a later column in a localization mode
            // (a raw block that starts past column 0).
            const int code = kBadCodes[Uniform(0, 5)];
            w.Code(code);
            if (code == 31 && shape.mode != Mode::Normal) {
                const int values = (1 << shape.levels) * shape.rows;
                for (int i = 0; i < values; ++i) w.Bits(static_cast<std::uint32_t>(Uniform(0, 65535)), shape.mode == Mode::Levcorp ? 16 : 8);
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
                do v = Uniform(-limit, limit); while (v == 0);
            }
        }
        w.Column(code, levels);
        return true;
    }

    std::mt19937 random_;
};

// ---------------------------------------------------------------------------
// The comparison.

struct Outcome {
    std::vector<std::int32_t> results;
    std::vector<std::uint8_t> bytes;
    std::string console;
};

std::vector<std::int32_t> RequestSizes(std::mt19937& random, int count) {
    std::vector<std::int32_t> sizes;
    for (int i = 0; i < count; ++i) {
        const int kind = std::uniform_int_distribution<int>(0, 9)(random);
        std::int32_t size = 0;
        if (kind == 0) size = 0;
        else if (kind < 4) size = 2 * std::uniform_int_distribution<int>(1, 8)(random);
        else if (kind < 8) size = 2 * std::uniform_int_distribution<int>(1, 3000)(random);
        else size = 65536 * std::uniform_int_distribution<int>(1, 2)(random);
        sizes.push_back(size);
    }
    return sizes;
}

void CompareStream(const std::vector<std::uint8_t>& data, Mode mode, std::mt19937& random,
                   const std::string& label, int readAhead) {
    const bool levcorp = mode == Mode::Levcorp;
    const bool rus = mode == Mode::Rus;
    ReferenceDecoder reference(data, levcorp, rus);

    DecoderContext context;
    context.LevcorpMode = levcorp;
    context.RusMode = rus;
    context.ReadAheadThreads = readAhead;
    context.ReadAheadMinBlock = 0;  // small blocks too, to test the threads on them
    std::string console;
    context.Console = [&console](std::string_view text) { console.append(text); };
    MemoryByteSource source(data);
    AcmStreamInfo info = AcmStreamCreate(context, source);
    AcmStream& stream = *info.Stream;

    Outcome expected;
    Outcome actual;
    int zeros = 0;
    const auto sizes = RequestSizes(random, 400);
    for (std::size_t i = 0; i < sizes.size() && zeros < 3; ++i) {
        const std::int32_t size = sizes[i];
        expected.results.push_back(reference.Deliver(size, expected.bytes));

        std::vector<std::uint8_t> buffer(static_cast<std::size_t>(size) + 16, 0xCC);
        const std::int32_t n = DeliverSamples(context, stream, buffer.data(), size);
        actual.results.push_back(n);
        ASSERT_GE(n, 0) << label;
        ASSERT_LE(n, size) << label;
        // Nothing past the bytes delivered is touched.
        for (std::size_t k = static_cast<std::size_t>(n); k < buffer.size(); ++k) {
            ASSERT_EQ(buffer[k], 0xCC) << label << ": byte " << k << " of request " << i;
        }
        actual.bytes.insert(actual.bytes.end(), buffer.begin(), buffer.begin() + n);

        ASSERT_EQ(actual.results.back(), expected.results.back()) << label << ": request " << i;
        ASSERT_EQ(actual.bytes, expected.bytes) << label << ": request " << i;
        if (size > 0) zeros = n == 0 ? zeros + 1 : 0;
        if (readAhead) continue;
        // The bit reader's invariants, and its position while it is still
        // inside the data (past the end it supplies zero bits).
        ASSERT_LE(stream.BitCount, 32) << label;
        ASSERT_GE(stream.BitCount, 0) << label;
        if (stream.BitCount < 32) {
            ASSERT_EQ(stream.BitBuf >> stream.BitCount, 0u) << label;
        }
        if (reference.BitPosition() + 64 <= 8 * data.size()) {
            const std::uint64_t loaded = source.Position() - static_cast<std::uint64_t>(stream.ReadLeft);
            ASSERT_EQ(8 * loaded - static_cast<std::uint64_t>(stream.BitCount), reference.BitPosition())
                << label << ": request " << i;
        }
    }
    EXPECT_EQ(console, reference.Console()) << label;
}

struct LevelCase {
    int levels;
    std::vector<int> rows;
};

class Equivalence : public ::testing::TestWithParam<std::tuple<Mode, int>> {};

// Every level count with row counts that give one pass, several passes and
// a shorter last pass, odd row counts, and single rows.
TEST_P(Equivalence, RandomStreamsDecodeAsTheReferenceDoes) {
    const LevelCase cases[] = {
        {0, {1, 2, 7, 2046, 2047, 3000}}, {1, {1, 3, 16, 1022, 1500}},
        {2, {1, 2, 5, 510, 600}},         {3, {1, 4, 9, 254, 300}},
        {4, {1, 16, 17, 126, 200}},       {5, {1, 16, 61, 62, 63, 100}},
        {6, {1, 2, 15, 16, 30, 31, 64}},  {7, {1, 8, 13, 14, 15, 16, 29}},
        {8, {1, 6, 7, 16}},               {9, {1, 2, 3, 16}},
        {10, {1, 2, 3}},                  {11, {1, 2}},
        {12, {1, 3}},                     {13, {1, 2}},
        {14, {1}},                        {15, {1}},
    };
    const auto [mode, readAhead] = GetParam();
    std::uint32_t seed = 1000 + 100 * static_cast<std::uint32_t>(mode);
    for (const auto& levelCase : cases) {
        for (int rows : levelCase.rows) {
            const int repeats = (1 << levelCase.levels) * rows > 20000 ? 2 : 6;
            for (int r = 0; r < repeats; ++r) {
                StreamMaker maker(seed);
                std::mt19937 requests(seed * 7 + 1);
                ++seed;
                const auto data = maker.Make({levelCase.levels, rows, mode});
                CompareStream(data, mode, requests,
                              "levels " + std::to_string(levelCase.levels) + " rows " +
                                  std::to_string(rows) + " seed " + std::to_string(seed - 1),
                              readAhead);
                if (HasFatalFailure()) return;
            }
        }
    }
}

// Streams of many small blocks: the read-ahead's ring of blocks goes round
// several times, its thread waits for room, and the delivery's requests of
// all sizes catch it up or wait for it. The tiny blocks of Levels 1, Rows 2
// take the scanner's ring of input bytes round several times too.
TEST_P(Equivalence, LongStreamsDecodeAsTheReferenceDoes) {
    const auto [mode, readAhead] = GetParam();
    const struct {
        int levels;
        int rows;
        int blocks;
    } cases[] = {{0, 1, 1500}, {1, 2, 6000}, {2, 3, 900}, {6, 16, 700}, {7, 9, 300}, {10, 1, 200}};
    std::uint32_t seed = 9000 + 100 * static_cast<std::uint32_t>(mode);
    for (const auto& c : cases) {
        for (int r = 0; r < 2; ++r) {
            StreamMaker maker(seed);
            std::mt19937 requests(seed * 7 + 1);
            ++seed;
            const auto data = maker.Make({c.levels, c.rows, mode, c.blocks});
            CompareStream(data, mode, requests,
                          "long: levels " + std::to_string(c.levels) + " seed " + std::to_string(seed - 1),
                          readAhead);
            if (HasFatalFailure()) return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, Equivalence,
                         ::testing::Combine(::testing::Values(Mode::Normal, Mode::Levcorp, Mode::Rus),
                                            ::testing::Values(0, 1, 3, 5)),
                         [](const auto& param) {
                             const Mode mode = std::get<0>(param.param);
                             std::string name = mode == Mode::Normal    ? "Normal"
                                                : mode == Mode::Levcorp ? "Levcorp"
                                                                        : "Rus";
                             const int threads = std::get<1>(param.param);
                             return threads == 0 ? name : name + "ReadAhead" + std::to_string(threads);
                         });

// The threads start only for blocks large enough to be worth handing over:
// from 256 values on, as the context says by default.
TEST(EquivalencePolicy, SmallBlocksStayOnOneThread) {
    const struct {
        int levels;
        int rows;
        bool ahead;
    } cases[] = {{3, 16, false}, {4, 15, false}, {4, 16, true}, {6, 16, true}};
    for (const auto& c : cases) {
        // A header alone: its blocks read as silence.
        tools::AcmWriter w;
        w.Header(1u << 20, 1, 22050, c.levels, c.rows);
        const auto data = w.Finish();
        DecoderContext context;
        context.ReadAheadThreads = 3;
        MemoryByteSource source(data);
        AcmStreamInfo info = AcmStreamCreate(context, source);
        std::vector<std::uint8_t> buffer(8 * (std::size_t{1} << c.levels) * static_cast<std::size_t>(c.rows));
        DeliverSamples(context, *info.Stream, buffer.data(), static_cast<std::int32_t>(buffer.size()));
        EXPECT_EQ(info.Stream->Ahead != nullptr, c.ahead) << c.levels << " " << c.rows;
    }
}

// Pure random bytes behind a valid header: whatever the bits say is decoded
// alike, bad codes and stale table entries included.
TEST(EquivalenceNoise, RandomBitsAfterTheHeader) {
    std::mt19937 random(77);
    for (int t = 0; t < 300; ++t) {
        const int levels = std::uniform_int_distribution<int>(0, 9)(random);
        const int rows = std::uniform_int_distribution<int>(1, 40)(random);
        tools::AcmWriter w;
        w.Header(static_cast<std::uint32_t>(std::uniform_int_distribution<int>(1, 50000)(random)), 1,
                 22050, levels, rows);
        auto data = w.Finish();
        const int length = std::uniform_int_distribution<int>(0, 6000)(random);
        for (int i = 0; i < length; ++i) data.push_back(static_cast<std::uint8_t>(random()));
        const Mode mode = static_cast<Mode>(t % 3);
        for (const int readAhead : {0, 1, 3, 5}) {
            std::mt19937 requests(static_cast<std::uint32_t>(t));
            CompareStream(data, mode, requests, "noise " + std::to_string(t), readAhead);
            if (HasFatalFailure()) return;
        }
    }
}

// The block decoder runs the usual codings itself, but a slot of
// FillerTable that holds another filler is called through the table, with
// FillBits and CurColumn set and the bit reader standing on the column's
// bits, and the decoding goes on after the bits it took.
struct SpyCall {
    std::int32_t fillBits;
    std::int32_t column;
    std::uint32_t bits;
};
std::vector<SpyCall> spyCalls;

std::int32_t SpyFiller(DecoderContext& context) {
    AcmStream& stream = *context.CurStream;
    NeedBits(stream, 3);
    spyCalls.push_back({context.FillBits, context.CurColumn, TakeBits(stream, 3)});
    return 1;
}

TEST(EquivalenceDispatch, ReplacedSlotsAreCalledThroughTheTable) {
    tools::AcmWriter w;
    w.Header(8, 1, 22050, 2, 1);  // four columns, one row per block
    for (int block = 0; block < 2; ++block) {
        w.BlockHead(2, 100);   // A(i) = 100 i
        w.Code(0);             // slot 0 replaced: the spy takes 3 bits
        w.Bits(0b101, 3);
        w.Code(21);            // slot 21 replaced
        w.Bits(0b110, 3);
        w.Column(18, {1});     // usual: A(+1)
        w.Column(4, {-3});     // usual: A(-3)
    }
    const auto data = w.Finish();
    DecoderContext context;
    context.FillerTable[0] = SpyFiller;
    context.FillerTable[21] = SpyFiller;
    MemoryByteSource source(data);
    AcmStreamInfo info = AcmStreamCreate(context, source);
    context.CurStream = info.Stream.get();
    spyCalls.clear();
    for (int block = 0; block < 2; ++block) {
        context.FirstColumnCheck = block == 1;  // a block after the hook ran, then the hook's own
        ASSERT_EQ(UnpackBlock(context), 1);
        EXPECT_EQ(info.Stream->Block[2], 100);
        EXPECT_EQ(info.Stream->Block[3], -300);
    }
    ASSERT_EQ(spyCalls.size(), 4u);
    for (int block = 0; block < 2; ++block) {
        const SpyCall& first = spyCalls[static_cast<std::size_t>(2 * block)];
        const SpyCall& second = spyCalls[static_cast<std::size_t>(2 * block + 1)];
        EXPECT_EQ(first.fillBits, 0);
        EXPECT_EQ(first.column, 0);
        EXPECT_EQ(first.bits, 0b101u);
        EXPECT_EQ(second.fillBits, 21);
        EXPECT_EQ(second.column, 1);
        EXPECT_EQ(second.bits, 0b110u);
    }
    EXPECT_EQ(context.FillBits, 4);
    EXPECT_EQ(context.CurColumn, 3);
}

// A stream whose every block unpacks: zero and prefix-coded columns.
std::vector<std::uint8_t> CompleteStream(std::uint32_t seed, int levels, int rows, int blocks, int samples) {
    std::mt19937 random(seed);
    tools::AcmWriter w;
    const int columns = 1 << levels;
    w.Header(static_cast<std::uint32_t>(samples), 1, 22050, levels, rows);
    for (int b = 0; b < blocks; ++b) {
        w.BlockHead(static_cast<int>(random() % 8), static_cast<std::uint16_t>(random()));
        for (int col = 0; col < columns; ++col) {
            const int code = static_cast<int>(random() % 5) == 0 ? 0 : kPrefixCodes[random() % 8];
            std::vector<int> values(static_cast<std::size_t>(rows));
            const int limit = tools::MaxLevel(code);
            for (int& v : values) v = static_cast<int>(random() % static_cast<unsigned>(2 * limit + 1)) - limit;
            w.Column(code, values);
        }
    }
    return w.Finish();
}

// A whole conversion through the file layer: the WAV file is the header,
// the reference's samples and the INFO trailer, byte for byte, and the
// console shows one mark per buffer.
TEST(EquivalenceFile, ConversionWritesTheReferenceSamples) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("dravix-equivalence-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::create_directories(dir);
    const struct {
        int levels;
        int rows;
        int blocks;
    } cases[] = {{6, 16, 1200}, {7, 29, 300}, {0, 2047, 40}, {10, 3, 70}};
    std::uint32_t seed = 5;
    for (const auto& c : cases) {
        const int samples = c.blocks * (1 << c.levels) * c.rows - 5;
        const auto data = CompleteStream(seed++, c.levels, c.rows, c.blocks, samples);
        const std::string input = (dir / "in.acm").string();
        tools::WriteFile(input, data);

        std::vector<std::uint8_t> samplesExpected;
        ReferenceDecoder reference(data, false, false);
        while (reference.Deliver(1 << 20, samplesExpected) != 0) {
        }
        ASSERT_EQ(samplesExpected.size(), 2u * static_cast<std::size_t>(samples));

        for (const int readAhead : {0, 1, 3, 5}) {
            ConversionRun run;
            run.Decoder.ReadAheadThreads = readAhead;
            run.Decoder.ReadAheadMinBlock = 0;
            run.InputPath = input;
            run.InputBaseName = "in.acm";
            run.OutputName = (dir / "in.wav").string();
            std::string console;
            run.Console = [&console](std::string_view text) { console.append(text); };
            ConvertSnd(run, input, 14, 16);

            const auto size = static_cast<std::uint32_t>(samplesExpected.size());
            std::vector<std::uint8_t> expected;
            auto u32 = [&expected](std::uint32_t v) {
                for (int s = 0; s < 32; s += 8) expected.push_back(static_cast<std::uint8_t>(v >> s));
            };
            auto tag = [&expected](const char* t) { expected.insert(expected.end(), t, t + 4); };
            tag("RIFF");
            u32(size + 112 + 8);
            tag("WAVE");
            tag("fmt ");
            u32(16);
            u32(1 | 2u << 16);  // PCM, two channels
            u32(22050);
            u32(88200);
            u32(4 | 16u << 16);  // block align 4, 16 bits
            tag("data");
            u32(size);
            expected.insert(expected.end(), samplesExpected.begin(), samplesExpected.end());
            tag("LIST");
            u32(8 + 68);
            tag("INFO");
            tag("ISFT");
            u32(48);
            const char software[48] = "Dravix";
            expected.insert(expected.end(), software, software + 48);
            tag("INAM");
            u32(8);
            const char name[8] = "in.acm";
            expected.insert(expected.end(), name, name + 8);

            const auto actual = tools::ReadFile(run.OutputName);
            ASSERT_EQ(actual.size(), expected.size()) << c.levels;
            EXPECT_TRUE(actual == expected) << "levels " << c.levels;
            const std::size_t marks = (size + (1u << 20) - 1) >> 20;
            EXPECT_EQ(console, std::string(marks, '#') + "\r\n") << c.levels;
            EXPECT_EQ(run.BytesWritten, static_cast<std::int32_t>(size));
        }
    }
    std::filesystem::remove_all(dir);
}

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

FailingOutcome DecodeUntilError(const std::vector<std::uint8_t>& data, std::size_t failAt, int readAhead) {
    FailingOutcome outcome;
    DecoderContext context;
    context.ReadAheadThreads = readAhead;
    context.ReadAheadMinBlock = 0;  // small blocks too, to test the threads on them
    FailingSource source(data, failAt);
    try {
        AcmStreamInfo info = AcmStreamCreate(context, source);
        std::vector<std::uint8_t> buffer(6000);
        for (int i = 0; i < 10000; ++i) {
            const std::int32_t n = DeliverSamples(context, *info.Stream, buffer.data(), 2 * (1 + i % 3000));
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
// behind it, after the same samples, whether or not the blocks are unpacked
// ahead (the thread meets the error first and keeps it for that request).
TEST(EquivalenceReadError, TheErrorComesWhereOneThreadMeetsIt) {
    const auto data = CompleteStream(31, 6, 16, 600, 600 * 64 * 16);
    // Failures at the first refills and all over the stream: the bit reader
    // asks the source for 512 bytes at a time.
    for (std::size_t failAt : {std::size_t{14}, std::size_t{512}, std::size_t{1024}, data.size() / 3,
                               data.size() / 2 + 7, data.size() - 1}) {
        const FailingOutcome alone = DecodeUntilError(data, failAt, 0);
        EXPECT_EQ(alone.error, "I/O error 5") << failAt;
        // Samples came out before the error (the first block ends before 512).
        if (failAt >= 512) {
            EXPECT_GT(alone.bytes.size(), failAt) << failAt;
        }
        for (const int threads : {1, 3, 5}) {
            const FailingOutcome ahead = DecodeUntilError(data, failAt, threads);
            EXPECT_EQ(ahead.error, alone.error) << failAt << " " << threads;
            EXPECT_EQ(ahead.results, alone.results) << failAt << " " << threads;
            EXPECT_TRUE(ahead.bytes == alone.bytes) << failAt << " " << threads;
        }
    }
}

}  // namespace
}  // namespace dravix
