#include "decode/inverse_transform.h"

#include "acm/acm_header.h"

#include <algorithm>
#include <vector>

// SSE2 is part of every x86-64 processor; elsewhere the plain loops run.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define DRAVIX_TRANSFORM_SSE2 1
#include <emmintrin.h>
#else
#define DRAVIX_TRANSFORM_SSE2 0
#endif

// Where the compiler can build a function for AVX2 and the processor says
// at run time whether it has it, the wide views use eight lanes.
#if DRAVIX_TRANSFORM_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DRAVIX_TRANSFORM_AVX2 1
#include <immintrin.h>
#else
#define DRAVIX_TRANSFORM_AVX2 0
#endif

namespace dravix {
namespace {

// The butterfly on one pair (x0, x1) of a column with its state (s0, s1),
// in 32-bit wrap-around arithmetic:
//   x0' = s0 + 2 s1 + x0,   x1' = 2 x0 - s1 - x1,   (s0, s1) = (x0, x1).
inline void ButterflyPair(std::int32_t& first, std::int32_t& second, std::uint32_t& s0, std::uint32_t& s1) {
    const auto x0 = static_cast<std::uint32_t>(first);
    const auto x1 = static_cast<std::uint32_t>(second);
    first = static_cast<std::int32_t>(s0 + 2u * s1 + x0);
    second = static_cast<std::int32_t>(2u * x0 - s1 - x1);
    s0 = x0;
    s1 = x1;
}

// K adjacent columns of a view walked together from the top down, their
// states (s0, s1) held in registers. Each step loads the pair of rows of
// all K columns, runs the butterfly on them,
//   x0' = s0 + 2 s1 + x0,   x1' = 2 x0 - s1 - x1,   (s0, s1) = (x0, x1),
// in 32-bit wrap-around arithmetic, and stores them back. The inputs are
// read before anything is stored, so that the K lanes are independent and
// the compiler can keep them in vector registers.
template <std::size_t K>
void RunColumns(std::uint32_t* s0, std::uint32_t* s1, std::size_t w, std::size_t pairs,
                std::int32_t* region) {
    for (std::size_t j0 = 0; j0 < w; j0 += K) {
        std::uint32_t t0[K];
        std::uint32_t t1[K];
        for (std::size_t k = 0; k < K; ++k) {
            t0[k] = s0[j0 + k];
            t1[k] = s1[j0 + k];
        }
        std::int32_t* a = region + j0;
        for (std::size_t p = 0; p < pairs; ++p, a += 2 * w) {
            std::uint32_t x0[K];
            std::uint32_t x1[K];
            for (std::size_t k = 0; k < K; ++k) {
                x0[k] = static_cast<std::uint32_t>(a[k]);
                x1[k] = static_cast<std::uint32_t>(a[w + k]);
            }
            for (std::size_t k = 0; k < K; ++k) {
                a[k] = static_cast<std::int32_t>(t0[k] + 2u * t1[k] + x0[k]);
                a[w + k] = static_cast<std::int32_t>(2u * x0[k] - t1[k] - x1[k]);
                t0[k] = x0[k];
                t1[k] = x1[k];
            }
        }
        for (std::size_t k = 0; k < K; ++k) {
            s0[j0 + k] = t0[k];
            s1[j0 + k] = t1[k];
        }
    }
}

// A view of width 1 is one contiguous column: pairs of adjacent values,
// two pairs per step.
void RunSingleColumn(std::uint32_t* s0, std::uint32_t* s1, std::size_t pairs, std::int32_t* region) {
    std::uint32_t t0 = *s0;
    std::uint32_t t1 = *s1;
    std::int32_t* a = region;
    std::size_t p = 0;
    for (; p + 2 <= pairs; p += 2, a += 4) {
        const auto x0 = static_cast<std::uint32_t>(a[0]);
        const auto x1 = static_cast<std::uint32_t>(a[1]);
        const auto y0 = static_cast<std::uint32_t>(a[2]);
        const auto y1 = static_cast<std::uint32_t>(a[3]);
        a[0] = static_cast<std::int32_t>(t0 + 2u * t1 + x0);
        a[1] = static_cast<std::int32_t>(2u * x0 - t1 - x1);
        a[2] = static_cast<std::int32_t>(x0 + 2u * x1 + y0);
        a[3] = static_cast<std::int32_t>(2u * y0 - x1 - y1);
        t0 = y0;
        t1 = y1;
    }
    if (p < pairs) {
        ButterflyPair(a[0], a[1], t0, t1);
    }
    *s0 = t0;
    *s1 = t1;
}

#if DRAVIX_TRANSFORM_SSE2
// The same steps four lanes at a time. Additions, subtractions and the
// doubling (a shift left by one) wrap around at 32 bits in every lane,
// exactly as the scalar butterfly does.
inline __m128i Load(const std::int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(std::int32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline __m128i Even(__m128i s0, __m128i s1, __m128i x0) {
    return _mm_add_epi32(_mm_add_epi32(s0, _mm_slli_epi32(s1, 1)), x0);
}
inline __m128i Odd(__m128i s1, __m128i x0, __m128i x1) {
    return _mm_sub_epi32(_mm_sub_epi32(_mm_slli_epi32(x0, 1), s1), x1);
}

// Eight adjacent columns at a time (w a multiple of 8), or four.
template <std::size_t Vectors>
void RunColumnsSse2(std::uint32_t* s0, std::uint32_t* s1, std::size_t w, std::size_t pairs,
                    std::int32_t* region) {
    for (std::size_t j0 = 0; j0 < w; j0 += 4 * Vectors) {
        __m128i t0[Vectors];
        __m128i t1[Vectors];
        for (std::size_t v = 0; v < Vectors; ++v) {
            t0[v] = Load(reinterpret_cast<const std::int32_t*>(s0 + j0 + 4 * v));
            t1[v] = Load(reinterpret_cast<const std::int32_t*>(s1 + j0 + 4 * v));
        }
        std::int32_t* a = region + j0;
        for (std::size_t p = 0; p < pairs; ++p, a += 2 * w) {
            for (std::size_t v = 0; v < Vectors; ++v) {
                const __m128i x0 = Load(a + 4 * v);
                const __m128i x1 = Load(a + w + 4 * v);
                Store(a + 4 * v, Even(t0[v], t1[v], x0));
                Store(a + w + 4 * v, Odd(t1[v], x0, x1));
                t0[v] = x0;
                t1[v] = x1;
            }
        }
        for (std::size_t v = 0; v < Vectors; ++v) {
            Store(reinterpret_cast<std::int32_t*>(s0 + j0 + 4 * v), t0[v]);
            Store(reinterpret_cast<std::int32_t*>(s1 + j0 + 4 * v), t1[v]);
        }
    }
}

#if DRAVIX_TRANSFORM_AVX2
// RunColumnsSse2 with eight lanes per vector (w a multiple of 8 * Vectors).
template <std::size_t Vectors>
__attribute__((target("avx2"))) void RunColumnsAvx2(std::uint32_t* s0, std::uint32_t* s1, std::size_t w,
                                                    std::size_t pairs, std::int32_t* region) {
    for (std::size_t j0 = 0; j0 < w; j0 += 8 * Vectors) {
        __m256i t0[Vectors];
        __m256i t1[Vectors];
        for (std::size_t v = 0; v < Vectors; ++v) {
            t0[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + j0 + 8 * v));
            t1[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + j0 + 8 * v));
        }
        std::int32_t* a = region + j0;
        for (std::size_t p = 0; p < pairs; ++p, a += 2 * w) {
            for (std::size_t v = 0; v < Vectors; ++v) {
                auto* top = reinterpret_cast<__m256i*>(a + 8 * v);
                auto* bottom = reinterpret_cast<__m256i*>(a + w + 8 * v);
                const __m256i x0 = _mm256_loadu_si256(top);
                const __m256i x1 = _mm256_loadu_si256(bottom);
                _mm256_storeu_si256(top, _mm256_add_epi32(_mm256_add_epi32(t0[v], _mm256_slli_epi32(t1[v], 1)), x0));
                _mm256_storeu_si256(bottom, _mm256_sub_epi32(_mm256_sub_epi32(_mm256_slli_epi32(x0, 1), t1[v]), x1));
                t0[v] = x0;
                t1[v] = x1;
            }
        }
        for (std::size_t v = 0; v < Vectors; ++v) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(s0 + j0 + 8 * v), t0[v]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1 + j0 + 8 * v), t1[v]);
        }
    }
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");

