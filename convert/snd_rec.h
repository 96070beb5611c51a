// The sound record: what the conversion loop needs to pull one sound from
// its source. The source is reached through three procedure slots (open,
// read, size) and the handle that the open procedure returned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/host.h"

namespace dravix {

inline constexpr std::int32_t SampleRate = 22050;
inline constexpr std::int32_t StreamBufSize = 65536;
inline constexpr std::int32_t StreamBufCount = 16;

// The state of an open source. A source that reads a file says which one,
// so that the output never replaces it.
class SndHandle {
public:
    virtual ~SndHandle() = default;
    virtual const platform::File* SourceFile() const { return nullptr; }
};

// The body of a WAV "fmt " chunk followed by a 16-bit extra size.
struct SndFormat {
    std::uint16_t FormatTag = 0;
    std::uint16_t Channels = 0;
    std::uint32_t SampleRate = 0;
    std::uint32_t ByteRate = 0;
    std::uint16_t BlockAlign = 0;
    std::uint16_t BitsPerSample = 0;
    std::uint16_t ExtraSize = 0;
};

using OpenProcFn = std::function<std::unique_ptr<SndHandle>(const std::string& path, std::int32_t)>;
using ReadProcFn = std::function<std::int32_t(SndHandle&, std::uint8_t* buffer, std::int32_t count)>;
using SizeProcFn = std::function<std::int32_t(SndHandle&)>;

struct SndRec {
    OpenProcFn OpenProc;
    ReadProcFn ReadProc;
    SizeProcFn SizeProc;
    std::unique_ptr<SndHandle> Handle;
    std::unique_ptr<SndFormat> Format;
    std::uint32_t FormatFlags = 0;  // bit value 8: 16-bit samples
    std::uint32_t Mode = 0;         // bit value 2: streamed
    std::int32_t TotalSize = 0;
    std::int32_t BufCount = 0;
    std::int32_t BufSize = 0;
};

// Creates a record from a kind code (13: mode 1, 14: streamed) and a type
// code (15 adds mode bit 4, 16 adds format flag 32).
std::unique_ptr<SndRec> AllocSnd(std::int32_t kind, std::int32_t type);

// Code 3 switches the format to two channels; any other code does nothing.
void SetSndChans(SndRec& record, std::int32_t code);

}  // namespace dravix
