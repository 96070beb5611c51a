// SPDX-License-Identifier: MIT
// Where the sample delivery takes its blocks from: one block of values at a
// time, in stream order. The stream's own source decodes them from the bit
// stream; tests script theirs.
#pragma once

#include <cstdint>
#include <utility>

#include "bitstream/bit_reader.h"
#include "decode/block_decoder.h"
#include "platform/host.h"

namespace dravix {

struct SourceBlock {
    // BlockSize values, valid until the next call.
    const std::int32_t* Values = nullptr;
    // False where a code stopped the block: its values are those unpacked
    // (a raw block's, or the columns before the code and the block before's
    // after it), not transformed.
    bool Complete = true;
    // True where the block's bits reach past the end of the data: the
    // stream was cut short, and the block was decoded (in part or in
    // whole) from the zero bits that follow.
    bool Cut = false;
};

class BlockSource {
public:
    virtual ~BlockSource() = default;
    virtual SourceBlock NextBlock() = 0;
};

inline constexpr const char* kLocalizationWarning =
    "Warning: this ACM is probably from some localization. Try -l or -r options.";

// The blocks of a bit stream: each unpacked and, when complete, transformed.
// Where the first column of the first block has code 31 and the stream is
// not read as a localization variant, the warning goes to the console
// before the block is read on.
class DecodedBlocks final : public BlockSource {
public:
    DecodedBlocks(BitReader& reader, BlockDecoder& decoder, RawBlocks raw, platform::ConsoleSink console)
        : reader_(reader),
          decoder_(decoder),
          raw_(raw),
          console_(std::move(console)) {}

    SourceBlock NextBlock() override;

private:
    BitReader& reader_;
    BlockDecoder& decoder_;
    RawBlocks raw_;
    platform::ConsoleSink console_;
    bool first_ = true;
};

}  // namespace dravix
