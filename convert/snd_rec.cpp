/*
 * Builds a sound record with its PCM format, mode bits and buffer limits, and can widen that
 * format to stereo; the procedure slots and the handle stay empty for the caller to fill.
 */
#include "convert/snd_rec.h"

namespace dravix {

std::unique_ptr<SndRec> AllocSnd(std::int32_t kind, std::int32_t type) {
    std::uint32_t mode = 0;
    if (kind == 13) mode = 1;
    if (kind == 14) mode = 2;
    std::uint32_t flags = 10;
    if (type == 15) mode |= 4;
    if (type == 16) flags |= 32;

    auto record = std::make_unique<SndRec>();
    record->Format = std::make_unique<SndFormat>();
    SndFormat& format = *record->Format;
    format.FormatTag = 1;
    format.Channels = 1;
    // Flags begin as 10 = 8 + 2, so bit value 8 is set: 16-bit mono, BlockAlign 2, ByteRate 44100.
    format.BitsPerSample = (flags & 8u) != 0 ? 16 : 8;
    format.SampleRate = SampleRate;
    format.BlockAlign = static_cast<std::uint16_t>(format.Channels * format.BitsPerSample / 8);
    format.ExtraSize = 0;
    format.ByteRate = format.BlockAlign * format.SampleRate;

    record->FormatFlags = flags | 2u;
    record->Mode = mode;
    record->BufCount = StreamBufCount;
    record->BufSize = StreamBufSize;
    return record;
}

void SetSndChans(SndRec& record, std::int32_t code) {
    if (code != 3) return;
    SndFormat& format = *record.Format;
    format.Channels = 2;
    // Two channels of bits / 8 bytes each: 16 / 4 = 4, ByteRate 88200.
    format.BlockAlign = static_cast<std::uint16_t>(format.BitsPerSample / 4);
    format.ByteRate = SampleRate * static_cast<std::uint32_t>(format.BlockAlign);
}

}  // namespace dravix
