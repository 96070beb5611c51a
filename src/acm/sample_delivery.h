// SPDX-License-Identifier: MIT
// Sample delivery: decoded audio leaves the stream here. Each block value v
// becomes the 16-bit sample v >> Levels (arithmetic, toward minus infinity)
// cut to its low 16 bits, little-endian, in block order. Blocks are taken
// on demand; the last one is cut so that exactly the header's sample count
// comes out.
#pragma once

#include <cstdint>

#include "acm/block_source.h"
#include "decode/geometry.h"

namespace dravix {

class SampleDelivery {
public:
    // deliverStopped: a block that a code stopped is delivered as it is (the
    // localization variants), rather than ending the read.
    SampleDelivery(BlockSource& blocks, const BlockGeometry& geometry, std::uint32_t sampleCount, bool deliverStopped)
        : blocks_(blocks),
          blockSize_(geometry.BlockSize),
          shift_(geometry.Levels),
          samplesLeft_(static_cast<std::int32_t>(sampleCount)),
          deliverStopped_(deliverStopped) {}

    // Fills destination with up to byteCount / 2 samples and returns the
    // bytes written (even). Fewer only at the end of the stream, or where a
    // block was stopped by a code (without deliverStopped: the read ends
    // there, and the next read goes on with the next block); 0 when not one
    // sample could be delivered.
    std::int32_t Deliver(std::uint8_t* destination, std::int32_t byteCount);

private:
    BlockSource& blocks_;
    const std::int32_t blockSize_;
    const std::int32_t shift_;
    std::int32_t samplesLeft_;  // values that blocks not yet taken must supply
    const bool deliverStopped_;
    const std::int32_t* position_ = nullptr;  // next block value to deliver
    std::int32_t left_ = 0;                   // values left in the current block
};

}  // namespace dravix
