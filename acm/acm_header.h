// The ACM header and the decoder state of one open stream.
//
// Header, 14 bytes, little-endian, read through the bit reader:
//   0  3  magic 97 28 03 (0x032897)
//   3  1  version, must be 1
//   4  4  sample count: 16-bit sample values of all channels together
//   8  2  channels
//  10  2  rate
//  12  2  bits 0-3 the level count (0-15), bits 4-15 the row count (0-4095)
// The block data follows directly.
#pragma once

#include <cstdint>
#include <memory>

#include "acm/bit_reader.h"
#include "platform/memory.h"

namespace dravix {

struct DecoderContext;
class ReadAhead;

struct AcmStream : BitReader {
    AcmStream();
    ~AcmStream();
    AcmStream(const AcmStream&) = delete;
    AcmStream& operator=(const AcmStream&) = delete;

    std::int32_t Levels = 0;     // 0 to 15
    std::int32_t Columns = 0;    // 1 << Levels
    std::int32_t Rows = 0;       // 0 to 4095
    std::int32_t BlockSize = 0;  // Columns * Rows values per block
    // The inverse transform's memory, 3 * Columns / 2 - 2 words (none when
    // Levels is 0); its layout belongs to the inverse transform.
    platform::ZeroedArray<std::uint32_t> TransformMem;
    // Row r, column c at index r * Columns + c.
    platform::ZeroedArray<std::int32_t> Block;
    std::int32_t PassRows = 0;  // rows per transform pass
    std::int32_t PassSize = 0;  // PassRows * Columns
    std::int32_t Channels = 0;
    std::int32_t Rate = 0;
    std::int32_t SamplesLeft = 0;  // values that blocks not yet started must supply
    const std::int32_t* OutPos = nullptr;  // next block value to deliver
    std::int32_t OutLeft = 0;              // values left in the current block
    // Where the read-ahead has already made the current block's samples: the
    // bytes of the sample of OutPos, else null.
    const std::uint8_t* OutSamples = nullptr;
    // Working states of the inverse transform for one level (two arrays of
    // Columns / 2 values), made once here so that no pass allocates.
    platform::ZeroedArray<std::uint32_t> TransformScratch;

    // Where the fillers store a block's values: Block, unless the read-ahead
    // has given them one of its own blocks.
    std::int32_t* FillTarget = nullptr;
    std::int32_t* FillBlock() const { return FillTarget != nullptr ? FillTarget : Block.data(); }

    // The blocks unpacked ahead on a second thread (see read_ahead.h), once
    // the delivery has started them; declared last, so that the thread has
    // stopped before anything it uses goes away.
    bool ReadAheadTried = false;
    std::unique_ptr<ReadAhead> Ahead;
};

struct AcmStreamInfo {
    std::unique_ptr<AcmStream> Stream;
    std::int32_t Channels = 0;
    std::int32_t Rate = 0;
    std::uint32_t SampleCount = 0;
};

// The largest sample count that gives a byte size the WAV file can state.
inline constexpr std::uint32_t kMaxSampleCount = (1u << 30) - 1u;

// Reads and checks the header from the source's current position and builds
// the decoder state; allocates Block, TransformMem and the context's
// AmpTable. Raises "File does not appear to be a valid ACM file" for a bad
// magic or version, and for a header with no rows that declares samples;
// refuses sample counts of 2^30 and more.
AcmStreamInfo AcmStreamCreate(DecoderContext& context, ByteSource& file);

// The geometry that a level count gives.
std::int32_t TransformMemWords(std::int32_t levels);
std::int32_t PassRowsFor(std::int32_t levels);

}  // namespace dravix
