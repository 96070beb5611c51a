// SPDX-License-Identifier: MIT
// The encoder checked through the project's decoder: round trips of
// synthesized sounds, the exact modes, the column codings' bit costs and the
// coverage of every coding.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "acm/acm_stream.h"
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/block_decoder.h"
#include "decode/codings.h"
#include "decode/geometry.h"
#include "encoder/acm_encoder.h"
#include "encoder/bit_sink.h"
#include "encoder/column_coder.h"

namespace dravix::encoder {
namespace {

using Samples = std::vector<std::int16_t>;

// Decodes a whole ACM stream from byte skip on (past any prefix) with the
// decoder, as dravix does.
Samples Decode(const std::vector<std::uint8_t>& bytes, std::size_t skip = 0) {
    MemoryByteSource source(std::span<const std::uint8_t>(bytes).subspan(skip));
    AcmStream stream(source, AcmOptions{});
    std::vector<std::uint8_t> out(static_cast<std::size_t>(stream.ByteSize()));
    std::size_t total = 0;
    while (total < out.size()) {
        const std::int32_t n = stream.Read(out.data() + total,
                                           static_cast<std::int32_t>(std::min<std::size_t>(out.size() - total, 65536)));
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    Samples samples(total / 2);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(out[2 * i] | out[2 * i + 1] << 8));
    }
    return samples;
}

double SnrDb(const Samples& ref, const Samples& test, std::size_t from) {
    double signal = 0.0;
    double noise = 0.0;
    for (std::size_t i = from; i < ref.size(); ++i) {
        signal += static_cast<double>(ref[i]) * ref[i];
        const double d = static_cast<double>(test[i]) - ref[i];
        noise += d * d;
    }
    return noise == 0.0 ? 200.0 : 10.0 * std::log10(signal / noise);
}

int PeakError(const Samples& ref, const Samples& test, std::size_t from = 0) {
    int peak = 0;
    for (std::size_t i = from; i < ref.size(); ++i) peak = std::max(peak, std::abs(test[i] - ref[i]));
    return peak;
}

std::int16_t Clip(double v) { return static_cast<std::int16_t>(std::lround(std::clamp(v, -32767.0, 32767.0))); }

// A tone that fades in from silence over `fade` samples.
Samples Tone(std::size_t n, double freq, double amplitude, std::size_t fade) {
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double env = fade == 0 ? 1.0 : std::min(1.0, static_cast<double>(i) / static_cast<double>(fade));
        s[i] = Clip(amplitude * env * std::sin(2.0 * std::numbers::pi * freq * static_cast<double>(i) / 22050.0));
    }
    return s;
}

// A tone at full level from its peak at sample 0.
Samples ToneFromItsPeak(std::size_t n, double freq) {
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = Clip(32767.0 * std::cos(2.0 * std::numbers::pi * freq * static_cast<double>(i) / 22050.0));
    }
    return s;
}

Samples Noise(std::size_t n, double amplitude, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal(0.0, amplitude);
    Samples s(n);
    for (auto& v : s) v = Clip(normal(random));
    return s;
}

// --- Round trips of lossy coding -----------------------------------------

struct RoundTrip {
    const char* name;
    Samples input;
    int levels;
    double minSnrDb;  // after the start
};

class LossyRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

TEST_P(LossyRoundTrip, DecodesCloseToTheInput) {
    const RoundTrip& c = GetParam();
    EncoderOptions options;
    options.Levels = c.levels;
    options.Step = 16;
    const EncodedSound sound = EncodeAcm(c.input, 1, 22050, options);
    const Samples decoded = Decode(sound.Bytes);
    ASSERT_EQ(decoded.size(), c.input.size());
    EXPECT_EQ(decoded, sound.Decoded);  // what the encoder saw in its loop
    EXPECT_EQ(sound.Stats.Wrapped, 0u);
    const std::size_t start = std::size_t{4} << c.levels;
    EXPECT_GE(SnrDb(c.input, decoded, start), c.minSnrDb);
}

