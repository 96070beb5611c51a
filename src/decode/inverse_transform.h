// SPDX-License-Identifier: MIT
// The inverse transform. Over Levels levels it merges the block's
// Columns = 2^Levels columns pairwise, in passes of at most PassRows rows:
// at level k the pass's values, in memory order, are seen as a matrix of
// width Columns / 2^k, and a butterfly runs down each column of that view,
// two values at a time, with a state of two values per column carried from
// pass to pass and from block to block in the transform's memory.
//
// Memory layout (words of 32 bits, geometry.TransformMemWords() of them):
//   level 1:  Columns/2 words, s0 in the low and s1 in the high 16 bits,
//             each a signed 16-bit number;
//   level k:  from word 3*Columns/2 - Columns/2^(k-2) on, two words (s0, s1)
//             per column of the level-k view.
// All sums wrap around at 32 bits.
#pragma once

#include <cstdint>

#include "decode/geometry.h"

namespace dravix {

// The ways of running the butterfly: one value at a time, or four (SSE2,
// WebAssembly SIMD128) or eight (AVX2) at once. Every kernel gives the same
// values.
enum class TransformKernel { Scalar, Sse2, Avx2, Simd128 };

// The fastest kernel this build and processor can run.
TransformKernel BestTransformKernel();

// Whether this build and processor can run the kernel.
bool TransformKernelAvailable(TransformKernel kernel);

// Transforms block (geometry.BlockSize values, row order) in place and
// updates memory (geometry.TransformMemWords() words); scratch is
// geometry.Columns words of working space. The kernel must be available.
// Nothing is allocated. Levels 0: nothing happens.
void TransformBlock(const BlockGeometry& geometry, TransformKernel kernel, std::uint32_t* memory,
                    std::uint32_t* scratch, std::int32_t* block);

// True where the transform's memory after a block of this geometry follows
// from the block's values alone, whatever the memory held before it: then
// the memory at the start of a block can be had by transforming the block
// before it from any memory. The butterfly's state is the previous input
// pair of its column, so this holds unless a level's last pair of a block
// still reaches back to the memory (few rows per pass).
bool TransformForgetsMemory(std::int32_t levels, std::int32_t rows);

}  // namespace dravix
