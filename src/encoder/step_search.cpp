// SPDX-License-Identifier: MIT
// The step search: the rate of a sample of blocks at a step (each step
// coded once), the finest step within the target rate, the coarser steps
// weighed by their error, and the sample the search runs on.
#include "encoder/step_search.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>

#include "encoder/sound_encoder.h"

namespace dravix::encoder {

std::vector<std::size_t> EstimateBlocks(std::size_t blocks) {
    constexpr std::size_t kCount = 8;
    const std::size_t count = std::min(blocks, kCount);
    std::vector<std::size_t> picked(count);
    for (std::size_t i = 0; i < count; ++i) picked[i] = (2 * i + 1) * blocks / (2 * count);
    return picked;
}

int StepOf(double step) {
    if (!(step >= 1.0)) return 1;
    if (step >= kMaxSampleValue) return kMaxSampleValue;
    return static_cast<int>(std::lround(step));
}

BlockSample SoundEncoder::SampleOf(std::vector<std::size_t> blocks) const {
    BlockSample sample(std::move(blocks));
    for (std::size_t b : sample.Blocks) sample.Samples += std::min(blockSize_, x_.size() - b * blockSize_);
    return sample;
}

double SoundEncoder::RateAt(BlockSample& sample, int step) {
    for (const auto& [s, r, d] : sample.Tried) {
        if (s == step) {
            sample.Distortion = d;
            return r;
        }
    }
    ParallelFor(sample.Blocks.size(), [&](BlockWorker& w, std::size_t i) {
        CodeBlock(sample.Blocks[i], 1.0, step, w, sample.Codings[i], sample.Write);
    });
    sample.CodedStep = step;
    std::uint64_t bits = 0;
    sample.Distortion = 0.0;
    for (const BlockCoding& coding : sample.Codings) {
        bits += coding.BitCount;
        sample.Distortion += coding.Distortion;
    }
    const double r = sample.Samples == 0 ? 0.0 : static_cast<double>(bits) / static_cast<double>(sample.Samples);
    sample.Tried.push_back({static_cast<double>(step), r, sample.Distortion});
    return r;
}

int SoundEncoder::FinestStep(BlockSample& sample, double target, int guess, double least, double rateSlack) {
    // The rate falls by about one bit per sample for every doubling of
    // the step: secant steps on log2(step) inside a shrinking bracket
    // [fine (too many bits), coarse (within the target)].
    int fine = 0;  // a step of 0 stands for "more bits than any step"
    int coarse = kMaxSampleValue;
    double fineRate = 0.0;
    double coarseRate = 0.0;
    // Steps closer than half a per cent differ by a few thousandths of
    // a bit per sample; a step that codes within rateSlack of the
    // target is close enough too.
    const auto closed = [&] {
        const bool near = rateSlack > 0.0 && coarse < kMaxSampleValue && coarseRate >= target - rateSlack;
        return near || coarse - fine <= std::max(1, coarse / 200);
    };
    // Where a secant step shrank the bracket by less than half, the next
    // one halves it (a rate curve that bends can hold the secant at one
    // end).
    double width = std::numeric_limits<double>::infinity();
    double move = least;
    double lastRate = -1.0;
    bool slow = false;
    for (int round = 0; round < 28 && !closed(); ++round) {
        guess = std::clamp(guess, fine + 1, coarse - 1);
        const double r = RateAt(sample, guess);
        if (r <= target) {
            coarse = guess;
            coarseRate = r;
        } else {
            fine = guess;
            fineRate = r;
        }
        if (closed()) break;
        if (fine > 0 && coarse < kMaxSampleValue) {
            const double now = std::log2(coarse) - std::log2(fine);
            slow = now > 0.5 * width;
            width = now;
        }
        double next;
        if (fine > 0 && coarse < kMaxSampleValue && fineRate > coarseRate) {
            const double lf = std::log2(fine);
            const double lc = std::log2(coarse);
            next = std::exp2(lf + (fineRate - target) / (fineRate - coarseRate) * (lc - lf));
        } else {
            // Toward the open end by at least `least`: the rate can
            // stay level over a range of steps (fixed-width codings).
            // From an estimate's step, each move on along a level rate
            // goes twice as far (in log step) as the one before.
            next = guess * std::exp2(r - target);
            next = r > target ? std::max(next, guess * move) : std::min(next, guess / move);
            if (seeded_ && r == lastRate) move *= move;
            lastRate = r;
        }
        guess = StepOf(next);
        // Keep the bracket shrinking even where the line misleads.
        if (guess <= fine) guess = fine + 1;
        if (guess >= coarse) guess = coarse - 1;
        if ((round >= 4 || (seeded_ && slow)) && fine > 0 && coarse < kMaxSampleValue) {
            guess = std::clamp(static_cast<int>(std::lround(std::sqrt(static_cast<double>(fine) * coarse))), fine + 1,
                               coarse - 1);
        }
    }
    return coarse;
}

int SoundEncoder::CoarserStep(BlockSample& sample, double target, int finest) {
    RateAt(sample, finest);
    int best = finest;
    double bestDistortion = sample.Distortion;
    for (double factor : {1.06, 1.12, 1.2}) {
        const int step = std::min(kMaxSampleValue, static_cast<int>(std::lround(finest * factor)));
        if (step <= best) continue;
        const double r = RateAt(sample, step);
        if (r <= target && sample.Distortion < bestDistortion) {
            best = step;
            bestDistortion = sample.Distortion;
        }
    }
    // Doublings while the error does not grow as a step's error does
    // (four times a doubling): for most sounds the first one ends it.
    double previous = bestDistortion;
    for (double factor = 2.0; finest * factor < 2.0 * kMaxSampleValue; factor *= 2.0) {
        const int step = std::min(kMaxSampleValue, static_cast<int>(std::lround(finest * factor)));
        const double r = RateAt(sample, step);
        if (r > target) continue;
        if (sample.Distortion < bestDistortion) {
            best = step;
            bestDistortion = sample.Distortion;
        }
        if (sample.Distortion > 2.0 * previous) break;
        previous = sample.Distortion;
    }
    return best;
}

const SoundEncoder::FewBlockStep& SoundEncoder::FewStep() {
    if (fewStep_.Finest > 0) return fewStep_;
    if (!fewSample_) fewSample_ = std::make_unique<BlockSample>(SampleOf(EstimateBlocks(blocks_)));
    BlockSample& few = *fewSample_;
    const double target = options_.TargetBitsPerSample;
    fewStep_.Finest = FinestStep(few, target, firstGuess_, 1.03);
    fewStep_.Best = fewStep_.Finest >= kMaxSampleValue ? fewStep_.Finest : CoarserStep(few, target, fewStep_.Finest);
    RateAt(few, fewStep_.Best);
    const double toSamples = weightMean_ / std::exp2(2.0 * levels_);
    fewStep_.Noise = few.Distortion * toSamples * static_cast<double>(x_.size()) /
                         static_cast<double>(std::max<std::uint64_t>(few.Samples, 1)) +
                     startNoise_;
    return fewStep_;
}

int SoundEncoder::SearchStep() {
    const std::size_t stride = std::max<std::size_t>(1, blocks_ / 128);
    const std::size_t sampled = blocks_ / stride;
    if (seeded_ && stride == 1) {
        // From an estimate (a loud sound whose depth was chosen): the
        // search runs on the estimate's few blocks first, and on the
        // whole sound only from there, to the finest step; a coarser
        // step is tried on the whole sound only where one did better on
        // the few blocks.
        const FewBlockStep& few = FewStep();
        BlockSample all = SampleOf([&] {
            std::vector<std::size_t> every(blocks_);
            for (std::size_t b = 0; b < blocks_; ++b) every[b] = b;
            return every;
        }());
        // (The blocks are written as they are coded: where the last step
        // tried is the one chosen, the pass takes them as they are.)
        all.Write = true;
        const auto chosen = [&](int step) {
            if (all.CodedStep == step) {
                ready_ = std::move(all.Codings);
                readyStep_ = step;
            }
            return step;
        };
        const double target = options_.TargetBitsPerSample;
        // Where a coarser step did better on the few blocks (a sound of
        // a few values, peaks clamped at the finest step), it is taken
        // if the whole sound keeps within the rate there.
        if (few.Best != few.Finest && RateAt(all, few.Best) <= target) return chosen(few.Best);
        const int finest = FinestStep(all, target, few.Finest, 1.03, kRateSlack);
        if (few.Best == few.Finest || finest >= kMaxSampleValue) return chosen(finest);
        RateAt(all, finest);
        const double finestDistortion = all.Distortion;
        const int coarser = std::min(
            kMaxSampleValue, static_cast<int>(std::lround(finest * static_cast<double>(few.Best) / few.Finest)));
        const double r = RateAt(all, coarser);
        return chosen(r <= target && all.Distortion < finestDistortion ? coarser : finest);
    }
    // One block out of every stride, at a scattered place in its stretch
    // (a fixed place would follow any period of the sound).
    std::vector<std::size_t> picked(sampled);
    std::uint32_t seed = 0x9E3779B9u;
    for (std::size_t i = 0; i < sampled; ++i) {
        seed = seed * 1664525u + 1013904223u;
        picked[i] = i * stride + (seed >> 8) % stride;
    }
    BlockSample sample = SampleOf(std::move(picked));
    // A little below the target, as the sample of blocks may miss it.
    const double target = options_.TargetBitsPerSample * (stride > 1 ? 0.985 : 1.0);
    const int finest = FinestStep(sample, target, firstGuess_, seeded_ ? 1.03 : 1.25);
    if (finest >= kMaxSampleValue) return finest;
    return CoarserStep(sample, target, finest);
}

}  // namespace dravix::encoder
