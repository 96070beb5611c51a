// The ACM bit reader. The stream (its header included) is a sequence of bit
// fields of 1 to 24 bits, least significant bit first, with no regard to
// byte boundaries. Bytes come from the source through a 512-byte buffer and
// enter a 32-bit accumulator; once the source is used up the reader supplies
// zero bits without end, so every field past the data reads as 0.
#pragma once

#include <cassert>
#include <cstdint>

#include "acm/byte_source.h"

namespace dravix {

struct BitReader {
    static constexpr std::int32_t kReadBufSize = 512;

    ByteSource* File = nullptr;
    std::uint8_t ReadBuf[kReadBufSize] = {};
    std::int32_t ReadBufSize = kReadBufSize;
    const std::uint8_t* ReadPos = ReadBuf;  // next unread byte of ReadBuf
    std::int32_t ReadLeft = 0;              // unread bytes from ReadPos on
    // Invariant: the bits of BitBuf at positions BitCount and above are zero.
    std::uint32_t BitBuf = 0;
    std::int32_t BitCount = 0;  // valid bits in BitBuf, 0 to 32

    BitReader() = default;
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;
};

// Attaches the source and empties the buffer; no data is read yet.
void BitReaderInit(BitReader& reader, ByteSource& file);

// Refills ReadBuf with up to 512 bytes and returns the first of them. At the
// end of the source it supplies 512 zero bytes instead.
std::uint8_t RefillBuffer(BitReader& reader);

// Makes sure that at least n bits (n at most 25) are in BitBuf; consumes
// nothing. When BitCount >= n it reads nothing.
inline void NeedBits(BitReader& reader, std::int32_t n) {
    assert(n <= 25);
    while (reader.BitCount < n) {
        std::uint32_t byte;
        if (--reader.ReadLeft >= 0) {
            byte = *reader.ReadPos++;
        } else {
            byte = RefillBuffer(reader);
        }
        reader.BitBuf |= byte << reader.BitCount;
        reader.BitCount += 8;
    }
}

// The TakeBits rule: the low m bits of BitBuf (m <= BitCount), which then
// moves on by m.
inline std::uint32_t TakeBits(BitReader& reader, std::int32_t m) {
    assert(m >= 0 && m <= reader.BitCount);
    const std::uint32_t value = m == 32 ? reader.BitBuf : reader.BitBuf & ((1u << m) - 1u);
    reader.BitBuf = m == 32 ? 0u : reader.BitBuf >> m;
    reader.BitCount -= m;
    return value;
}

// NeedBits (n) followed by TakeBits of n bits.
inline std::uint32_t ReadBits(BitReader& reader, std::int32_t n) {
    NeedBits(reader, n);
    return TakeBits(reader, n);
}

}  // namespace dravix
