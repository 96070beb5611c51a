// The block decoder's context: everything that block unpacking, the column
// fillers, the inverse transform and the sample delivery share while one
// stream is decoded. It is passed explicitly, so that two streams can be
// decoded side by side and every test starts from a clean context.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/memory.h"

namespace dravix {

struct AcmStream;
struct DecoderContext;

// A column filler fills column CurColumn of CurStream's Block from the bit
// stream. Result 1: the column is filled, go on; 0: stop unpacking the block.
using ColumnFiller = std::int32_t (*)(DecoderContext&);

// Where console text goes (the localization warning); lines end in CR LF.
using ConsoleSink = std::function<void(std::string_view)>;

struct DecoderContext {
    DecoderContext();

    AcmStream* CurStream = nullptr;  // the stream being decoded
    std::int32_t FillBits = 0;       // the current column's filler code
    std::int32_t CurColumn = 0;      // the column being filled
    // One filler per 5-bit column code; slot 31 is set by the localization
    // hook at the first column of the run.
    std::array<ColumnFiller, 32> FillerTable{};

    bool LevcorpMode = false;  // code 31 means a raw 16-bit block
    bool RusMode = false;      // code 31 means a raw 8-bit block
    bool FirstColumnCheck = true;  // the localization hook is still to run

    // 65,536 amplitudes addressed from the middle: AmpMiddle[i] for i from
    // -32768 to 32767. Allocated (zeroed) with the stream.
    platform::ZeroedArray<std::int16_t> AmpTable;
    std::int16_t* AmpMiddle = nullptr;

    ConsoleSink Console;

    // Threads that may unpack blocks ahead of the delivery: 0 none, 1 one
    // that unpacks, more one that finds the blocks and the others decode
    // them (unpack, and transform where the geometry allows). The program's conversions use them; a caller that looks at the
    // bit reader between reads leaves it at 0.
    std::int32_t ReadAheadThreads = 0;
    // The smallest block (in values) decoded ahead: handing a block from
    // thread to thread costs more than decoding one of fewer values (blocks
    // of 64 and 128 values were seen to decode slower with the threads than
    // without, blocks of 256 a little faster).
    std::int32_t ReadAheadMinBlock = 256;

    // The block source of the sample delivery. Tests put their own here.
    std::int32_t (*UnpackBlockProc)(DecoderContext&);
    void (*InverseTransformProc)(DecoderContext&);
};

}  // namespace dravix
