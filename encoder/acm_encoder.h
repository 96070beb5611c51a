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
// - Every block is decoded by the decoder right after it is written. Where a
//   sample would wrap at 16 bits (loud sound, coefficients saturated at the
//   16-bit amplitude limit), the target is pulled back there and the sound is
//   coded again, so that loud passages saturate instead of wrapping.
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

inline constexpr int kDefaultLevels = 6;
inline constexpr int kDefaultRows = 16;
// The default step is chosen per sound: the finest step whose coding takes
// at most kDefaultBitsPerSample (kHighQualityBitsPerSample with --hq).
inline constexpr int kAutoStep = 0;
inline constexpr double kDefaultBitsPerSample = 4.04;
inline constexpr double kHighQualityBitsPerSample = 6.0;
inline constexpr int kLosslessRows = 64;

struct EncoderOptions {
    EncodeMode Mode = EncodeMode::Lossy;
    int Levels = kDefaultLevels;  // 0 to 15 (lossy only)
    int Rows = kDefaultRows;      // 1 to 4095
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
    std::uint64_t Samples = 0;      // sample values, all channels
    std::uint64_t StreamBits = 0;   // the whole file, header and prefix included
    double BitsPerSample = 0.0;
    int PeakError = 0;              // largest |decoded - input|
    double SnrDb = 0.0;             // whole sound (infinite when exact)
    std::uint64_t Saturated = 0;    // coefficients clamped to the 16-bit limit
    std::uint64_t Wrapped = 0;      // samples that wrapped after all retries
    int Passes = 0;                 // coding passes run
    int Step = 0;                   // the AmpStep used
    std::array<std::uint64_t, 32> CodeUse{};  // columns per filler code
};

struct EncodedSound {
    std::vector<std::uint8_t> Bytes;
    std::vector<std::int16_t> Decoded;  // what the decoder delivers
    EncodeStats Stats;
};

// Called now and then with the fraction of the work done (0 to 1).
using ProgressFn = std::function<void(double)>;

// The options a mode implies (Levels, Rows, Step and Lambda set as the mode
// needs; the rest kept). rowsGiven: the caller chose Rows itself.
EncoderOptions OptionsForMode(EncoderOptions options, bool rowsGiven);

// Checks the options; raises DravixError with a message for a bad one.
void ValidateOptions(const EncoderOptions& options);

// Encodes interleaved samples (channels as the decoder delivers them).
EncodedSound EncodeAcm(std::span<const std::int16_t> samples, int channels, int rate,
                       const EncoderOptions& options, const ProgressFn& progress = {});

// The 14-byte header.
std::vector<std::uint8_t> AcmHeaderBytes(std::uint32_t sampleCount, int channels, int rate,
                                         int levels, int rows);

}  // namespace dravix::encoder
