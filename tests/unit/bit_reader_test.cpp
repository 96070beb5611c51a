// SPDX-License-Identifier: MIT
// The bit reader: fields least significant bit first through a 64 KiB
// buffer fed by a byte source, and zero bits without end once the source is
// used up. The sources here hand out bytes all at once (memory) or in odd
// small pieces, so that refills meet every split of a field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "tests/support/acm_writer.h"

namespace dravix {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A source that hands out its bytes in pieces of the scripted sizes (taken
// in turn, never more than asked for) and counts the calls made of it.
// Where `pauseAt` is set, it reports its end once when that many bytes are
// out, and goes on with the rest when asked again.
class ScriptedSource final : public ByteSource {
public:
    ScriptedSource(Bytes data, std::vector<std::size_t> pieces, std::size_t pauseAt = SIZE_MAX)
        : data_(std::move(data)),
          pieces_(std::move(pieces)),
          pauseAt_(pauseAt) {}

    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        ++calls;
        if (pos_ == pauseAt_) {
            pauseAt_ = SIZE_MAX;
            ++endsReported;
            return 0;
        }
        std::size_t n = std::min({count, pieces_[next_++ % pieces_.size()], data_.size() - pos_});
        if (pauseAt_ > pos_) n = std::min(n, pauseAt_ - pos_);
        for (std::size_t i = 0; i < n; ++i) buffer[i] = data_[pos_ + i];
        pos_ += n;
        if (n == 0) ++endsReported;
        return n;
    }

    std::size_t calls = 0;
    std::size_t endsReported = 0;

private:
    Bytes data_;
    std::vector<std::size_t> pieces_;
    std::size_t pauseAt_;
    std::size_t pos_ = 0;
    std::size_t next_ = 0;
};

Bytes RandomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes bytes(count);
    // Never 0, so that a real byte cannot pass for an end-of-data zero.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(1 + rng() % 255);
    return bytes;
}

// The stream's bits from bit `at` on, as the format orders them (bit i is
// bit i % 8 of byte i / 8), zero past the data: at most 64 of them.
std::uint64_t StreamBits(const Bytes& bytes, std::uint64_t at, int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) {
        const std::uint64_t bit = at + static_cast<std::uint64_t>(i);
        const std::size_t byte = static_cast<std::size_t>(bit / 8);
        if (byte < bytes.size() && ((static_cast<std::uint32_t>(bytes[byte]) >> (bit % 8)) & 1u) != 0)
            value |= std::uint64_t{1} << i;
    }
    return value;
}

std::uint64_t Mask(int bits) { return bits >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << bits) - 1u; }

// How the bytes reach the reader.
struct SourceKind {
    const char* name;
    std::vector<std::size_t> pieces;  // empty: a MemoryByteSource
};

const SourceKind kSources[] = {
    {"Memory", {}},
    {"Pieces1", {1}},
    {"Pieces1_3_7", {1, 3, 7}},
    {"Pieces5_11_2_13", {5, 11, 2, 13}},
    {"Pieces4093", {4093, 1, 65521}},
};

// A reader over the bytes through the kind of source asked for.
struct Fixture {
    Bytes bytes;
    MemoryByteSource memory;
    ScriptedSource scripted;
    ByteSource& source;
    BitReader reader;

    Fixture(Bytes data, const SourceKind& kind)
        : bytes(std::move(data)),
          memory(bytes),
          scripted(bytes, kind.pieces.empty() ? std::vector<std::size_t>{1} : kind.pieces),
          source(kind.pieces.empty() ? static_cast<ByteSource&>(memory) : scripted),
          reader(source) {}
};

TEST(BitReader, ReadsNothingUntilTheFirstField) {
    ScriptedSource source(RandomBytes(100, 1), {7});
    BitReader reader(source);
    EXPECT_EQ(source.calls, 0u);
    EXPECT_EQ(reader.BitPosition(), 0u);
    EXPECT_EQ(reader.Cursor().Count, 0);
}

