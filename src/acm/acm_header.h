// SPDX-License-Identifier: MIT
// The ACM header, 14 bytes, little-endian, read through the bit reader:
//   0  3  magic 97 28 03 (0x032897)
//   3  1  version, must be 1
//   4  4  sample count: 16-bit sample values of all channels together
//   8  2  channels
//  10  2  rate
//  12  2  bits 0-3 the level count (0-15), bits 4-15 the row count (0-4095)
// The blocks follow directly.
#pragma once

#include <cstdint>

#include "bitstream/bit_reader.h"
#include "decode/geometry.h"

namespace dravix {

struct AcmHeader {
    std::uint32_t SampleCount = 0;
    std::int32_t Channels = 0;
    std::int32_t Rate = 0;
    std::int32_t Levels = 0;
    std::int32_t Rows = 0;

    BlockGeometry Geometry() const { return BlockGeometry::Of(Levels, Rows); }
};

inline constexpr std::uint32_t kAcmMagic = 0x032897;
inline constexpr std::uint32_t kAcmVersion = 1;
// The largest sample count whose byte size a WAV file can state.
inline constexpr std::uint32_t kMaxSampleCount = (1u << 30) - 1u;

// Reads and checks the header at the reader's position. Raises "File does
// not appear to be a valid ACM file" for a bad magic or version and for a
// header without rows that declares samples (no block could deliver one);
// refuses sample counts of 2^30 and more.
AcmHeader ReadAcmHeader(BitReader& reader);

}  // namespace dravix
