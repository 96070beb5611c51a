// SPDX-License-Identifier: MIT
// An ACM file opened by its path, with the optional SFAD container prefix:
// "SFAD", a 32-bit big-endian length L, L bytes that are skipped, then the
// ACM stream at offset 8 + L. A file that does not begin with the exact tag
// is an ACM stream from its first byte.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "acm/acm_stream.h"
#include "acm/sample_source.h"
#include "bitstream/byte_source.h"
#include "platform/host.h"

namespace dravix {

class AcmFile final : public SampleSource {
public:
    // Opens the file read-only, skips an SFAD prefix and reads the header.
    static std::unique_ptr<AcmFile> Open(const std::string& path, const AcmOptions& options);

    const AcmHeader& Header() const { return stream_->Header(); }
    // Whether an SFAD prefix was skipped.
    bool HadSfadPrefix() const { return sfad_; }

    std::int32_t ByteSize() const override { return stream_->ByteSize(); }
    std::int32_t Read(std::uint8_t* buffer, std::int32_t count) override { return stream_->Read(buffer, count); }
    const StreamDamage& Damage() const { return stream_->Damage(); }
    const platform::File* SourceFile() const override { return &file_; }

private:
    AcmFile() = default;
    platform::File file_;
    std::unique_ptr<FileByteSource> source_;
    std::unique_ptr<AcmStream> stream_;
    bool sfad_ = false;
};

// The SFAD prefix's fields: the tag, then the length L, big-endian.
inline constexpr std::uint8_t kSfadTag[4] = {'S', 'F', 'A', 'D'};
inline bool IsSfadTag(const std::uint8_t* bytes) { return std::memcmp(bytes, kSfadTag, sizeof kSfadTag) == 0; }
inline std::uint32_t SfadLength(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 24 | std::uint32_t{bytes[1]} << 16 | std::uint32_t{bytes[2]} << 8 |
           std::uint32_t{bytes[3]};
}

// The position of the ACM header behind a prefix of length L: 8 + L.
inline std::uint64_t SfadHeaderPosition(std::uint32_t length) { return 8u + std::uint64_t{length}; }

}  // namespace dravix
