// SPDX-License-Identifier: MIT
// The encoder's entry: the options checked and completed for their mode,
// the lossless row choice and a fixed level count coded here, the level
// count chosen per sound in level_choice.cpp.
#include "encoder/acm_encoder.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <string>
#include <utility>

#include "acm/acm_header.h"  // the sample limit
#include "encoder/level_choice.h"
#include "encoder/sound_encoder.h"
#include "platform/error.h"
#include "platform/host.h"

namespace dravix::encoder {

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
    const auto fewestRows = [&](int most, int levels) { return FewestRows(samples.size(), most, levels); };
    const auto encode = [&](int levels, int rows, bool mayLowerLevel, const ProgressFn& report) {
        return EncodeAtLevels(samples, channels, rate, options, levels, rows, mayLowerLevel, report, threads);
    };
    const auto trialProgress = [&](int index, int count) { return TrialProgress(progress, index, count); };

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

    return EncodeAtChosenLevels(samples, channels, rate, options, progress, threads);
}

}  // namespace dravix::encoder
