// SPDX-License-Identifier: MIT
// The level count chosen per sound: each depth's estimate (a few blocks
// analysed from stretches around them), then the candidates coded in full
// and the best kept.
#include "encoder/level_choice.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "encoder/analysis.h"
#include "encoder/sound_encoder.h"

namespace dravix::encoder {

SoundEncoder::Estimate SoundEncoder::EstimateNoise() {
    PrepareWeights();
    Estimate estimate;
    const std::vector<std::size_t> picked = EstimateBlocks(blocks_);
    if (levels_ == 0) {
        AnalyseWhole();
    } else {
        AnalyseStretches(picked);
    }
    if (blocks_ == 0) return estimate;
    double peak = 0.0;
    const auto peakOf = [&](std::size_t b) {
        for (std::size_t c = 0; c < columns_; ++c) {
            const double* column = leaves_.data() + c * leafStride_ + LeafRow(b);
            for (std::size_t r = 0; r < static_cast<std::size_t>(rows_); ++r) {
                peak = std::max(peak, std::fabs(column[r]));
            }
        }
    };
    if (estimated_) {
        for (std::size_t b = 0; b < blocks_; ++b) peakOf(b);
    } else {
        peakOf(0);
        for (std::size_t b : picked) peakOf(b);
    }
    estimate.PeakRatio = peak / kMaxSampleValue;

    // (The few blocks' codings are kept: the search of a step for them
    // meets the same steps again.)
    fewSample_ = std::make_unique<BlockSample>(SampleOf(picked));
    const std::uint64_t samples = fewSample_->Samples;
    const auto at = [&](int step, double& distortion) {
        const double r = RateAt(*fewSample_, step);
        distortion = fewSample_->Distortion;
        return r;
    };
    const double toSamples = weightMean_ / std::exp2(2.0 * levels_);
    const double scale = toSamples * static_cast<double>(x_.size()) / static_cast<double>(samples);
    if (options_.Step != kAutoStep) {
        // A step the caller fixed: the error at that step.
        double d = 0.0;
        at(options_.Step, d);
        estimate.Noise = d * scale;
        estimate.Step = options_.Step;
    } else {
        const double target = options_.TargetBitsPerSample;
        const auto clampStep = [](double step) { return StepOf(step); };
        const int s0 = 16;
        double d0 = 0.0;
        const double r0 = at(s0, d0);
        int s1 = clampStep(s0 * std::exp2(r0 - target));
        if (s1 == s0) s1 = clampStep(r0 > target ? s0 * 2 : s0 / 2);
        double d1 = 0.0;
        const double r1 = at(s1, d1);
        int s2 = s1;
        if (std::fabs(r1 - r0) > 1e-3) {
            const double l0 = std::log2(s0);
            const double l1 = std::log2(s1);
            s2 = clampStep(std::exp2(l1 + (r1 - target) / (r0 - r1) * (l1 - l0)));
        }
        double d2 = d1;
        const double r2 = s2 == s1 ? r1 : at(s2, d2);
        // The error at the target rate.
        estimate.Noise = d2 * std::exp2(2.0 * std::clamp(r2 - target, -2.0, 2.0)) * scale;
        estimate.Step = s2;
    }

    // The silent start: the first block's coefficients, rounded and
    // limited to 16 bits, through the decoder.
    Synthesis decoder(levels_, rows_);
    const std::span<std::int32_t> block = decoder.Values();
    for (std::size_t r = 0; r < static_cast<std::size_t>(rows_); ++r) {
        for (std::size_t c = 0; c < columns_; ++c) {
            const double v = std::clamp(std::round(leaves_[c * leafStride_ + LeafRow(0) + r]), double{kMinSampleValue},
                                        double{kMaxSampleValue});
            block[r * columns_ + c] = static_cast<std::int32_t>(v);
        }
    }
    decoder.Transform();
    const std::size_t count = std::min(blockSize_, x_.size());
    startNoise_ = 0.0;
    for (std::size_t i = 0; i < count; ++i) {
        const double d = (block[i] >> levels_) - x_[i];
        startNoise_ += d * d;
    }
    estimate.Noise += startNoise_;
    return estimate;
}

void SoundEncoder::AnalyseStretches(const std::vector<std::size_t>& picked) {
    constexpr std::size_t kStretchMargin = 16;
    const std::size_t rows = static_cast<std::size_t>(rows_);
    if (blocks_ == 0) {  // no sound: no coefficients
        leaves_.clear();
        leafRow_.clear();
        leafStride_ = 0;
        return;
    }
    std::vector<std::size_t> blocks{0};
    for (std::size_t b : picked) {
        if (b != 0) blocks.push_back(b);
    }
    leafStride_ = blocks.size() * rows;
    leaves_.assign(leafStride_ * columns_, 0.0);
    leafRow_.assign(blocks_, 0);
    std::vector<double> stretch;
    std::vector<double> coefficients;
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const std::size_t b = blocks[k];
        leafRow_[b] = k * rows;
        const std::size_t first = b * rows > kStretchMargin ? b * rows - kStretchMargin : 0;
        const std::size_t end = std::min(extRows_, (b + 1) * rows + kStretchMargin);
        const std::size_t length = end - first;
        stretch.resize(length * columns_);
        TargetRange(first * columns_, end * columns_, stretch.data());
        AnalyseTree(stretch, levels_, length, coefficients);
        for (std::size_t c = 0; c < columns_; ++c) {
            const double* from = coefficients.data() + c * length + (b * rows - first);
            std::copy(from, from + rows, leaves_.begin() + static_cast<std::ptrdiff_t>(c * leafStride_ + k * rows));
        }
    }
}

