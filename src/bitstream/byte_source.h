// SPDX-License-Identifier: MIT
// Where the bit reader's bytes come from: a file, bytes in memory, or a
// caller's reader. A source hands out as many bytes as it has, 0 at its end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/host.h"
#include "platform/memory.h"

namespace dravix {

class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to count bytes into buffer, as far as the data allows;
    // returns the bytes read, 0 at the end. Failures raise.
    virtual std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) = 0;
};

// An open file from its current position on, read in large chunks so that
// the reader's requests cost no system call each.
class FileByteSource final : public ByteSource {
public:
    static constexpr std::size_t kChunkSize = 256 * 1024;
    // Requests of this many bytes or more, with no chunk bytes left, are
    // read from the file into the caller's buffer.
    static constexpr std::size_t kDirectRead = 16 * 1024;

    explicit FileByteSource(platform::File& file) : file_(&file) {}
    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override;

private:
    platform::File* file_;
    platform::ZeroedArray<std::uint8_t> chunk_;
    std::size_t chunkPos_ = 0;
    std::size_t chunkLen_ = 0;
};

// Bytes held in memory; the caller keeps them alive.
class MemoryByteSource final : public ByteSource {
public:
    explicit MemoryByteSource(std::span<const std::uint8_t> data) : data_(data) {}
    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override;
    std::size_t Position() const { return pos_; }

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

}  // namespace dravix
