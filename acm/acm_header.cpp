/*
 * Turns an ACM header into decoder state. AcmStreamCreate reads the fields in file order through
 * the bit reader, rejects bad ones before sizing a buffer, then allocates from the geometry.
 * AmpTable goes into the caller's context, not the stream.
 */
#include "acm/acm_header.h"

#include "acm/read_ahead.h"
#include "decode/decoder_context.h"
#include "platform/error.h"

namespace dravix {

// Three levels give 3 * 8 / 2 - 2 = 10 words; for 0 the formula would yield -1, hence the early
// return.
std::int32_t TransformMemWords(std::int32_t levels) {
    if (levels == 0) return 0;
    return 3 * (1 << levels) / 2 - 2;
}

// Three levels give 2048 / 8 - 2 = 254 rows; from 10 levels up the formula yields 0 or less,
// raised to 1.
std::int32_t PassRowsFor(std::int32_t levels) {
    const std::int32_t rows = 2048 / (1 << levels) - 2;
    return rows < 1 ? 1 : rows;
}

// Defined here because the unique_ptr to ReadAhead needs the complete type, which the header only
// forward-declares.
AcmStream::AcmStream() = default;
AcmStream::~AcmStream() = default;

AcmStreamInfo AcmStreamCreate(DecoderContext& context, ByteSource& file) {
    auto stream = std::make_unique<AcmStream>();
    AcmStream& s = *stream;
    BitReaderInit(s, file);
    s.BitBuf = 0;
    s.BitCount = 0;

    if (ReadBits(s, 24) != 0x032897u) Raise(kNotAcmMessage);
    if (ReadBits(s, 8) != 1u) Raise(kNotAcmMessage);
    // Read in two halves, since NeedBits takes at most 25 bits.
    const std::uint32_t low = ReadBits(s, 16);
    const std::uint32_t high = ReadBits(s, 16);
    const std::uint32_t sampleCount = low + (high << 16);
    s.Channels = static_cast<std::int32_t>(ReadBits(s, 16));
    s.Rate = static_cast<std::int32_t>(ReadBits(s, 16));
    s.Levels = static_cast<std::int32_t>(ReadBits(s, 4));
    s.Rows = static_cast<std::int32_t>(ReadBits(s, 12));

    // A block without rows holds no value, so a sound that declares samples
    // could never deliver one.
    if (s.Rows == 0 && sampleCount > 0) Raise(kNotAcmMessage);
    // Twice the count must fit the WAV file's signed 32-bit data size.
    if (sampleCount > kMaxSampleCount) Raise(kSampleCountTooLargeMessage);
    s.SamplesLeft = static_cast<std::int32_t>(sampleCount);

    s.Columns = 1 << s.Levels;
    s.BlockSize = s.Columns * s.Rows;
    s.PassRows = PassRowsFor(s.Levels);
    s.PassSize = s.PassRows * s.Columns;
    const std::int32_t memWords = TransformMemWords(s.Levels);
    if (memWords > 0) {
        s.TransformMem = platform::ZeroedArray<std::uint32_t>(static_cast<std::uint64_t>(memWords));
        s.TransformScratch = platform::ZeroedArray<std::uint32_t>(static_cast<std::uint64_t>(s.Columns));
    }
    s.Block = platform::ZeroedArray<std::int32_t>(static_cast<std::uint64_t>(s.BlockSize));
    s.OutPos = s.Block.data();
    s.OutLeft = 0;

    context.AmpTable = platform::ZeroedArray<std::int16_t>(65536);
    // Pointing at the centre allows indexes from -32768 to 32767; it must be reset whenever
    // AmpTable is replaced.
    context.AmpMiddle = context.AmpTable.data() + 32768;

    AcmStreamInfo info;
    info.Channels = s.Channels;
    info.Rate = s.Rate;
    info.SampleCount = sampleCount;
    info.Stream = std::move(stream);
    return info;
}

}  // namespace dravix
