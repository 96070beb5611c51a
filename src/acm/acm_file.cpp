// SPDX-License-Identifier: MIT
#include "acm/acm_file.h"

namespace dravix {

// Opens an ACM file by path, steps over an optional container prefix and stacks byte source and
// decoder on the open file.
std::unique_ptr<AcmFile> AcmFile::Open(const std::string& path, const AcmOptions& options) {
    std::unique_ptr<AcmFile> handle(new AcmFile());
    handle->file_ = platform::File::OpenRead(path);

    std::uint8_t tag[4];
    handle->file_.ReadExact(tag, sizeof tag);
    if (IsSfadTag(tag)) {
        std::uint8_t length[4];
        handle->file_.ReadExact(length, sizeof length);
        handle->file_.Seek(SfadHeaderPosition(SfadLength(length)));
        handle->sfad_ = true;
    } else {
        // Without the tag, the four bytes just read are the stream's own magic and version, so
        // they must be read again.
        handle->file_.Seek(0);
    }
    handle->source_ = std::make_unique<FileByteSource>(handle->file_);
    handle->stream_ = std::make_unique<AcmStream>(*handle->source_, options);
    return handle;
}

}  // namespace dravix
