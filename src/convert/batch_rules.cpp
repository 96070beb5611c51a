// SPDX-License-Identifier: MIT
// The WAV format chosen for a header and the damaged-stream report of
// dravix-batch.
#include "convert/batch_rules.h"

#include <cstdio>

#include "platform/error.h"

namespace dravix {

// Settles the WAV's channels and rate, from fixed rules in classic mode and otherwise from the
// caller's choice before the header. DamageMessage turns sample indexes into times with such a
// format, and WavTime prints them.
WavFormat WavFormatFor(const AcmHeader& header, const WavChoice& choice) {
    WavFormat format;
    if (choice.Classic) {
        // The condition is the whole "or": either ClassicMono or a variant other than None gives
        // one channel. The rate keeps WavFormat's default.
        format.Channels = choice.ClassicMono || choice.Variant != RawBlocks::None ? 1 : 2;
        return format;
    }
    // A given channel count is taken before the header is looked at, so a header stating 0
    // channels raises only without one. The rate below follows the same order.
    if (choice.Channels) {
        format.Channels = *choice.Channels;
    } else if (header.Channels < 1 || header.Channels > 255) {
        Raise("The header states " + std::to_string(header.Channels) +
              " channels (--channels sets the number of channels)");
    } else {
        format.Channels = static_cast<std::uint16_t>(header.Channels);
    }
    if (choice.Rate) {
        format.Rate = *choice.Rate;
    } else if (header.Rate < 1) {
        Raise("The header states a rate of " + std::to_string(header.Rate) + " Hz (--rate sets the rate)");
    } else {
        format.Rate = static_cast<std::uint32_t>(header.Rate);
    }
    return format;
}

std::string WavTime(double seconds) {
    // Rounding to whole milliseconds comes before the split into fields, so that a carry reaches
    // the minutes: 59.9996 s becomes 60000 and prints as 1:00.000, not as 0:60.000.
    const auto millis = static_cast<long long>(seconds * 1000 + 0.5);
    char text[64];
    if (millis >= 3600000) {
        // For example, 3661500 ms prints as 1:01:01.500.
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld.%03lld", millis / 3600000, millis / 60000 % 60,
                      millis / 1000 % 60, millis % 1000);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", millis / 60000, millis / 1000 % 60, millis % 1000);
    }
    return text;
}

std::string DamageMessage(const StreamDamage& damage, const AcmHeader& header, const WavFormat& format, bool classic,
                          std::uint64_t samplesWritten) {
    // Times as the WAV plays them: its channels and rate.
    const double perSecond = static_cast<double>(format.Channels) * static_cast<double>(format.Rate);
    // FirstSample counts the samples of all channels together, hence the division by channels
    // times rate: sample 88200 at 2 channels and 44100 Hz is at 0:01.000.
    std::string text = "damaged: block " + std::to_string(damage.Block) + " (at " +
                       WavTime(static_cast<double>(damage.FirstSample) / perSecond) +
                       (damage.Cut ? ") runs past the end of the file; " : ") stops on a bad code; ");
    if (classic) {
        return text + "the WAV holds what dravix makes of it: " + std::to_string(samplesWritten) + " of " +
               std::to_string(header.SampleCount) + " samples";
    }
    // The damaged block's first sample is included: 1000 samples with damage from index 512 leave
    // 488.
    const std::uint64_t silent = header.SampleCount - damage.FirstSample;
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.3f s", static_cast<double>(silent) / perSecond);
    // A cut block's first values still come from the data; the rest, and
    // the blocks after it, from none.
    if (damage.Cut) {
        return text + "the file lacks the data of the " + std::to_string(silent) + " samples from there to the end (" +
               seconds + ")";
    }
    return text + "the " + std::to_string(silent) + " samples from there to the end (" + seconds + ") are silence";
}

}  // namespace dravix