TEST(BitReader, FieldsComeLowestBitFirst) {
    const Bytes bytes = {0x97, 0x28, 0x03, 0x01, 0xE5};
    MemoryByteSource source(bytes);
    BitReader reader(source);
    EXPECT_EQ(reader.Read(24), 0x032897u);
    EXPECT_EQ(reader.Read(8), 1u);
    EXPECT_EQ(reader.Read(5), 5u);  // the low five bits of E5
    EXPECT_EQ(reader.Read(3), 7u);  // and its top three
    EXPECT_EQ(reader.BitPosition(), 40u);
}

// The reader starts at the source's position: bits are counted from there.
TEST(BitReader, StartsWhereTheSourceStands) {
    const Bytes bytes = RandomBytes(40, 2);
    MemoryByteSource source(bytes);
    std::uint8_t skipped[5];
    ASSERT_EQ(source.ReadUpTo(skipped, 5), 5u);
    BitReader reader(source);
    EXPECT_EQ(reader.BitPosition(), 0u);
    EXPECT_EQ(reader.Read(8), bytes[5]);
    EXPECT_EQ(reader.Read(16), static_cast<std::uint32_t>(bytes[6] | bytes[7] << 8));
    EXPECT_EQ(reader.BitPosition(), 24u);
}

// Need with enough bits in the accumulator touches nothing.
TEST(BitReader, NeedWithEnoughBitsChangesNothing) {
    ScriptedSource source(RandomBytes(200, 3), {64});
    BitReader reader(source);
    BitCursor& bits = reader.Cursor();
    bits.Need(20);
    ASSERT_GE(bits.Count, 20);
    const BitCursor before = bits;
    const std::size_t calls = source.calls;
    for (std::int32_t n = 0; n <= before.Count && n <= BitCursor::kMaxNeed; ++n) {
        bits.Need(n);
        EXPECT_EQ(bits.Bits, before.Bits) << n;
        EXPECT_EQ(bits.Count, before.Count) << n;
        EXPECT_EQ(bits.Pos, before.Pos) << n;
        EXPECT_EQ(bits.End, before.End) << n;
    }
    EXPECT_EQ(source.calls, calls);
}

TEST(BitReader, LoadLittleEndian64) {
    // An odd start, so that the load is unaligned.
    const std::uint8_t bytes[9] = {0xFF, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x88};
    EXPECT_EQ(LoadLittleEndian64(bytes + 1), 0x8807060504030201u);
    EXPECT_EQ(LoadLittleEndian64(bytes), 0x07060504030201FFu);
}

// ---- Round trip against the project's bit writer -----------------------------

struct Field {
    std::uint32_t value;
    int width;  // 1 to 32
    int need;   // a Need before the take: width to 56
};

struct Written {
    std::vector<Field> fields;
    Bytes bytes;
};

// Fields of random widths 1..32 (each width many times), enough of them
// for the stream to run well past several 64 KiB buffers.
Written RandomFields(std::uint32_t seed, std::size_t minBytes) {
    std::mt19937 rng(seed);
    Written w;
    tools::BitWriter writer;
    while (writer.Bytes().size() < minBytes) {
        const int width = 1 + static_cast<int>(rng() % 32);
        const int need = width + static_cast<int>(rng() % static_cast<std::uint32_t>(BitCursor::kMaxNeed - width + 1));
        const auto value = static_cast<std::uint32_t>(rng() & Mask(width));
        w.fields.push_back({value, width, std::min(need, BitCursor::kMaxNeed)});
        writer.Put(value, width);
    }
    w.bytes = writer.Bytes();
    return w;
}

class BitReaderSources : public ::testing::TestWithParam<SourceKind> {};

