// SPDX-License-Identifier: MIT
// The bytes of a test sound that changes from buffer to buffer, so that a
// buffer written twice, dropped or out of order shows in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace dravix::testing {

// The byte at offset i of the test sound.
inline std::uint8_t PatternByte(std::int64_t i) {
    const auto u = static_cast<std::uint64_t>(i);
    return static_cast<std::uint8_t>(u ^ (u >> 8) ^ (u >> 16) ^ 0x5Au);
}

// The first count bytes of the test sound.
inline std::vector<std::uint8_t> Pattern(std::int64_t count) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) bytes[static_cast<std::size_t>(i)] = PatternByte(i);
    return bytes;
}

}  // namespace dravix::testing