INSTANTIATE_TEST_SUITE_P(Signals, LossyRoundTrip,
                         ::testing::Values(RoundTrip{"sine", Tone(9000, 440.0, 8000.0, 600), 6, 40.0},
                                           RoundTrip{"sine_levels3", Tone(5000, 1500.0, 8000.0, 300), 3, 40.0},
                                           RoundTrip{"noise", Noise(8000, 3000.0, 1), 6, 25.0},
                                           RoundTrip{"short", Tone(100, 300.0, 5000.0, 50), 6, 25.0},
                                           RoundTrip{"abrupt_start", Tone(9000, 700.0, 12000.0, 0), 6, 40.0}),
                         [](const auto& param) { return std::string(param.param.name); });

// Silence is coded as zero columns and comes back exactly.
TEST(EncoderRoundTrip, SilenceIsExact) {
    const Samples silence(5000, 0);
    const EncodedSound sound = EncodeAcm(silence, 1, 22050, EncoderOptions{});
    EXPECT_EQ(Decode(sound.Bytes), silence);
    // Every column coded 0: a 20-bit head and 64 five-bit codes per block
    // of 1024 samples, five blocks, after the 14-byte header.
    EXPECT_EQ(sound.Bytes.size(), 14u + (5u * (20u + 64u * 5u) + 7u) / 8u);
    EXPECT_EQ(sound.Stats.CodeUse[0], 5u * 64u);
}

// Sounds of no samples and of a few (far less than a block): a header alone
// for none, and in every mode a stream that decodes as predicted (the rate
// of a few samples is mostly the header's, far off any target).
TEST(EncoderRoundTrip, SoundsOfAFewSamples) {
    EncoderOptions fixed;
    fixed.Levels = 3;
    EncoderOptions lossless;
    lossless.Mode = EncodeMode::Lossless;
    EncoderOptions nearLossless;
    nearLossless.Mode = EncodeMode::NearLossless;
    const std::array<EncoderOptions, 4> settings{EncoderOptions{}, fixed, OptionsForMode(lossless),
                                                 OptionsForMode(nearLossless)};
    for (std::size_t n : {0u, 1u, 2u, 63u}) {
        const Samples input = Tone(n, 440.0, 32767.0, 0);
        for (std::size_t k = 0; k < settings.size(); ++k) {
            const EncodedSound sound = EncodeAcm(input, 1, 22050, settings[k]);
            SCOPED_TRACE("samples " + std::to_string(n) + ", setting " + std::to_string(k));
            ASSERT_EQ(sound.Decoded.size(), n);
            EXPECT_EQ(Decode(sound.Bytes), sound.Decoded);
            if (n == 0) {
                EXPECT_EQ(sound.Bytes.size(), 14u);
            }
            if (k == 2) {
                EXPECT_EQ(sound.Decoded, input);
            }
        }
    }
}

// A loud sound of a few samples: its rate is mostly the header's, so the
// whole sound takes a far coarser step than its blocks alone would. The
// depth is not chosen from a weighing at the blocks' step (which took no
// transform here, at 9.9 dB, where levels 1 gives 18.9 dB).
TEST(AutoLevelsChoice, AShortLoudSoundIsWeighedAtItsOwnStep) {
    const Samples input = ToneFromItsPeak(63, 440.0);
    const EncodedSound sound = EncodeAcm(input, 1, 22050, EncoderOptions{});
    EXPECT_EQ(Decode(sound.Bytes), sound.Decoded);
    EXPECT_GE(SnrDb(input, sound.Decoded, 0), 15.0) << "levels " << sound.Stats.Levels;
}

// An abrupt start carries an error burst of about 4 x 2^Levels samples; the
// sound is close to its input after it.
TEST(EncoderRoundTrip, AbruptStartSettlesAfterTheBurst) {
    const Samples input = Tone(6000, 500.0, 10000.0, 0);
    EncoderOptions options;
    options.Step = 8;
    const Samples decoded = Decode(EncodeAcm(input, 1, 22050, options).Bytes);
    EXPECT_LE(PeakError(input, decoded, 4 << kDefaultLevels), 200);
}

