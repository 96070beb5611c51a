// Shared fixtures of the unit tests: a decoder context with a stream opened
// from bytes held in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "acm/acm_header.h"
#include "acm/byte_source.h"
#include "decode/decoder_context.h"
#include "tools/acm_writer.h"

namespace dravix::test {

// A stream opened from a copy of the given bytes. The bytes and the source
// live as long as the stream, as the reader keeps pointing into them.
struct OpenStream {
    std::vector<std::uint8_t> bytes;
    std::unique_ptr<MemoryByteSource> source;
    AcmStreamInfo info;

    AcmStream& Stream() const { return *info.Stream; }

    // Bits taken from the stream so far (the header counts 112). Valid while
    // the reader has not gone past the end of the data.
    std::int64_t BitsTaken() const {
        const AcmStream& s = *info.Stream;
        return 8 * (static_cast<std::int64_t>(source->Position()) - s.ReadLeft) - s.BitCount;
    }
};

inline OpenStream Open(DecoderContext& context, std::vector<std::uint8_t> bytes) {
    OpenStream open;
    open.bytes = std::move(bytes);
    open.source = std::make_unique<MemoryByteSource>(open.bytes);
    open.info = AcmStreamCreate(context, *open.source);
    context.CurStream = open.info.Stream.get();
    return open;
}

// A 14-byte header with the given geometry (channels 1, rate 22050).
inline void PutHeader(tools::AcmWriter& writer, std::uint32_t samples, int levels, int rows) {
    writer.Header(samples, 1, 22050, levels, rows);
}

// Replaces the stream's Block with a larger one: BlockSize values followed
// by `guard` extra slots, every value set to `fill`, so that a write outside
// the block (or outside a column) shows.
inline void GuardBlock(AcmStream& stream, std::int32_t guard, std::int32_t fill) {
    const auto size = static_cast<std::uint64_t>(stream.BlockSize) + static_cast<std::uint64_t>(guard);
    stream.Block = platform::ZeroedArray<std::int32_t>(size);
    for (std::size_t i = 0; i < stream.Block.size(); ++i) stream.Block[i] = fill;
}

}  // namespace dravix::test
