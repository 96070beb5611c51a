#include "acm/sample_delivery.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace dravix {

std::int32_t DeliverSamples(DecoderContext& context, AcmStream& stream, std::uint8_t* destination,
                            std::int32_t byteCount) {
    context.CurStream = &stream;
    // An odd count delivers byteCount div 2 samples and never writes past it.
    const std::int32_t wanted = byteCount > 0 ? byteCount / 2 : 0;
    const std::int32_t shift = stream.Levels;
    std::int32_t written = 0;  // samples
    const std::int32_t* position = stream.OutPos;
    std::int32_t left = stream.OutLeft;

    while (written < wanted) {
        if (left == 0) {
            if (stream.SamplesLeft == 0) break;
            // A block without values cannot make progress: the stream ends.
            if (stream.BlockSize <= 0) {
                stream.SamplesLeft = 0;
                break;
            }
            if (context.UnpackBlockProc(context) == 1) {
                context.InverseTransformProc(context);
            } else if (!context.LevcorpMode && !context.RusMode) {
                break;
            }
            position = stream.Block.data();
            left = stream.BlockSize;
            stream.SamplesLeft -= stream.BlockSize;
            if (stream.SamplesLeft < 0) {
                left += stream.SamplesLeft;
                stream.SamplesLeft = 0;
            }
        }
        const std::int32_t run = std::min(left, wanted - written);
        std::uint8_t* out = destination + 2 * static_cast<std::size_t>(written);
        if constexpr (std::endian::native == std::endian::little) {
            // The samples in the host's own order are the little-endian
            // bytes; written as 16-bit words the loop vectorises.
            for (std::int32_t i = 0; i < run; ++i) {
                const auto sample = static_cast<std::uint16_t>(static_cast<std::uint32_t>(position[i] >> shift));
                std::memcpy(out + 2 * i, &sample, 2);
            }
        } else {
            for (std::int32_t i = 0; i < run; ++i) {
                const auto sample = static_cast<std::uint16_t>(static_cast<std::uint32_t>(position[i] >> shift));
                out[2 * i] = static_cast<std::uint8_t>(sample);
                out[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
            }
        }
        position += run;
        left -= run;
        written += run;
    }

    stream.OutPos = position;
    stream.OutLeft = left;
    return 2 * written;
}

}  // namespace dravix
