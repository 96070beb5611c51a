// SPDX-License-Identifier: MIT
// The output file: RIFF/WAVE in the format of WavFormat.
//
//   0    44 bytes  header: RIFF size, "fmt " chunk, "data" and its size
//   44   W bytes   the samples, as delivered
//   44+W 76 bytes  LIST/INFO: ISFT "Dravix" (48 bytes), INAM header
//   then           the input's base name, NUL-padded to a multiple of 4
//
// The sizes are computed in advance from the declared total; when fewer
// bytes arrive, the data and RIFF sizes are set to what was written.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "platform/host.h"

namespace dravix {

// The format of the samples: 16-bit PCM, by default at 22050 Hz in two
// channels (what dravix states for every file). The "fmt " chunk states
// these and the two figures derived from them.
struct WavFormat {
    static constexpr std::uint32_t kSampleRate = 22050;
    static constexpr std::uint16_t kBitsPerSample = 16;
    std::uint16_t Channels = 2;
    std::uint32_t Rate = kSampleRate;

    // The bytes of one sample of every channel.
    constexpr std::uint16_t BlockAlign() const { return static_cast<std::uint16_t>(Channels * kBitsPerSample / 8); }
    constexpr std::uint32_t ByteRate() const { return Rate * BlockAlign(); }
};

inline constexpr std::size_t kWavHeaderSize = 44;
inline constexpr std::size_t kInfoListSize = 76;

// ((L - 1) div 4 + 1) * 4, dividing toward zero: 4 for an empty name.
std::uint32_t NameFieldSize(std::size_t nameLength);

// The header of a file whose "data" chunk holds dataSize bytes and whose
// name field holds nameFieldSize.
std::array<std::uint8_t, kWavHeaderSize> SerializeWavHeader(const WavFormat& format, std::uint32_t dataSize,
                                                            std::uint32_t nameFieldSize);
std::array<std::uint8_t, kInfoListSize> SerializeInfoList(std::uint32_t nameFieldSize);

// Writes one WAV file in the three steps of the conversion loop.
class WavWriter {
public:
    // Creates (or replaces) the file and writes the header with sizes from
    // totalSize.
    WavWriter(const std::string& outputName, const WavFormat& format, std::string baseName, std::int32_t totalSize);
    // A file left unfinished (an error) keeps the bytes written, and gives
    // back the space set aside past them.
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    void WriteData(const std::uint8_t* bytes, std::size_t count);
    // Writes the INFO list and the name field, mends the sizes when fewer
    // bytes than declared were written, and closes the file.
    void Finish();

private:
    // The bytes of the file whose "data" chunk holds dataSize bytes.
    std::uint64_t FileSize(std::uint64_t dataSize) const;

    platform::File file_;
    std::string baseName_;
    std::uint32_t nameFieldSize_;
    std::int32_t totalSize_;
    std::uint64_t written_ = 0;
    // Whether the disk space of the whole file was set aside when it was
    // created (see platform::File::Reserve).
    bool reserved_ = false;
};

}  // namespace dravix
