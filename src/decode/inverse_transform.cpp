// SPDX-License-Identifier: MIT
#include "decode/inverse_transform.h"

#include <algorithm>
#include <cstddef>
#include <type_traits>
#include <vector>

// SSE2 is part of every x86-64 processor; elsewhere the plain loops run.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define DRAVIX_TRANSFORM_SSE2 1
#include <emmintrin.h>
#else
// Each of these switches is defined as 0 rather than left undefined because
// TransformKernelAvailable uses some of them as values in an expression (DRAVIX_TRANSFORM_SSE2 !=
// 0), which would not compile without a definition.
#define DRAVIX_TRANSFORM_SSE2 0
#endif

// Where the compiler can build functions for AVX2 and the processor says at
// run time whether it has it, the wide views use eight lanes.
#if DRAVIX_TRANSFORM_SSE2 && defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define DRAVIX_TRANSFORM_AVX2 1
#include <immintrin.h>
#else
// A compiler that does not define __GNUC__ gets 0 even on x86-64, and BestTransformKernel then
// ends at SSE2. The condition includes SSE2 because the AVX2 walks take Sse2Lanes as their second
// lane type.
#define DRAVIX_TRANSFORM_AVX2 0
#endif

// WebAssembly built with SIMD128 (-msimd128): four lanes, as SSE2 has.
#if defined(__wasm_simd128__)
#define DRAVIX_TRANSFORM_SIMD128 1
#include <wasm_simd128.h>
#else
#define DRAVIX_TRANSFORM_SIMD128 0
#endif

#if defined(__GNUC__)
// The lane operations are one or a few instructions each, so a call around them would cost more
// than their work. Inlining also lets the ones defined outside the AVX2 region, such as those of
// Sse2Lanes, be compiled with AVX2 encodings where an AVX2 function uses them.
#define DRAVIX_INLINE inline __attribute__((always_inline))
#else
// Plain inline is only a hint: the results are the same, but the compiler may leave calls in the
// loops.
#define DRAVIX_INLINE inline
#endif

