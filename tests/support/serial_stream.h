// SPDX-License-Identifier: MIT
// An ACM stream put together from its pieces as AcmStream puts them (bit
// reader, header, block decoder, blocks, delivery), with the transform
// kernel chosen and the pieces at hand, for tests that look at the reader's
// position or the decoder's memory.
#pragma once

#include <cstdint>
#include <utility>

#include "acm/acm_header.h"
#include "acm/block_source.h"
#include "acm/sample_delivery.h"
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/block_decoder.h"
#include "platform/host.h"

namespace dravix::test_support {

class SerialStream {
public:
    SerialStream(ByteSource& source, RawBlocks raw, TransformKernel kernel, platform::ConsoleSink console)
        : reader_(source),
          header_(ReadAcmHeader(reader_)),
          decoder_(header_.Geometry(), raw, kernel),
          blocks_(reader_, decoder_, raw, std::move(console)),
          delivery_(blocks_, header_.Geometry(), header_.SampleCount, raw != RawBlocks::None) {}

    std::int32_t Read(std::uint8_t* buffer, std::int32_t count) { return delivery_.Deliver(buffer, count); }
    const StreamDamage& Damage() const { return delivery_.Damage(); }
    BitReader& Reader() { return reader_; }
    BlockDecoder& Decoder() { return decoder_; }

private:
    BitReader reader_;
    AcmHeader header_;
    BlockDecoder decoder_;
    DecodedBlocks blocks_;
    SampleDelivery delivery_;
};

}  // namespace dravix::test_support