// Two adjacent levels in one walk: level k, whose view is W = 8 * Vectors
// columns wide, and level k + 1, whose view (W / 2 columns) is the same
// values as rows half as long. One pair of rows of level k is 2 W adjacent
// values; its results are four rows of level k + 1, that is two of its
// pairs, which level k + 1 runs on at once, still in registers. Each level
// keeps its own states and meets its pairs in their order, so the results
// are those of running level k over the view and then level k + 1.
//   s0, s1: states of level k (W each); u0, u1: of level k + 1 (W / 2)
//   pairs:  pairs of rows of level k
__attribute__((target("avx2"), always_inline)) inline __m256i Even8(__m256i s0, __m256i s1, __m256i x0) {
    return _mm256_add_epi32(_mm256_add_epi32(s0, _mm256_slli_epi32(s1, 1)), x0);
}
__attribute__((target("avx2"), always_inline)) inline __m256i Odd8(__m256i s1, __m256i x0, __m256i x1) {
    return _mm256_sub_epi32(_mm256_sub_epi32(_mm256_slli_epi32(x0, 1), s1), x1);
}

template <std::size_t Vectors>
__attribute__((target("avx2"))) void RunTwoLevelsAvx2(std::uint32_t* s0, std::uint32_t* s1, std::uint32_t* u0,
                                                       std::uint32_t* u1, std::size_t pairs,
                                                       std::int32_t* region) {
    constexpr std::size_t w = 8 * Vectors;
    constexpr std::size_t half = Vectors / 2;  // vectors in a row of level k + 1
    __m256i t0[Vectors];
    __m256i t1[Vectors];
    __m256i q0[half];
    __m256i q1[half];
    for (std::size_t v = 0; v < Vectors; ++v) {
        t0[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s0 + 8 * v));
        t1[v] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s1 + 8 * v));
    }
    for (std::size_t h = 0; h < half; ++h) {
        q0[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u0 + 8 * h));
        q1[h] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u1 + 8 * h));
    }
    std::int32_t* a = region;
    for (std::size_t p = 0; p < pairs; ++p, a += 2 * w) {
        // Level k: e holds its even row, o its odd row.
        __m256i e[Vectors];
        __m256i o[Vectors];
        for (std::size_t v = 0; v < Vectors; ++v) {
            const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 8 * v));
            const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w + 8 * v));
            e[v] = Even8(t0[v], t1[v], x0);
            o[v] = Odd8(t1[v], x0, x1);
            t0[v] = x0;
            t1[v] = x1;
        }
        // Level k + 1: rows r0, r1 (the halves of e) and r2, r3 (of o) are
        // its pairs (r0, r1) and (r2, r3).
        for (std::size_t h = 0; h < half; ++h) {
            const __m256i r0 = e[h];
            const __m256i r1 = e[half + h];
            const __m256i r2 = o[h];
            const __m256i r3 = o[half + h];
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 8 * h), Even8(q0[h], q1[h], r0));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + w / 2 + 8 * h), Odd8(q1[h], r0, r1));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + w + 8 * h), Even8(r0, r1, r2));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + 3 * w / 2 + 8 * h), Odd8(r1, r2, r3));
            q0[h] = r2;
            q1[h] = r3;
        }
    }
    for (std::size_t v = 0; v < Vectors; ++v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(s0 + 8 * v), t0[v]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(s1 + 8 * v), t1[v]);
    }
    for (std::size_t h = 0; h < half; ++h) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(u0 + 8 * h), q0[h]);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(u1 + 8 * h), q1[h]);
    }
}