namespace dravix {
namespace {

// One lane: plain 32-bit words, eight columns walked at once so that the
// compiler has independent work to interleave.
struct ScalarLanes {
    using V = std::uint32_t;
    // This type has no Split, Merge, ShiftIn or Transpose, so a template that instantiates one of
    // them on its lane type cannot be built with it.
    static constexpr std::size_t Lanes = 1;
    // Lanes * Group is the number of columns walked together: 8 here, 8 for the four-lane types (4
    // * 2) and 16 for AVX2 (8 * 2).
    static constexpr std::size_t Group = 8;
    static DRAVIX_INLINE V Load(const std::uint32_t* p) { return *p; }
    // The block holds signed values, but the sums are done unsigned: they wrap modulo 2^32 as the
    // vector additions do, where signed overflow would be undefined.
    static DRAVIX_INLINE V Load(const std::int32_t* p) { return static_cast<V>(*p); }
    static DRAVIX_INLINE void Store(std::uint32_t* p, V v) { *p = v; }
    static DRAVIX_INLINE void Store(std::int32_t* p, V v) { *p = static_cast<std::int32_t>(v); }
    static DRAVIX_INLINE V Add(V a, V b) { return a + b; }
    static DRAVIX_INLINE V Sub(V a, V b) { return a - b; }
    // The shift drops the top bit, which is still right for negative values: -1 is 0xFFFFFFFF and
    // becomes 0xFFFFFFFE, which is -2.
    static DRAVIX_INLINE V Twice(V a) { return a << 1; }
};

#if DRAVIX_TRANSFORM_SSE2
// Four lanes of SSE2.
struct Sse2Lanes {
    using V = __m128i;
    static constexpr std::size_t Lanes = 4;
    static constexpr std::size_t Group = 2;
    // The unaligned forms put no alignment demand on the block, memory or scratch pointers; the
    // aligned ones would fault on an address that is not a multiple of 16. Taking void lets one
    // function serve both signed and unsigned words.
    static DRAVIX_INLINE V Load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
    static DRAVIX_INLINE void Store(void* p, V v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
    static DRAVIX_INLINE V Add(V a, V b) { return _mm_add_epi32(a, b); }
    static DRAVIX_INLINE V Sub(V a, V b) { return _mm_sub_epi32(a, b); }
    static DRAVIX_INLINE V Twice(V a) { return _mm_slli_epi32(a, 1); }

    // a = rows r0 r1 (W = 2) or values v0..v3 (W = 1), b the next four.
    template <std::size_t W>
    static DRAVIX_INLINE void Split(V a, V b, V& x0, V& x1) {
        // W is the row width in values. Split sorts the rows of eight consecutive values into the
        // even rows (x0) and the odd rows (x1), the two operands of a butterfly. At W = 4 each
        // vector is already one whole row. The last branch is written for W = 1 alone, so W must
        // be a power of two no larger than Lanes.
        if constexpr (W == 4) {
            x0 = a;
            x1 = b;
        } else if constexpr (W == 2) {
            // With a = r0 r1 and b = r2 r3, the low halves give x0 = r0 r2 and the high halves x1
            // = r1 r3.
            x0 = _mm_unpacklo_epi64(a, b);
            x1 = _mm_unpackhi_epi64(a, b);
        } else {
            // SSE2 has no integer shuffle that picks 32-bit lanes from two sources, so the float
            // one is borrowed; the casts change no bits. With a = v0 v1 v2 v3 and b = v4 v5 v6 v7,
            // x0 becomes v0 v2 v4 v6 and x1 becomes v1 v3 v5 v7.
            const __m128 fa = _mm_castsi128_ps(a);
            const __m128 fb = _mm_castsi128_ps(b);
            x0 = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(2, 0, 2, 0)));
            x1 = _mm_castps_si128(_mm_shuffle_ps(fa, fb, _MM_SHUFFLE(3, 1, 3, 1)));
        }
    }
    template <std::size_t W>
    static DRAVIX_INLINE void Merge(V x0, V x1, V& a, V& b) {
        // Merge undoes Split for the same W: it puts the even and odd rows back into memory order.
        // A change to the lane order in one needs the matching change in the other.
        if constexpr (W == 4) {
            a = x0;
            b = x1;
        } else if constexpr (W == 2) {
            a = _mm_unpacklo_epi64(x0, x1);
            b = _mm_unpackhi_epi64(x0, x1);
        } else {
            // From x0 = v0 v2 v4 v6 and x1 = v1 v3 v5 v7 the low halves interleave to v0 v1 v2 v3,
            // the high halves to v4 v5 v6 v7.
            a = _mm_unpacklo_epi32(x0, x1);
            b = _mm_unpackhi_epi32(x0, x1);
        }
    }
    template <std::size_t W>
    static DRAVIX_INLINE V ShiftIn(V prev, V cur) {
        // ShiftIn gives, for each row in cur, the row before it in the same sequence: the last W
        // lanes of prev, then the first lanes of cur. This is how a butterfly sees the preceding
        // pair's inputs when several pairs share one vector. When a row fills the vector, the row
        // before is simply prev.
        if constexpr (W == 4) {
            return prev;
        } else {
            // For W = 1, prev moves down 12 bytes and leaves p3 in lane 0, cur moves up 4 bytes,
            // and the result is p3 c0 c1 c2. For W = 2 both move 8 bytes: p2 p3 c0 c1. The shifts
            // fill with zeros, so the two parts can be or-ed. The byte counts must be compile-time
            // constants, hence W as a template argument.
            return _mm_or_si128(_mm_srli_si128(prev, static_cast<int>(16 - 4 * W)),
                                _mm_slli_si128(cur, static_cast<int>(4 * W)));
        }
    }
    // Four rows of four values turned about the diagonal.
    static DRAVIX_INLINE void Transpose(V (&rows)[4]) {
        // The first step pairs rows, so that t0 holds r00 r10 r01 r11 and t2 holds r20 r30 r21
        // r31. Joining their low halves then gives column 0, r00 r10 r20 r30, and their high
        // halves column 1. All four rows are read into t0 to t3 before any is overwritten.
        const __m128i t0 = _mm_unpacklo_epi32(rows[0], rows[1]);
        const __m128i t1 = _mm_unpackhi_epi32(rows[0], rows[1]);
        const __m128i t2 = _mm_unpacklo_epi32(rows[2], rows[3]);
        const __m128i t3 = _mm_unpackhi_epi32(rows[2], rows[3]);
        rows[0] = _mm_unpacklo_epi64(t0, t2);
        rows[1] = _mm_unpackhi_epi64(t0, t2);
        rows[2] = _mm_unpacklo_epi64(t1, t3);
        rows[3] = _mm_unpackhi_epi64(t1, t3);
    }
};
#endif

#if DRAVIX_TRANSFORM_SIMD128
// Four lanes of WebAssembly SIMD128, the shuffles SSE2's are written as.
struct Simd128Lanes {
    using V = v128_t;
    static constexpr std::size_t Lanes = 4;
    static constexpr std::size_t Group = 2;
    // WebAssembly loads and stores accept any address, so no alignment is needed here either.
    static DRAVIX_INLINE V Load(const void* p) { return wasm_v128_load(p); }
    static DRAVIX_INLINE void Store(void* p, V v) { wasm_v128_store(p, v); }
    static DRAVIX_INLINE V Add(V a, V b) { return wasm_i32x4_add(a, b); }
    static DRAVIX_INLINE V Sub(V a, V b) { return wasm_i32x4_sub(a, b); }
    static DRAVIX_INLINE V Twice(V a) { return wasm_i32x4_shl(a, 1); }

