// SPDX-License-Identifier: MIT
// The bit reader of an ACM stream. The stream (its header included) is a
// sequence of bit fields, least significant bit first, with no regard to
// byte boundaries. Bytes come from a ByteSource into a buffer and enter a
// 64-bit accumulator eight at a time; once the source is used up the reader
// supplies zero bits without end, so every field past the data reads as 0.
//
// The state that moves while fields are read is a BitCursor: the
// accumulator and the reader's place in the buffer. A loop that reads many
// fields copies the cursor into a local (so that its fields live in
// registers), reads through the copy and stores it back once when it is
// done; nothing else reads from the reader in between. That is the one way
// the hot loops read bits. Only the refill of the buffer from the source is
// out of line.
#pragma once

#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "bitstream/byte_source.h"
#include "platform/memory.h"

namespace dravix {

class BitReader;

// Eight bytes of the stream as a number, the first byte lowest, whatever
// the host's byte order.
inline std::uint64_t LoadLittleEndian64(const std::uint8_t* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    if constexpr (std::endian::native == std::endian::big) {
        std::uint64_t swapped = 0;
        for (int i = 0; i < 8; ++i) swapped |= ((word >> (8 * i)) & 0xFFu) << (56 - 8 * i);
        word = swapped;
    }
    return word;
}

struct BitCursor {
    // The largest field one Need makes available.
    static constexpr std::int32_t kMaxNeed = 56;

    // Invariant: Bits holds Count (0 to 63) bits of the stream, the next
    // one lowest; bit Count of Bits is bit 0 of the byte at Pos, and the
    // bits above Count are either zero or the stream's following bits.
    std::uint64_t Bits = 0;
    std::int32_t Count = 0;
    const std::uint8_t* Pos = nullptr;  // the next byte not yet in Bits
    const std::uint8_t* End = nullptr;  // the end of the buffered bytes
    BitReader* Owner = nullptr;         // refills the buffer when it runs low

    // The buffered bytes from Pos on.
    std::int32_t Left() const { return static_cast<std::int32_t>(End - Pos); }

    // At least n (<= kMaxNeed) bits in Bits; consumes nothing.
    void Need(std::int32_t n) {
        assert(n <= kMaxNeed);
        if (Count < n) Load();
    }
    // The same where the caller has made sure (Ensure) that eight bytes
    // past Pos are buffered.
    void NeedBuffered(std::int32_t n) {
        assert(n <= kMaxNeed);
        if (Count < n) LoadBuffered();
    }
    // Tops the accumulator up to 56 bits or more.
    inline void Load();
    void LoadBuffered() {
        assert(End - Pos >= 8);
        Bits |= LoadLittleEndian64(Pos) << Count;
        Pos += (63 - Count) >> 3;
        Count |= 56;
    }
    // Makes sure that at least bytes bytes are buffered from Pos on, so
    // that the loads of that many bytes' fields need no check.
    inline void Ensure(std::int32_t bytes);

    // The low bits of the accumulator (as many as Need asked for).
    std::uint32_t Peek() const { return static_cast<std::uint32_t>(Bits); }
    // Consumes m (<= Count) bits.
    void Drop(std::int32_t m) {
        assert(m <= Count);
        Bits >>= m;
        Count -= m;
    }
    // Takes the next m (<= Count, < 32) bits.
    std::uint32_t Take(std::int32_t m) {
        const auto value = static_cast<std::uint32_t>(Bits) & ((1u << m) - 1u);
        Drop(m);
        return value;
    }
    // Need and Take together.
    std::uint32_t Read(std::int32_t m) {
        Need(m);
        return Take(m);
    }
};

class BitReader {
public:
    // The buffer, larger than any column's bytes, so that Ensure can always
    // be met.
    static constexpr std::int32_t kBufferBytes = 64 * 1024;
    static constexpr std::int32_t kMaxEnsure = kBufferBytes / 2;

    // Reads from source's current position; no byte is read yet.
    explicit BitReader(ByteSource& source);
    BitReader(const BitReader&) = delete;
    BitReader& operator=(const BitReader&) = delete;

    // The state; see the comment at the top.
    BitCursor& Cursor() { return cursor_; }

    std::uint32_t Read(std::int32_t m) { return cursor_.Read(m); }

    // Forgets the buffered bytes: the reader starts again at its source's
    // current position (position 0 there), as if new, without allocating.
    void Restart();

    // Hands the reader to another source from here on, with the bytes
    // already buffered kept: what the reader reads on comes from `source`.
    // Returns the source it had.
    ByteSource& SwapSource(ByteSource& source) {
        ByteSource& old = *source_;
        source_ = &source;
        return old;
    }
    // The buffered bytes (those before the cursor's Pos included) and the
    // stream offset of the first: the bytes the reader has taken from its
    // sources, as it reads them (with the zero bytes past their end), are
    // offsets 0 .. Buffered().second + Buffered().first.size() - 1.
    std::pair<std::span<const std::uint8_t>, std::uint64_t> Buffered() const {
        return {{buffer_.data(), static_cast<std::size_t>(cursor_.End - buffer_.data())}, bufferStart_};
    }

    // Bits consumed so far, counted from the source's position at the start.
    std::uint64_t BitPosition() const;

    // Whether the bits consumed so far reach past the source's data into
    // the zero bits after it (known once a refill met the source's end).
    bool PastData() const { return BitPosition() > dataBits_; }

    // Moves the bytes left to the buffer's start and appends what the
    // source gives, until at least want (<= kMaxEnsure) and 8 bytes
    // are buffered from the cursor's Pos on; past the source's end, zero
    // bytes.
    void Refill(BitCursor& cursor, std::int32_t want);

private:
    ByteSource* source_;
    platform::ZeroedArray<std::uint8_t> buffer_;
    std::uint64_t bufferStart_ = 0;  // stream offset of buffer_[0]
    BitCursor cursor_;
    // The bits the source held, from the start: set where a refill first
    // met its end.
    std::uint64_t dataBits_ = UINT64_MAX;
};

inline void BitCursor::Load() {
    if (End - Pos < 8) [[unlikely]]
        Owner->Refill(*this, 8);
    LoadBuffered();
}

inline void BitCursor::Ensure(std::int32_t bytes) {
    assert(bytes <= BitReader::kMaxEnsure);
    if (End - Pos < bytes) [[unlikely]]
        Owner->Refill(*this, bytes);
}

}  // namespace dravix
