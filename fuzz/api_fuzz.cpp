// SPDX-License-Identifier: MIT
// Fuzz target: the decoding library through its public interfaces only,
// the C++ one (dravix/dravix.hpp) and the C one (dravix/dravix.h).
//
// Input: byte 0 picks the variant (byte 0 % 3: standard, Levcorp, RUS) and
// the one way the input is read besides the straight decode (byte 0 / 3 %
// 6: 0 and 1 seeks on the bytes in memory; 2 a C++ read function handing
// out pieces of varying size; 3 the same read function failing once a
// given number of bytes is handed out; 4 the C interface on the bytes in
// memory; 5 the C interface's read function); the rest of byte 0 seeds the
// sequence of span and piece sizes. The rest is the stream (an SFAD prefix
// allowed). The stream's last ten bytes also choose the seek targets and
// where a failing read function fails.
//
// One way per input, not all of them: each decoder made maps its 128 KB
// amplitude table afresh under AddressSanitizer (its allocations of that
// size are not pooled), so every further decoder of an input cost about a
// third of the input's time. The fuzzer reaches every way by mutating byte
// 0, and the seed corpus holds each way's inputs.
//
// Per input:
// - The straight decode: a decoder over the bytes in memory reads from the
//   start with spans of varying size. Each read fills its span entirely
//   unless the stream ends, leaves the rest of it untouched and moves the
//   position by what it wrote; at the end every read gives 0; an empty span
//   throws Error and changes nothing. Its samples are the reference.
// - Memory seeks: seeks backward, forward, to 0, past the end (where the
//   straight decode reached it) and to a chosen sample, each followed by
//   reads that must give the reference's samples from that index on.
// - Read-function source: the same header, not seekable, reads that give
//   the reference, forward seeks that skip exactly, and backward seeks that
//   throw Error and change nothing. A failing function: the samples before
//   the failure are the reference's, then every read and seek throws.
// - The C interface on the same bytes: the open agrees with the C++ one,
//   and every call on a closed handle (or one never opened, or whose open
//   was refused) says it is not open. Over memory: a zero-length or null
//   buffer is an argument error, a read loop gives the reference, a seek to
//   0 starts over. Through the C read function: reads that give the
//   reference, and a backward seek refused as not seekable.
//
// Every dravix::Error is an expected outcome where the rules allow one; a
// broken rule aborts, and any other exception escapes as a finding.
//
// The work per input is bounded: streams whose block holds more than
// kMaxBlockValues values (from the header's bytes 12-13) are skipped before
// any decoder is made (the decode targets take blocks of up to 16,384
// values, and the library's SeekTest reads and seeks on every geometry),
// and each decode stops after kSampleBudget samples or kBlockBudget
// blocks, whichever comes first, so that seeks past the library's first
// checkpoint (65,536 samples) are left out here; the library's SeekTest
// seeks across them on streams of 196,608 samples (past the input's bytes
// the stream reads as zero bits, so what lies beyond is mostly silence).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <vector>

#include "dravix/dravix.h"
#include "dravix/dravix.hpp"

