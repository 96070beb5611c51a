// SPDX-License-Identifier: MIT
// The ACM encoder: 16-bit samples in, a complete ACM stream out (header and
// blocks, optionally behind an SFAD prefix), checked block by block with the
// project's own decoder.
//
// How a sound is coded:
// - The target of the decoder's output is value = sample * 2^L + 2^(L-1):
//   the delivery shifts right by L, so this is the middle of the range that
//   gives the sample. The decoder's offset step adds a known response o
//   (its output for all-zero coefficients), so the coefficients must
//   synthesize target - o.
// - The analysis (analysis.h) turns that target into real coefficients for
//   every block column; they are quantised open-loop with one AmpStep per
//   block, each column with the coding that costs least in weighted squared
//   error plus lambda times its exact bits (column_coder.h).
// - Every block is decoded by the decoder right after it is written, and
//   the samples it delivers are what the statistics measure.
// - The deeper the transform, the larger a loud sound's coefficients grow,
//   while the amplitudes stay 16-bit numbers: a full-scale 440 Hz tone needs
//   about 1.8 times full scale at 6 levels and fits at 3; a full-scale 3 kHz
//   tone fits no depth but 0. So by default the level count is
//   chosen per sound: the default depth where the sound fits it, no
//   transform is estimated to code it better, and it starts cleanly; else
//   each depth's error is estimated (a few blocks, analysed from stretches
//   of the sound around them, coded at three steps, and the first block
//   synthesised from the decoder's silent start; the deeper depths are
//   left out once one is four times worse than the best). Where the two
//   best estimates come within a factor of two, both are weighed again on
//   the same blocks at the steps a search finds there (the finest within
//   the rate, and coarser ones with less error). The better is coded in
//   full, its step searched on those blocks first and on the whole sound
//   only from there; the other too where the two come within a fifth, or
//   where the first wrapped or limited samples, and of those where no
//   sample wraps the one whose coding of the whole sound comes closest to
//   the input is kept (a few coefficients clamped at the edges of a loud
//   sound can cost less than a shallower transform; they are counted).
//   The level is never turned down there. Where full-scale
//   samples would wrap (the decoder does not clip), the peaks alone are
//   limited below full scale by the coding's overshoot and the sound is coded
//   again; level 0 (no transform) never wraps.
// - With a level count the caller fixed, a passage whose samples would wrap
//   is turned down instead (the target pulled back there and the sound coded
//   again, a block scaled down alone as the last resort), and the statistics
//   say by how much and for how long.
// - The decoder starts from a silent transform memory. Each level's
//   synthesis has a zero outside the unit circle (z = -(3 + 2 sqrt 2)), so
//   a sound that starts at full level cannot be followed exactly there by
//   any bounded coefficients: the first pairs of every level miss by a part
//   of the sound's level and slope at its start, the more the deeper the
//   transform. Coefficients fitted to the decoder's own start (least squares
//   over the first rows) remove only a few per cent of it, so the start is
//   weighed instead where the level count is chosen: its error counts in the
//   whole sound's SNR that the choice compares.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace dravix::encoder {

enum class EncodeMode {
    Lossy,         // quantised with the given step
    NearLossless,  // Levels 1, step 1: no sample off by more than 1
    Lossless,      // Levels 0, step 1: every sample exact
};

// Levels chosen per sound (EncoderOptions::Levels).
inline constexpr int kAutoLevels = -1;
inline constexpr int kDefaultLevels = 6;  // tried first
// Rows chosen for the level count (EncoderOptions::Rows).
inline constexpr int kAutoRows = 0;
inline constexpr int kDefaultRows = 16;  // at kDefaultLevels
// The default step is chosen per sound: of the finest step whose coding
// takes at most kDefaultBitsPerSample (kHighQualityBitsPerSample with --hq)
// and some coarser ones, the one with the least error.
inline constexpr int kAutoStep = 0;
inline constexpr double kDefaultBitsPerSample = 4.04;
inline constexpr double kHighQualityBitsPerSample = 6.0;
// The row counts tried for a lossless sound; the smallest file is kept.
inline constexpr int kLosslessRowChoices[] = {16, 64, 256, 1024, 4095};

// The rows of a block at the given level count: blocks of 1024 samples
// (16 rows at Levels 6) and at least 16 rows, so that the block head and the
// column codes cost about the same share of the bits at every depth.
constexpr int RowsForLevels(int levels) { return levels >= 6 ? kDefaultRows : 1024 >> levels; }

struct EncoderOptions {
    EncodeMode Mode = EncodeMode::Lossy;
    int Levels = kAutoLevels;  // 0 to 15, or kAutoLevels (lossy only)
    int Rows = kAutoRows;      // 1 to 4095, or kAutoRows
    // AmpStep, 1 to 32767, or kAutoStep: the finest step that keeps the
    // stream within TargetBitsPerSample (lossy only).
    int Step = kAutoStep;
    double TargetBitsPerSample = kDefaultBitsPerSample;
    // Weight of one bit against a squared error of one step, per column.
    double Lambda = 0.1;
    bool Sfad = false;  // write an SFAD prefix of SfadLength bytes
    std::uint32_t SfadLength = 0;
};

struct EncodeStats {
    std::uint64_t Samples = 0;     // sample values, all channels
    std::uint64_t StreamBits = 0;  // the whole file, header and prefix included
    double BitsPerSample = 0.0;
    int PeakError = 0;            // largest |decoded - input|
    double SnrDb = 0.0;           // whole sound (infinite when exact)
    std::uint64_t Saturated = 0;  // coefficients clamped by more than a step at the 16-bit limit
    std::uint64_t Wrapped = 0;    // samples that wrapped after all retries
    int Passes = 0;               // coding passes run
    int Step = 0;                 // the AmpStep used
    int Levels = 0;               // the level count and rows written
    int Rows = 0;
    int StartPeakError = 0;  // over the first 4 x 2^Levels samples
    int RestPeakError = 0;   // over the rest
    // The input level was lowered (a fixed level count whose coefficients
    // did not fit): by at most this much, on this many samples.
    double LevelLoweredDb = 0.0;
    std::uint64_t LevelLoweredSamples = 0;
    // The peaks were limited to -PeakLimit - 1 .. PeakLimit (a level count
    // chosen per sound, where full-scale samples would wrap otherwise), on
    // this many samples.
    int PeakLimit = 32767;
    std::uint64_t LimitedSamples = 0;
    std::array<std::uint64_t, 32> CodeUse{};  // columns per filler code
};

struct EncodedSound {
    std::vector<std::uint8_t> Bytes;
    std::vector<std::int16_t> Decoded;  // what the decoder delivers
    EncodeStats Stats;
};

// Called now and then with the fraction of the work done (0 to 1).
using ProgressFn = std::function<void(double)>;

// The options a mode implies (Levels, Step and Lambda set as the mode needs;
// the rest kept).
EncoderOptions OptionsForMode(EncoderOptions options);

// Checks the options; raises DravixError with a message for a bad one.
void ValidateOptions(const EncoderOptions& options);

// Encodes interleaved samples (channels as the decoder delivers them).
EncodedSound EncodeAcm(std::span<const std::int16_t> samples, int channels, int rate, const EncoderOptions& options,
                       const ProgressFn& progress = {});

// The 14-byte header.
std::vector<std::uint8_t> AcmHeaderBytes(std::uint32_t sampleCount, int channels, int rate, int levels, int rows);

}  // namespace dravix::encoder