// Every field comes back, whole through Read (widths below 32) or through
// Need, Peek and Drop (any width); a Need of up to 56 bits shows exactly the
// stream's next bits; BitPosition counts the bits taken; the bits above
// Count are only ever stream bits or zero.
TEST_P(BitReaderSources, FieldsOfEveryWidthRoundTrip) {
    const Written w = RandomFields(20261222, 3 * 65536 + 777);
    Fixture f(w.bytes, GetParam());
    std::uint64_t position = 0;
    for (std::size_t i = 0; i < w.fields.size(); ++i) {
        const Field& field = w.fields[i];
        BitCursor& bits = f.reader.Cursor();
        if (i % 3 == 0 && field.width < 32) {
            ASSERT_EQ(f.reader.Read(field.width), field.value) << "field " << i << " width " << field.width;
        } else {
            bits.Need(field.need);
            ASSERT_GE(bits.Count, field.need);
            ASSERT_EQ(bits.Bits & Mask(field.need), StreamBits(w.bytes, position, field.need))
                << "field " << i << " need " << field.need;
            const std::uint64_t above = bits.Bits >> bits.Count;
            ASSERT_EQ(above & ~StreamBits(w.bytes, position + static_cast<std::uint64_t>(bits.Count), 64 - bits.Count),
                      0u)
                << "bits above Count that are not the stream's, field " << i;
            ASSERT_EQ(static_cast<std::uint32_t>(bits.Peek() & Mask(field.width)), field.value)
                << "field " << i << " width " << field.width;
            bits.Drop(field.width);
        }
        position += static_cast<std::uint64_t>(field.width);
        ASSERT_EQ(f.reader.BitPosition(), position) << "field " << i;
    }
    // Only the writer's padding and then the zero bits past the end follow.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(f.reader.Read(24), 0u);
}

// A hot loop's way of reading: a local copy of the cursor, Ensure for a run
// of fields, NeedBuffered loads without checks, the copy stored back. Runs
// of every size up to the largest Ensure, at every place of the buffer, so
// that Ensure compacts the buffer with fields split across the refill.
TEST_P(BitReaderSources, EnsuredRunsAcrossCompactions) {
    const Written w = RandomFields(77, 5 * 65536);
    Fixture f(w.bytes, GetParam());
    std::mt19937 rng(5);
    std::size_t i = 0;
    std::uint64_t position = 0;
    while (i < w.fields.size()) {
        // A run of fields of at most `budget` bits, and the bytes it may
        // reach: its own, the accumulator's 8 bytes of look-ahead and the
        // 8 that a load reads from Pos, plus the partial bytes at both ends.
        const std::int32_t maxBudget = 8 * (BitReader::kMaxEnsure - 17);
        const std::int32_t budget = rng() % 4 == 0 ? maxBudget : 32 + static_cast<std::int32_t>(rng() % 4000);
        std::size_t end = i;
        std::int64_t runBits = 0;
        while (end < w.fields.size() && runBits + w.fields[end].width <= budget) runBits += w.fields[end++].width;
        const auto want = static_cast<std::int32_t>((runBits + 7) / 8 + 17);

        BitCursor bits = f.reader.Cursor();
        bits.Ensure(want);
        ASSERT_GE(bits.Left(), want);
        for (; i < end; ++i) {
            const Field& field = w.fields[i];
            bits.NeedBuffered(field.need);
            ASSERT_EQ(static_cast<std::uint32_t>(bits.Peek() & Mask(field.width)), field.value)
                << "field " << i << " width " << field.width;
            bits.Drop(field.width);
            position += static_cast<std::uint64_t>(field.width);
        }
        f.reader.Cursor() = bits;
        ASSERT_EQ(f.reader.BitPosition(), position);
    }
}

// Data shorter and longer than the buffer: every real byte comes out once,
// in order; then zero bits without end.
TEST_P(BitReaderSources, ZeroBitsForeverPastTheEnd) {
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100}, std::size_t{65535},
                                   std::size_t{65536}, std::size_t{65537}, std::size_t{200001}}) {
        Fixture f(RandomBytes(size, static_cast<std::uint32_t>(size)), GetParam());
        for (std::size_t i = 0; i < size; ++i)
            ASSERT_EQ(f.reader.Read(8), f.bytes[i]) << "byte " << i << " of " << size;
        // Three buffers' worth of zero bits, in wide fields.
        BitCursor& bits = f.reader.Cursor();
        for (int i = 0; i < 3 * 65536 / 7 + 10; ++i) {
            bits.Need(56);
            ASSERT_EQ(bits.Bits, 0u) << "size " << size << " zero field " << i;
            bits.Drop(56);
        }
        EXPECT_EQ(f.reader.BitPosition(), 8 * size + 56u * (3 * 65536 / 7 + 10)) << size;
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, BitReaderSources, ::testing::ValuesIn(kSources),
                         [](const auto& p) { return std::string(p.param.name); });