// A full-scale square wave drives coefficients past the 16-bit amplitude
// limit: the output must saturate (stay on the input's side) and not wrap.
TEST(EncoderRoundTrip, FullScaleSquareWaveSaturatesWithoutWrapping) {
    Samples input(12000);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = (i / 40) % 2 == 0 ? 32767 : -32767;
    const EncodedSound sound = EncodeAcm(input, 1, 22050, EncoderOptions{});
    const Samples decoded = Decode(sound.Bytes);
    ASSERT_EQ(decoded.size(), input.size());
    EXPECT_EQ(sound.Stats.Wrapped, 0u);
    // Away from the edges (where the wave itself jumps by 65534) and from
    // the start, every sample keeps the sign of the input and stays loud.
    for (std::size_t i = 4 << kDefaultLevels; i < input.size(); ++i) {
        const std::size_t phase = i % 40;
        if (phase < 8 || phase > 32) continue;
        ASSERT_GT(input[i] > 0 ? decoded[i] : -decoded[i], 4000) << "sample " << i;
    }
}

// --- The level count chosen per sound ---------------------------------------

// A square wave of the given half period, at full scale both ways.
Samples Square(std::size_t n, std::size_t half) {
    Samples s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = (i / half) % 2 == 0 ? 32767 : -32768;
    return s;
}

double BitsPerSample(const EncodedSound& sound, std::size_t samples) {
    return 8.0 * static_cast<double>(sound.Bytes.size()) / static_cast<double>(samples);
}

struct AutoCase {
    const char* name;
    Samples input;
    double minSnrDb;  // whole sound, the start included
};

class AutoLevels : public ::testing::TestWithParam<AutoCase> {};

// Loud sounds get a depth that holds them: no sample wrapped, nothing turned
// down, and the whole sound (its start too) close to the input at the
// default rate.
TEST_P(AutoLevels, LoudSoundsFitWithoutALevelChange) {
    const AutoCase& c = GetParam();
    const EncodedSound sound = EncodeAcm(c.input, 1, 22050, EncoderOptions{});
    EXPECT_EQ(Decode(sound.Bytes), sound.Decoded);
    EXPECT_EQ(sound.Stats.Wrapped, 0u);
    EXPECT_EQ(sound.Stats.LevelLoweredSamples, 0u);
    EXPECT_LE(BitsPerSample(sound, c.input.size()), 4.1);
    EXPECT_GE(SnrDb(c.input, sound.Decoded, 0), c.minSnrDb);
    // Peaks limited where full-scale samples would wrap: the count is of the
    // samples beyond the limit.
    const auto beyond = std::count_if(c.input.begin(), c.input.end(), [&](std::int16_t v) {
        return v > sound.Stats.PeakLimit || v < -sound.Stats.PeakLimit - 1;
    });
    EXPECT_EQ(sound.Stats.LimitedSamples, static_cast<std::uint64_t>(beyond));
    EXPECT_NEAR(sound.Stats.SnrDb, SnrDb(c.input, sound.Decoded, 0), 0.01);
}

INSTANTIATE_TEST_SUITE_P(Signals, AutoLevels,
                         ::testing::Values(AutoCase{"full_scale_sine", Tone(22050, 440.0, 32767.0, 0), 40.0},
                                           AutoCase{"full_scale_low_tone", Tone(44100, 220.0, 32767.0, 0), 50.0},
                                           AutoCase{"half_scale_sine_from_sample_0", Tone(22050, 440.0, 16384.0, 0),
                                                    40.0},
                                           AutoCase{"full_scale_noise", Noise(22050, 11000.0, 4), 19.5}),
                         [](const auto& param) { return std::string(param.param.name); });

// A sound at the usual level that starts from silence keeps the default
// depth and rows, at the step chosen for the rate and at a step fixed by
// the caller (where no transform would store the samples more closely, in
// far more bits).
TEST(AutoLevelsChoice, QuietSoundKeepsTheDefaultDepth) {
    Samples input = Tone(22050, 440.0, 6000.0, 0);
    for (std::size_t i = 0; i < 2000; ++i) {
        const double fade = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / 2000.0);
        input[i] = Clip(input[i] * fade);
    }
    for (int step : {kAutoStep, 32}) {
        SCOPED_TRACE(step);
        EncoderOptions options;
        options.Step = step;
        const EncodedSound sound = EncodeAcm(input, 1, 22050, options);
        EXPECT_EQ(sound.Stats.Levels, kDefaultLevels);
        EXPECT_EQ(sound.Stats.Rows, kDefaultRows);
        EXPECT_EQ(Decode(sound.Bytes), sound.Decoded);
    }
}