namespace {

constexpr std::uint64_t kSampleBudget = std::uint64_t{1} << 11;
// Each block head rewrites up to 65,536 amplitudes, so small blocks are
// bounded by their count as well.
constexpr std::uint64_t kBlockBudget = 16;
constexpr std::uint64_t kMaxBlockValues = std::uint64_t{1} << 11;
// Samples compared after each seek, and read through the C interface.
constexpr std::uint64_t kSeekCompare = 512;
constexpr std::uint64_t kCBudget = std::uint64_t{1} << 11;
constexpr std::int16_t kUntouched = 0x5A5A;  // both bytes alike, so that memset can lay it out

// How an input is read besides the straight decode.
enum class Way { MemorySeeks, Reader, FailingReader, CMemory, CReader };

void Check(bool condition) {
    if (!condition) std::abort();
}

// A span of count samples of kUntouched, laid out by memset (a filled or
// value-initialized vector was a loop the sanitizer checked sample by
// sample).
std::unique_ptr<std::int16_t[]> UntouchedSamples(std::size_t count) {
    auto samples = std::make_unique_for_overwrite<std::int16_t[]>(count);
    std::memset(samples.get(), kUntouched & 0xFF, count * sizeof(std::int16_t));
    return samples;
}

// Whether count samples all still hold kUntouched (one memcmp per 2,048
// samples: the sanitizer checks its range at once, where a loop would check
// each sample).
bool Untouched(const std::int16_t* samples, std::size_t count) {
    static const std::vector<std::int16_t> pattern(2048, kUntouched);
    for (std::size_t at = 0; at < count; at += pattern.size()) {
        const std::size_t n = std::min(pattern.size(), count - at);
        if (std::memcmp(samples + at, pattern.data(), n * sizeof(std::int16_t)) != 0) return false;
    }
    return true;
}

class Random {
public:
    explicit Random(std::uint32_t seed) : state_(0x9E3779B9u ^ (seed * 0x01000193u)) {}
    std::uint32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        return state_;
    }
    // A span size in samples: mostly small and odd ones, a few larger than
    // a block and than the sample budget (but below the sanitizer's largest
    // pooled allocation, 128 KB: larger ones took fresh pages every time).
    std::size_t SpanSize() {
        const std::uint32_t r = Next();
        switch (r % 8) {
            case 0:
            case 1:
                return 1 + (r >> 8 & 15u);
            case 2:
            case 3:
                return 1 + (r >> 8 & 1023u);
            case 4:
                return 1 + (r >> 8 & 16383u);
            case 5:
                return 16384;
            case 6:
                return 1 + (r >> 8) % 20000u;
            default:
                return 1 + (r >> 8 & 255u);
        }
    }
    // A piece a read function hands out: mostly a few bytes.
    std::size_t PieceSize() {
        const std::uint32_t r = Next();
        switch (r % 4) {
            case 0:
                return 1;
            case 1:
                return 1 + (r >> 8 & 7u);
            case 2:
                return 1 + (r >> 8 & 255u);
            default:
                return 1 + (r >> 8 & 8191u);
        }
    }

private:
    std::uint32_t state_;
};

// Fractions (of 65,536) from the stream's last bytes; zero where the
// stream is shorter.
class Picks {
public:
    explicit Picks(std::span<const std::uint8_t> stream) : stream_(stream) {}
    std::uint32_t Fraction(std::size_t index) const {
        const std::size_t from = 2 * index + 2;
        if (stream_.size() < from) return 0;
        const std::size_t at = stream_.size() - from;
        return std::uint32_t{stream_[at]} | std::uint32_t{stream_[at + 1]} << 8;
    }
    // A sample in [low, high], chosen by fraction index.
    std::uint64_t Between(std::size_t index, std::uint64_t low, std::uint64_t high) const {
        if (high <= low) return low;
        return low + (high - low) * Fraction(index) / 65535u;
    }

private:
    std::span<const std::uint8_t> stream_;
};

// The values of the block the header declares, read from its bytes 12-13
// (low 4 bits the levels, the high 12 the rows) behind an optional SFAD
// prefix, with zeros past the end as the decoder reads them.
std::uint64_t DeclaredBlockValues(std::span<const std::uint8_t> stream) {
    std::uint64_t header = 0;
    if (stream.size() >= 8 && std::memcmp(stream.data(), "SFAD", 4) == 0) {
        header = 8 + (std::uint64_t{stream[4]} << 24 | std::uint64_t{stream[5]} << 16 | std::uint64_t{stream[6]} << 8 |
                      std::uint64_t{stream[7]});
    }
    const auto byte = [&](std::uint64_t i) -> std::uint32_t {
        return i < stream.size() ? stream[static_cast<std::size_t>(i)] : 0u;
    };
    const std::uint32_t field = byte(header + 12) | byte(header + 13) << 8;
    return std::uint64_t{field >> 4} << (field & 15u);
}