#endif

// Width 2: a pair of rows is four adjacent values (x0 of both columns, then
// x1 of both); two pairs per step.
void RunTwoColumnsSse2(std::uint32_t* s0, std::uint32_t* s1, std::size_t pairs, std::int32_t* region) {
    // The state as the previous pair would hold it: s0 of both columns in
    // the low half, s1 in the high half.
    const __m128i lowStates = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(s0[0])),
                                                 _mm_cvtsi32_si128(static_cast<int>(s0[1])));
    const __m128i highStates = _mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(s1[0])),
                                                  _mm_cvtsi32_si128(static_cast<int>(s1[1])));
    __m128i state = _mm_unpacklo_epi64(lowStates, highStates);
    std::int32_t* a = region;
    std::size_t p = 0;
    for (; p + 2 <= pairs; p += 2, a += 8) {
        const __m128i v1 = Load(a);
        const __m128i v2 = Load(a + 4);
        const __m128i x0 = _mm_unpacklo_epi64(v1, v2);
        const __m128i x1 = _mm_unpackhi_epi64(v1, v2);
        const __m128i t0 = _mm_unpacklo_epi64(state, v1);
        const __m128i t1 = _mm_unpackhi_epi64(state, v1);
        const __m128i even = Even(t0, t1, x0);
        const __m128i odd = Odd(t1, x0, x1);
        Store(a, _mm_unpacklo_epi64(even, odd));
        Store(a + 4, _mm_unpackhi_epi64(even, odd));
        state = v2;
    }
    alignas(16) std::uint32_t st[4];
    _mm_store_si128(reinterpret_cast<__m128i*>(st), state);
    std::uint32_t t0[2] = {st[0], st[1]};
    std::uint32_t t1[2] = {st[2], st[3]};
    for (; p < pairs; ++p, a += 4) {
        for (std::size_t k = 0; k < 2; ++k) {
            const auto x0 = static_cast<std::uint32_t>(a[k]);
            const auto x1 = static_cast<std::uint32_t>(a[2 + k]);
            a[k] = static_cast<std::int32_t>(t0[k] + 2u * t1[k] + x0);
            a[2 + k] = static_cast<std::int32_t>(2u * x0 - t1[k] - x1);
            t0[k] = x0;
            t1[k] = x1;
        }
    }
    s0[0] = t0[0];
    s0[1] = t0[1];
    s1[0] = t1[0];
    s1[1] = t1[1];
}