    template <std::size_t W>
    static DRAVIX_INLINE void Split(V a, V b, V& x0, V& x1) {
        if constexpr (W == 4) {
            x0 = a;
            x1 = b;
        } else if constexpr (W == 2) {
            // In these shuffles the indexes 0 to 3 name lanes of the first operand and 4 to 7
            // those of the second: 0, 1, 4, 5 joins the two low halves.
            x0 = wasm_i32x4_shuffle(a, b, 0, 1, 4, 5);
            x1 = wasm_i32x4_shuffle(a, b, 2, 3, 6, 7);
        } else {
            x0 = wasm_i32x4_shuffle(a, b, 0, 2, 4, 6);
            x1 = wasm_i32x4_shuffle(a, b, 1, 3, 5, 7);
        }
    }
    template <std::size_t W>
    static DRAVIX_INLINE void Merge(V x0, V x1, V& a, V& b) {
        if constexpr (W == 4) {
            a = x0;
            b = x1;
        } else if constexpr (W == 2) {
            a = wasm_i32x4_shuffle(x0, x1, 0, 1, 4, 5);
            b = wasm_i32x4_shuffle(x0, x1, 2, 3, 6, 7);
        } else {
            // The index lists 0, 4, 1, 5 and 2, 6, 3, 7 interleave the low and the high halves,
            // which undoes the even and odd picks of Split.
            a = wasm_i32x4_shuffle(x0, x1, 0, 4, 1, 5);
            b = wasm_i32x4_shuffle(x0, x1, 2, 6, 3, 7);
        }
    }
    template <std::size_t W>
    static DRAVIX_INLINE V ShiftIn(V prev, V cur) {
        if constexpr (W == 4) {
            return prev;
        } else if constexpr (W == 2) {
            return wasm_i32x4_shuffle(prev, cur, 2, 3, 4, 5);
        } else {
            // Lane 3 of prev followed by lanes 0 to 2 of cur, taken by one shuffle instead of two
            // shifts and an or.
            return wasm_i32x4_shuffle(prev, cur, 3, 4, 5, 6);
        }
    }
    static DRAVIX_INLINE void Transpose(V (&rows)[4]) {
        const V t0 = wasm_i32x4_shuffle(rows[0], rows[1], 0, 4, 1, 5);
        const V t1 = wasm_i32x4_shuffle(rows[0], rows[1], 2, 6, 3, 7);
        const V t2 = wasm_i32x4_shuffle(rows[2], rows[3], 0, 4, 1, 5);
        const V t3 = wasm_i32x4_shuffle(rows[2], rows[3], 2, 6, 3, 7);
        rows[0] = wasm_i32x4_shuffle(t0, t2, 0, 1, 4, 5);
        rows[1] = wasm_i32x4_shuffle(t0, t2, 2, 3, 6, 7);
        rows[2] = wasm_i32x4_shuffle(t1, t3, 0, 1, 4, 5);
        rows[3] = wasm_i32x4_shuffle(t1, t3, 2, 3, 6, 7);
    }
};
#endif

#include "decode/transform_kernels.inc"

}  // namespace