// One read of a fresh span of the given size, with the rules every read
// keeps: no more than the span, the rest untouched, the span filled unless
// the stream ended, 0 only at the end, the position moved by the count.
// Error passes through. Where the source may fail, a read may also fall
// short with the samples before the failure; the next read then throws.
std::vector<std::int16_t> ReadOnce(dravix::Decoder& decoder, std::size_t size, bool mayFail = false) {
    const auto buffer = UntouchedSamples(size);
    const std::uint64_t before = decoder.position();
    const std::size_t n = decoder.read(std::span<std::int16_t>(buffer.get(), size));
    Check(n <= size);
    Check(decoder.position() == before + n);
    Check(n == size || decoder.position() == decoder.sample_count() || mayFail);
    Check(n > 0 || before == decoder.sample_count());
    Check(Untouched(buffer.get() + n, size - n));
    return std::vector<std::int16_t>(buffer.get(), buffer.get() + n);
}

bool ThrowsError(auto&& operation) {
    try {
        operation();
    } catch (const dravix::Error&) {
        return true;
    }
    return false;
}

// The straight decode from the start over memory. No Error may come: the
// bytes in memory never fail, and the stream reads on as zero bits.
struct Reference {
    std::vector<std::int16_t> samples;
    bool ended = false;  // all samples read, and the next read gave 0
};

Reference DecodeStraight(dravix::Decoder& decoder, std::uint64_t budget, Random& random) {
    Reference ref;
    while (ref.samples.size() < budget) {
        if (random.Next() % 16 == 0) {
            // An empty span is refused and changes nothing.
            const std::uint64_t before = decoder.position();
            Check(ThrowsError([&] { decoder.read({}); }));
            Check(decoder.position() == before);
        }
        // A span past the budget is cut to it, unless the stream ends
        // within the budget (then it reads across the end, which it must
        // stop at): the samples past the budget would be decoded but never
        // compared, and such spans took about a quarter of the time.
        std::size_t size = random.SpanSize();
        const std::uint64_t left = budget - ref.samples.size();
        if (size > left && decoder.sample_count() - decoder.position() > left) {
            size = static_cast<std::size_t>(left);
        }
        const std::vector<std::int16_t> got = ReadOnce(decoder, size);
        ref.samples.insert(ref.samples.end(), got.begin(), got.end());
        Check(decoder.position() == ref.samples.size());
        if (decoder.position() == decoder.sample_count()) {
            Check(ReadOnce(decoder, 1 + random.Next() % 64).empty());
            ref.ended = true;
            break;
        }
    }
    return ref;
}

// Reads up to count samples and checks them against the reference at the
// decoder's position.
void ReadAndCompare(dravix::Decoder& decoder, const Reference& ref, std::uint64_t count, Random& random,
                    bool mayFail = false) {
    std::uint64_t left = std::min<std::uint64_t>(
        count, ref.samples.size() - std::min<std::uint64_t>(decoder.position(), ref.samples.size()));
    while (left > 0) {
        const std::uint64_t at = decoder.position();
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(random.SpanSize(), left));
        const std::vector<std::int16_t> got = ReadOnce(decoder, size, mayFail);
        Check(std::equal(got.begin(), got.end(), ref.samples.begin() + static_cast<std::ptrdiff_t>(at)));
        if (got.size() < size) {
            // The reference has them, so only a failed source falls short,
            // and the next read reports the failure.
            std::int16_t sample = 0;
            decoder.read(std::span<std::int16_t>(&sample, 1));
            Check(false);
        }
        left -= size;
    }
}

void SeekAndCompare(dravix::Decoder& decoder, const Reference& ref, std::uint64_t target, Random& random) {
    decoder.seek(target);
    Check(decoder.position() == std::min<std::uint64_t>(target, decoder.sample_count()));
    if (ref.ended && decoder.position() == decoder.sample_count()) {
        Check(ReadOnce(decoder, 1 + random.Next() % 64).empty());
        return;
    }
    ReadAndCompare(decoder, ref, kSeekCompare, random);
}