// Width 1: the column is contiguous, pairs of adjacent values; four pairs
// per step, split into their x0 and x1 lanes. Each pair's state is the pair
// before it, so the state lanes are the input lanes moved up by one, the
// first taken from the step before.
void RunSingleColumnSse2(std::uint32_t* s0, std::uint32_t* s1, std::size_t pairs, std::int32_t* region) {
    __m128i last0 = _mm_cvtsi32_si128(static_cast<int>(*s0));
    __m128i last1 = _mm_cvtsi32_si128(static_cast<int>(*s1));
    // The carried state sits in the top lane, where the step before leaves it.
    last0 = _mm_slli_si128(last0, 12);
    last1 = _mm_slli_si128(last1, 12);
    std::int32_t* a = region;
    std::size_t p = 0;
    for (; p + 4 <= pairs; p += 4, a += 8) {
        const __m128 v1 = _mm_castsi128_ps(Load(a));
        const __m128 v2 = _mm_castsi128_ps(Load(a + 4));
        const __m128i x0 = _mm_castps_si128(_mm_shuffle_ps(v1, v2, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i x1 = _mm_castps_si128(_mm_shuffle_ps(v1, v2, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128i t0 = _mm_or_si128(_mm_slli_si128(x0, 4), _mm_srli_si128(last0, 12));
        const __m128i t1 = _mm_or_si128(_mm_slli_si128(x1, 4), _mm_srli_si128(last1, 12));
        const __m128i even = Even(t0, t1, x0);
        const __m128i odd = Odd(t1, x0, x1);
        Store(a, _mm_unpacklo_epi32(even, odd));
        Store(a + 4, _mm_unpackhi_epi32(even, odd));
        last0 = x0;
        last1 = x1;
    }
    auto t0 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(last0, 12)));
    auto t1 = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(last1, 12)));
    for (; p < pairs; ++p, a += 2) {
        ButterflyPair(a[0], a[1], t0, t1);
    }
    *s0 = t0;
    *s1 = t1;
}
// The last three levels (widths 4, 2 and 1) in one walk over the pass.
// Each level's butterfly needs only the pair before it, and the next
// level's pairs lie inside the eight values that one step of the width-4
// level leaves behind, so the three levels can follow each other eight
// values at a time with all their states in registers. The results are
// those of running the three levels one after the other.
//   states4: s0 of the 4 columns, then s1 (8 values)
//   states2: s0 of the 2 columns, then s1 (4 values)
//   states1: s0, s1
#if defined(__GNUC__)
__attribute__((always_inline))
#endif
inline void RunLastThreeLevelsBody(std::uint32_t* states4, std::uint32_t* states2, std::uint32_t* states1,
                                   std::size_t values, std::int32_t* region) {
    __m128i a0 = Load(reinterpret_cast<const std::int32_t*>(states4));
    __m128i a1 = Load(reinterpret_cast<const std::int32_t*>(states4 + 4));
    __m128i b = Load(reinterpret_cast<const std::int32_t*>(states2));
    __m128i c0 = _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(states1[0])), 12);
    __m128i c1 = _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(states1[1])), 12);
    std::int32_t* p = region;
    for (std::size_t i = 0; i + 8 <= values; i += 8, p += 8) {
        // Width 4: one pair of rows.
        const __m128i v1 = Load(p);
        const __m128i v2 = Load(p + 4);
        const __m128i e4 = Even(a0, a1, v1);
        const __m128i o4 = Odd(a1, v1, v2);
        a0 = v1;
        a1 = v2;
        // Width 2: two pairs, [e4] and [o4].
        const __m128i x0 = _mm_unpacklo_epi64(e4, o4);
        const __m128i x1 = _mm_unpackhi_epi64(e4, o4);
        const __m128i t0 = _mm_unpacklo_epi64(b, e4);
        const __m128i t1 = _mm_unpackhi_epi64(b, e4);
        const __m128i e2 = Even(t0, t1, x0);
        const __m128i o2 = Odd(t1, x0, x1);
        b = o4;
        const __m128 w1 = _mm_castsi128_ps(_mm_unpacklo_epi64(e2, o2));
        const __m128 w2 = _mm_castsi128_ps(_mm_unpackhi_epi64(e2, o2));
        // Width 1: four pairs.
        const __m128i y0 = _mm_castps_si128(_mm_shuffle_ps(w1, w2, _MM_SHUFFLE(2, 0, 2, 0)));
        const __m128i y1 = _mm_castps_si128(_mm_shuffle_ps(w1, w2, _MM_SHUFFLE(3, 1, 3, 1)));
        const __m128i u0 = _mm_or_si128(_mm_slli_si128(y0, 4), _mm_srli_si128(c0, 12));
        const __m128i u1 = _mm_or_si128(_mm_slli_si128(y1, 4), _mm_srli_si128(c1, 12));
        const __m128i e1 = Even(u0, u1, y0);
        const __m128i o1 = Odd(u1, y0, y1);
        c0 = y0;
        c1 = y1;
        Store(p, _mm_unpacklo_epi32(e1, o1));
        Store(p + 4, _mm_unpackhi_epi32(e1, o1));
    }
    Store(reinterpret_cast<std::int32_t*>(states4), a0);
    Store(reinterpret_cast<std::int32_t*>(states4 + 4), a1);
    Store(reinterpret_cast<std::int32_t*>(states2), b);
    states1[0] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(c0, 12)));
    states1[1] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(c1, 12)));
}

