#include "acm/bit_reader.h"

#include <cstring>

namespace dravix {

void BitReaderInit(BitReader& reader, ByteSource& file) {
    reader.File = &file;
    reader.ReadBufSize = BitReader::kReadBufSize;
    reader.ReadPos = reader.ReadBuf;
    reader.ReadLeft = 0;
}

std::uint8_t RefillBuffer(BitReader& reader) {
    const auto got = reader.File->ReadUpTo(reader.ReadBuf, static_cast<std::size_t>(reader.ReadBufSize));
    reader.ReadLeft = static_cast<std::int32_t>(got);
    if (got == 0) {
        // The end of the data: go on as if 512 zero bytes had been read.
        std::memset(reader.ReadBuf, 0, sizeof reader.ReadBuf);
        reader.ReadLeft = reader.ReadBufSize;
    }
    reader.ReadPos = reader.ReadBuf;
    --reader.ReadLeft;
    return *reader.ReadPos++;
}

}  // namespace dravix
