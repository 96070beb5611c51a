// SPDX-License-Identifier: MIT
// An open ACM stream: the header, then the blocks, delivered as 16-bit
// samples. It reads from a byte source positioned at the header (after any
// container prefix) and owns everything it decodes with.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "acm/acm_header.h"
#include "acm/block_source.h"
#include "acm/parallel_blocks.h"
#include "acm/sample_delivery.h"
#include "acm/sample_source.h"
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/block_decoder.h"
#include "platform/host.h"

namespace dravix {

struct AcmOptions {
    // How code 31 is read: a bad code, or a raw block of the Levcorp
    // (16-bit) or RUS (8-bit) localization variant.
    RawBlocks Variant = RawBlocks::None;
    // Where the localization warning goes; none when empty.
    platform::ConsoleSink Console;
    // Threads that may decode blocks besides the reading one: more than 1
    // decodes them on that many worker threads (ParallelBlocks) where the
    // stream's geometry allows it; the output is the same.
    std::int32_t Threads = 1;
    // A block that stops on a bad code (standard variant) is damage: from
    // its first sample on the stream is silence to its sample count, rather
    // than the read ending there and the bits after the code read on as
    // blocks (the classic program's way).
    bool SilenceAfterDamage = false;
};

class AcmStream final : public SampleSource {
public:
    // Reads and checks the header (see ReadAcmHeader) and takes the
    // decoding memory.
    AcmStream(ByteSource& source, const AcmOptions& options);
    AcmStream(const AcmStream&) = delete;
    AcmStream& operator=(const AcmStream&) = delete;

    const AcmHeader& Header() const { return header_; }

    std::int32_t ByteSize() const override { return static_cast<std::int32_t>(2 * header_.SampleCount); }
    std::int32_t Read(std::uint8_t* buffer, std::int32_t count) override { return delivery_.Deliver(buffer, count); }
    // The first damaged block read so far, if any.
    const StreamDamage& Damage() const { return delivery_.Damage(); }

private:
    // Starts the parallel decoding where it can be had, else makes the
    // serial decoder; returns the one that delivers the blocks.
    BlockSource& StartBlocks(const AcmOptions& options);

    BitReader reader_;
    AcmHeader header_;
    std::unique_ptr<ParallelBlocks> parallel_;  // when the blocks are decoded on several threads
    std::optional<BlockDecoder> decoder_;       // else these two
    std::optional<DecodedBlocks> serial_;
    SampleDelivery delivery_;
};

}  // namespace dravix
