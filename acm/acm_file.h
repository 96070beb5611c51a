// The ACM file procedures that fill the sound record's slots: open (with
// the optional SFAD container prefix), size and read.
//
// SFAD prefix: "SFAD", a 32-bit big-endian length L, L bytes that are
// skipped, then the ACM stream at offset 8 + L. A file that does not begin
// with the exact tag is an ACM stream from its first byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "acm/acm_header.h"
#include "acm/byte_source.h"
#include "convert/snd_rec.h"
#include "decode/decoder_context.h"
#include "platform/host.h"

namespace dravix {

class AcmFile final : public SndHandle {
public:
    std::uint32_t Flags = 0;  // 1: created, 2: decoder attached
    platform::File File;
    std::unique_ptr<FileByteSource> Source;
    std::unique_ptr<AcmStream> Stream;
    std::int32_t ByteSize = 0;  // twice the sample count
    std::int32_t Rate = 0;
    std::int32_t Channels = 0;
    std::int32_t Delivered = 0;
    DecoderContext* Decoder = nullptr;

    const platform::File* SourceFile() const override { return &File; }
};

// Opens the input read-only, skips an SFAD prefix and reads the header.
std::unique_ptr<AcmFile> AcmOpen(DecoderContext& context, const std::string& path, std::int32_t unused);
std::int32_t AcmSize(const AcmFile& file);
std::int32_t AcmRead(AcmFile& file, std::uint8_t* buffer, std::int32_t count);

// The position of the ACM header behind a prefix of length L: 8 + L.
inline std::uint64_t SfadHeaderPosition(std::uint32_t length) { return 8u + std::uint64_t{length}; }

}  // namespace dravix
