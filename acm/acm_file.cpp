/*
 * Opens an ACM input, bare or behind an SFAD prefix, and serves its samples as bytes. AcmOpen
 * leaves the file at the ACM header, which AcmStreamCreate parses into the stream that AcmRead
 * then drains through DeliverSamples. The context is kept by raw pointer, so it must outlive the
 * reads.
 */
#include "acm/acm_file.h"

#include <cstring>

#include "acm/sample_delivery.h"

namespace dravix {

std::unique_ptr<AcmFile> AcmOpen(DecoderContext& context, const std::string& path, std::int32_t) {
    auto handle = std::make_unique<AcmFile>();
    handle->Flags = 1;
    handle->File = platform::File::OpenRead(path);

    std::uint8_t tag[4];
    handle->File.ReadExact(tag, sizeof tag);
    if (std::memcmp(tag, "SFAD", 4) == 0) {
        std::uint8_t length[4];
        handle->File.ReadExact(length, sizeof length);
        // Length bytes 00 00 01 00 give 256, so the seek goes to 264.
        const std::uint32_t l = std::uint32_t{length[0]} << 24 | std::uint32_t{length[1]} << 16 |
                                std::uint32_t{length[2]} << 8 | std::uint32_t{length[3]};
        handle->File.Seek(SfadHeaderPosition(l));
    } else {
        // The four bytes just read belong to the stream itself.
        handle->File.Seek(0);
    }

    handle->Flags |= 2;
    handle->Source = std::make_unique<FileByteSource>(handle->File);
    AcmStreamInfo info = AcmStreamCreate(context, *handle->Source);
    handle->Stream = std::move(info.Stream);
    handle->Channels = info.Channels;
    handle->Rate = info.Rate;
    handle->ByteSize = static_cast<std::int32_t>(2 * info.SampleCount);
    handle->Delivered = 0;
    handle->Decoder = &context;
    return handle;
}

std::int32_t AcmSize(const AcmFile& file) { return file.ByteSize; }

std::int32_t AcmRead(AcmFile& file, std::uint8_t* buffer, std::int32_t count) {
    const std::int32_t done = DeliverSamples(*file.Decoder, *file.Stream, buffer, count);
    file.Delivered += done;
    return done;
}

}  // namespace dravix