// Past the end a refill asks the source again each time the zeros run out:
// a source that reported its end once and then has more data is read on
// after the zeros already handed out, the stream going on with its bytes.
TEST(BitReader, RefillPastTheEndAsksTheSourceAgain) {
    const std::size_t first = 1000;
    const Bytes bytes = RandomBytes(first + 500, 9);
    for (const std::vector<std::size_t>& pieces :
         {std::vector<std::size_t>{1, 3, 7}, std::vector<std::size_t>{65536}}) {
        ScriptedSource source(bytes, pieces, first);
        BitReader reader(source);
        for (std::size_t i = 0; i < first; ++i) ASSERT_EQ(reader.Read(8), bytes[i]) << i;
        // The zeros the reader supplies after the reported end: no more than
        // the rest of one buffer, then the source's later bytes in order.
        std::size_t zeros = 0;
        std::uint32_t byte = 0;
        while ((byte = reader.Read(8)) == 0) {
            ++zeros;
            ASSERT_LE(zeros, static_cast<std::size_t>(BitReader::kBufferBytes));
        }
        EXPECT_GT(zeros, 0u);
        EXPECT_EQ(source.endsReported, 1u);
        EXPECT_EQ(byte, bytes[first]);
        for (std::size_t i = first + 1; i < bytes.size(); ++i) ASSERT_EQ(reader.Read(8), bytes[i]) << i;
        const std::size_t calls = source.calls;
        for (int i = 0; i < 2 * 65536; ++i) ASSERT_EQ(reader.Read(8), 0u);
        EXPECT_GT(source.calls, calls) << "the source was not asked again at its end";
    }
}

// Restart forgets what was buffered and reads on from the source's place,
// counting from 0 there; SwapSource keeps the buffered bytes and takes the
// later ones from the new source; Buffered shows the bytes as read, the
// zeros past a source's end included, at their stream offsets.
TEST(BitReader, RestartSwapAndBufferedBytes) {
    const Bytes bytes = RandomBytes(200000, 21);
    ScriptedSource source(bytes, {5, 300, 70000});
    BitReader reader(source);
    ASSERT_EQ(reader.Read(13), StreamBits(bytes, 0, 13));
    for (int i = 0; i < 100000; ++i) reader.Read(8);  // past a few refills
    const auto [held, offset] = reader.Buffered();
    ASSERT_GT(offset, 0u);
    for (std::size_t i = 0; i < held.size(); ++i) ASSERT_EQ(held[i], bytes[offset + i]) << i;
    const std::uint64_t at = reader.BitPosition();

    // Another source takes over: the buffered bytes first, then its own.
    const Bytes other = RandomBytes(1000, 22);
    ScriptedSource second(other, {7});
    ByteSource& old = reader.SwapSource(second);
    EXPECT_EQ(&old, &source);
    const std::uint64_t heldBits = 8 * (offset + held.size()) - at;
    for (std::uint64_t i = 0; i < heldBits; ++i) {
        ASSERT_EQ(reader.Read(1), StreamBits(bytes, at + i, 1)) << i;
    }
    for (std::size_t i = 0; i < other.size(); ++i) ASSERT_EQ(reader.Read(8), other[i]) << i;
    EXPECT_EQ(reader.Read(8), 0u);  // its end: zeros, which Buffered shows too
    const auto [tail, tailOffset] = reader.Buffered();
    EXPECT_EQ(tailOffset + tail.size() > offset + held.size() + other.size(), true);
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const std::uint64_t o = tailOffset + i;
        const std::uint64_t firstOther = offset + held.size();
        const std::uint8_t expected = o < firstOther                  ? bytes[o]
                                      : o - firstOther < other.size() ? other[o - firstOther]
                                                                      : 0;
        ASSERT_EQ(tail[i], expected) << o;
    }

    // Restart: position 0 at the source's place, nothing of before.
    const Bytes third = RandomBytes(500, 23);
    ScriptedSource fresh(third, {3});
    reader.SwapSource(fresh);
    reader.Restart();
    EXPECT_EQ(reader.BitPosition(), 0u);
    EXPECT_EQ(reader.Buffered().first.size(), 0u);
    for (std::size_t i = 0; i < third.size(); ++i) ASSERT_EQ(reader.Read(8), third[i]) << i;
    EXPECT_EQ(reader.BitPosition(), 8u * third.size());
}

}  // namespace
}  // namespace dravix
