// The bit reader: fields least significant bit first through a 512-byte
// buffer, and zero bits without end once the data is used up.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "acm/bit_reader.h"
#include "acm/byte_source.h"
#include "tools/acm_writer.h"

namespace dravix {
namespace {

// A source over bytes in memory that records every request made of it.
class CountingSource final : public ByteSource {
public:
    explicit CountingSource(std::vector<std::uint8_t> data) : data_(std::move(data)) {}
    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        requests.push_back(count);
        std::size_t n = 0;
        while (n < count && pos_ < data_.size()) buffer[n++] = data_[pos_++];
        return n;
    }
    std::vector<std::size_t> requests;

private:
    std::vector<std::uint8_t> data_;
    std::size_t pos_ = 0;
};

std::vector<std::uint8_t> RandomBytes(std::size_t count, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(count);
    // Never 0, so that a real byte cannot pass for an end-of-data zero.
    for (auto& b : bytes) b = static_cast<std::uint8_t>(1 + rng() % 255);
    return bytes;
}

TEST(BitReader, FreshReaderLoadsTheMagic) {
    std::vector<std::uint8_t> bytes = {0x97, 0x28, 0x03, 0x01};
    bytes.resize(600, 0x5A);
    CountingSource source(bytes);
    BitReader reader;
    BitReaderInit(reader, source);
    EXPECT_TRUE(source.requests.empty()) << "set-up reads nothing";

    NeedBits(reader, 24);
    EXPECT_EQ(reader.BitBuf, 0x032897u);
    EXPECT_EQ(reader.BitCount, 24);
    EXPECT_EQ(reader.ReadLeft, 509);
    EXPECT_EQ(source.requests, std::vector<std::size_t>{512});
    EXPECT_EQ(TakeBits(reader, 24), 0x032897u);
    EXPECT_EQ(ReadBits(reader, 8), 1u);
}

TEST(BitReader, TakeFiveBitsOfE5) {
    std::vector<std::uint8_t> bytes = {0xE5};
    MemoryByteSource source(bytes);
    BitReader reader;
    BitReaderInit(reader, source);
    NeedBits(reader, 8);
    ASSERT_EQ(reader.BitBuf, 0xE5u);
    ASSERT_EQ(reader.BitCount, 8);
    EXPECT_EQ(TakeBits(reader, 5), 5u);
    EXPECT_EQ(reader.BitBuf, 7u);
    EXPECT_EQ(reader.BitCount, 3);
}

TEST(BitReader, NeedBitsWithEnoughBitsChangesNothing) {
    const auto bytes = RandomBytes(64, 7);
    CountingSource source(bytes);
    BitReader reader;
    BitReaderInit(reader, source);
    NeedBits(reader, 20);  // three bytes: 24 bits
    ASSERT_EQ(reader.BitCount, 24);
    const std::uint32_t buf = reader.BitBuf;
    const std::int32_t left = reader.ReadLeft;
    const std::uint8_t* pos = reader.ReadPos;
    for (std::int32_t n : {0, 1, 16, 23, 24}) {
        NeedBits(reader, n);
        EXPECT_EQ(reader.BitBuf, buf) << n;
        EXPECT_EQ(reader.BitCount, 24) << n;
        EXPECT_EQ(reader.ReadLeft, left) << n;
        EXPECT_EQ(reader.ReadPos, pos) << n;
    }
    EXPECT_EQ(source.requests.size(), 1u);
    // One more bit than present pulls exactly one byte.
    NeedBits(reader, 25);
    EXPECT_EQ(reader.BitCount, 32);
    EXPECT_EQ(reader.ReadLeft, left - 1);
    EXPECT_EQ(reader.BitBuf, buf | static_cast<std::uint32_t>(bytes[3]) << 24);
}

// Files shorter and longer than the 512-byte buffer: every real byte comes
// out once, in order; then zeros without end, each 512 of them after one
// more (empty) request of the file.
class BitReaderEnd : public ::testing::TestWithParam<std::size_t> {};

TEST_P(BitReaderEnd, ZeroBitsWithoutEndAfterTheData) {
    const std::size_t size = GetParam();
    const auto bytes = RandomBytes(size, static_cast<std::uint32_t>(size));
    CountingSource source(bytes);
    BitReader reader;
    BitReaderInit(reader, source);

    for (std::size_t i = 0; i < size; ++i) {
        ASSERT_EQ(ReadBits(reader, 8), bytes[i]) << "byte " << i;
    }
    const std::size_t realChunks = (size + 511) / 512;
    EXPECT_EQ(source.requests.size(), realChunks);
    EXPECT_EQ(reader.ReadLeft, 0);

    // The first byte past the data: the file is asked again, gives nothing,
    // and the reader goes on with 512 zero bytes (511 left after this one).
    EXPECT_EQ(ReadBits(reader, 8), 0u);
    EXPECT_EQ(source.requests.size(), realChunks + 1);
    EXPECT_EQ(reader.ReadLeft, 511);

    // Wide fields across several refills of zeros.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(ReadBits(reader, 13), 0u) << i;
        ASSERT_EQ(reader.BitBuf, 0u);
    }
    for (const std::size_t request : source.requests) EXPECT_EQ(request, 512u);
    // 1 + 1000 * 13 / 8 = 1626 zero bytes taken: four zero refills.
    EXPECT_EQ(source.requests.size(), realChunks + 4);
}