#if DRAVIX_TRANSFORM_AVX2
// The same walks built for AVX2: every function from here to the pop below,
// the templates' instances included, may use its instructions, and only
// runs where the processor said it has them.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
namespace {

using dravix::ScalarLanes;
using dravix::Sse2Lanes;

// Eight lanes of AVX2.
struct Avx2Lanes {
    using V = __m256i;
    static constexpr std::size_t Lanes = 8;
    static constexpr std::size_t Group = 2;
    static DRAVIX_INLINE V Load(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static DRAVIX_INLINE void Store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }
    static DRAVIX_INLINE V Add(V a, V b) { return _mm256_add_epi32(a, b); }
    static DRAVIX_INLINE V Sub(V a, V b) { return _mm256_sub_epi32(a, b); }
    static DRAVIX_INLINE V Twice(V a) { return _mm256_slli_epi32(a, 1); }

    template <std::size_t W>
    static DRAVIX_INLINE void Split(V a, V b, V& x0, V& x1) {
        if constexpr (W == 8) {
            x0 = a;
            x1 = b;
        } else if constexpr (W == 4) {
            // Selector 0x20 joins the low 128-bit halves of a and b, 0x31 the high ones. With a =
            // r0 r1 and b = r2 r3 that gives r0 r2 and r1 r3.
            x0 = _mm256_permute2x128_si256(a, b, 0x20);
            x1 = _mm256_permute2x128_si256(a, b, 0x31);
        } else if constexpr (W == 2) {
            // The unpack works within each 128-bit half, so rows r0 to r7 come out as r0 r4 r2 r6;
            // the permute swaps the two middle quarters to restore r0 r2 r4 r6. Without it the
            // rows would be out of sequence for ShiftIn.
            x0 = _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
            x1 = _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), _MM_SHUFFLE(3, 1, 2, 0));
        } else {
            // Each source is first sorted to v0 v2 v4 v6 v1 v3 v5 v7, a move across the halves
            // that the unpacks cannot make. Joining the low halves of both then gives the eight
            // even values in order, joining the high halves the odd ones.
            const __m256i evenFirst = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
            const __m256i pa = _mm256_permutevar8x32_epi32(a, evenFirst);
            const __m256i pb = _mm256_permutevar8x32_epi32(b, evenFirst);
            x0 = _mm256_permute2x128_si256(pa, pb, 0x20);
            x1 = _mm256_permute2x128_si256(pa, pb, 0x31);
        }
    }
    template <std::size_t W>
    static DRAVIX_INLINE void Merge(V x0, V x1, V& a, V& b) {
        if constexpr (W == 8) {
            a = x0;
            b = x1;
        } else if constexpr (W == 4) {
            a = _mm256_permute2x128_si256(x0, x1, 0x20);
            b = _mm256_permute2x128_si256(x0, x1, 0x31);
        } else if constexpr (W == 2) {
            // Swapping the middle quarters first, r0 r2 r4 r6 to r0 r4 r2 r6, makes up for the
            // unpack's work within halves, so the results are r0 r1 r2 r3 and r4 r5 r6 r7.
            const __m256i p0 = _mm256_permute4x64_epi64(x0, _MM_SHUFFLE(3, 1, 2, 0));
            const __m256i p1 = _mm256_permute4x64_epi64(x1, _MM_SHUFFLE(3, 1, 2, 0));
            a = _mm256_unpacklo_epi64(p0, p1);
            b = _mm256_unpackhi_epi64(p0, p1);
        } else {
            const __m256i interleave = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
            a = _mm256_permutevar8x32_epi32(_mm256_permute2x128_si256(x0, x1, 0x20), interleave);
            b = _mm256_permutevar8x32_epi32(_mm256_permute2x128_si256(x0, x1, 0x31), interleave);
        }
    }
    template <std::size_t W>
    static DRAVIX_INLINE V ShiftIn(V prev, V cur) {
        if constexpr (W == 8) {
            return prev;
        } else {
            // [high half of prev, low half of cur], then moved by W lanes
            // within each half.
            const __m256i middle = _mm256_permute2x128_si256(prev, cur, 0x21);
            if constexpr (W == 4) {
                return middle;
            } else {
                // The byte align joins cur and middle separately in each half. For W = 1 it shifts
                // by 12 bytes: the low half gives p7 c0 c1 c2, and the high half, where middle
                // holds c0 to c3, gives c3 c4 c5 c6.
                return _mm256_alignr_epi8(cur, middle, static_cast<int>(16 - 4 * W));
            }
        }
    }
    // Eight rows of eight values turned about the diagonal: pairs, then
    // quadruples within each half, then the halves.
    static DRAVIX_INLINE void Transpose(V (&rows)[8]) {
        __m256i t[8];
        for (int i = 0; i < 8; i += 2) {
            t[i] = _mm256_unpacklo_epi32(rows[i], rows[i + 1]);
            t[i + 1] = _mm256_unpackhi_epi32(rows[i], rows[i + 1]);
        }
        __m256i u[8];
        for (int i = 0; i < 8; i += 4) {
            u[i] = _mm256_unpacklo_epi64(t[i], t[i + 2]);
            u[i + 1] = _mm256_unpackhi_epi64(t[i], t[i + 2]);
            u[i + 2] = _mm256_unpacklo_epi64(t[i + 1], t[i + 3]);
            u[i + 3] = _mm256_unpackhi_epi64(t[i + 1], t[i + 3]);
        }
        for (int i = 0; i < 4; ++i) {
            // After the second step u[i] holds column i of rows 0 to 3 in its low half and column
            // i + 4 in its high half, and u[i + 4] the same for rows 4 to 7. Joining low halves
            // therefore completes column i, joining high halves column i + 4.
            rows[i] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x20);
            rows[i + 4] = _mm256_permute2x128_si256(u[i], u[i + 4], 0x31);
        }
    }
};

