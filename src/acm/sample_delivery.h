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

// The first block that a bad code stopped, where the variant does not
// deliver stopped blocks, or the first block whose bits reach past the end
// of the data (Cut: the stream was cut short; its samples from there on are
// what the decoder makes of zero bits): the stream is damaged from there.
// A block both stopped and cut counts as cut.
struct StreamDamage {
    bool Damaged = false;
    bool Cut = false;
    std::uint32_t Block = 0;        // counted from 0
    std::uint32_t FirstSample = 0;  // the index of its first sample
};

class SampleDelivery {
public:
    // deliverStopped: a block that a code stopped is delivered as it is (the
    // localization variants), rather than ending the read. silenceAfterStop
    // (without deliverStopped): from the first stopped block on, silence
    // (zeros) to the sample count, and no further block is taken.
    SampleDelivery(BlockSource& blocks, const BlockGeometry& geometry, std::uint32_t sampleCount, bool deliverStopped,
                   bool silenceAfterStop = false)
        : blocks_(blocks),
          blockSize_(geometry.BlockSize),
          shift_(geometry.Levels),
          sampleCount_(static_cast<std::int32_t>(sampleCount)),
          samplesLeft_(static_cast<std::int32_t>(sampleCount)),
          deliverStopped_(deliverStopped),
          silenceAfterStop_(silenceAfterStop) {}

    // Fills destination with up to byteCount / 2 samples and returns the
    // bytes written (even). Fewer only at the end of the stream, or where a
    // block was stopped by a code (without deliverStopped or
    // silenceAfterStop: the read ends there, and the next read goes on with
    // the next block); 0 when not one sample could be delivered.
    std::int32_t Deliver(std::uint8_t* destination, std::int32_t byteCount);

    // The first stopped block (none with deliverStopped) or cut block taken
    // so far.
    const StreamDamage& Damage() const { return damage_; }

private:
    BlockSource& blocks_;
    const std::int32_t blockSize_;
    const std::int32_t shift_;
    const std::int32_t sampleCount_;
    std::int32_t samplesLeft_;  // values that blocks not yet taken must supply
    const bool deliverStopped_;
    const bool silenceAfterStop_;
    StreamDamage damage_;
    std::uint32_t blocksTaken_ = 0;
    bool silent_ = false;                     // delivering the silence after the damage
    const std::int32_t* position_ = nullptr;  // next block value to deliver
    std::int32_t left_ = 0;                   // values left in the current block
};

}  // namespace dravix