// A tone at half scale from sample 0 fits the default depth, but its start
// misses by a part of its level there: the choice weighs the start and
// codes the whole sound better than the default depth does.
TEST(AutoLevelsChoice, AnAbruptStartTakesAShallowerDepth) {
    const Samples input = Tone(22050, 440.0, 16384.0, 0);
    const EncodedSound chosen = EncodeAcm(input, 1, 22050, EncoderOptions{});
    EncoderOptions fixed;
    fixed.Levels = kDefaultLevels;
    const EncodedSound deep = EncodeAcm(input, 1, 22050, fixed);
    EXPECT_LT(chosen.Stats.Levels, kDefaultLevels);
    EXPECT_GT(deep.Stats.StartPeakError, 2 * deep.Stats.RestPeakError);
    EXPECT_GT(SnrDb(input, chosen.Decoded, 0), SnrDb(input, deep.Decoded, 0) + 10.0);
}

// A fixed depth too deep for a full-scale tone turns it down, and the
// statistics say by how much and for how long; the automatic choice does not.
TEST(AutoLevelsChoice, AFixedDepthNamesTheLevelChange) {
    const Samples input = Tone(22050, 3000.0, 32767.0, 0);
    EncoderOptions fixed;
    fixed.Levels = kDefaultLevels;
    const EncodedSound deep = EncodeAcm(input, 1, 22050, fixed);
    EXPECT_EQ(Decode(deep.Bytes), deep.Decoded);
    EXPECT_GT(deep.Stats.LevelLoweredSamples, 0u);
    EXPECT_GT(deep.Stats.LevelLoweredDb, 0.1);
    EXPECT_EQ(EncodeAcm(input, 1, 22050, EncoderOptions{}).Stats.LevelLoweredSamples, 0u);
}

// A drum-like hit: a falling low tone and a noise burst, both at full level
// at sample 0, decaying.
Samples Hit(std::size_t n) {
    Samples s(n);
    const Samples burst = Noise(n, 10000.0, 9);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 22050.0;
        phase += 2.0 * std::numbers::pi * (60.0 + 90.0 * std::exp(-t / 0.05)) / 22050.0;
        const double noise = static_cast<double>(burst[i]) / 32767.0;
        s[i] = Clip(32767.0 * (0.8 * std::cos(phase) * std::exp(-t / 0.25) + 0.2 * noise * std::exp(-t / 0.02)));
    }
    return s;
}

// A sweep from f0 to f1 Hz, its phase the integral of its frequency.
Samples Sweep(std::size_t n, double f0, double f1, double amplitude) {
    Samples s(n);
    double phase = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double f = f0 + (f1 - f0) * static_cast<double>(i) / static_cast<double>(n);
        s[i] = Clip(amplitude * std::sin(phase));
        phase += 2.0 * std::numbers::pi * f / 22050.0;
    }
    return s;
}

class EstimatedDepth : public ::testing::TestWithParam<AutoCase> {};

// The depth is chosen from an estimate of each depth's error, and only that
// one coded in full: it must code the sound about as well as the best depth
// fixed by hand (of those that neither wrap nor turn the sound down).
TEST_P(EstimatedDepth, CodesAboutAsWellAsTheBestFixedDepth) {
    const AutoCase& c = GetParam();
    const EncodedSound chosen = EncodeAcm(c.input, 1, 22050, EncoderOptions{});
    EXPECT_EQ(Decode(chosen.Bytes), chosen.Decoded);
    double best = -1e9;
    int bestLevels = -1;
    for (int levels = 0; levels <= kDefaultLevels; ++levels) {
        EncoderOptions fixed;
        fixed.Levels = levels;
        const EncodedSound sound = EncodeAcm(c.input, 1, 22050, fixed);
        if (sound.Stats.Wrapped != 0 || sound.Stats.LevelLoweredSamples != 0) continue;
        if (sound.Stats.SnrDb > best) {
            best = sound.Stats.SnrDb;
            bestLevels = levels;
        }
    }
    EXPECT_GE(chosen.Stats.SnrDb, best - 1.0) << "chose " << chosen.Stats.Levels << ", best " << bestLevels;
    EXPECT_GE(chosen.Stats.SnrDb, c.minSnrDb);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, EstimatedDepth,
    ::testing::Values(AutoCase{"full_scale_sine", Tone(22050, 440.0, 32767.0, 0), 40.0},
                      AutoCase{"full_scale_square", Square(22050, 50), 20.0},
                      AutoCase{"hit_at_sample_0", Hit(22050), 30.0}, AutoCase{"noise", Noise(22050, 30000.0, 5), 18.0},
                      // Its blocks differ along the sound (the estimate's
                      // few blocks stand for the rest less well).
                      AutoCase{"loud_sweep", Sweep(44100, 50.0, 10000.0, 23000.0), 30.0},
                      // Two depths come close here, and both are weighed.
                      AutoCase{"tone_from_its_peak_at_sample_0", ToneFromItsPeak(22050, 440.0), 40.0}),
    [](const auto& param) { return std::string(param.param.name); });