#include "decode/transform_kernels.inc"

}  // namespace

// The one way into the AVX2 code from outside its region: TransformBlock itself is built without
// AVX2, so it can run on processors that lack it.
void TransformAvx2(const BlockGeometry& g, std::uint32_t* memory, std::uint32_t* scratch, std::int32_t* block) {
    TransformPasses<Avx2Lanes, Sse2Lanes, true>(g, memory, scratch, block);
}

}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
#endif

TransformKernel BestTransformKernel() {
    // Tried from the most preferred down. A processor with AVX2 has SSE2 too, so asking for SSE2
    // first would hide AVX2.
    if (TransformKernelAvailable(TransformKernel::Simd128)) return TransformKernel::Simd128;
    if (TransformKernelAvailable(TransformKernel::Avx2)) return TransformKernel::Avx2;
    if (TransformKernelAvailable(TransformKernel::Sse2)) return TransformKernel::Sse2;
    return TransformKernel::Scalar;
}

bool TransformKernelAvailable(TransformKernel kernel) {
    switch (kernel) {
        case TransformKernel::Scalar:
            return true;
        case TransformKernel::Sse2:
            return DRAVIX_TRANSFORM_SSE2 != 0;
        case TransformKernel::Avx2:
#if DRAVIX_TRANSFORM_AVX2
            // Being compiled in is not enough for this kernel, so the processor is asked at run
            // time; the other kernels are settled when the program is built.
            return __builtin_cpu_supports("avx2") != 0;
#else
            return false;
#endif
        case TransformKernel::Simd128:
            // No run-time question is needed: an engine without SIMD128 rejects a module that
            // contains its instructions before any of it runs.
            return DRAVIX_TRANSFORM_SIMD128 != 0;
    }
    // Reached only by a value that is none of the enumerators.
    return false;
}

