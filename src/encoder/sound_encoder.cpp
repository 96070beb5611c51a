// SPDX-License-Identifier: MIT
#include "encoder/acm_encoder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "acm/acm_header.h"  // the header this writes: its magic, version and sample limit
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/block_decoder.h"
#include "decode/geometry.h"
#include "encoder/analysis.h"
#include "encoder/bit_sink.h"
#include "encoder/column_coder.h"
#include "platform/error.h"
#include "platform/host.h"

namespace dravix::encoder {
namespace {

constexpr int kMaxPasses = 12;
constexpr int kLimitPasses = 5;        // passes that may limit the peaks
constexpr int kTailRows = 32;          // analysis margin past the last block
constexpr int kWeightLevelLimit = 10;  // column weights measured up to here
constexpr int kMaxSampleValue = 32767;
constexpr int kMinSampleValue = -32768;

// The decoder of blocks of the given geometry, as a stream of the plain
// variant reads them (the encoder writes no raw blocks).
BlockDecoder MakeDecoder(int levels, int rows) {
    return BlockDecoder(BlockGeometry::Of(levels, rows), RawBlocks::None);
}

// The decoder's inverse transform alone, with its memory, for what the
// decoder makes of given coefficients (a block decoder also holds the
// amplitude table, which these measurements do not use: 128 KB cleared for
// each, several times per sound).
class Synthesis {
public:
    Synthesis(int levels, int rows)
        : geometry_(BlockGeometry::Of(levels, rows)),
          kernel_(BestTransformKernel()),
          block_(static_cast<std::size_t>(geometry_.BlockSize)),
          memory_(static_cast<std::size_t>(geometry_.TransformMemWords())),
          scratch_(static_cast<std::size_t>(levels > 0 ? geometry_.Columns : 0)) {}

    std::span<std::int32_t> Values() { return block_; }
    std::span<std::uint32_t> TransformMem() { return memory_; }
    void Transform() { TransformBlock(geometry_, kernel_, memory_.data(), scratch_.data(), block_.data()); }

private:
    BlockGeometry geometry_;
    TransformKernel kernel_;
    std::vector<std::int32_t> block_;
    std::vector<std::uint32_t> memory_;
    std::vector<std::uint32_t> scratch_;
};

// The decoder's response to all-zero coefficients (its offset step running
// through the levels), block by block until it settles to a constant.
struct OffsetResponse {
    std::vector<std::vector<std::int32_t>> Start;  // the first blocks
    std::int32_t Steady = 0;