// --- The exact modes --------------------------------------------------------

struct BoundCase {
    const char* name;
    Samples input;
};

class LosslessBound : public ::testing::TestWithParam<BoundCase> {};

// However loud or rough the sound, the lossless file holds at most 0.1 bits
// a sample more than the raw 16-bit samples (the header included).
TEST_P(LosslessBound, NeverMuchLargerThanRawSamples) {
    const BoundCase& c = GetParam();
    EncoderOptions options;
    options.Mode = EncodeMode::Lossless;
    const EncodedSound sound = EncodeAcm(c.input, 1, 22050, OptionsForMode(options));
    EXPECT_EQ(Decode(sound.Bytes), c.input);
    EXPECT_LE(BitsPerSample(sound, c.input.size()), 16.1);
}

Samples UniformNoise(std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-32768, 32767);
    Samples s(n);
    for (auto& v : s) v = static_cast<std::int16_t>(value(random));
    return s;
}

INSTANTIATE_TEST_SUITE_P(Signals, LosslessBound,
                         ::testing::Values(BoundCase{"uniform_noise", UniformNoise(30001, 2)},
                                           BoundCase{"square_period_2", Square(20000, 1)},
                                           BoundCase{"square_period_100", Square(66150, 50)},
                                           BoundCase{"full_scale_sine", Tone(66150, 440.0, 32767.0, 0)},
                                           BoundCase{"one_block_and_one", UniformNoise(4096, 3)}),
                         [](const auto& param) { return std::string(param.param.name); });

class LosslessRows : public ::testing::TestWithParam<int> {};

TEST_P(LosslessRows, EverySampleIsExact) {
    Samples input = Noise(7000, 9000.0, 7);
    const Samples tone = Tone(7000, 3000.0, 20000.0, 0);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = Clip(static_cast<double>(input[i]) + tone[i]);
    input[100] = 32767;
    input[101] = -32768;
    EncoderOptions options;
    options.Mode = EncodeMode::Lossless;
    options.Rows = GetParam();
    options = OptionsForMode(options);
    EXPECT_EQ(Decode(EncodeAcm(input, 1, 22050, options).Bytes), input);
}

INSTANTIATE_TEST_SUITE_P(Rows, LosslessRows, ::testing::Values(1, 2, 3, 16, 64, 301, 4095));

// The sound starts from silence (an abrupt first sound would carry the
// start burst of the decoder's zero state).
TEST(NearLossless, NoSampleOffByMoreThanOne) {
    Samples input = Tone(20000, 1234.0, 20000.0, 400);
    std::fill(input.begin(), input.begin() + 64, 0);
    const Samples noise = Noise(20000, 2000.0, 3);
    for (std::size_t i = 400; i < input.size(); ++i) input[i] = Clip(static_cast<double>(input[i]) + noise[i]);
    EncoderOptions options;
    options.Mode = EncodeMode::NearLossless;
    options = OptionsForMode(options);
    const Samples decoded = Decode(EncodeAcm(input, 1, 22050, options).Bytes);
    ASSERT_EQ(decoded.size(), input.size());
    EXPECT_LE(PeakError(input, decoded), 1);
}

// --- Stream layout ----------------------------------------------------------

