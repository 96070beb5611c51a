// SPDX-License-Identifier: MIT
// What dravix-batch makes of a stream, stated once for the batch program and
// the WebAssembly module that writes the same files: the WAV format chosen
// for a header, and the report of a damaged stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "acm/acm_header.h"
#include "acm/sample_delivery.h"
#include "convert/wav_file.h"
#include "decode/fillers.h"

namespace dravix {

// How the WAV's format is chosen: dravix's fixed one (Classic: 22050 Hz, two
// channels unless ClassicMono or a localization variant asks for one), else
// the header's channels and rate unless Channels or Rate state others.
struct WavChoice {
    bool Classic = false;
    bool ClassicMono = false;
    RawBlocks Variant = RawBlocks::None;
    std::optional<std::uint16_t> Channels;
    std::optional<std::uint32_t> Rate;
};

// The format for the header; raises where the header's channels or rate
// cannot be written and no option states them.
WavFormat WavFormatFor(const AcmHeader& header, const WavChoice& choice);

// A time in the WAV: "1:02.500", "1:00:02.500" past an hour.
std::string WavTime(double seconds);

// The report of a damaged stream, after "PATH: ": where its first damaged
// block lies (in the WAV's time) and what became of the rest: silence, or
// with classic dravix's samples (samplesWritten of them).
std::string DamageMessage(const StreamDamage& damage, const AcmHeader& header, const WavFormat& format, bool classic,
                          std::uint64_t samplesWritten);

}  // namespace dravix