// Seeks on the memory decoder that made the reference, which stands where
// the straight decode stopped.
void CheckMemorySeeks(dravix::Decoder& decoder, const Reference& ref, const Picks& picks, Random& random) {
    Check(decoder.seekable());
    const std::uint64_t known = ref.samples.size();
    // Backward from where the straight decode stopped.
    SeekAndCompare(decoder, ref, picks.Between(0, 0, decoder.position()), random);
    // Forward from there.
    SeekAndCompare(decoder, ref, picks.Between(1, decoder.position(), known), random);
    SeekAndCompare(decoder, ref, 0, random);
    if (ref.ended) {
        // Past the end: clamped to the sample count, and nothing more to read.
        SeekAndCompare(decoder, ref, std::uint64_t{decoder.sample_count()} + 1 + picks.Fraction(2), random);
        SeekAndCompare(decoder, ref, std::numeric_limits<std::uint64_t>::max(), random);
    }
    SeekAndCompare(decoder, ref, picks.Between(3, 0, known), random);
    // To where the decoder stands: a no-op.
    SeekAndCompare(decoder, ref, decoder.position(), random);
}

// The bytes handed out by a read function in pieces of varying size; with a
// failure point, the call that would go past it throws instead.
struct PieceSource {
    std::span<const std::uint8_t> bytes;
    Random random;
    std::optional<std::size_t> failAt;
    std::size_t at = 0;

    std::size_t Read(std::uint8_t* buffer, std::size_t size) {
        if (failAt && at >= *failAt) throw std::runtime_error("the source failed");
        std::size_t piece = std::min({size, random.PieceSize(), bytes.size() - at});
        if (failAt) piece = std::min(piece, *failAt - at);
        if (piece > 0) std::memcpy(buffer, bytes.data() + at, piece);
        at += piece;
        return piece;
    }
};

void CheckSameHeader(const dravix::Decoder& a, const dravix::Decoder& b) {
    Check(a.channels() == b.channels() && a.rate() == b.rate() && a.sample_count() == b.sample_count() &&
          a.levels() == b.levels() && a.rows() == b.rows() && a.had_sfad_prefix() == b.had_sfad_prefix());
}

// A decoder that failed throws on every later read and seek.
void CheckFailed(dravix::Decoder& decoder) {
    std::int16_t sample = 0;
    Check(ThrowsError([&] { decoder.read(std::span<std::int16_t>(&sample, 1)); }));
    Check(ThrowsError([&] { decoder.seek(0); }));
    Check(ThrowsError([&] { decoder.seek(decoder.position() + 1); }));
    Check(ThrowsError([&] { decoder.read(std::span<std::int16_t>(&sample, 1)); }));
}

void CheckReader(std::span<const std::uint8_t> stream, const dravix::OpenOptions& options,
                 const dravix::Decoder& memory, const Reference& ref, bool failing, const Picks& picks,
                 Random& random) {
    PieceSource source{stream, Random(random.Next()), std::nullopt};
    if (failing) source.failAt = static_cast<std::size_t>(picks.Between(4, 0, stream.size()));
    const auto read = [&source](std::span<std::uint8_t> buffer) { return source.Read(buffer.data(), buffer.size()); };
    std::optional<dravix::Decoder> opened;
    try {
        opened.emplace(dravix::Decoder::open_reader(read, options));
    } catch (const dravix::Error&) {
        // The bytes in memory opened; only a failing function may not.
        Check(failing);
        return;
    }
    dravix::Decoder& decoder = *opened;
    Check(!decoder.seekable());
    CheckSameHeader(decoder, memory);
    const std::uint64_t known = ref.samples.size();
    try {
        while (decoder.position() < known) {
            const std::uint32_t r = random.Next();
            const std::uint64_t at = decoder.position();
            if (r % 8 == 0 && at > 0) {
                // Backward: refused, and the reads go on from where they were.
                Check(ThrowsError([&] { decoder.seek(at - 1 - (r >> 8) % at); }));
                Check(decoder.position() == at);
            } else if (r % 8 == 1) {
                // Forward within the reference, or to where it stands.
                const std::uint64_t target = std::min<std::uint64_t>(at + (r >> 8) % 20000u, known);
                decoder.seek(target);
                Check(decoder.position() == target);
            }
            ReadAndCompare(decoder, ref, 1 + (r >> 4) % 9000u, random, failing);
        }
        if (ref.ended) {
            Check(ReadOnce(decoder, 1 + random.Next() % 64).empty());
            // Past the end is forward: clamped.
            decoder.seek(std::numeric_limits<std::uint64_t>::max());
            Check(decoder.position() == decoder.sample_count());
        }
    } catch (const dravix::Error&) {
        // Samples before the failure were compared as they came.
        Check(failing);
        CheckFailed(decoder);
    }
}

