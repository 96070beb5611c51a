// SPDX-License-Identifier: MIT
#include "acm/acm_header.h"

#include "platform/error.h"

namespace dravix {

// Reads the header fields in stream order, each read advancing the reader, so that on return it
// stands at the first block.
AcmHeader ReadAcmHeader(BitReader& reader) {
    if (reader.Read(24) != kAcmMagic) Raise(kNotAcmMessage);
    if (reader.Read(8) != kAcmVersion) Raise(kNotAcmMessage);
    AcmHeader header;
    const std::uint32_t low = reader.Read(16);
    const std::uint32_t high = reader.Read(16);
    // The low half comes first: low 2 and high 1 give 2 + 65536 = 65538 samples.
    header.SampleCount = low + (high << 16);
    header.Channels = static_cast<std::int32_t>(reader.Read(16));
    header.Rate = static_cast<std::int32_t>(reader.Read(16));
    // The low four bits come first: a field of 0x0107 gives 7 levels and 16 rows.
    header.Levels = static_cast<std::int32_t>(reader.Read(4));
    header.Rows = static_cast<std::int32_t>(reader.Read(12));
    if (header.Rows == 0 && header.SampleCount > 0) Raise(kNotAcmMessage);
    // Twice the count must fit the WAV file's signed 32-bit data size.
    if (header.SampleCount > kMaxSampleCount) Raise(kSampleCountTooLargeMessage);
    return header;
}

}  // namespace dravix