void RunLastThreeLevelsSse2(std::uint32_t* states4, std::uint32_t* states2, std::uint32_t* states1,
                            std::size_t values, std::int32_t* region) {
    RunLastThreeLevelsBody(states4, states2, states1, values, region);
}

#if DRAVIX_TRANSFORM_AVX2
// The same steps in the three-operand encoding, which spares the register
// copies that the two-operand SSE2 instructions need.
__attribute__((target("avx2"))) void RunLastThreeLevelsVex(std::uint32_t* states4, std::uint32_t* states2,
                                                           std::uint32_t* states1, std::size_t values,
                                                           std::int32_t* region) {
    RunLastThreeLevelsBody(states4, states2, states1, values, region);
}
#endif
#endif

// Runs the butterfly down every column of a width x height view whose
// states are in s0[] and s1[]. Which column goes first does not matter:
// each has its own values and state.
void RunView(std::uint32_t* s0, std::uint32_t* s1, std::int32_t width, std::int32_t height,
             std::int32_t* region) {
    const std::size_t w = static_cast<std::size_t>(width);
    const std::size_t pairs = static_cast<std::size_t>(height / 2);
#if DRAVIX_TRANSFORM_AVX2
    if (kHasAvx2 && w % 16 == 0) {
        RunColumnsAvx2<2>(s0, s1, w, pairs, region);
        return;
    }
    if (kHasAvx2 && w % 8 == 0) {
        RunColumnsAvx2<1>(s0, s1, w, pairs, region);
        return;
    }
#endif
#if DRAVIX_TRANSFORM_SSE2
    if (w % 8 == 0) {
        RunColumnsSse2<2>(s0, s1, w, pairs, region);
    } else if (w % 4 == 0) {
        RunColumnsSse2<1>(s0, s1, w, pairs, region);
    } else if (w == 2) {
        RunTwoColumnsSse2(s0, s1, pairs, region);
    } else if (w == 1) {
        RunSingleColumnSse2(s0, s1, pairs, region);
    } else {
        RunColumns<1>(s0, s1, w, pairs, region);
    }
    return;
#endif
    if (w % 8 == 0) {
        RunColumns<8>(s0, s1, w, pairs, region);
    } else if (w % 4 == 0) {
        RunColumns<4>(s0, s1, w, pairs, region);
    } else if (w % 2 == 0) {
        RunColumns<2>(s0, s1, w, pairs, region);
    } else if (w == 1) {
        RunSingleColumn(s0, s1, pairs, region);
    } else {
        RunColumns<1>(s0, s1, w, pairs, region);
    }
}

}  // namespace

void FirstLevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
                    std::int32_t* region, std::uint32_t* s0, std::uint32_t* s1) {
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::size_t j = 0; j < w; ++j) {
        // Each half is a signed 16-bit number, sign-extended when read.
        s0[j] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(memory[j] & 0xFFFFu)));
        s1[j] = static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int16_t>(memory[j] >> 16)));
    }
    RunView(s0, s1, width, height, region);
    for (std::size_t j = 0; j < w; ++j) memory[j] = (s0[j] & 0xFFFFu) | (s1[j] << 16);
}

void LevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
               std::int32_t* region, std::uint32_t* s0, std::uint32_t* s1) {
    const std::size_t w = static_cast<std::size_t>(width);
    for (std::size_t j = 0; j < w; ++j) {
        s0[j] = memory[2 * j];
        s1[j] = memory[2 * j + 1];
    }
    RunView(s0, s1, width, height, region);
    for (std::size_t j = 0; j < w; ++j) {
        memory[2 * j] = s0[j];
        memory[2 * j + 1] = s1[j];
    }
}

void FirstLevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
                    std::int32_t* region) {
    // Small views only (tests); the transform itself passes its scratch.
    std::uint32_t s0[1 << 14];
    std::uint32_t s1[1 << 14];
    FirstLevelStep(memory, width, height, region, s0, s1);
}

void LevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
               std::int32_t* region) {
    std::uint32_t s0[1 << 14];
    std::uint32_t s1[1 << 14];
    LevelStep(memory, width, height, region, s0, s1);
}

