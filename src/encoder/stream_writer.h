// SPDX-License-Identifier: MIT
// The stream: the 14-byte header (AcmHeaderBytes, acm_encoder.h), then the
// blocks one after the other, each read back by the decoder right after it
// is written (a block whose samples would wrap coded again there), and the
// SFAD prefix in front where one is asked for.
#pragma once

#include <cstdint>
#include <vector>

namespace dravix::encoder {

// The stream behind an SFAD prefix: the magic, the prefix length (big
// endian) and that many zero bytes.
std::vector<std::uint8_t> WithSfadPrefix(const std::vector<std::uint8_t>& stream, std::uint32_t length);

}  // namespace dravix::encoder
