// SPDX-License-Identifier: MIT
// The passes over one sound: the target (the samples at the decoder's
// scale, the offset off, the gains and the peak limit applied) analysed,
// the step found, the blocks written, and the statistics of the result.
#include "encoder/sound_encoder.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

#include "encoder/analysis.h"

namespace dravix::encoder {
namespace {

constexpr int kMaxPasses = 12;
constexpr int kLimitPasses = 5;  // passes that may limit the peaks
constexpr int kTailRows = 32;    // analysis margin past the last block

}  // namespace

SoundEncoder::SoundEncoder(std::span<const std::int16_t> samples, const EncoderOptions& options,
                           const ProgressFn& progress, bool mayLowerLevel, std::size_t threads)
    : x_(samples),
      options_(options),
      progress_(progress),
      mayLowerLevel_(mayLowerLevel),
      levels_(options.Levels),
      rows_(options.Rows),
      columns_(std::size_t{1} << options.Levels),
      blockSize_(static_cast<std::size_t>(options.Rows) << options.Levels),
      blocks_((samples.size() + blockSize_ - 1) / blockSize_),
      extRows_(blocks_ * static_cast<std::size_t>(rows_) +
               (options.Levels > 0 ? static_cast<std::size_t>(kTailRows) : 0)),
      workers_() {
    for (std::size_t k = 0; k < threads; ++k) {
        workers_.push_back(std::make_unique<BlockWorker>(rows_, blockSize_, columns_));
    }
}

EncodedSound SoundEncoder::Run(int channels, int rate) {
    // After an estimate the first pass's coefficients are at hand.
    const bool analysed = estimated_;
    if (!analysed) {
        PrepareWeights();
    }

    EncodedSound result;
    step_ = options_.Step;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
        const bool last = pass + 1 == kMaxPasses;
        if (pass > 0 || !analysed) {
            BuildTarget();
            AnalyseTree(target_, levels_, extRows_, leaves_,
                        [this](std::size_t count, const std::function<void(std::size_t)>& body) {
                            ParallelFor(
                                count, [&](BlockWorker&, std::size_t i) { body(i); }, 1);
                        });
            WholeLeaves();
        }
        if (pass == 0 && options_.Step == kAutoStep) step_ = SearchStep();
        result = RunPass(channels, rate, last);
        // The step was chosen on a sample of the blocks; where the whole
        // sound came out above the target rate (by more than the search
        // lets the whole sound's blocks come within it: the header, say),
        // a coarser step. Where the rate stays level from one step to
        // the next (the fixed-width codings hold it), each move goes
        // twice as far as the one before.
        double lastRate = -1.0;
        int least = 1;
        for (int retry = 0; retry < 4 && options_.Step == kAutoStep && step_ < kMaxSampleValue; ++retry) {
            const double rateNow =
                static_cast<double>(8 * result.Bytes.size()) / static_cast<double>(std::max<std::size_t>(1, x_.size()));
            const double excess = rateNow - options_.TargetBitsPerSample;
            if (excess <= kRateSlack) break;
            if (rateNow == lastRate) least *= 2;
            lastRate = rateNow;
            const int coarser = StepOf(std::ceil(step_ * std::exp2(excess)));
            step_ = std::min(std::max(coarser, step_ + least), kMaxSampleValue);
            result = RunPass(channels, rate, last);
        }
        result.Stats.Step = step_;
        result.Stats.Passes = pass + 1;
        if (mayLowerLevel_) {
            if (last || (wrappedBlocks_.empty() && saturatedBlocks_.empty())) break;
            PullBackGains();
        } else {
            // Samples at full scale wrap where the coding's error goes
            // past the 16-bit range: the peaks alone (not the passage)
            // are limited below it by that much, and the sound coded
            // again.
            if (wrappedBlocks_.empty() || pass + 1 >= kLimitPasses) break;
            int over = 0;
            for (const auto& wrapped : wrappedBlocks_) over = std::max(over, wrapped.second);
            peakLimit_ = std::max(peakLimit_ / 2, peakLimit_ - (3 * over) / 2 - 16);
        }
    }
    FinishStats(result);
    if (progress_) progress_(1.0);
    return result;
}

void SoundEncoder::PrepareWeights() {
    offset_ = MeasureOffset(levels_, rows_, blocks_);
    const ColumnEnergy energy = ColumnWeights(levels_);
    weights_ = energy.Weights;
    weightMean_ = energy.Mean;
    gains_.assign(blocks_, 1.0);
    shrinks_.assign(blocks_, 1.0);
}

void SoundEncoder::AnalyseWhole() {
    BuildTarget();
    AnalyseTree(target_, levels_, extRows_, leaves_);
    WholeLeaves();
    estimated_ = true;
}

void SoundEncoder::Analyse() {
    PrepareWeights();
    AnalyseWhole();
}

void SoundEncoder::WholeLeaves() {
    leafStride_ = extRows_;
    leafRow_.clear();
}

void SoundEncoder::BuildTarget() {
    target_.resize(extRows_ * columns_);
    TargetRange(0, target_.size(), target_.data());
}

