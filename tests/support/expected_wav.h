// SPDX-License-Identifier: MIT
// Expected output files, laid out field by field from the WAV format as the
// converter writes it, for comparison with what the program wrote:
//
//   RIFF <W + 112 + N> WAVE
//   "fmt " 16: PCM, channels, 22050, bytes per second, block align, 16 bits
//   "data" <W> and the W sample bytes
//   LIST <N + 68> INFO, ISFT 48 "Dravix" + 42 NUL, INAM <N>
//   the input's base name, NUL-padded to N bytes
//
// N is the name length rounded up to a multiple of 4 (4 for an empty name).
// The sizes state the bytes actually written, also after an early end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace dravix::testing {

enum class Channels { Mono = 1, Stereo = 2 };

class ByteBuilder {
public:
    ByteBuilder& Text(std::string_view text) {
        bytes_.insert(bytes_.end(), text.begin(), text.end());
        return *this;
    }
    ByteBuilder& U16(std::uint32_t value) {
        bytes_.push_back(static_cast<std::uint8_t>(value & 0xFFu));
        bytes_.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFFu));
        return *this;
    }
    ByteBuilder& U32(std::uint32_t value) {
        U16(value & 0xFFFFu);
        return U16(value >> 16);
    }
    ByteBuilder& Zeros(std::size_t count) {
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }
    ByteBuilder& Bytes(const std::vector<std::uint8_t>& more) {
        bytes_.insert(bytes_.end(), more.begin(), more.end());
        return *this;
    }
    std::vector<std::uint8_t> Take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// The name field's size: 5 -> 8, 7 -> 8, 8 -> 8, 9 -> 12, 0 -> 4.
inline std::uint32_t ExpectedNameFieldSize(std::size_t length) {
    if (length == 0) return 4;
    return static_cast<std::uint32_t>((length + 3) / 4 * 4);
}

// Signed 16-bit samples as little-endian bytes.
inline std::vector<std::uint8_t> SampleBytes(const std::vector<std::int16_t>& samples) {
    ByteBuilder out;
    for (std::int16_t s : samples) out.U16(static_cast<std::uint16_t>(s));
    return out.Take();
}

// The 44-byte header for W data bytes and a name field of N bytes.
inline std::vector<std::uint8_t> ExpectedWavHeader(Channels channels, std::uint32_t dataSize,
                                                   std::uint32_t nameFieldSize) {
    const std::uint32_t count = channels == Channels::Mono ? 1 : 2;
    ByteBuilder out;
    out.Text("RIFF").U32(dataSize + 112 + nameFieldSize).Text("WAVE");
    out.Text("fmt ").U32(16).U16(1).U16(count).U32(22050).U32(22050 * 2 * count).U16(2 * count).U16(16);
    out.Text("data").U32(dataSize);
    return out.Take();
}

// The INFO list and the name field that follow the data.
inline std::vector<std::uint8_t> ExpectedTrailer(const std::string& baseName) {
    const std::uint32_t n = ExpectedNameFieldSize(baseName.size());
    ByteBuilder out;
    out.Text("LIST").U32(n + 68).Text("INFO");
    out.Text("ISFT").U32(48).Text("Dravix").Zeros(42);
    out.Text("INAM").U32(n);
    out.Text(baseName).Zeros(n - baseName.size());
    return out.Take();
}

inline std::vector<std::uint8_t> ExpectedWav(Channels channels, const std::string& baseName,
                                             const std::vector<std::uint8_t>& data) {
    const std::uint32_t n = ExpectedNameFieldSize(baseName.size());
    ByteBuilder out;
    out.Bytes(ExpectedWavHeader(channels, static_cast<std::uint32_t>(data.size()), n));
    out.Bytes(data);
    out.Bytes(ExpectedTrailer(baseName));
    return out.Take();
}

inline std::vector<std::uint8_t> ExpectedWav(Channels channels, const std::string& baseName,
                                             const std::vector<std::int16_t>& samples) {
    return ExpectedWav(channels, baseName, SampleBytes(samples));
}

}  // namespace dravix::testing