namespace {

// Where level k (width columns) and level k + 1 go in one walk
// (RunTwoLevelsAvx2): at width 16, where the states of both fit in six
// registers. (At width 32 the walk measured no faster than two.)
bool CanRunTwoLevels([[maybe_unused]] std::int32_t width) {
#if DRAVIX_TRANSFORM_AVX2
    return kHasAvx2 && width == 16;
#else
    return false;
#endif
}

// Levels k and k + 1 over a pass, where CanRunTwoLevels(width); memory and
// nextMemory are their states as (s0, s1) word pairs per column, and height
// is the height of level k's view.
void TwoLevelStep([[maybe_unused]] std::uint32_t* memory, [[maybe_unused]] std::uint32_t* nextMemory,
                  [[maybe_unused]] std::int32_t width, [[maybe_unused]] std::int32_t height,
                  [[maybe_unused]] std::int32_t* region) {
#if DRAVIX_TRANSFORM_AVX2
    const std::size_t w = static_cast<std::size_t>(width);
    std::uint32_t s0[16];
    std::uint32_t s1[16];
    std::uint32_t u0[8];
    std::uint32_t u1[8];
    for (std::size_t j = 0; j < w; ++j) {
        s0[j] = memory[2 * j];
        s1[j] = memory[2 * j + 1];
    }
    for (std::size_t j = 0; j < w / 2; ++j) {
        u0[j] = nextMemory[2 * j];
        u1[j] = nextMemory[2 * j + 1];
    }
    const std::size_t pairs = static_cast<std::size_t>(height / 2);
    RunTwoLevelsAvx2<2>(s0, s1, u0, u1, pairs, region);
    for (std::size_t j = 0; j < w; ++j) {
        memory[2 * j] = s0[j];
        memory[2 * j + 1] = s1[j];
    }
    for (std::size_t j = 0; j < w / 2; ++j) {
        nextMemory[2 * j] = u0[j];
        nextMemory[2 * j + 1] = u1[j];
    }
#endif
}

#if DRAVIX_TRANSFORM_SSE2
constexpr bool kFuseLastThree = true;
#else
constexpr bool kFuseLastThree = false;
#endif

// The last three levels over a pass of `values` values; memory is the
// state of the level of width 4 (8 words), followed by those of widths 2
// (4 words) and 1 (2 words), each as (s0, s1) word pairs per column.
void RunLastThreeLevels([[maybe_unused]] std::uint32_t* memory, [[maybe_unused]] std::int32_t* pass,
                        [[maybe_unused]] std::int32_t values) {
#if DRAVIX_TRANSFORM_SSE2
    std::uint32_t states4[8];
    std::uint32_t states2[4];
    std::uint32_t states1[2] = {memory[12], memory[13]};
    for (std::size_t j = 0; j < 4; ++j) {
        states4[j] = memory[2 * j];
        states4[4 + j] = memory[2 * j + 1];
    }
    for (std::size_t j = 0; j < 2; ++j) {
        states2[j] = memory[8 + 2 * j];
        states2[2 + j] = memory[8 + 2 * j + 1];
    }
#if DRAVIX_TRANSFORM_AVX2
    if (kHasAvx2) {
        RunLastThreeLevelsVex(states4, states2, states1, static_cast<std::size_t>(values), pass);
    } else {
        RunLastThreeLevelsSse2(states4, states2, states1, static_cast<std::size_t>(values), pass);
    }
#else
    RunLastThreeLevelsSse2(states4, states2, states1, static_cast<std::size_t>(values), pass);
#endif
    for (std::size_t j = 0; j < 4; ++j) {
        memory[2 * j] = states4[j];
        memory[2 * j + 1] = states4[4 + j];
    }
    for (std::size_t j = 0; j < 2; ++j) {
        memory[8 + 2 * j] = states2[j];
        memory[8 + 2 * j + 1] = states2[2 + j];
    }
    memory[12] = states1[0];
    memory[13] = states1[1];
#endif
}

}  // namespace

void InverseTransform(DecoderContext& context) {
    TransformBlock(*context.CurStream, context.CurStream->Block.data());
}