// The C interface's read function over a PieceSource.
std::int64_t ReadPieces(void* user, void* buffer, size_t size) {
    return static_cast<std::int64_t>(static_cast<PieceSource*>(user)->Read(static_cast<std::uint8_t*>(buffer), size));
}

// A handle without a stream: every call but open says so.
void CheckNotOpen(dravix_decoder* handle) {
    std::int16_t sample = 0;
    std::size_t written = 99;
    Check(dravix_read(handle, &sample, 1, &written) == DRAVIX_ERROR_NOT_OPEN && written == 0);
    Check(dravix_seek(handle, 0) == DRAVIX_ERROR_NOT_OPEN);
    dravix_info info;
    Check(dravix_get_info(handle, &info) == DRAVIX_ERROR_NOT_OPEN);
    std::uint64_t position = 0;
    Check(dravix_position(handle, &position) == DRAVIX_ERROR_NOT_OPEN);
    Check(dravix_close(handle) == DRAVIX_ERROR_NOT_OPEN);
    Check(dravix_message(handle)[0] != '\0');
}

// Reads through the C interface up to limit samples and compares them with
// the reference from the handle's position.
void CReadAndCompare(dravix_decoder* handle, const Reference& ref, std::uint64_t limit, Random& random) {
    std::uint64_t position = 0;
    Check(dravix_position(handle, &position) == DRAVIX_OK);
    dravix_info info;
    Check(dravix_get_info(handle, &info) == DRAVIX_OK);
    const std::uint64_t end = std::min<std::uint64_t>(limit, ref.samples.size());
    while (position < end) {
        const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(random.SpanSize(), end - position));
        const auto buffer = UntouchedSamples(count);
        std::size_t written = 0;
        Check(dravix_read(handle, buffer.get(), count, &written) == DRAVIX_OK);
        Check(written == count);
        Check(std::equal(buffer.get(), buffer.get() + count,
                         ref.samples.begin() + static_cast<std::ptrdiff_t>(position)));
        position += written;
        std::uint64_t now = 0;
        Check(dravix_position(handle, &now) == DRAVIX_OK && now == position);
    }
    if (ref.ended && position == info.sample_count) {
        std::int16_t sample = kUntouched;
        std::size_t written = 99;
        Check(dravix_read(handle, &sample, 1, &written) == DRAVIX_OK && written == 0 && sample == kUntouched);
    }
}

