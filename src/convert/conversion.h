// SPDX-License-Identifier: MIT
// The conversion: the samples of an open source copied buffer by buffer
// into the WAV file, with one "#" on the console per buffer written.
#pragma once

#include <cstdint>
#include <string>

#include "acm/sample_source.h"
#include "convert/wav_file.h"
#include "platform/host.h"
#include "platform/memory.h"

namespace dravix {

// Everything one conversion writes with. The front end fills the names, the
// format's channels and the write mode.
struct ConversionRun {
    std::string InputBaseName;  // the INAM text of the INFO list
    std::string OutputName;
    WavFormat Format;
    std::int32_t BytesWritten = 0;  // sum of all byte counts written
    platform::ConsoleSink Console;  // progress marks and line ends
    // Whether the output is written on a second thread while the next
    // buffer is read (the program does where it has more than one
    // processor; the result is the same).
    bool BackgroundWrite = false;
};

// Buffers are sized in units of 64 KiB, up to 16 units.
inline constexpr std::int32_t kBufferUnit = 65536;
inline constexpr std::int32_t kMaxBufferSize = 16 * kBufferUnit;

// The buffer for a sound of totalSize bytes: kMaxBufferSize when it is
// larger, else totalSize rounded up to a multiple of kBufferUnit.
std::int32_t ConversionBufferSize(std::int32_t totalSize);

// A buffer of size bytes for the WAV file's data, placed in memory where
// the kernel copies its bytes into the file fastest.
platform::ZeroedArray<std::uint8_t> ConversionBuffer(std::int32_t size);

// Converts the source into the WAV file run.OutputName: sizes and allocates
// the buffer from source.ByteSize(), refuses an output that is the source's
// file, creates the file, then reads and writes until a read returns 0.
void ConvertSound(ConversionRun& run, SampleSource& source);

}  // namespace dravix
