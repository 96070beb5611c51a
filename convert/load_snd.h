// The conversion: plug the ACM procedures into a sound record, open the
// source, and copy the decoded sound buffer by buffer into the WAV file,
// with one "#" on the console per buffer written.
#pragma once

#include <cstdint>
#include <string>

#include "convert/snd_rec.h"
#include "convert/wav_file.h"
#include "acm/acm_stream.h"

namespace dravix {

// Everything one run of the program converts with. The front end fills the
// names, the header's mono edit and the decoder's mode flags.
struct ConversionRun {
    std::string InputPath;
    std::string InputBaseName;
    std::string OutputName;
    WavHeader Header;
    std::int32_t BytesWritten = 0;  // sum of all byte counts written
    AcmOptions Decoder;
    platform::ConsoleSink Console;  // progress marks and line ends
    // Whether the output is written on a second thread while the next
    // buffer is decoded (the program does; the result is the same).
    bool BackgroundWrite = false;
};

// The largest conversion buffer, StreamBufCount * StreamBufSize.
inline constexpr std::int32_t kMaxBufferSize = StreamBufCount * StreamBufSize;

// The buffer for a sound of totalSize bytes: the limit when it is larger,
// else totalSize rounded up to a multiple of bufSize.
std::int32_t ConversionBufferSize(std::int32_t totalSize, std::int32_t bufCount, std::int32_t bufSize);

// Converts the ACM file at path into the WAV file run.OutputName.
void ConvertSnd(ConversionRun& run, const std::string& path, std::int32_t kind, std::int32_t type);

// Opens the source through the record's OpenProc, then runs WriteWav.
void OpenSnd(ConversionRun& run, SndRec& record, const std::string& path);

// Sizes the buffer and writes the WAV file around the read-and-write loop.
void WriteWav(ConversionRun& run, SndRec& record);

}  // namespace dravix