// The C interface on the stream, over memory or (reader) through its read
// function; memory and ref are the C++ decoder's (null where it refused
// the stream).
void CheckCApi(std::span<const std::uint8_t> stream, dravix_variant variant, const dravix::Decoder* memory,
               const Reference* ref, bool reader, Random& random) {
    dravix_decoder* handle = dravix_new();
    Check(handle != nullptr);
    CheckNotOpen(handle);

    // An unknown variant is refused before the bytes are looked at.
    Check(dravix_open_memory(handle, stream.data(), stream.size(), static_cast<dravix_variant>(3)) ==
          DRAVIX_ERROR_ARGUMENT);
    CheckNotOpen(handle);

    PieceSource source{stream, Random(random.Next()), std::nullopt};
    const dravix_status status = reader ? dravix_open_reader(handle, &ReadPieces, &source, variant)
                                        : dravix_open_memory(handle, stream.data(), stream.size(), variant);
    // The C interface opens exactly what the C++ one opens.
    Check((status == DRAVIX_OK) == (memory != nullptr));
    if (status != DRAVIX_OK) {
        Check(status == DRAVIX_ERROR_STREAM && dravix_message(handle)[0] != '\0');
        CheckNotOpen(handle);
        dravix_free(handle);
        return;
    }
    dravix_info info;
    Check(dravix_get_info(handle, &info) == DRAVIX_OK);
    Check(info.channels == memory->channels() && info.rate == memory->rate() &&
          info.sample_count == memory->sample_count() && info.levels == memory->levels() &&
          info.rows == memory->rows() && info.sfad_prefix == (memory->had_sfad_prefix() ? 1 : 0) &&
          info.seekable == (reader ? 0 : 1));

    // Nothing to read into: an argument error that writes nothing and
    // leaves the stream where it was.
    std::int16_t sample = kUntouched;
    std::size_t written = 99;
    Check(dravix_read(handle, &sample, 0, &written) == DRAVIX_ERROR_ARGUMENT && written == 0 && sample == kUntouched);
    Check(dravix_read(handle, nullptr, 4, &written) == DRAVIX_ERROR_ARGUMENT && written == 0);
    Check(dravix_read(handle, &sample, 1, nullptr) == DRAVIX_ERROR_ARGUMENT && sample == kUntouched);
    std::uint64_t position = 99;
    Check(dravix_position(handle, &position) == DRAVIX_OK && position == 0);

    if (reader) {
        CReadAndCompare(handle, *ref, kSeekCompare, random);
        std::uint64_t at = 0;
        Check(dravix_position(handle, &at) == DRAVIX_OK);
        if (at > 0) {
            Check(dravix_seek(handle, at - 1) == DRAVIX_ERROR_NOT_SEEKABLE);
            std::uint64_t still = 0;
            Check(dravix_position(handle, &still) == DRAVIX_OK && still == at);
            CReadAndCompare(handle, *ref, 2 * kSeekCompare, random);
        }
    } else {
        CReadAndCompare(handle, *ref, kCBudget, random);
        Check(dravix_seek(handle, 0) == DRAVIX_OK);
        CReadAndCompare(handle, *ref, kSeekCompare, random);
    }

    Check(dravix_close(handle) == DRAVIX_OK);
    CheckNotOpen(handle);
    dravix_free(handle);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    constexpr dravix::Variant kVariants[3] = {dravix::Variant::Standard, dravix::Variant::Levcorp,
                                              dravix::Variant::Rus};
    constexpr dravix_variant kCVariants[3] = {DRAVIX_VARIANT_STANDARD, DRAVIX_VARIANT_LEVCORP, DRAVIX_VARIANT_RUS};
    const std::size_t variantIndex = data[0] % 3u;
    constexpr Way kWays[6] = {Way::MemorySeeks,   Way::MemorySeeks, Way::Reader,
                              Way::FailingReader, Way::CMemory,     Way::CReader};
    const Way way = kWays[data[0] / 3u % 6u];
    const bool viaC = way == Way::CMemory || way == Way::CReader;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    Random random(std::uint32_t{data[0]} / 18u * 0x10001u + static_cast<std::uint32_t>(size));
    const Picks picks(stream);

    const std::uint64_t block = DeclaredBlockValues(stream);
    if (block > kMaxBlockValues) return 0;
    const std::uint64_t budget = std::min(kSampleBudget, kBlockBudget * std::max<std::uint64_t>(block, 1));

    dravix::OpenOptions options;
    options.variant = kVariants[variantIndex];
    std::optional<dravix::Decoder> memory;
    try {
        memory.emplace(dravix::Decoder::open_memory(stream, options));
    } catch (const dravix::Error&) {
        // A refused stream: every other way of opening it refuses it too.
        PieceSource source{stream, Random(random.Next()), std::nullopt};
        Check(ThrowsError([&] {
            dravix::Decoder::open_reader(
                [&source](std::span<std::uint8_t> buffer) { return source.Read(buffer.data(), buffer.size()); },
                options);
        }));
        if (viaC) CheckCApi(stream, kCVariants[variantIndex], nullptr, nullptr, way == Way::CReader, random);
        return 0;
    }
    Check(memory->sample_count() < (1u << 30));
    Check(static_cast<std::uint64_t>(memory->rows()) << memory->levels() == block);
    Check(memory->position() == 0);

    const Reference ref = DecodeStraight(*memory, budget, random);
    switch (way) {
        case Way::MemorySeeks:
            CheckMemorySeeks(*memory, ref, picks, random);
            break;
        case Way::Reader:
        case Way::FailingReader:
            CheckReader(stream, options, *memory, ref, way == Way::FailingReader, picks, random);
            break;
        case Way::CMemory:
        case Way::CReader:
            CheckCApi(stream, kCVariants[variantIndex], &*memory, &ref, way == Way::CReader, random);
    }
    return 0;
}