INSTANTIATE_TEST_SUITE_P(FileSizes, BitReaderEnd,
                         ::testing::Values(std::size_t{1}, std::size_t{100}, std::size_t{511},
                                           std::size_t{512}, std::size_t{513}, std::size_t{700},
                                           std::size_t{1024}, std::size_t{1500}));

TEST(BitReader, EmptyFileReadsAsZeros) {
    CountingSource source({});
    BitReader reader;
    BitReaderInit(reader, source);
    EXPECT_EQ(ReadBits(reader, 24), 0u);
    EXPECT_EQ(reader.ReadLeft, 509);
    EXPECT_EQ(source.requests.size(), 1u);
}

// Random field widths written by the project's bit writer come back out of
// the reader, both as whole fields and as prefix-style reads (NeedBits of a
// longer length, then a shorter take).
TEST(BitReader, WriterRoundTripOfRandomFields) {
    std::mt19937 rng(20261222);
    struct Field {
        std::uint32_t value;
        int width;
        int need;  // NeedBits length, at least width, at most 25
    };
    std::vector<Field> fields;
    tools::BitWriter writer;
    for (int i = 0; i < 6000; ++i) {
        const int width = 1 + static_cast<int>(rng() % 24);
        const int need = width + static_cast<int>(rng() % static_cast<std::uint32_t>(26 - width));
        const std::uint32_t value = static_cast<std::uint32_t>(rng()) & ((1u << width) - 1u);
        fields.push_back({value, width, need});
        writer.Put(value, width);
    }
    const std::vector<std::uint8_t> bytes = writer.Bytes();
    ASSERT_GT(bytes.size(), 2048u) << "the fields must span several refills";

    MemoryByteSource source(bytes);
    BitReader reader;
    BitReaderInit(reader, source);
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        const std::int32_t before = reader.BitCount;
        NeedBits(reader, f.need);
        ASSERT_GE(reader.BitCount, f.need);
        ASSERT_LE(reader.BitCount, before > f.need ? before : f.need + 7);
        ASSERT_EQ(TakeBits(reader, f.width), f.value) << "field " << i << " width " << f.width;
        // Bits above BitCount stay zero.
        ASSERT_EQ(reader.BitCount == 32 ? 0u : reader.BitBuf >> reader.BitCount, 0u) << i;
    }
    // Only the writer's padding and then end-of-data zeros follow.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(ReadBits(reader, 24), 0u);
}

}  // namespace
}  // namespace dravix
