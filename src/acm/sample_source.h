// SPDX-License-Identifier: MIT
// A source of 16-bit samples: what the conversion loop pulls a sound from.
// The ACM stream is one; tests script their own.
#pragma once

#include <cstdint>

#include "platform/host.h"

namespace dravix {

class SampleSource {
public:
    virtual ~SampleSource() = default;
    // The bytes of samples the source declares: twice its sample count.
    virtual std::int32_t ByteSize() const = 0;
    // Writes up to count / 2 samples (16-bit little-endian) to buffer and
    // returns the bytes written (even), 0 when no sample is left.
    virtual std::int32_t Read(std::uint8_t* buffer, std::int32_t count) = 0;
    // The file the samples come from, if any, so that the output never
    // replaces it.
    virtual const platform::File* SourceFile() const { return nullptr; }
};

}  // namespace dravix
