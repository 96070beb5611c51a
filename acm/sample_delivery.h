// Sample delivery: decoded audio leaves the stream here. Each block value v
// becomes the 16-bit sample v >> Levels (arithmetic, toward minus infinity)
// cut to its low 16 bits, little-endian, in block order. Blocks are decoded
// on demand; the last one is cut so that exactly the header's sample count
// comes out.
#pragma once

#include <cstdint>

#include "acm/acm_header.h"
#include "decode/decoder_context.h"

namespace dravix {

// Fills destination with up to byteCount / 2 samples and returns the number
// of bytes written (even). Fewer only at the end of the stream or where a
// block fails to unpack (in normal mode; in a localization mode such a block
// is delivered untransformed); 0 when not one sample could be delivered.
// Writes run samples of the block values from values on, as DeliverSamples
// delivers them (shift is the stream's Levels), to out.
void StoreSamples(const std::int32_t* values, std::uint8_t* out, std::int32_t run, std::int32_t shift);

// The same for samples that another thread will read: on x86 stored past
// the cache (a store into a line that another core holds would first fetch
// it from there), which FenceStreamedSamples orders before whatever the
// thread stores next, such as the mark that the samples are ready.
void StreamSamples(const std::int32_t* values, std::uint8_t* out, std::int32_t run, std::int32_t shift);
void FenceStreamedSamples();

std::int32_t DeliverSamples(DecoderContext& context, AcmStream& stream, std::uint8_t* destination,
                            std::int32_t byteCount);

}  // namespace dravix
