// SPDX-License-Identifier: MIT
// dravix-make-sample: synthesizes the bundled sample, four seconds of a
// chord progression (C, F, G, C major) with soft attacks and decays at
// 22050 Hz mono, starting from silence, and writes it as an ACM file made
// by the encoder at its default setting.
//
//   dravix-make-sample [OUT.acm]     (default samples/chord.acm)
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <vector>

#include "encoder/acm_encoder.h"
#include "platform/host.h"

namespace {

constexpr int kRate = 22050;
constexpr double kChordSeconds = 1.0;
constexpr double kLeadIn = 0.1;  // seconds of silence first

// Frequencies of equal temperament, A4 = 440 Hz; n semitones from A4.
double Note(int n) { return 440.0 * std::pow(2.0, n / 12.0); }

std::vector<std::int16_t> Synthesize() {
    // C major, F major, G major, C major; a bass note under each.
    const std::vector<std::vector<int>> chords = {
        {-9, -5, -2, -21}, {-4, 0, 3, -16}, {-2, 2, 5, -14}, {-9, -5, -2, 3, -21}};
    const auto total =
        static_cast<std::size_t>((kLeadIn + kChordSeconds * static_cast<double>(chords.size()) + 0.3) * kRate);
    std::vector<double> mix(total, 0.0);
    for (std::size_t c = 0; c < chords.size(); ++c) {
        const double start = kLeadIn + kChordSeconds * static_cast<double>(c);
        for (int note : chords[c]) {
            const double f = Note(note);
            const auto first = static_cast<std::size_t>(start * kRate);
            const auto length = static_cast<std::size_t>((kChordSeconds + 0.3) * kRate);
            for (std::size_t i = 0; i < length && first + i < total; ++i) {
                const double t = static_cast<double>(i) / kRate;
                // Attack of 20 ms, then an exponential decay; a release
                // after the chord's second.
                double env = std::min(1.0, t / 0.02) * std::exp(-2.2 * t);
                if (t > kChordSeconds) env *= std::max(0.0, 1.0 - (t - kChordSeconds) / 0.3);
                double v = 0.0;
                for (int h = 1; h <= 4; ++h) {
                    v += std::sin(2.0 * std::numbers::pi * f * h * t) / (h * h);
                }
                mix[first + i] += env * v;
            }
        }
    }
    std::vector<std::int16_t> samples(total);
    for (std::size_t i = 0; i < total; ++i) {
        samples[i] = static_cast<std::int16_t>(std::lround(std::clamp(mix[i] * 4500.0, -32767.0, 32767.0)));
    }
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "samples/chord.acm";
    try {
        const std::vector<std::int16_t> samples = Synthesize();
        const dravix::encoder::EncodedSound sound =
            dravix::encoder::EncodeAcm(samples, 1, kRate, dravix::encoder::EncoderOptions{});
        dravix::platform::File out = dravix::platform::File::Create(path);
        out.Write(sound.Bytes.data(), sound.Bytes.size());
        out.Close();
        std::printf("%s: %zu samples, %zu bytes, %.3f bits/sample, SNR %.1f dB, peak error %d\n", path.c_str(),
                    samples.size(), sound.Bytes.size(), sound.Stats.BitsPerSample, sound.Stats.SnrDb,
                    sound.Stats.PeakError);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dravix-make-sample: %s\n", error.what());
        return 1;
    }
    return 0;
}
