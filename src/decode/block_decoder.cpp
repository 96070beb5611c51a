// SPDX-License-Identifier: MIT
#include "decode/block_decoder.h"

#include <bit>
#include <cstring>

// SSE2 is part of every x86-64 processor; elsewhere the plain loops run.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define DRAVIX_SAMPLES_SSE2 1
#include <emmintrin.h>
#else
#define DRAVIX_SAMPLES_SSE2 0
#endif

// Where the compiler can build a function for AVX2 and the processor says
// at run time that it has it, sixteen samples go at once.
#if DRAVIX_SAMPLES_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DRAVIX_SAMPLES_AVX2 1
#include <immintrin.h>
#else
#define DRAVIX_SAMPLES_AVX2 0
#endif

namespace dravix {

BlockDecoder::BlockDecoder(const BlockGeometry& geometry, RawBlocks raw, TransformKernel kernel)
    : geometry_(geometry),
      raw_(raw),
      kernel_(kernel),
      block_(static_cast<std::uint64_t>(geometry.BlockSize)),
      memory_(static_cast<std::uint64_t>(geometry.TransformMemWords())),
      scratch_(static_cast<std::uint64_t>(geometry.Levels > 0 ? geometry.Columns : 0)) {}

void BlockDecoder::ReadHead(BitReader& reader) {
    const std::uint32_t ampPower = reader.Read(4);
    const auto ampStep = static_cast<std::uint16_t>(reader.Read(16));
    amps_.Rebuild(ampPower, ampStep);
}

UnpackResult BlockDecoder::ReadColumns(BitReader& reader) {
    const std::int32_t stopped = FillColumns(reader, geometry_, amps_, raw_, block_.data());
    return {stopped == geometry_.Columns, stopped};
}

#if DRAVIX_SAMPLES_SSE2
namespace {
// The samples of eight values. The low 16 bits of value >> shift, read as a
// signed number, are (value << (16 - shift)) >> 16 (an arithmetic shift).
// Those lie in the 16-bit range, so the saturating pack keeps them as they
// are; x86 stores the words little-endian.
inline __m128i EightSamples(const std::int32_t* values, __m128i up) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(values + 4));
    return _mm_packs_epi32(_mm_srai_epi32(_mm_sll_epi32(low, up), 16), _mm_srai_epi32(_mm_sll_epi32(high, up), 16));
}
}  // namespace
#endif

#if DRAVIX_SAMPLES_AVX2
namespace {
// EightSamples on sixteen values: the pack works within each half of the
// vector, so its four 64-bit quarters come out as values 0-3, 8-11, 4-7,
// 12-15 and are put in order. Returns the values done, a multiple of 16.
__attribute__((target("avx2"))) std::int32_t SixteenAtATime(const std::int32_t* values, std::uint8_t* out,
                                                            std::int32_t count, std::int32_t shift) {
    const __m128i up = _mm_cvtsi32_si128(16 - shift);
    std::int32_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i));
        const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(values + i + 8));
        const __m256i packed = _mm256_packs_epi32(_mm256_srai_epi32(_mm256_sll_epi32(low, up), 16),
                                                  _mm256_srai_epi32(_mm256_sll_epi32(high, up), 16));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 2 * static_cast<std::size_t>(i)),
                            _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
    }
    return i;
}
}  // namespace
#endif

void StoreSamples(const std::int32_t* values, std::uint8_t* out, std::int32_t count, std::int32_t shift) {
    std::int32_t i = 0;
#if DRAVIX_SAMPLES_AVX2
    if (shift <= 16 && count >= 16 && __builtin_cpu_supports("avx2")) i = SixteenAtATime(values, out, count, shift);
#endif
#if DRAVIX_SAMPLES_SSE2
    if (shift <= 16) {
        const __m128i up = _mm_cvtsi32_si128(16 - shift);
        for (; i + 8 <= count; i += 8) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * static_cast<std::size_t>(i)),
                             EightSamples(values + i, up));
        }
    }
#endif
    for (; i < count; ++i) {
        const auto sample = static_cast<std::uint16_t>(static_cast<std::uint32_t>(values[i] >> shift));
        if constexpr (std::endian::native == std::endian::little) {
            // Written as 16-bit words in the host's order, the loop vectorises.
            std::memcpy(out + 2 * i, &sample, 2);
        } else {
            out[2 * i] = static_cast<std::uint8_t>(sample);
            out[2 * i + 1] = static_cast<std::uint8_t>(sample >> 8);
        }
    }
}

}  // namespace dravix