TEST(EncoderStream, HeaderAndSfadPrefix) {
    const Samples input = Tone(3000, 440.0, 5000.0, 100);
    EncoderOptions options;
    options.Rows = 8;
    options.Levels = 4;
    options.Sfad = true;
    options.SfadLength = 10;
    const EncodedSound sound = EncodeAcm(input, 2, 44100, options);
    const std::vector<std::uint8_t> head(sound.Bytes.begin(), sound.Bytes.begin() + 8);
    EXPECT_EQ(head, (std::vector<std::uint8_t>{'S', 'F', 'A', 'D', 0, 0, 0, 10}));
    // Header: magic, version 1, 3000 samples, 2 channels, 44100 Hz, Levels 4
    // and Rows 8 in one word (4 | 8 << 4 = 0x84).
    const std::vector<std::uint8_t> header(sound.Bytes.begin() + 18, sound.Bytes.begin() + 32);
    EXPECT_EQ(header,
              (std::vector<std::uint8_t>{0x97, 0x28, 0x03, 0x01, 0xB8, 0x0B, 0, 0, 2, 0, 0x44, 0xAC, 0x84, 0x00}));
    EXPECT_EQ(Decode(sound.Bytes, 18), sound.Decoded);
}

// --- Column codings ---------------------------------------------------------

// Bits of one column worked out by hand from the codes.
struct HandCost {
    int code;
    std::vector<int> levels;
    std::int64_t bits;
};

TEST(ColumnBits, HandWorkedCosts) {
    const HandCost cases[] = {
        {kCodeZero, {0, 0, 0}, 0},
        {5, {-16, 0, 15}, 15},                    // 5 bits per row
        {kCodeMag1ZeroPair, {0, 0, 0, 1, 0}, 7},  // pair 1, "1 0" 2, +1 3, last zero 1
        {kCodeMag1, {0, -1, 1}, 5},               // 1 + 2 + 2
        {kCodeBase3, {1, 0, -1, 1}, 10},          // two groups of 5
        {kCodeMag2ZeroPair, {2, 0, 0}, 5},        // 4 + pair 1
        {kCodeMag2, {-2, 0}, 4},                  // 3 + 1
        {kCodeBase5, {2, 2, 2, 2, 2, 2, 2}, 21},  // three groups of 7
        {kCodeMag3ZeroPair, {1, 0, 2}, 11},       // 4 + "1 0" 2 + 5
        {kCodeMag3, {-3, 1, 0}, 8},               // 4 + 3 + 1
        {kCodeMag4ZeroPair, {4, 0, 0, 0}, 7},     // 5 + pair 1 + last zero 1
        {kCodeMag4, {-4, 0, 3}, 9},               // 4 + 1 + 4
        {kCodeBase11, {5, -5, 0}, 14},            // two groups of 7
        {kCodeMag1, {2}, -1},                     // out of range
        {kCodeBase3, {0, -2}, -1},
    };
    for (const HandCost& c : cases) {
        EXPECT_EQ(ColumnBits(c.code, c.levels.data(), static_cast<int>(c.levels.size())), c.bits) << "code " << c.code;
    }
}

// Each coding, on levels spread over its range and on runs of zeros, costs
// exactly the bits that the decoder's filler consumes, and stores
// level * AmpStep in every row.
class CodingAgainstDecoder : public ::testing::TestWithParam<int> {};