    std::int32_t At(std::size_t block, std::size_t index) const {
        return block < Start.size() ? Start[block][index] : Steady;
    }
};

OffsetResponse MeasureOffset(int levels, int rows, std::size_t blocks) {
    OffsetResponse response;
    if (levels == 0) return response;
    Synthesis decoder(levels, rows);
    const std::span<std::int32_t> block = decoder.Values();
    for (std::size_t b = 0; b < blocks; ++b) {
        std::fill(block.begin(), block.end(), 0);
        decoder.Transform();
        std::vector<std::int32_t> values(block.begin(), block.end());
        const bool flat = std::all_of(values.begin(), values.end(), [&](std::int32_t v) { return v == values.back(); });
        if (flat && !response.Start.empty() && response.Start.back().back() == values.back()) {
            response.Steady = values.back();
            return response;
        }
        response.Start.push_back(std::move(values));
    }
    response.Steady = response.Start.empty() ? 0 : response.Start.back().back();
    return response;
}

// The energy that a unit coefficient in each block column puts into the
// decoder's output, relative to the mean over the columns: the weight of a
// column's squared error. Measured with the decoder itself on impulses.
struct ColumnEnergy {
    std::vector<double> Weights;
    double Mean = 1.0;  // the mean energy itself
};

ColumnEnergy ColumnWeights(int levels) {
    const std::size_t columns = std::size_t{1} << levels;
    ColumnEnergy result;
    std::vector<double>& weights = result.Weights;
    weights.assign(columns, 1.0);
    if (levels == 0 || levels > kWeightLevelLimit) return result;
    // A coefficient reaches the output over a few rows after its own (one
    // pair of delay a level): one block of 12 rows with the impulse in its
    // second row holds the whole response up to kWeightLevelLimit levels.
    constexpr int kRows = 12;
    constexpr std::size_t kImpulseRow = 1;
    Synthesis decoder(levels, kRows);
    const std::span<std::int32_t> block = decoder.Values();
    const std::span<std::uint32_t> memory = decoder.TransformMem();
    const std::size_t size = block.size();

    // A block of zeros for the offset alone, then the same with one
    // impulse; the difference is the impulse's response.
    std::fill(memory.begin(), memory.end(), 0u);
    std::fill(block.begin(), block.end(), 0);
    decoder.Transform();
    const std::vector<std::int32_t> base(block.begin(), block.end());
    double total = 0.0;
    for (std::size_t c = 0; c < columns; ++c) {
        std::fill(memory.begin(), memory.end(), 0u);
        std::fill(block.begin(), block.end(), 0);
        block[kImpulseRow * columns + c] = 1;
        decoder.Transform();
        double energy = 0.0;
        for (std::size_t i = 0; i < size; ++i) {
            const double d = static_cast<double>(block[i]) - base[i];
            energy += d * d;
        }
        weights[c] = energy;
        total += energy;
    }
    const double mean = total / static_cast<double>(columns);
    for (double& w : weights) w /= mean;
    result.Mean = mean;
    return result;
}

// How near the target rate the coding of the whole sound may stop short of
// it (or go past it) without another pass: 0.01 bits per sample, a few
// hundredths of a dB.
constexpr double kRateSlack = 0.01;

// The blocks whose coding estimates a level count's error: a few, spread
// evenly over the sound.
std::vector<std::size_t> EstimateBlocks(std::size_t blocks) {
    constexpr std::size_t kCount = 8;
    const std::size_t count = std::min(blocks, kCount);
    std::vector<std::size_t> picked(count);
    for (std::size_t i = 0; i < count; ++i) picked[i] = (2 * i + 1) * blocks / (2 * count);
    return picked;
}

// The step nearest a real one, within 1 .. kMaxSampleValue (a rate far off
// the target, as a sound of a few samples has, sends it far out of range).
int StepOf(double step) {
    if (!(step >= 1.0)) return 1;
    if (step >= kMaxSampleValue) return kMaxSampleValue;
    return static_cast<int>(std::lround(step));
}

// The smallest AmpPower p whose rebuilt range -2^p .. 2^p - 1 holds every
// level used.
std::uint32_t AmpPowerFor(int lowest, int highest) {
    std::uint32_t p = 0;
    while (p < 15 && (lowest < -(1 << p) || highest > (1 << p) - 1)) ++p;
    return p;
}

class Encoder {
public:
    // options: a fixed level count and rows. mayLowerLevel: loud passages
    // whose coefficients do not fit may be turned down (else they saturate
    // and the statistics say so).
    // threads: how many to code blocks on.
    Encoder(std::span<const std::int16_t> samples, const EncoderOptions& options, const ProgressFn& progress,
            bool mayLowerLevel, std::size_t threads)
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
            workers_.push_back(std::make_unique<Worker>(rows_, blockSize_, columns_));
        }
    }

    // The step search starts here (an estimate's step, say) instead of at a
    // fixed step: it finds the same finest step in fewer tries.
    void SearchFrom(int step) {
        firstGuess_ = std::clamp(step, 1, kMaxSampleValue);
        seeded_ = true;
    }

    EncodedSound Run(int channels, int rate) {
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
                                    count, [&](Worker&, std::size_t i) { body(i); }, 1);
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
                const double rateNow = static_cast<double>(8 * result.Bytes.size()) /
                                       static_cast<double>(std::max<std::size_t>(1, x_.size()));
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

    // A cheap estimate of how closely this level count codes the sound, to
    // choose among level counts without coding the sound at each: the
    // coefficients' error at the target rate on a sample of the blocks
    // (three steps tried; the rate falls by about a bit per sample, and the
    // error grows fourfold, with each doubling of the step), scaled to the
    // whole sound and to samples, plus the error that the decoder's silent
    // start leaves in the first block (its unquantised coefficients
    // synthesised from there).
    struct Estimate {
        double Noise = 0.0;      // squared error over the sound, in samples
        double PeakRatio = 0.0;  // the largest coefficient over full scale
        int Step = 1;
    };

