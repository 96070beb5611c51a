// SPDX-License-Identifier: MIT
// The search of the AmpStep: the finest step whose coding keeps within the
// target rate, found by secant steps on log2(step) inside a shrinking
// bracket, then coarser steps weighed by their error; on a sample of the
// blocks, on the estimate's few blocks, or on the whole sound.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "encoder/block_coding.h"

namespace dravix::encoder {

// How near the target rate the coding of the whole sound may stop short of
// it (or go past it) without another pass: 0.01 bits per sample, a few
// hundredths of a dB.
inline constexpr double kRateSlack = 0.01;

// The blocks whose coding estimates a level count's error: a few, spread
// evenly over the sound.
std::vector<std::size_t> EstimateBlocks(std::size_t blocks);

// The step nearest a real one, within 1 .. kMaxSampleValue (a rate far off
// the target, as a sound of a few samples has, sends it far out of range).
int StepOf(double step);

// The rate and error of coding a set of blocks at one step, with the
// steps already tried remembered (the bracket and the coarser steps meet
// some of them again).
struct BlockSample {
    std::vector<std::size_t> Blocks;
    std::vector<BlockCoding> Codings;
    std::uint64_t Samples = 0;
    std::vector<std::array<double, 3>> Tried;  // step, rate, distortion
    double Distortion = 0.0;                   // of the last step asked for
    bool Write = false;                        // the codings are written out
    int CodedStep = 0;                         // the step Codings hold

    explicit BlockSample(std::vector<std::size_t> blocks) : Blocks(std::move(blocks)), Codings(Blocks.size()) {}
};

}  // namespace dravix::encoder
