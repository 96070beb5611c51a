// SPDX-License-Identifier: MIT
// The coding of one sound at a fixed level count and row count: its passes
// (the target built and analysed, the step found, every block coded and
// written, the peaks or the level pulled back where samples would wrap),
// and the estimate of its error that the choice of the level count weighs.
// The class's stages are defined in files of their own: the passes, the
// target and the statistics in sound_encoder.cpp, the estimate in
// level_choice.cpp, the step search in step_search.cpp, a block's coding in
// block_coding.cpp and the stream in stream_writer.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <utility>
#include <vector>

#include "encoder/acm_encoder.h"
#include "encoder/block_coding.h"
#include "encoder/decoder_response.h"
#include "encoder/step_search.h"

namespace dravix::encoder {

class SoundEncoder {
public:
    // options: a fixed level count and rows. mayLowerLevel: loud passages
    // whose coefficients do not fit may be turned down (else they saturate
    // and the statistics say so).
    // threads: how many to code blocks on.
    SoundEncoder(std::span<const std::int16_t> samples, const EncoderOptions& options, const ProgressFn& progress,
                 bool mayLowerLevel, std::size_t threads);

    // The step search starts here (an estimate's step, say) instead of at a
    // fixed step: it finds the same finest step in fewer tries.
    void SearchFrom(int step) {
        firstGuess_ = std::clamp(step, 1, kMaxSampleValue);
        seeded_ = true;
    }

    EncodedSound Run(int channels, int rate);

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
    Estimate EstimateNoise();

    // The offset, the column weights and the per-block gains that every
    // analysis and pass starts from.
    void PrepareWeights();

    // The whole sound's target and coefficients, kept for the first pass.
    void AnalyseWhole();

    // The coefficients of the whole sound, as a first pass makes them.
    void Analyse();

    // The largest coefficient over full scale, of the whole sound's
    // analysis (made here where the estimate analysed stretches only).
    double WholePeakRatio();

    // The step of the estimate's few blocks (EstimateBlocks): the finest
    // within the target rate, then the best of the coarser ones, and the
    // error there, in squared sample values over the whole sound. A depth
    // chosen from an estimate is weighed by it before it is coded in full.
    struct FewBlockStep {
        int Finest = 0;
        int Best = 0;
        double Noise = 0.0;
    };

    const FewBlockStep& FewStep();

private:
    // The coefficients of the first block and of `picked` alone, side by
    // side in leaves_ (LeafRow): each is analysed from a stretch of the
    // target reaching kStretchMargin rows past it on either side. The
    // analysis forgets its edges by a factor of 3 - 2 sqrt 2 per pair, so
    // these rows come out as the whole sound's analysis gives them to well
    // below the rounding of an estimate.
    void AnalyseStretches(const std::vector<std::size_t>& picked);

    // leaves_ holds every block's coefficients, column by column.
    void WholeLeaves();

    // Where block b's rows start in each column of leaves_.
    std::size_t LeafRow(std::size_t b) const {
        return leafRow_.empty() ? b * static_cast<std::size_t>(rows_) : leafRow_[b];
    }

    // The target of the coefficients' synthesis for one pass.
    void BuildTarget();

    // The target's values first .. end - 1 into out.
    void TargetRange(std::size_t first, std::size_t end, double* out) const;

    // A sample within the peak limit.
    double Limited(std::int16_t sample) const { return std::clamp<int>(sample, -peakLimit_ - 1, peakLimit_); }

    // The gain of the sound at sample i: block gains joined linearly between
    // block centres.
    double GainAt(double i, double block) const;

    void PullBackGains();

    BlockSample SampleOf(std::vector<std::size_t> blocks) const;

    double RateAt(BlockSample& sample, int step);

    // The finest step whose coding of the sample stays within the target
    // rate, searched from `guess`; kMaxSampleValue where none does.
    // `least` is the first move toward the open end of the bracket.
    int FinestStep(BlockSample& sample, double target, int guess, double least, double rateSlack = 0.0);

    // The finest step within the rate is not always the one with the least
    // error: where fixed-width codings clamp the sound's peaks to keep
    // within it, a slightly coarser step that holds them can do better, and
    // a sound made of a few values (a square wave) can come out exact at a
    // much coarser one. Coarser steps than `finest` are weighed by their
    // error on the sample; returns the best.
    int CoarserStep(BlockSample& sample, double target, int finest);

    // The finest step, on a grid of quarter octaves, whose coding of a
    // sample of the blocks stays within the target rate (or a coarser one
    // with less error).
    int SearchStep();

    EncodedSound RunPass(int channels, int rate, bool lastPass);

    // Chooses the codings of block b (its coefficients scaled by shrink) at
    // the given step and writes the block.
    // Where `write` is false only the bit count and distortion are made
    // (the step search needs no more).
    void CodeBlock(std::size_t b, double shrink, int step, BlockWorker& w, BlockCoding& out, bool write = true) const;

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

    void FinishStats(EncodedSound& result) const;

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
    std::vector<std::unique_ptr<BlockWorker>> workers_;
};

// Encodes the sound at this level count and rows. guess: where above 0,
// the step search starts there (SoundEncoder::SearchFrom).
EncodedSound EncodeAtLevels(std::span<const std::int16_t> samples, int channels, int rate,
                            const EncoderOptions& options, int levels, int rows, bool mayLowerLevel,
                            const ProgressFn& report, std::size_t threads, int guess = 0);

}  // namespace dravix::encoder
