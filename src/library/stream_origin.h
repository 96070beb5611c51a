// SPDX-License-Identifier: MIT
// Where a library decoder's bytes come from: a file, bytes in memory, or a
// caller's read function. Each finds the ACM stream behind an optional SFAD
// prefix (see acm/acm_file.h) and hands out the stream's bytes from a given
// offset past its header's first byte; the read function only once, from
// the start, since it cannot go back, and so a path that names a pipe, a
// socket or a character device (/dev/stdin, /dev/fd/N), whose prefix is
// read through.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "bitstream/byte_source.h"
#include "dravix/dravix.hpp"
#include "platform/host.h"

namespace dravix::library {

inline constexpr const char* kReadFunctionFailedMessage = "The read function failed";
inline constexpr const char* kReadFunctionTooLongMessage =
    "The read function returned more bytes than it was asked for";

class StreamOrigin {
public:
    virtual ~StreamOrigin() = default;
    // Whether From may be called more than once, with any offset.
    virtual bool Seekable() const = 0;
    // The stream's bytes from offset bytes past the header's first byte on.
    // The source given before is not read any more.
    virtual std::unique_ptr<ByteSource> From(std::uint64_t offset) = 0;
    bool HadSfadPrefix() const { return sfad_; }

protected:
    bool sfad_ = false;
};

// Each raises the program's message: "File not found", ..., "Read beyond
// end of file" where fewer than 4 bytes (8 with the SFAD tag) are there.
// FileOrigin's origin is seekable only for a file on a disk.
std::unique_ptr<StreamOrigin> FileOrigin(const std::string& path);
std::unique_ptr<StreamOrigin> MemoryOrigin(std::span<const std::uint8_t> bytes);
std::unique_ptr<StreamOrigin> FunctionOrigin(ReadFunction read);

}  // namespace dravix::library
