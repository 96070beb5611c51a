// SPDX-License-Identifier: MIT
// The Dravix decoding library: ACM streams decoded in-process to 16-bit
// samples.
//
//   dravix::Decoder decoder = dravix::Decoder::open_file("speech.acm");
//   std::vector<std::int16_t> buffer(4096);
//   while (std::size_t n = decoder.read(buffer)) use(buffer.data(), n);
//
// A decoder holds everything it decodes with; decoders share nothing, so
// any number of them run side by side and on different threads (one
// decoder is used by one thread at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "dravix/dravix_export.h"

namespace dravix {

// Every failure of the library: the message is the one the dravix program
// prints after "Error: " ("File not found", "File does not appear to be a
// valid ACM file", ...).
class DRAVIX_API Error : public std::runtime_error {
public:
    explicit Error(const std::string& message);
    ~Error() override;
};

// How column code 31 is read: a bad code that stops its block (the
// standard stream), or a raw block of 16-bit (Levcorp localization) or
// 8-bit (RUS localization) values.
enum class Variant { Standard, Levcorp, Rus };

// The library's version, "MAJOR.MINOR" as in the packages ("1.32").
DRAVIX_API const char* version();

// Where a stream is damaged: a block that stopped on a bad code in the
// standard variant. No block after it can be found again, so the samples
// from that block's first one to the end are delivered as silence (zeros):
// the stream keeps its length, and nothing after the damage sounds as noise.
// Or (cut) a stream cut short, as by an incomplete download: from that block
// on the blocks lie past the end of the data, and their samples are what the
// decoder makes of no data (near silence), delivered as decoded.
struct Damage {
    bool damaged = false;              // a damaged block was reached
    std::uint32_t block = 0;           // the first damaged block, from 0
    std::uint64_t first_sample = 0;    // the index of its first sample
    std::uint64_t silent_samples = 0;  // samples from there to the end
    bool cut = false;                  // the stream ends before its declared samples
};

struct OpenOptions {
    Variant variant = Variant::Standard;
};

// A caller's source of bytes: fills the buffer with up to buffer.size()
// bytes of the file and returns how many, 0 at its end. It is called in
// order and never asked to go back, so a pipe or a socket will do. To
// report a failure it throws; the decoder then fails with an Error.
using ReadFunction = std::function<std::size_t(std::span<std::uint8_t> buffer)>;

class DRAVIX_API Decoder {
public:
    // Opens an ACM file (behind an optional SFAD prefix) and reads its
    // header. Throws Error where the file cannot be read or is no ACM
    // stream. A path that names a pipe or a character device
    // (/dev/stdin, /dev/fd/N) is read once, in order, as a read function
    // is: the prefix is read through and the decoder seeks forward only.
    static Decoder open_file(const std::string& path, const OpenOptions& options = {});
    // The same from bytes in memory, which must stay alive and unchanged
    // as long as the decoder.
    static Decoder open_memory(std::span<const std::uint8_t> bytes, const OpenOptions& options = {});
    // The same from a read function. Such a decoder seeks forward only.
    static Decoder open_reader(ReadFunction read, const OpenOptions& options = {});

    // A decoder moved from may only be assigned to or destroyed.
    Decoder(Decoder&& other) noexcept;
    Decoder& operator=(Decoder&& other) noexcept;
    ~Decoder();

    // The header's values. The sample count counts the 16-bit values of all
    // channels together; samples come interleaved as the stream stores them.
    int channels() const;
    int rate() const;
    std::uint32_t sample_count() const;
    int levels() const;
    int rows() const;
    // Whether an SFAD container prefix was skipped in front of the stream.
    bool had_sfad_prefix() const;
    // Whether seek can also go backward (files on a disk and memory; not
    // read functions, pipes or devices).
    bool seekable() const;

    // Whether and where the stream read so far is damaged; known once a
    // read or seek has reached the damaged block.
    Damage damage() const;

    // The index of the next sample read returns, 0 to sample_count().
    std::uint64_t position() const;

    // Fills samples from the front and returns how many it wrote: all of
    // them unless the stream ends first; 0 only at the end. An empty span
    // throws. Where the source fails after some samples were written,
    // those are returned and the next call throws; a decoder that failed
    // throws on every later read or seek.
    std::size_t read(std::span<std::int16_t> samples);

    // Makes sample (clamped to sample_count()) the next one read: what read
    // returns from there is exactly what a read from the start gives at
    // that index. Throws for a backward seek where the decoder is not
    // seekable.
    void seek(std::uint64_t sample);

private:
    struct Impl;
    explicit Decoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace dravix
