// The output file: RIFF/WAVE, 16-bit PCM at 22050 Hz.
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

// The header fields that change from run to run.
struct WavHeader {
    std::uint16_t Channels = 2;
    std::uint32_t BytesPerSecond = 88200;
    std::uint16_t BlockAlign = 4;
    std::uint32_t RiffSize = 0;
    std::uint32_t DataSize = 0;

    // One channel: channels 1, 44100 bytes per second, block align 2.
    void SetMono();
};

inline constexpr std::size_t kWavHeaderSize = 44;
inline constexpr std::size_t kInfoListSize = 76;

// ((L - 1) div 4 + 1) * 4, dividing toward zero: 4 for an empty name.
std::uint32_t NameFieldSize(std::size_t nameLength);

std::array<std::uint8_t, kWavHeaderSize> SerializeWavHeader(const WavHeader& header);
std::array<std::uint8_t, kInfoListSize> SerializeInfoList(std::uint32_t nameFieldSize);

// Writes one WAV file in the three steps of the conversion loop.
class WavWriter {
public:
    // Creates (or replaces) the file and writes the header with sizes from
    // totalSize.
    WavWriter(const std::string& outputName, WavHeader& header, std::string baseName,
              std::int32_t totalSize);
    void WriteData(const std::uint8_t* bytes, std::size_t count);
    // Writes the INFO list and the name field, mends the sizes when fewer
    // bytes than declared were written, and closes the file.
    void Finish();

private:
    platform::File file_;
    std::string baseName_;
    std::uint32_t nameFieldSize_;
    std::int32_t totalSize_;
    std::uint64_t written_ = 0;
};

}  // namespace dravix
