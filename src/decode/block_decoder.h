// SPDX-License-Identifier: MIT
// The block decoder: turns the blocks of a stream of one geometry into
// values. A block of the bit stream is
//   AmpPower  4 bits   p: the block rebuilds amplitudes -2^p .. 2^p - 1
//   AmpStep  16 bits   v: amplitude i becomes i * v in 16-bit arithmetic
//   then for every column in turn: a 5-bit code and the column's bits
//   (decode/codings.h).
// Nothing is aligned to bytes; each block follows the previous one directly.
// A complete block then goes through the inverse transform, whose memory
// carries from block to block, and each value v becomes the 16-bit sample
// v >> Levels.
//
// The decoder owns everything this needs (the amplitude table, the block,
// the transform's memory and working space), taken once when it is made;
// decoding allocates nothing. It knows nothing of files or headers.
#pragma once

#include <cstdint>
#include <span>

#include "bitstream/bit_reader.h"
#include "decode/amp_table.h"
#include "decode/fillers.h"
#include "decode/geometry.h"
#include "decode/inverse_transform.h"
#include "platform/memory.h"

namespace dravix {

struct UnpackResult {
    // Every column was filled; else the code of column StoppedAt stopped
    // the block (a stop code, or a raw block that filled it instead).
    bool Complete = true;
    std::int32_t StoppedAt = 0;  // Columns when complete
};

class BlockDecoder {
public:
    // raw: what code 31 means (a choice of the stream's variant).
    BlockDecoder(const BlockGeometry& geometry, RawBlocks raw, TransformKernel kernel = BestTransformKernel());
    BlockDecoder(const BlockDecoder&) = delete;
    BlockDecoder& operator=(const BlockDecoder&) = delete;

    const BlockGeometry& Geometry() const { return geometry_; }

    // Reads a block head and rebuilds the amplitude table.
    void ReadHead(BitReader& reader);
    // Reads the block's columns into the block. Columns from a stopping
    // code on keep the values they held (those of the block before).
    UnpackResult ReadColumns(BitReader& reader);
    // Both: one block.
    UnpackResult Unpack(BitReader& reader) {
        ReadHead(reader);
        return ReadColumns(reader);
    }

    // Runs the inverse transform on the block, with the memory that the
    // blocks before left.
    void Transform() { TransformBlock(geometry_, kernel_, memory_.data(), scratch_.data(), block_.data()); }

    // The block's values, row order.
    std::span<std::int32_t> Values() { return {block_.data(), static_cast<std::size_t>(geometry_.BlockSize)}; }
    std::span<const std::int32_t> Values() const {
        return {block_.data(), static_cast<std::size_t>(geometry_.BlockSize)};
    }
    // The transform's memory, for a caller that needs to go back to an
    // earlier state (the encoder tries codings of a block in turn).
    std::span<std::uint32_t> TransformMem() {
        return {memory_.data(), static_cast<std::size_t>(geometry_.TransformMemWords())};
    }
    const AmpTable& Amplitudes() const { return amps_; }

private:
    BlockGeometry geometry_;
    RawBlocks raw_;
    TransformKernel kernel_;
    AmpTable amps_;
    platform::ZeroedArray<std::int32_t> block_;
    platform::ZeroedArray<std::uint32_t> memory_;
    platform::ZeroedArray<std::uint32_t> scratch_;
};

// Writes count samples of values (each v >> shift cut to its low 16 bits,
// little-endian) to out.
void StoreSamples(const std::int32_t* values, std::uint8_t* out, std::int32_t count, std::int32_t shift);

}  // namespace dravix
