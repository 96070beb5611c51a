// SPDX-License-Identifier: MIT
#include "acm/block_source.h"

#include <string>

namespace dravix {

// Decodes one block per call: the head, the columns, then the transform if no code stopped the
// block.
SourceBlock DecodedBlocks::NextBlock() {
    decoder_.ReadHead(reader_);
    if (first_) {
        first_ = false;
        BitCursor& bits = reader_.Cursor();
        // The code is only peeked at, after the head that precedes it, so ReadColumns still finds
        // it.
        bits.Need(kCodeBits);
        const auto code = static_cast<std::int32_t>(bits.Peek() & ((1u << kCodeBits) - 1u));
        if (code == kRawCode && raw_ == RawBlocks::None && console_) {
            console_(std::string(kLocalizationWarning) + "\r\n");
        }
    }
    const UnpackResult result = decoder_.ReadColumns(reader_);
    if (result.Complete) decoder_.Transform();
    return {decoder_.Values().data(), result.Complete, reader_.PastData()};
}

}  // namespace dravix