    // Only the stretches around the estimate's blocks and the first block
    // are analysed, and PeakRatio covers those (WholePeakRatio covers the
    // whole sound); with no transform the whole sound costs no more, and
    // its samples are kept for the coding.
    Estimate EstimateNoise() {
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
                const double v = std::clamp(std::round(leaves_[c * leafStride_ + LeafRow(0) + r]),
                                            double{kMinSampleValue}, double{kMaxSampleValue});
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

    // The offset, the column weights and the per-block gains that every
    // analysis and pass starts from.
    void PrepareWeights() {
        offset_ = MeasureOffset(levels_, rows_, blocks_);
        const ColumnEnergy energy = ColumnWeights(levels_);
        weights_ = energy.Weights;
        weightMean_ = energy.Mean;
        gains_.assign(blocks_, 1.0);
        shrinks_.assign(blocks_, 1.0);
    }

    // The whole sound's target and coefficients, kept for the first pass.
    void AnalyseWhole() {
        BuildTarget();
        AnalyseTree(target_, levels_, extRows_, leaves_);
        WholeLeaves();
        estimated_ = true;
    }

    // The coefficients of the whole sound, as a first pass makes them.
    void Analyse() {
        PrepareWeights();
        AnalyseWhole();
    }

    // The largest coefficient over full scale, of the whole sound's
    // analysis (made here where the estimate analysed stretches only).
    double WholePeakRatio() {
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

private:
    // The coefficients of the first block and of `picked` alone, side by
    // side in leaves_ (LeafRow): each is analysed from a stretch of the
    // target reaching kStretchMargin rows past it on either side. The
    // analysis forgets its edges by a factor of 3 - 2 sqrt 2 per pair, so
    // these rows come out as the whole sound's analysis gives them to well
    // below the rounding of an estimate.
    void AnalyseStretches(const std::vector<std::size_t>& picked) {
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

    // leaves_ holds every block's coefficients, column by column.
    void WholeLeaves() {
        leafStride_ = extRows_;
        leafRow_.clear();
    }

    // Where block b's rows start in each column of leaves_.
    std::size_t LeafRow(std::size_t b) const {
        return leafRow_.empty() ? b * static_cast<std::size_t>(rows_) : leafRow_[b];
    }

    // The target of the coefficients' synthesis for one pass.
    void BuildTarget() {
        target_.resize(extRows_ * columns_);
        TargetRange(0, target_.size(), target_.data());
    }

    // The target's values first .. end - 1 into out.
    void TargetRange(std::size_t first, std::size_t end, double* out) const {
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

    // A sample within the peak limit.
    double Limited(std::int16_t sample) const { return std::clamp<int>(sample, -peakLimit_ - 1, peakLimit_); }

    // The gain of the sound at sample i: block gains joined linearly between
    // block centres.
    double GainAt(double i, double block) const {
        const double pos = i / block - 0.5;
        if (pos <= 0.0) return gains_.front();
        const auto b = static_cast<std::size_t>(pos);
        if (b + 1 >= gains_.size()) return gains_.back();
        const double f = pos - static_cast<double>(b);
        return gains_[b] * (1.0 - f) + gains_[b + 1] * f;
    }

    void PullBackGains() {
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

    // What one thread needs to code blocks.
    struct Worker {
        explicit Worker(int rows, std::size_t blockSize, std::size_t columns)
            : Chooser(rows),
              T(static_cast<std::size_t>(rows)),
              Levels(blockSize),
              Codes(columns),
              Bits(columns) {}
        ColumnChooser Chooser;
        std::vector<double> T;
        std::vector<int> Levels;
        std::vector<int> Codes;
        std::vector<std::int64_t> Bits;  // payload bits per column
    };

    struct BlockCoding {
        BitSink Bits;
        std::uint64_t BitCount = 0;  // as written (or as it would be)
        std::uint64_t Saturated = 0;
        double PeakRatio = 0.0;   // the largest value over the amplitude limit
        double Distortion = 0.0;  // weighted squared error of the coefficients
        std::array<std::uint16_t, 32> CodeUse{};
    };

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

    BlockSample SampleOf(std::vector<std::size_t> blocks) const {
        BlockSample sample(std::move(blocks));
        for (std::size_t b : sample.Blocks) sample.Samples += std::min(blockSize_, x_.size() - b * blockSize_);
        return sample;
    }

    double RateAt(BlockSample& sample, int step) {
        for (const auto& [s, r, d] : sample.Tried) {
            if (s == step) {
                sample.Distortion = d;
                return r;
            }
        }
        ParallelFor(sample.Blocks.size(), [&](Worker& w, std::size_t i) {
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

    // The finest step whose coding of the sample stays within the target
    // rate, searched from `guess`; kMaxSampleValue where none does.
    // `least` is the first move toward the open end of the bracket.
    int FinestStep(BlockSample& sample, double target, int guess, double least, double rateSlack = 0.0) {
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
                guess = std::clamp(static_cast<int>(std::lround(std::sqrt(static_cast<double>(fine) * coarse))),
                                   fine + 1, coarse - 1);
            }
        }
        return coarse;
    }

    // The finest step within the rate is not always the one with the least
    // error: where fixed-width codings clamp the sound's peaks to keep
    // within it, a slightly coarser step that holds them can do better, and
    // a sound made of a few values (a square wave) can come out exact at a
    // much coarser one. Coarser steps than `finest` are weighed by their
    // error on the sample; returns the best.
    int CoarserStep(BlockSample& sample, double target, int finest) {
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

public:
    // The step of the estimate's few blocks (EstimateBlocks): the finest
    // within the target rate, then the best of the coarser ones, and the
    // error there, in squared sample values over the whole sound. A depth
    // chosen from an estimate is weighed by it before it is coded in full.
    struct FewBlockStep {
        int Finest = 0;
        int Best = 0;
        double Noise = 0.0;
    };

    const FewBlockStep& FewStep() {
        if (fewStep_.Finest > 0) return fewStep_;
        if (!fewSample_) fewSample_ = std::make_unique<BlockSample>(SampleOf(EstimateBlocks(blocks_)));
        BlockSample& few = *fewSample_;
        const double target = options_.TargetBitsPerSample;
        fewStep_.Finest = FinestStep(few, target, firstGuess_, 1.03);
        fewStep_.Best =
            fewStep_.Finest >= kMaxSampleValue ? fewStep_.Finest : CoarserStep(few, target, fewStep_.Finest);
        RateAt(few, fewStep_.Best);
        const double toSamples = weightMean_ / std::exp2(2.0 * levels_);
        fewStep_.Noise = few.Distortion * toSamples * static_cast<double>(x_.size()) /
                             static_cast<double>(std::max<std::uint64_t>(few.Samples, 1)) +
                         startNoise_;
        return fewStep_;
    }

private:
    // The finest step, on a grid of quarter octaves, whose coding of a
    // sample of the blocks stays within the target rate (or a coarser one
    // with less error).
    int SearchStep() {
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

    EncodedSound RunPass(int channels, int rate, bool lastPass) {
        wrappedBlocks_.clear();
        saturatedBlocks_.clear();
        std::fill(shrinks_.begin(), shrinks_.end(), 1.0);

        EncodedSound result;
        EncodeStats& stats = result.Stats;
        BitSink out;
        const std::vector<std::uint8_t> header =
            AcmHeaderBytes(static_cast<std::uint32_t>(x_.size()), channels, rate, levels_, rows_);
        for (std::uint8_t byte : header) out.Put(byte, 8);

        BlockDecoder decoder = MakeDecoder(levels_, rows_);
        const std::span<const std::int32_t> values = std::as_const(decoder).Values();
        const std::span<std::uint32_t> memory = decoder.TransformMem();
        std::vector<std::uint32_t> savedMem(memory.size());
        std::vector<std::uint8_t> blockBytes;
        std::vector<std::uint8_t> pcm(2 * blockSize_);
        result.Decoded.resize(x_.size());

        // Every block's coding is chosen first (in parallel: it does not
        // depend on the decoder's state), then the blocks are decoded in order.
        std::vector<BlockCoding> codings;
        if (readyStep_ == step_ && ready_.size() == blocks_) {
            codings = std::move(ready_);  // coded so by the step search
        } else {
            codings.resize(blocks_);
            ParallelFor(blocks_, [&](Worker& w, std::size_t b) { CodeBlock(b, 1.0, step_, w, codings[b]); });
        }
        ready_.clear();
        readyStep_ = 0;

        // The decoder reads the blocks as first coded one after the other,
        // as it reads a stream; a block coded again (below) it reads alone,
        // from its own first bit. Each is checked to take exactly its bits.
        BitSink firstCodings;
        for (const BlockCoding& coding : codings) firstCodings.Append(coding.Bits);
        std::vector<std::uint8_t> firstBytes;
        firstCodings.CopyPadded(firstBytes, 8);
        MemoryByteSource firstSource(firstBytes);
        BitReader firstReader(firstSource);

        const std::size_t progressEvery = std::max<std::size_t>(1, blocks_ / 50);
        for (std::size_t b = 0; b < blocks_; ++b) {
            if (progress_ && b % progressEvery == 0) {
                progress_(static_cast<double>(b) / static_cast<double>(blocks_) * 0.999);
            }
            const std::size_t first = b * blockSize_;
            const std::size_t count = std::min(blockSize_, x_.size() - first);
            std::copy(memory.begin(), memory.end(), savedMem.begin());

            BlockCoding& coding = codings[b];
            BitSink& block = coding.Bits;
            double shrink = 1.0;
            for (int attempt = 0;; ++attempt) {
                if (attempt > 0) CodeBlock(b, shrink, step_, *workers_[0], coding);

                UnpackResult unpacked;
                std::uint64_t consumed = 0;
                if (attempt == 0) {
                    const std::uint64_t start = firstReader.BitPosition();
                    unpacked = decoder.Unpack(firstReader);
                    consumed = firstReader.BitPosition() - start;
                } else {
                    block.CopyPadded(blockBytes, 8);
                    MemoryByteSource source(blockBytes);
                    BitReader reader(source);
                    unpacked = decoder.Unpack(reader);
                    consumed = reader.BitPosition();
                }
                if (unpacked.Complete) decoder.Transform();
                if (!unpacked.Complete || consumed != block.BitLength()) {
                    Raise("Internal error: the decoder did not read block " + std::to_string(b) + " as it was written");
                }

                // Samples that would wrap at 16 bits.
                int over = 0;
                std::uint64_t wraps = 0;
                for (std::size_t i = 0; i < count; ++i) {
                    const std::int32_t value = values[i] >> levels_;
                    const int excess = std::max(value - kMaxSampleValue, kMinSampleValue - value);
                    if (excess > 0) {
                        ++wraps;
                        over = std::max(over, excess);
                    }
                }
                if (wraps > 0 && lastPass && mayLowerLevel_ && attempt < 24 && levels_ > 0) {
                    // Last resort: this block's coefficients alone, scaled
                    // down until nothing wraps.
                    std::copy(savedMem.begin(), savedMem.end(), memory.begin());
                    shrink *= 0.85;
                    shrinks_[b] = shrink;
                    continue;
                }
                if (wraps > 0) {
                    wrappedBlocks_.emplace_back(b, over);
                    stats.Wrapped += wraps;
                }
                stats.Saturated += coding.Saturated;
                if (coding.Saturated > 0) saturatedBlocks_.emplace_back(b, coding.PeakRatio);
                for (std::size_t c = 0; c < 32; ++c) stats.CodeUse[c] += coding.CodeUse[c];
                break;
            }

            // The samples as the decoder delivers them.
            StoreSamples(values.data(), pcm.data(), static_cast<std::int32_t>(count), levels_);
            for (std::size_t i = 0; i < count; ++i) {
                result.Decoded[first + i] =
                    static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8));
            }
            out.Append(block);
        }

        std::vector<std::uint8_t> bytes = out.PaddedBytes();
        if (options_.Sfad) {
            std::vector<std::uint8_t> prefixed;
            prefixed.reserve(8 + options_.SfadLength + bytes.size());
            for (char c : {'S', 'F', 'A', 'D'}) prefixed.push_back(static_cast<std::uint8_t>(c));
            for (int shift = 24; shift >= 0; shift -= 8) {
                prefixed.push_back(static_cast<std::uint8_t>(options_.SfadLength >> shift));
            }
            prefixed.resize(prefixed.size() + options_.SfadLength, 0);
            prefixed.insert(prefixed.end(), bytes.begin(), bytes.end());
            bytes.swap(prefixed);
        }
        result.Bytes = std::move(bytes);
        return result;
    }

    // Chooses the codings of block b (its coefficients scaled by shrink) at
    // the given step and writes the block.
    // Where `write` is false only the bit count and distortion are made
    // (the step search needs no more).
    void CodeBlock(std::size_t b, double shrink, int step, Worker& w, BlockCoding& out, bool write = true) const {
        // Amplitudes level * step must stay 16-bit numbers.
        const int maxLevel = std::max(1, kMaxSampleValue / step);
        const int minLevel = std::min(-1, kMinSampleValue / step);
        const double inv = shrink / step;
        const std::size_t rows = static_cast<std::size_t>(rows_);
        int lowest = 0;
        int highest = 0;
        double peak = 0.0;
        out.Saturated = 0;
        out.Distortion = 0.0;
        out.CodeUse.fill(0);
        for (std::size_t c = 0; c < columns_; ++c) {
            const double* column = leaves_.data() + c * leafStride_ + LeafRow(b);
            for (std::size_t r = 0; r < rows; ++r) {
                w.T[r] = column[r] * inv;
                peak = std::max(peak, std::fabs(w.T[r]));
            }
            int* levels = w.Levels.data() + c * rows;
            const ColumnChooser::Choice choice =
                w.Chooser.Choose(w.T.data(), weights_[c], options_.Lambda, minLevel, maxLevel, levels);
            w.Codes[c] = choice.code;
            w.Bits[c] = choice.bits;
            ++out.CodeUse[static_cast<std::size_t>(choice.code)];
            out.Saturated += static_cast<std::uint64_t>(choice.clamped);
            out.Distortion += (choice.cost - options_.Lambda * static_cast<double>(choice.bits)) * step * step;
            for (std::size_t r = 0; r < rows; ++r) {
                lowest = std::min(lowest, levels[r]);
                highest = std::max(highest, levels[r]);
            }
        }
        out.PeakRatio = peak / (maxLevel + 0.5);
        out.BitCount = 20;  // the AmpPower and the step
        for (std::size_t c = 0; c < columns_; ++c) out.BitCount += kCodeBits + static_cast<std::uint64_t>(w.Bits[c]);
        if (!write) return;
        out.Bits.Clear();
        out.Bits.Put(AmpPowerFor(lowest, highest), 4);
        out.Bits.Put(static_cast<std::uint32_t>(step), 16);
        for (std::size_t c = 0; c < columns_; ++c) {
            WriteColumn(out.Bits, w.Codes[c], w.Levels.data() + c * rows, rows_);
        }
    }

    // Runs fn(worker, i) for i in [0, count), spread over the threads.
    template <typename Fn>
    void ParallelFor(std::size_t count, Fn fn, std::size_t perThread = 8) {
        const std::size_t threads = std::min<std::size_t>(workers_.size(), (count + perThread - 1) / perThread);
        if (threads <= 1) {
            for (std::size_t i = 0; i < count; ++i) fn(*workers_[0], i);
            return;
        }
        std::vector<std::thread> pool;
        pool.reserve(threads);
        for (std::size_t k = 0; k < threads; ++k) {
            pool.emplace_back([&, k] {
                const std::size_t first = count * k / threads;
                const std::size_t last = count * (k + 1) / threads;
                for (std::size_t i = first; i < last; ++i) fn(*workers_[k], i);
            });
        }
        for (std::thread& thread : pool) thread.join();
    }

    void FinishStats(EncodedSound& result) const {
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

    std::span<const std::int16_t> x_;
    EncoderOptions options_;
    const ProgressFn& progress_;
    bool mayLowerLevel_;
    int levels_;
    int rows_;
    std::size_t columns_;
    std::size_t blockSize_;
    std::size_t blocks_;
    std::size_t extRows_;
    OffsetResponse offset_;
    std::vector<double> weights_;
    double weightMean_ = 1.0;  // the mean energy of a unit coefficient (ColumnWeights)
    std::vector<double> gains_;
    std::vector<double> shrinks_;      // per block, the last resort's scale
    int peakLimit_ = kMaxSampleValue;  // samples beyond +-this are limited to it
    std::vector<double> target_;
    std::vector<double> leaves_;
    std::size_t leafStride_ = 0;        // values per column of leaves_
    std::vector<std::size_t> leafRow_;  // per block (LeafRow), where only some were analysed
    std::vector<std::pair<std::size_t, int>> wrappedBlocks_;
    int step_ = 1;
    int firstGuess_ = 16;                     // the step search's first step
    FewBlockStep fewStep_;                    // made once (FewStep)
    std::unique_ptr<BlockSample> fewSample_;  // the estimate's blocks and the steps tried on them
    std::vector<BlockCoding> ready_;          // every block coded at readyStep_ by the step search
    int readyStep_ = 0;
    double startNoise_ = 0.0;  // the estimate's error of the silent start
    bool seeded_ = false;      // it comes from an estimate
    bool estimated_ = false;   // EstimateNoise ran: leaves_ hold the sound's coefficients
    std::vector<std::pair<std::size_t, double>> saturatedBlocks_;
    std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace

std::vector<std::uint8_t> AcmHeaderBytes(std::uint32_t sampleCount, int channels, int rate, int levels, int rows) {
    BitSink sink;
    sink.Put(kAcmMagic, 24);
    sink.Put(kAcmVersion, 8);
    sink.Put(sampleCount, 32);
    sink.Put(static_cast<std::uint32_t>(channels), 16);
    sink.Put(static_cast<std::uint32_t>(rate), 16);
    sink.Put(static_cast<std::uint32_t>(levels) | static_cast<std::uint32_t>(rows) << 4, 16);
    return sink.PaddedBytes();
}

EncoderOptions OptionsForMode(EncoderOptions options) {
    switch (options.Mode) {
        case EncodeMode::Lossy:
            break;
        case EncodeMode::NearLossless:
            options.Levels = 1;
            options.Step = 1;
            options.Lambda = 1e-9;  // least error first, then fewest bits
            break;
        case EncodeMode::Lossless:
            options.Levels = 0;
            options.Step = 1;
            options.Lambda = 1e-9;
            break;
    }
    return options;
}

void ValidateOptions(const EncoderOptions& options) {
    if (options.Levels != kAutoLevels && (options.Levels < 0 || options.Levels > 15)) {
        Raise("Levels must be 0 to 15");
    }
    if (options.Rows != kAutoRows && (options.Rows < 1 || options.Rows > 4095)) Raise("Rows must be 1 to 4095");
    if (options.Levels == kAutoLevels && options.Mode != EncodeMode::Lossy) {
        Raise("The lossless modes have a level count of their own");
    }
    if (options.Step != kAutoStep && (options.Step < 1 || options.Step > 32767)) {
        Raise("The step must be 1 to 32767");
    }
    if (options.Step == kAutoStep && !(options.TargetBitsPerSample > 0.0)) Raise("The target rate must be positive");
    if (!(options.Lambda >= 0.0)) Raise("Lambda must not be negative");
}

EncodedSound EncodeAcm(std::span<const std::int16_t> samples, int channels, int rate, const EncoderOptions& options,
                       const ProgressFn& progress) {
    ValidateOptions(options);
    if (channels < 1 || channels > 65535) Raise("The channel count must be 1 to 65535");
    if (rate < 0 || rate > 65535)
        Raise("The sample rate " + std::to_string(rate) + " does not fit the ACM header (at most 65535)");
    if (samples.size() > kMaxSampleCount) Raise(kSampleCountTooLargeMessage);
    // As many threads as the process may run at once (its affinity mask and
    // CPU quota), up to 8: more on fewer processors only cost their start.
    const std::size_t threads = std::clamp<std::size_t>(platform::UsableProcessors(), 1, 8);
    // The least rows that need as many blocks of at most `most` rows: the
    // last block then codes few rows past the end, which cost bits like the
    // others (a column's coding covers all its rows).
    const auto fewestRows = [n = std::max<std::size_t>(samples.size(), 1)](int most, int levels) {
        const std::size_t perRow = std::size_t{1} << levels;
        const std::size_t rowsNeeded = (n + perRow - 1) / perRow;
        const std::size_t blocks = (rowsNeeded + static_cast<std::size_t>(most) - 1) / static_cast<std::size_t>(most);
        return static_cast<int>((rowsNeeded + blocks - 1) / blocks);
    };
    const auto encode = [&](int levels, int rows, bool mayLowerLevel, const ProgressFn& report, int guess = 0) {
        EncoderOptions fixed = options;
        fixed.Levels = levels;
        fixed.Rows = rows;
        Encoder encoder(samples, fixed, report, mayLowerLevel, threads);
        if (guess > 0) encoder.SearchFrom(guess);
        return encoder.Run(channels, rate);
    };
    // The progress of one of `count` trials.
    const auto trialProgress = [&](int index, int count) -> ProgressFn {
        if (!progress) return {};
        return [&progress, index, count](double done) { progress((index + done) / count); };
    };

    if (options.Mode == EncodeMode::Lossless && options.Rows == kAutoRows) {
        // Level 0 codes each block's samples with the widths they need; the
        // block head and code (25 bits) shrink per sample with longer
        // blocks, short blocks follow the sound's level more closely. The
        // smallest file is kept. With up to 4095 rows a block costs at most
        // 16 bits a sample and 25 bits, and its padding at most 16 bits.
        constexpr int kChoices = static_cast<int>(std::size(kLosslessRowChoices));
        EncodedSound best;
        for (int k = 0; k < kChoices; ++k) {
            const int rows = fewestRows(kLosslessRowChoices[k], options.Levels);
            EncodedSound trial = encode(options.Levels, rows, true, trialProgress(k, kChoices));
            if (k == 0 || trial.Bytes.size() < best.Bytes.size()) best = std::move(trial);
        }
        return best;
    }
    if (options.Levels != kAutoLevels) {
        const int rows =
            options.Rows == kAutoRows ? fewestRows(RowsForLevels(options.Levels), options.Levels) : options.Rows;
        return encode(options.Levels, rows, true, progress);
    }

    // The level count chosen for the sound: the default depth where the
    // sound fits it (no coefficient saturated) and starts without a burst;
    // else the two depths whose estimated errors (Encoder::EstimateNoise) are
    // least, coded in full (others where samples would wrap), the better
    // kept. A few coefficients saturated at the edges of a loud sound can
    // cost less than a shallower transform; they are counted.
    const auto rowsFor = [&](int levels) {
        return options.Rows == kAutoRows ? fewestRows(RowsForLevels(levels), levels) : options.Rows;
    };
    // Each depth's encoder, kept after its estimate while it may be coded
    // in full (its analysis is then reused); its progress set when it is.
    constexpr std::size_t kDepths = kDefaultLevels + 1;
    std::array<std::unique_ptr<Encoder>, kDepths> encoders;
    std::array<ProgressFn, kDepths> reports;
    std::array<double, kDepths> noise{};
    std::array<int, kDepths> steps{};
    const auto estimate = [&](int levels) {
        const auto d = static_cast<std::size_t>(levels);
        EncoderOptions fixed = options;
        fixed.Levels = levels;
        fixed.Rows = rowsFor(levels);
        encoders[d] = std::make_unique<Encoder>(samples, fixed, reports[d], false, threads);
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
        Encoder encoder(excerpt, fixed, {}, false, threads);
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
    const auto prepare = [&](int levels) -> Encoder& {
        const auto d = static_cast<std::size_t>(levels);
        if (!encoders[d] && levels == 0) {
            // No transform was estimated on an excerpt: its encoder needs
            // the sound, not a second estimate.
            EncoderOptions fixed = options;
            fixed.Levels = 0;
            fixed.Rows = rowsFor(0);
            encoders[d] = std::make_unique<Encoder>(samples, fixed, reports[d], false, threads);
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
        Encoder& encoder = prepare(pair[k]);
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
