#include "acm/sample_delivery.h"

#include "acm/read_ahead.h"
#include "decode/inverse_transform.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

// SSE2 is part of every x86-64 processor; elsewhere the plain loops run.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define DRAVIX_DELIVERY_SSE2 1
#include <emmintrin.h>
#else
#define DRAVIX_DELIVERY_SSE2 0
#endif

namespace dravix {

#if DRAVIX_DELIVERY_SSE2
namespace {
// The samples of eight values. The low 16 bits of value >> shift, read as a
// signed number, are (value << (16 - shift)) >> 16 (an arithmetic shift),
// up being 16 - shift. Those lie in the 16-bit range, so the saturating
// pack keeps them as they are; x86 stores the words little-endian.
inline __m128i EightSamples(const std::int32_t* values, __m128i up) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_sll_epi32(low, up), 16), _mm_srai_epi32(_mm_sll_epi32(high, up), 16));
}
}  // namespace
#endif

// Each value >> shift cut to 16 bits, as little-endian words from out on.
void StoreSamples(const std::int32_t* position, std::uint8_t* out, std::int32_t run, std::int32_t shift) {
    std::int32_t i = 0;
#if DRAVIX_DELIVERY_SSE2
    if (shift <= 16) {
        const __m128i up = _mm_cvtsi32_si128(16 - shift);
        for (; i + 8 <= run; i += 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * static_cast<std::size_t>(i)), EightSamples(position + i, up));
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        // The samples in the host's own order are the little-endian
        // bytes; written as 16-bit words the loop vectorises.
        for (; i < run; ++i) {
            const auto sample = static_cast<std::uint16_t>(static_cast<std::uint32_t>(position[i] >> shift));
            std::memcpy(out + 2 * i, &sample, 2);
        }
    } else {
        for (; i < run; ++i) {
            const auto sample = static_cast<std::uint16_t>(static_cast<std::uint32_t>(position[i] >> shift));
            out[2 * i] = static_cast<std::uint8_t>(sample);
            out[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
        }
    }
}

void StreamSamples(const std::int32_t* values, std::uint8_t* out, std::int32_t run, std::int32_t shift) {
#if DRAVIX_DELIVERY_SSE2
    if (shift <= 16 && (reinterpret_cast<std::uintptr_t>(out) & 15u) == 0) {
        const __m128i up = _mm_cvtsi32_si128(16 - shift);
        std::int32_t i = 0;
        for (; i + 8 <= run; i += 8) {
            _mm_stream_si128(reinterpret_cast<__m128i*>(out + 2 * static_cast<std::size_t>(i)), EightSamples(values + i, up));
        }
        StoreSamples(values + i, out + 2 * static_cast<std::size_t>(i), run - i, shift);
        return;
    }
#endif
    StoreSamples(values, out, run, shift);
}

void FenceStreamedSamples() {
#if DRAVIX_DELIVERY_SSE2
    _mm_sfence();
#endif
}

std::int32_t DeliverSamples(DecoderContext& context, AcmStream& stream, std::uint8_t* destination,
                            std::int32_t byteCount) {
    // (Only when it changes: the read-ahead's thread may be reading it.)
    if (context.CurStream != &stream) context.CurStream = &stream;
    // An odd count delivers byteCount div 2 samples and never writes past it.
    const std::int32_t wanted = byteCount > 0 ? byteCount / 2 : 0;
    const std::int32_t shift = stream.Levels;
    std::int32_t written = 0;  // samples
    const std::int32_t* position = stream.OutPos;
    const std::uint8_t* samples = stream.OutSamples;
    std::int32_t left = stream.OutLeft;

    while (written < wanted) {
        if (left == 0) {
            if (stream.SamplesLeft == 0) break;
            // A block without values cannot make progress: the stream ends.
            if (stream.BlockSize <= 0) {
                stream.SamplesLeft = 0;
                break;
            }
            if (!stream.ReadAheadTried && !context.FirstColumnCheck) {
                // From the second block on, the blocks may be unpacked ahead.
                stream.ReadAheadTried = true;
                stream.Ahead = ReadAhead::Start(context, stream);
            }
            if (stream.Ahead != nullptr) {
                const UnpackAttempt& attempt = stream.Ahead->Next();
                if (attempt.Result == 1) {
                    if (!attempt.Transformed) TransformBlock(stream, attempt.Values);
                } else if (!context.LevcorpMode && !context.RusMode) {
                    break;
                }
                position = attempt.Values;
                samples = attempt.Transformed ? attempt.Samples : nullptr;
            } else {
                if (context.UnpackBlockProc(context) == 1) {
                    context.InverseTransformProc(context);
                } else if (!context.LevcorpMode && !context.RusMode) {
                    break;
                }
                position = stream.Block.data();
                samples = nullptr;
            }
            left = stream.BlockSize;
            stream.SamplesLeft -= stream.BlockSize;
            if (stream.SamplesLeft < 0) {
                left += stream.SamplesLeft;
                stream.SamplesLeft = 0;
            }
        }
        const std::int32_t run = std::min(left, wanted - written);
        std::uint8_t* out = destination + 2 * static_cast<std::size_t>(written);
        if (samples != nullptr) {
            std::memcpy(out, samples, 2 * static_cast<std::size_t>(run));
            samples += 2 * static_cast<std::size_t>(run);
        } else {
            StoreSamples(position, out, run, shift);
        }
        position += run;
        left -= run;
        written += run;
    }

    stream.OutPos = position;
    stream.OutSamples = samples;
    stream.OutLeft = left;
    return 2 * written;
}

}  // namespace dravix