TEST_P(CodingAgainstDecoder, BitsAndValuesAgree) {
    const int code = GetParam();
    const Coding& coding = CodingOf(code);
    std::mt19937 random(static_cast<unsigned>(code));
    for (int rows : {1, 2, 3, 5, 16, 17}) {
        // Levels 2: four columns; the block head asks for the full table.
        constexpr int kStep = 3;
        std::vector<std::vector<int>> columns(4, std::vector<int>(static_cast<std::size_t>(rows)));
        std::uniform_int_distribution<int> level(coding.MinLevel, coding.MaxLevel);
        std::bernoulli_distribution zero(0.4);
        for (auto& column : columns) {
            for (int& v : column) v = zero(random) ? 0 : level(random);
        }
        BitSink sink;
        sink.Put(15, 4);
        sink.Put(kStep, 16);
        std::int64_t expected = 20;
        for (const auto& column : columns) {
            WriteColumn(sink, code, column.data(), rows);
            expected += kCodeBits + ColumnBits(code, column.data(), rows);
        }
        ASSERT_EQ(static_cast<std::int64_t>(sink.BitLength()), expected);

        const std::vector<std::uint8_t> bytes = sink.PaddedBytes();
        MemoryByteSource source(bytes);
        BitReader reader(source);
        BlockDecoder decoder(BlockGeometry::Of(2, rows), RawBlocks::None);
        const UnpackResult unpacked = decoder.Unpack(reader);
        ASSERT_TRUE(unpacked.Complete) << "rows " << rows << ": stopped at column " << unpacked.StoppedAt;
        EXPECT_EQ(reader.BitPosition(), static_cast<std::uint64_t>(expected)) << "rows " << rows;
        const std::span<const std::int32_t> values = std::as_const(decoder).Values();
        for (int r = 0; r < rows; ++r) {
            for (int c = 0; c < 4; ++c) {
                // level * AmpStep in 16-bit two's complement.
                const int stored = columns[static_cast<std::size_t>(c)][static_cast<std::size_t>(r)];
                EXPECT_EQ(values[static_cast<std::size_t>(r * 4 + c)],
                          static_cast<std::int16_t>(static_cast<std::uint16_t>(stored * kStep)))
                    << "rows " << rows << ", row " << r << ", column " << c;
            }
        }
    }
}

// Every code that fills a column, as the table of codings lists them.
std::vector<int> ColumnCodes() {
    std::vector<int> codes;
    for (int code = 0; code < kCodingCount; ++code) {
        if (IsColumnCode(code)) codes.push_back(code);
    }
    return codes;
}

INSTANTIATE_TEST_SUITE_P(Codes, CodingAgainstDecoder, ::testing::ValuesIn(ColumnCodes()),
                         [](const auto& param) { return "code" + std::to_string(param.param); });

// Over a range of sounds and modes the encoder picks every coding.
TEST(EncoderCodings, EveryCodingIsChosen) {
    std::array<std::uint64_t, 32> use{};
    const auto add = [&](const Samples& input, EncoderOptions options) {
        const EncodedSound sound = EncodeAcm(input, 1, 22050, options);
        for (std::size_t c = 0; c < 32; ++c) use[c] += sound.Stats.CodeUse[c];
    };
    // Lossless blocks of noise whose amplitude doubles from block to block:
    // every linear width, and the narrow codings at the quiet end.
    Samples ramp;
    for (int k = 0; k < 16; ++k) {
        const Samples part = Noise(64 * 8, std::ldexp(0.6, k), static_cast<unsigned>(k));
        ramp.insert(ramp.end(), part.begin(), part.end());
    }
    for (int fixed : {-32768, 32767, -32768, 32767}) ramp.push_back(static_cast<std::int16_t>(fixed));
    EncoderOptions lossless;
    lossless.Mode = EncodeMode::Lossless;
    lossless.Rows = 8;
    add(ramp, OptionsForMode(lossless));
    // Lossless coding of a random sequence of -1 and +1: packed base 3.
    Samples signs = Noise(4096, 1.0, 9);
    for (auto& v : signs) v = v < 0 ? -1 : 1;
    add(signs, OptionsForMode(lossless));
    // Near-lossless coding of faint noise: dense levels -1 .. 1.
    EncoderOptions near;
    near.Mode = EncodeMode::NearLossless;
    near.Rows = 64;
    for (double amplitude : {0.8, 1.5, 3.0}) add(Noise(4096, amplitude, 5), OptionsForMode(near));
    // Lossy coding of noise and tones at many levels relative to the step.
    for (double amplitude : {20.0, 60.0, 150.0, 400.0, 1000.0, 3000.0}) {
        EncoderOptions options;
        options.Levels = kDefaultLevels;
        options.Step = 8;
        add(Noise(4096, amplitude, 11), options);
        add(Tone(4096, 2000.0, amplitude * 4.0, 100), options);
    }
    for (int code = 0; code < 32; ++code) {
        if (!IsColumnCode(code)) continue;
        EXPECT_GT(use[static_cast<std::size_t>(code)], 0u) << "code " << code << " never chosen";
    }
}

}  // namespace
}  // namespace dravix::encoder