double SoundEncoder::WholePeakRatio() {
    if (!estimated_) {
        AnalyseWhole();
    }
    double peak = 0.0;
    for (std::size_t c = 0; c < columns_; ++c) {
        const double* column = leaves_.data() + c * leafStride_;
        for (std::size_t r = 0; r < blocks_ * static_cast<std::size_t>(rows_); ++r) {
            peak = std::max(peak, std::fabs(column[r]));
        }
    }
    return peak / kMaxSampleValue;
}

int FewestRows(std::size_t samples, int most, int levels) {
    const std::size_t n = std::max<std::size_t>(samples, 1);
    const std::size_t perRow = std::size_t{1} << levels;
    const std::size_t rowsNeeded = (n + perRow - 1) / perRow;
    const std::size_t blocks = (rowsNeeded + static_cast<std::size_t>(most) - 1) / static_cast<std::size_t>(most);
    return static_cast<int>((rowsNeeded + blocks - 1) / blocks);
}

ProgressFn TrialProgress(const ProgressFn& progress, int index, int count) {
    if (!progress) return {};
    return [&progress, index, count](double done) { progress((index + done) / count); };
}

EncodedSound EncodeAtChosenLevels(std::span<const std::int16_t> samples, int channels, int rate,
                                  const EncoderOptions& options, const ProgressFn& progress, std::size_t threads) {
    const auto fewestRows = [&](int most, int levels) { return FewestRows(samples.size(), most, levels); };
    const auto trialProgress = [&](int index, int count) { return TrialProgress(progress, index, count); };
    const auto encode = [&](int levels, int rows, bool mayLowerLevel, const ProgressFn& report, int guess = 0) {
        return EncodeAtLevels(samples, channels, rate, options, levels, rows, mayLowerLevel, report, threads, guess);
    };

    // The level count chosen for the sound: the default depth where the
    // sound fits it (no coefficient saturated) and starts without a burst;
    // else the two depths whose estimated errors (SoundEncoder::EstimateNoise)
    // are least, coded in full (others where samples would wrap), the better
    // kept. A few coefficients saturated at the edges of a loud sound can
    // cost less than a shallower transform; they are counted.
    const auto rowsFor = [&](int levels) {
        return options.Rows == kAutoRows ? fewestRows(RowsForLevels(levels), levels) : options.Rows;
    };
    // Each depth's encoder, kept after its estimate while it may be coded
    // in full (its analysis is then reused); its progress set when it is.
    constexpr std::size_t kDepths = kDefaultLevels + 1;
    std::array<std::unique_ptr<SoundEncoder>, kDepths> encoders;
    std::array<ProgressFn, kDepths> reports;
    std::array<double, kDepths> noise{};
    std::array<int, kDepths> steps{};
    const auto estimate = [&](int levels) {
        const auto d = static_cast<std::size_t>(levels);
        EncoderOptions fixed = options;
        fixed.Levels = levels;
        fixed.Rows = rowsFor(levels);
        encoders[d] = std::make_unique<SoundEncoder>(samples, fixed, reports[d], false, threads);
        const auto e = encoders[d]->EstimateNoise();
        noise[d] = e.Noise;
        steps[d] = e.Step;
        return e;
    };
    bool haveBest = false;
    EncodedSound best;
    const auto deepest = estimate(kDefaultLevels);
    // No transform at all keeps nothing from block to block: its estimate
    // is made on the estimate's blocks alone, gathered into a short sound,
    // at next to no cost. Where it would code the sound better (noise), the
    // deepest is not tried first.
    const auto none = [&] {
        const auto block = static_cast<std::size_t>(rowsFor(0));
        const std::size_t blocks = (samples.size() + block - 1) / block;
        std::vector<std::int16_t> excerpt;
        for (std::size_t b : EstimateBlocks(blocks)) {
            const std::span<const std::int16_t> part =
                samples.subspan(b * block, std::min(block, samples.size() - b * block));
            excerpt.insert(excerpt.end(), part.begin(), part.end());
        }
        EncoderOptions fixed = options;
        fixed.Levels = 0;
        fixed.Rows = rowsFor(0);
        SoundEncoder encoder(excerpt, fixed, {}, false, threads);
        auto e = encoder.EstimateNoise();
        if (!excerpt.empty()) {
            e.Noise *= static_cast<double>(samples.size()) / static_cast<double>(excerpt.size());
        }
        noise[0] = e.Noise;
        steps[0] = e.Step;
        return e;
    }();
    // (Errors below the rounding of the samples count as equal.)
    const double floor = static_cast<double>(samples.size()) / 12.0;
    // (At a step the caller fixed, no transform spends as many bits as it
    // needs, and its error says nothing of that.)
    // (The deepest fits where its coefficients fit on the estimate's blocks
    // and, analysed whole, everywhere.)
    const bool deepFirst =
        deepest.PeakRatio <= 1.0 &&
        (options.Step != kAutoStep || std::max(deepest.Noise, floor) <= std::max(none.Noise, floor)) &&
        encoders[kDefaultLevels]->WholePeakRatio() <= 1.0;
    if (deepFirst) {
        // Where the deepest transform's coefficients fit, it is coded in
        // full: most sounds end here.
        reports[kDefaultLevels] = trialProgress(0, 3);
        best = encoders[kDefaultLevels]->Run(channels, rate);
        encoders[kDefaultLevels].reset();
        const EncodeStats& first = best.Stats;
        const bool cleanStart = first.StartPeakError <= 2 * std::max(first.RestPeakError, 1);
        if (first.Saturated == 0 && first.Wrapped == 0 && first.LimitedSamples == 0 && cleanStart) {
            if (progress) progress(1.0);
            return best;
        }
        haveBest = first.Wrapped == 0;
    }
    // The depths by their estimates; only the best two encoders are kept.
    std::array<int, kDepths> order{};
    for (int levels = 0; levels <= kDefaultLevels; ++levels) order[static_cast<std::size_t>(levels)] = levels;
    const auto byNoise = [&](int a, int b) {
        return noise[static_cast<std::size_t>(a)] < noise[static_cast<std::size_t>(b)];
    };
    const auto keepBestTwo = [&] {
        std::array<int, kDepths> alive{};
        std::size_t count = 0;
        for (int levels : order) {
            if (encoders[static_cast<std::size_t>(levels)]) alive[count++] = levels;
        }
        std::stable_sort(alive.begin(), alive.begin() + static_cast<std::ptrdiff_t>(count), byNoise);
        for (std::size_t k = 2; k < count; ++k) encoders[static_cast<std::size_t>(alive[k])].reset();
    };
    keepBestTwo();
    // The error grows with the depth once the coefficients outgrow the
    // amplitudes: where a depth is estimated four times worse than the best
    // so far, the deeper ones are not estimated.
    for (int levels = 1; levels < kDefaultLevels; ++levels) {
        estimate(levels);
        keepBestTwo();
        double least = noise[static_cast<std::size_t>(levels)];
        for (int other = 0; other < levels; ++other) least = std::min(least, noise[static_cast<std::size_t>(other)]);
        least = std::min(least, noise[kDefaultLevels]);
        if (noise[static_cast<std::size_t>(levels)] > 4.0 * std::max(least, floor)) {
            for (int deeper = levels + 1; deeper < kDefaultLevels; ++deeper) {
                noise[static_cast<std::size_t>(deeper)] = std::numeric_limits<double>::infinity();
            }
            break;
        }
    }
    std::stable_sort(order.begin(), order.end(), byNoise);
    // The two best estimates are weighed again on the estimate's blocks at
    // the steps the search finds there (the estimate does not weigh the
    // coarser steps, which can make a shallower depth code a sound of a few
    // values, a square wave, far better), and the better one is coded in
    // full; the other too where the two come within a fifth of each other
    // or the first limited peaks or wrapped samples, which only the whole
    // sound shows. The better coding is kept.
    std::array<int, 2> pair{};
    std::size_t candidates = 0;
    for (int levels : order) {
        if (candidates == 2) break;
        if (levels == kDefaultLevels && deepFirst) continue;  // coded above
        pair[candidates++] = levels;
    }
    // A candidate's encoder, made where it was not kept, its step search
    // starting from its estimate's step.
    const auto prepare = [&](int levels) -> SoundEncoder& {
        const auto d = static_cast<std::size_t>(levels);
        if (!encoders[d] && levels == 0) {
            // No transform was estimated on an excerpt: its encoder needs
            // the sound, not a second estimate.
            EncoderOptions fixed = options;
            fixed.Levels = 0;
            fixed.Rows = rowsFor(0);
            encoders[d] = std::make_unique<SoundEncoder>(samples, fixed, reports[d], false, threads);
            encoders[d]->Analyse();
        } else if (!encoders[d]) {
            estimate(levels);  // (only the best two are kept)
        }
        encoders[d]->SearchFrom(steps[d]);
        return *encoders[d];
    };
    // Where the second estimate is twice the first's, it is not weighed.
    const auto estimated = [&](std::size_t k) { return std::max(noise[static_cast<std::size_t>(pair[k])], floor); };
    const bool weighBoth = candidates == 2 && estimated(1) < 2.0 * estimated(0);
    std::array<double, 2> fewNoise{};
    if (weighBoth) {
        for (std::size_t k = 0; k < 2; ++k) fewNoise[k] = prepare(pair[k]).FewStep().Noise;
        if (fewNoise[1] < fewNoise[0]) {
            std::swap(pair[0], pair[1]);
            std::swap(fewNoise[0], fewNoise[1]);
        }
    }
    for (std::size_t k = 0; k < candidates; ++k) {
        const auto d = static_cast<std::size_t>(pair[k]);
        reports[d] = trialProgress(1 + static_cast<int>(k), 3);
        SoundEncoder& encoder = prepare(pair[k]);
        EncodedSound trial = encoder.Run(channels, rate);
        // (Where the whole sound needed a much coarser step than the few
        // blocks, as the header's share of a sound of a few blocks makes it,
        // they weighed it wrongly.)
        const bool asWeighed = !weighBoth || trial.Stats.Step <= 1.1 * encoder.FewStep().Best;
        encoders[d].reset();
        if (trial.Stats.Wrapped != 0) continue;
        const bool clear = k == 0 && !haveBest && trial.Stats.LimitedSamples == 0 && asWeighed &&
                           (!weighBoth || fewNoise[1] >= 1.2 * std::max(fewNoise[0], floor));
        if (!haveBest || trial.Stats.SnrDb > best.Stats.SnrDb) best = std::move(trial);
        haveBest = true;
        if (clear) break;
    }
    // Where every depth coded wrapped samples (the peaks limited as far as
    // the passes go), no transform is coded: it never wraps.
    if (!haveBest) best = encode(0, rowsFor(0), false, trialProgress(2, 3), steps[0]);
    if (progress) progress(1.0);
    return best;
}

}  // namespace dravix::encoder