bool TransformForgetsMemory(std::int32_t levels, std::int32_t rows) {
    if (levels == 0 || rows <= 0) return true;
    // The transform's steps run on marks instead of numbers: a mark says
    // that a value depends on the memory the block started from. The block's
    // values start unmarked, every word of the memory marked; a butterfly's
    // result is marked where one of its operands is.
    const std::int32_t columns = 1 << levels;
    const std::int32_t passRows = PassRowsFor(levels);
    std::vector<std::uint8_t> block(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), 0);
    std::vector<std::vector<std::uint8_t>> memory(static_cast<std::size_t>(levels) + 1);
    for (std::int32_t k = 1; k <= levels; ++k) {
        memory[static_cast<std::size_t>(k)].assign(2 * static_cast<std::size_t>(columns >> k), 1);
    }
    for (std::int32_t start = 0; start < rows; start += passRows) {
        const std::int32_t n = std::min(passRows, rows - start);
        std::uint8_t* pass = block.data() + static_cast<std::size_t>(start) * static_cast<std::size_t>(columns);
        for (std::int32_t k = 1; k <= levels; ++k) {
            const auto width = static_cast<std::size_t>(columns >> k);
            const auto height = static_cast<std::size_t>(n) << k;
            std::uint8_t* state = memory[static_cast<std::size_t>(k)].data();
            for (std::size_t j = 0; j < width; ++j) {
                std::uint8_t s0 = state[2 * j];
                std::uint8_t s1 = state[2 * j + 1];
                for (std::size_t r = 0; r + 1 < height; r += 2) {
                    std::uint8_t& x0 = pass[r * width + j];
                    std::uint8_t& x1 = pass[(r + 1) * width + j];
                    const std::uint8_t in0 = x0;
                    const std::uint8_t in1 = x1;
                    x0 = s0 | s1 | in0;
                    x1 = in0 | s1 | in1;
                    s0 = in0;
                    s1 = in1;
                }
                state[2 * j] = s0;
                state[2 * j + 1] = s1;
            }
        }
    }
    for (std::int32_t k = 1; k <= levels; ++k) {
        for (const std::uint8_t mark : memory[static_cast<std::size_t>(k)]) {
            if (mark != 0) return false;
        }
    }
    return true;
}

void TransformBlock(AcmStream& stream, std::int32_t* block) {
    const std::int32_t levels = stream.Levels;
    if (levels == 0) return;
    const std::int32_t columns = stream.Columns;
    const std::int32_t half = columns / 2;
    std::uint32_t* scratch = stream.TransformScratch.data();
    std::uint32_t* s0 = scratch;
    std::uint32_t* s1 = scratch + half;
    std::uint32_t* memory = stream.TransformMem.data();

    std::int32_t rowsLeft = stream.Rows;
    std::size_t passStart = 0;
    while (rowsLeft > 0) {
        const std::int32_t n = rowsLeft < stream.PassRows ? rowsLeft : stream.PassRows;
        std::int32_t* pass = block + passStart;

        FirstLevelStep(memory, half, 2 * n, pass, s0, s1);

        // The offset step: columns 0 and Columns/2 of each of the pass's rows.
        for (std::int32_t i = 0; i < 2 * n; ++i) {
            std::int32_t& value = pass[static_cast<std::size_t>(i) * static_cast<std::size_t>(half)];
            value = static_cast<std::int32_t>(static_cast<std::uint32_t>(value) + 1u);
        }

        // Levels whose views are 4, 2 and 1 wide go together when none of
        // them is level 1 (whose states are halves and which the offset
        // step follows).
        const std::int32_t separate = kFuseLastThree && levels >= 4 ? levels - 3 : levels;
        for (std::int32_t k = 2; k <= separate; ++k) {
            const std::int32_t width = columns >> k;
            const std::int32_t height = n << k;
            std::uint32_t* levelMem = memory + (3 * half - (columns >> (k - 2)));
            if (k < separate && CanRunTwoLevels(width)) {
                TwoLevelStep(levelMem, memory + (3 * half - (columns >> (k - 1))), width, height, pass);
                ++k;
                continue;
            }
            LevelStep(levelMem, width, height, pass, s0, s1);
        }
        if (separate < levels) RunLastThreeLevels(memory + (3 * half - 16), pass, n * columns);

        rowsLeft -= stream.PassRows;
        passStart += static_cast<std::size_t>(stream.PassSize);
    }
}

}  // namespace dravix
