// SPDX-License-Identifier: MIT
#include "acm/sample_delivery.h"

#include <algorithm>
#include <cstring>

namespace dravix {

// Each pass takes a new block from the source once the current one is used up, then copies as much
// of it as the request still has room for. The place in the block and the samples still owed
// outlive the call, so a request may end inside a block and the next one goes on from there.
std::int32_t SampleDelivery::Deliver(std::uint8_t* destination, std::int32_t byteCount) {
    // An odd count delivers byteCount div 2 samples and never writes past it.
    const std::int32_t wanted = byteCount > 0 ? byteCount / 2 : 0;
    std::int32_t written = 0;  // samples
    while (written < wanted) {
        if (left_ == 0) {
            if (samplesLeft_ == 0) break;
            // A block without values cannot make progress: the stream ends.
            if (blockSize_ <= 0) {
                samplesLeft_ = 0;
                break;
            }
            if (!silent_) {
                const SourceBlock block = blocks_.NextBlock();
                const bool stopped = !block.Complete && !deliverStopped_;
                if ((stopped || block.Cut) && !damage_.Damaged) [[unlikely]] {
                    // Every block before the first stopped one was complete.
                    damage_.Damaged = true;
                    damage_.Cut = block.Cut;
                    damage_.Block = blocksTaken_;
                    // samplesLeft_ is not yet reduced for this block, so the difference is the
                    // index of its first sample: 1000 samples in blocks of 256 give 1000 - 488 =
                    // 512 for the third block.
                    damage_.FirstSample = static_cast<std::uint32_t>(sampleCount_ - samplesLeft_);
                }
                if (stopped) {
                    // left_ and samplesLeft_ stay unchanged, so the stopped block uses up none of
                    // the sample count.
                    if (!silenceAfterStop_) break;
                    silent_ = true;
                }
                ++blocksTaken_;
                position_ = block.Values;
            }
            left_ = blockSize_;
            samplesLeft_ -= blockSize_;
            if (samplesLeft_ < 0) {
                // samplesLeft_ is negative here: with 100 samples owed and a block of 256 it is
                // -156, which cuts left_ to 100.
                left_ += samplesLeft_;
                samplesLeft_ = 0;
            }
        }
        const std::int32_t run = std::min(left_, wanted - written);
        if (silent_) {
            std::memset(destination + 2 * static_cast<std::size_t>(written), 0, 2 * static_cast<std::size_t>(run));
        } else {
            StoreSamples(position_, destination + 2 * static_cast<std::size_t>(written), run, shift_);
            position_ += run;
        }
        left_ -= run;
        written += run;
    }
    return 2 * written;
}

}  // namespace dravix