void SoundEncoder::TargetRange(std::size_t first, std::size_t end, double* out) const {
    const std::size_t length = extRows_ * columns_;
    const double scale = static_cast<double>(1u << levels_);
    const double half = levels_ > 0 ? scale / 2.0 : 0.0;
    const std::size_t n = std::min(x_.size(), length);
    const double block = static_cast<double>(blockSize_);
    const bool unity = std::all_of(gains_.begin(), gains_.end(), [](double g) { return g == 1.0; });
    // The decoder's own response to zero coefficients comes off: block
    // by block at the start, then a constant.
    const std::size_t started = std::min(length, offset_.Start.size() * blockSize_);
    const double steady = offset_.Steady;
    const auto offsetAt = [&](std::size_t i) {
        return i < started ? static_cast<double>(offset_.Start[i / blockSize_][i % blockSize_]) : steady;
    };
    for (std::size_t i = first; i < std::min({started, n, end}); ++i) {
        const double sample = unity ? Limited(x_[i]) : Limited(x_[i]) * GainAt(static_cast<double>(i), block);
        out[i - first] = (sample * scale + half) - offsetAt(i);
    }
    const std::size_t from = std::max(first, started);
    const std::size_t to = std::min(n, end);
    if (unity) {
        const int high = peakLimit_;
        const int low = -peakLimit_ - 1;
        for (std::size_t i = from; i < to; ++i) {
            const double sample = std::clamp<int>(x_[i], low, high);
            out[i - first] = (sample * scale + half) - steady;
        }
    } else {
        for (std::size_t i = from; i < to; ++i) {
            const double sample = Limited(x_[i]) * GainAt(static_cast<double>(i), block);
            out[i - first] = (sample * scale + half) - steady;
        }
    }
    // Past the end the sound fades out, so that the last block codes no
    // edge the listener never hears.
    const double last = !x_.empty() ? Limited(x_.back()) * GainAt(static_cast<double>(x_.size() - 1), block) : 0.0;
    for (std::size_t i = std::max(first, n); i < end; ++i) {
        const double sample = last * std::exp(-static_cast<double>(i - x_.size() + 1) / 48.0);
        out[i - first] = (sample * scale + half) - offsetAt(i);
    }
}

double SoundEncoder::GainAt(double i, double block) const {
    const double pos = i / block - 0.5;
    if (pos <= 0.0) return gains_.front();
    const auto b = static_cast<std::size_t>(pos);
    if (b + 1 >= gains_.size()) return gains_.back();
    const double f = pos - static_cast<double>(b);
    return gains_[b] * (1.0 - f) + gains_[b + 1] * f;
}

void SoundEncoder::PullBackGains() {
    // Coefficients beyond the amplitude limit: the block (and half as
    // much its neighbours) goes down by the excess.
    for (const auto& [block, ratio] : saturatedBlocks_) {
        const double factor = std::clamp(0.985 / ratio, 0.25, 0.995);
        gains_[block] *= factor;
        if (block > 0) gains_[block - 1] *= std::sqrt(factor);
        if (block + 1 < gains_.size()) gains_[block + 1] *= std::sqrt(factor);
    }
    for (const auto& [block, over] : wrappedBlocks_) {
        // The sample went past the limit by `over`; take the block down
        // by at least that, and by more on each retry.
        const double factor = std::clamp(1.0 - (2.0 * over + 16.0) / 32768.0, 0.5, 0.995);
        gains_[block] *= factor;
    }
}

void SoundEncoder::FinishStats(EncodedSound& result) const {
    EncodeStats& stats = result.Stats;
    stats.Samples = x_.size();
    stats.StreamBits = 8 * static_cast<std::uint64_t>(result.Bytes.size());
    stats.BitsPerSample = x_.empty() ? 0.0 : static_cast<double>(stats.StreamBits) / static_cast<double>(x_.size());
    double signal = 0.0;
    double noise = 0.0;
    int peak = 0;
    for (std::size_t i = 0; i < x_.size(); ++i) {
        const int d = result.Decoded[i] - x_[i];
        peak = std::max(peak, std::abs(d));
        signal += static_cast<double>(x_[i]) * x_[i];
        noise += static_cast<double>(d) * d;
    }
    stats.PeakError = peak;
    stats.Levels = levels_;
    stats.Rows = rows_;
    const std::size_t start = std::min(x_.size(), std::size_t{4} << levels_);
    for (std::size_t i = 0; i < x_.size(); ++i) {
        const int d = std::abs(result.Decoded[i] - x_[i]);
        int& into = i < start ? stats.StartPeakError : stats.RestPeakError;
        into = std::max(into, d);
    }
    // The level changes: the gains of the passes and the blocks scaled
    // down alone, sample by sample.
    double lowest = 1.0;
    const double block = static_cast<double>(blockSize_);
    for (std::size_t i = 0; i < x_.size(); ++i) {
        const double gain = GainAt(static_cast<double>(i), block) * shrinks_[i / blockSize_];
        if (gain < 0.9999) {
            ++stats.LevelLoweredSamples;
            lowest = std::min(lowest, gain);
        }
    }
    stats.LevelLoweredDb = -20.0 * std::log10(lowest);
    stats.PeakLimit = peakLimit_;
    for (std::int16_t sample : x_) {
        if (sample > peakLimit_ || sample < -peakLimit_ - 1) ++stats.LimitedSamples;
    }
    stats.SnrDb =
        noise == 0.0 ? std::numeric_limits<double>::infinity() : 10.0 * std::log10(std::max(signal, 1.0) / noise);
}

EncodedSound EncodeAtLevels(std::span<const std::int16_t> samples, int channels, int rate,
                            const EncoderOptions& options, int levels, int rows, bool mayLowerLevel,
                            const ProgressFn& report, std::size_t threads, int guess) {
    EncoderOptions fixed = options;
    fixed.Levels = levels;
    fixed.Rows = rows;
    SoundEncoder encoder(samples, fixed, report, mayLowerLevel, threads);
    if (guess > 0) encoder.SearchFrom(guess);
    return encoder.Run(channels, rate);
}
}  // namespace dravix::encoder
