// SPDX-License-Identifier: MIT
#include "bitstream/bit_reader.h"

#include <algorithm>
#include <cstring>

namespace dravix {

// The cursor starts with no buffered bytes, so the first load goes through Refill, which pulls
// bytes from the source and keeps the stream offset that BitPosition builds on.
BitReader::BitReader(ByteSource& source) : source_(&source), buffer_(static_cast<std::uint64_t>(kBufferBytes)) {
    cursor_.Pos = buffer_.data();
    cursor_.End = buffer_.data();
    cursor_.Owner = this;
}

void BitReader::Restart() {
    bufferStart_ = 0;
    dataBits_ = UINT64_MAX;
    cursor_ = BitCursor{};
    cursor_.Pos = buffer_.data();
    cursor_.End = buffer_.data();
    cursor_.Owner = this;
}

std::uint64_t BitReader::BitPosition() const {
    const auto bytesIn = bufferStart_ + static_cast<std::uint64_t>(cursor_.Pos - buffer_.data());
    // Bits loaded but not yet consumed are taken off: the first load moves Pos by 7 bytes and sets
    // Count to 56, which still gives position 0.
    return 8 * bytesIn - static_cast<std::uint64_t>(cursor_.Count);
}

void BitReader::Refill(BitCursor& cursor, std::int32_t want) {
    assert(want <= kMaxEnsure);
    // LoadBuffered reads eight bytes at once, however few bits are wanted.
    want = std::max(want, 8);
    std::uint8_t* const base = buffer_.data();
    const auto left = static_cast<std::size_t>(cursor.End - cursor.Pos);
    bufferStart_ += static_cast<std::uint64_t>(cursor.Pos - base);
    std::memmove(base, cursor.Pos, left);
    std::size_t have = left;
    const auto capacity = static_cast<std::size_t>(kBufferBytes);
    while (have < static_cast<std::size_t>(want)) {
        // A short read is followed by another; only 0 counts as the end.
        const std::size_t got = source_->ReadUpTo(base + have, capacity - have);
        if (got == 0) {
            // The end of the data: the stream goes on as zero bits. Later
            // refills ask the source again.
            if (dataBits_ == UINT64_MAX) dataBits_ = 8 * (bufferStart_ + have);
            std::memset(base + have, 0, capacity - have);
            have = capacity;
            break;
        }
        have += got;
    }
    cursor.Pos = base;
    cursor.End = base + have;
}

}  // namespace dravix
