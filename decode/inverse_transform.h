// The inverse transform. Over Levels levels it merges the block's
// Columns = 2^Levels columns pairwise, in passes of at most PassRows rows:
// at level k the pass's values, in memory order, are seen as a matrix of
// width Columns / 2^k, and a butterfly runs down each column of that view,
// two values at a time, with a state of two values per column carried from
// pass to pass and from block to block in TransformMem.
//
// TransformMem layout (words of 32 bits):
//   level 1:  Columns/2 words, s0 in the low and s1 in the high 16 bits,
//             each a signed 16-bit number;
//   level k:  from word 3*Columns/2 - Columns/2^(k-2) on, two words (s0, s1)
//             per column of the level-k view.
// All sums wrap around at 32 bits.
#pragma once

#include <cstdint>

#include "decode/decoder_context.h"

namespace dravix {

// Transforms CurStream's Block in place and updates its TransformMem.
void InverseTransform(DecoderContext& context);

// The same for the block of the stream's geometry at block (Block itself, or
// one of the read-ahead's blocks).
void TransformBlock(AcmStream& stream, std::int32_t* block);

// True where the transform's memory after a block of this geometry follows
// from the block's values alone, whatever the memory held before it: then
// the memory at the start of a block can be had by transforming the block
// before it from any memory. The butterfly's state is the previous input
// pair of its column, so this holds unless a level's last pair of a block
// still reaches back to the memory (few rows per pass).
bool TransformForgetsMemory(std::int32_t levels, std::int32_t rows);

// The butterfly down each of the width columns of the width x height view at
// region, with level-1 states (two 16-bit halves per word) at memory.
void FirstLevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
                    std::int32_t* region);

// The same for a later level, with two-word states (s0, s1) at memory.
void LevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
               std::int32_t* region);

// The same two steps with the caller's working arrays for the states (s0[]
// and s1[], width values each), as the transform runs them.
void FirstLevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
                    std::int32_t* region, std::uint32_t* s0, std::uint32_t* s1);
void LevelStep(std::uint32_t* memory, std::int32_t width, std::int32_t height,
               std::int32_t* region, std::uint32_t* s0, std::uint32_t* s1);

}  // namespace dravix
