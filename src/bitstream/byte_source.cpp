// SPDX-License-Identifier: MIT
#include "bitstream/byte_source.h"

#include <algorithm>
#include <cstring>

namespace dravix {

std::size_t FileByteSource::ReadUpTo(std::uint8_t* buffer, std::size_t count) {
    std::size_t total = 0;
    while (total < count) {
        if (chunkPos_ == chunkLen_ && count - total >= kDirectRead) {
            // A large request goes straight to the file: one copy less.
            const std::size_t want = count - total;
            const std::size_t got = file_->ReadUpTo(buffer + total, want);
            total += got;
            if (got < want) break;  // the end of the file
            continue;
        }
        if (chunkPos_ == chunkLen_) {
            // At the end of the file every further request asks the file
            // again.
            if (chunk_.data() == nullptr) chunk_ = platform::ZeroedArray<std::uint8_t>(kChunkSize);
            chunkLen_ = file_->ReadUpTo(chunk_.data(), kChunkSize);
            chunkPos_ = 0;
            if (chunkLen_ == 0) break;
        }
        const std::size_t step = std::min(count - total, chunkLen_ - chunkPos_);
        std::memcpy(buffer + total, chunk_.data() + chunkPos_, step);
        chunkPos_ += step;
        total += step;
    }
    return total;
}

std::size_t MemoryByteSource::ReadUpTo(std::uint8_t* buffer, std::size_t count) {
    const std::size_t step = std::min(count, data_.size() - pos_);
    if (step > 0) std::memcpy(buffer, data_.data() + pos_, step);
    pos_ += step;
    return step;
}

}  // namespace dravix