// True when the memory left after a block does not depend on the memory it started with. Levels 2,
// rows 1: level 1 has one pair per column, which marks all four values; level 2 reads them and
// keeps the last two as state, so the answer is false. With rows 2, level 1 marks only its first
// pair of rows, level 2 ends on unmarked values, and the answer is true.
bool TransformForgetsMemory(std::int32_t levels, std::int32_t rows) {
    if (levels == 0 || rows <= 0) return true;
    // The transform's steps run on marks instead of numbers: a mark says
    // that a value depends on the memory the block started from. The block's
    // values start unmarked, every word of the memory marked; a butterfly's
    // result is marked where one of its operands is.
    const std::int32_t columns = 1 << levels;
    const std::int32_t passRows = BlockGeometry::Of(levels, rows).PassRows;
    // One byte per value of the block: 15 levels with 4095 rows take 134,184,960 bytes.
    std::vector<std::uint8_t> block(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows), 0);
    std::vector<std::vector<std::uint8_t>> memory(static_cast<std::size_t>(levels) + 1);
    for (std::int32_t k = 1; k <= levels; ++k) {
        // Two marks per column of level k, for the last pair's two inputs; entry 0 stays empty so
        // that k indexes directly. This is not the real memory's layout: at 3 levels there are 2 *
        // (4 + 2 + 1) = 14 marks, while TransformMemWords gives 10.
        memory[static_cast<std::size_t>(k)].assign(2 * static_cast<std::size_t>(columns >> k), 1);
    }
    for (std::int32_t start = 0; start < rows; start += passRows) {
        // The last pass may be shorter. PassRows is at least 1, so the loop always advances.
        const std::int32_t n = std::min(passRows, rows - start);
        std::uint8_t* pass = block.data() + static_cast<std::size_t>(start) * static_cast<std::size_t>(columns);
        for (std::int32_t k = 1; k <= levels; ++k) {
            // Each level sees the same n * columns values as rows half as wide and twice as many.
            // With 8 columns and n = 2 that is 4 by 4, then 2 wide by 8 high, then 1 by 16. The
            // height is even from level 1 on, so the pairs leave no row over.
            const auto width = static_cast<std::size_t>(columns >> k);
            const auto height = static_cast<std::size_t>(n) << k;
            std::uint8_t* state = memory[static_cast<std::size_t>(k)].data();
            for (std::size_t j = 0; j < width; ++j) {
                std::uint8_t s0 = state[2 * j];
                std::uint8_t s1 = state[2 * j + 1];
                for (std::size_t r = 0; r + 1 < height; r += 2) {
                    std::uint8_t& x0 = pass[r * width + j];
                    std::uint8_t& x1 = pass[(r + 1) * width + j];
                    // The inputs are copied before the results overwrite them, because the state
                    // passed to the next pair is the inputs, not the results.
                    const std::uint8_t in0 = x0;
                    const std::uint8_t in1 = x1;
                    x0 = s0 | s1 | in0;
                    x1 = in0 | s1 | in1;
                    s0 = in0;
                    s1 = in1;
                }
                // The state is kept past the pass, so the next pass carries on at this level where
                // this one ended.
                state[2 * j] = s0;
                state[2 * j + 1] = s1;
            }
        }
    }
    // Only the memory is examined; marks left in the block's values do not count.
    for (std::int32_t k = 1; k <= levels; ++k) {
        for (const std::uint8_t mark : memory[static_cast<std::size_t>(k)]) {
            if (mark != 0) return false;
        }
    }
    return true;
}

// The processor is not asked here, so the caller must pass a kernel that TransformKernelAvailable
// accepts. The memory carries state from block to block and must be handed on unchanged between
// the blocks of one stream.
void TransformBlock(const BlockGeometry& geometry, TransformKernel kernel, std::uint32_t* memory,
                    std::uint32_t* scratch, std::int32_t* block) {
    // With no levels there is nothing to undo and TransformMemWords is 0, so the pointers are not
    // touched.
    if (geometry.Levels == 0) return;
    switch (kernel) {
#if DRAVIX_TRANSFORM_AVX2
        case TransformKernel::Avx2:
            avx2::TransformAvx2(geometry, memory, scratch, block);
            return;
#endif
#if DRAVIX_TRANSFORM_SSE2
        case TransformKernel::Sse2:
            // Both lane types are the same here, and the last argument leaves the fused level
            // walks off.
            TransformPasses<Sse2Lanes, Sse2Lanes, false>(geometry, memory, scratch, block);
            return;
#endif
#if DRAVIX_TRANSFORM_SIMD128
        case TransformKernel::Simd128:
            // The fused level walks, as AVX2 takes them; in Node 20 they
            // make no difference that the noise does not cover (10-minute
            // streams: 37.9 against 38.2 ms, 38.3 against 37.5 ms; without
            // SIMD128 61.6 and 55.3 ms, natively 30.5 and 29.5 ms).
            TransformPasses<Simd128Lanes, Simd128Lanes, true>(geometry, memory, scratch, block);
            return;
#endif
        // Takes Scalar and any kernel whose case was left out of this build: Simd128 requested on
        // x86-64, for example, runs the scalar walk.
        default:
            TransformPasses<ScalarLanes, ScalarLanes, false>(geometry, memory, scratch, block);
            return;
    }
}

}  // namespace dravix
