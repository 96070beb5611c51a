// Fuzz target: the ACM decoder on a file held in memory.
//
// Input: byte 0 picks the mode (normal, Levcorp, RUS) and whether the stream
// is decoded a second time with blocks unpacked ahead on other threads (which
// must give the same requests' results and bytes), byte 1 seeds the
// sequence of request sizes, and the rest is the file as the program would
// open it: an optional SFAD prefix, the 14-byte header and the block stream.
// The samples are pulled through DeliverSamples with requests of varying
// sizes, odd ones and empty ones included, each into a buffer that ends
// exactly where the request does, so that a write past it is caught.
//
// The work per input is bounded: blocks of more than kMaxBlockValues values
// are not decoded (the header is still read and the memory allocated), and
// delivery stops after kValueBudget values, so that a tiny input declaring a
// huge sound cannot make a run slow. Errors raised as DravixError are an
// expected outcome; a broken rule of the delivery aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acm/acm_header.h"
#include "acm/byte_source.h"
#include "acm/sample_delivery.h"
#include "decode/block_unpack.h"
#include "decode/decoder_context.h"
#include "platform/error.h"

namespace {

using dravix::AcmStream;
using dravix::DecoderContext;

constexpr std::uint64_t kValueBudget = 1u << 18;
constexpr std::int32_t kMaxBlockValues = 1 << 17;
constexpr std::int32_t kLargestRequest = 70000;
constexpr int kMaxFailedRequests = 8;
constexpr int kMaxRequests = 4096;

void Check(bool condition) {
    if (!condition) std::abort();
}

// Request sizes in bytes: mostly small and odd ones, some empty or negative,
// some larger than the conversion's own buffers would ask for at the end.
class RequestSizes {
public:
    explicit RequestSizes(std::uint8_t seed) : state_(0x9E3779B9u ^ (std::uint32_t{seed} * 0x01000193u)) {}
    std::int32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        const std::uint32_t r = state_;
        switch (r % 8) {
            case 0: return static_cast<std::int32_t>(r >> 8 & 3u) - 2;  // -2 .. 1
            case 1:
            case 2: return static_cast<std::int32_t>(r >> 8 & 15u);      // 0 .. 15, odd ones too
            case 3:
            case 4: return static_cast<std::int32_t>(r >> 8 & 1023u);
            case 5: return static_cast<std::int32_t>(r >> 8 & 16383u);
            case 6: return 65536;
            default: return static_cast<std::int32_t>((r >> 8) % kLargestRequest);
        }
    }

private:
    std::uint32_t state_;
};

// Where AcmOpen would find the header: behind an SFAD prefix of length L at
// 8 + L, else at 0. A position past the end reads as zeros. Returns false
// where AcmOpen raises "Read beyond end of file".
bool HeaderPosition(std::span<const std::uint8_t> file, std::size_t& position) {
    if (file.size() < 4) return false;
    if (std::memcmp(file.data(), "SFAD", 4) != 0) {
        position = 0;
        return true;
    }
    if (file.size() < 8) return false;
    const std::uint64_t length = std::uint64_t{file[4]} << 24 | std::uint64_t{file[5]} << 16 |
                                 std::uint64_t{file[6]} << 8 | std::uint64_t{file[7]};
    const std::uint64_t at = 8 + length;
    position = at < file.size() ? static_cast<std::size_t>(at) : file.size();
    return true;
}

std::size_t Count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// What the requests gave: each one's result, then all the bytes.
struct Outcome {
    std::vector<std::int32_t> results;
    std::vector<std::uint8_t> bytes;
};

void Decode(DecoderContext& context, AcmStream& stream, std::uint32_t sampleCount, std::uint8_t seed,
            Outcome& outcome) {
    const bool localized = context.LevcorpMode || context.RusMode;
    std::vector<std::uint8_t> buffer(kLargestRequest);
    RequestSizes sizes(seed);
    std::uint64_t delivered = 0;  // bytes
    int failed = 0;
    for (int request = 0; request < kMaxRequests && delivered / 2 < kValueBudget; ++request) {
        const std::int32_t count = sizes.Next();
        const std::size_t room = count > 0 ? static_cast<std::size_t>(count) : 0;
        std::uint8_t* destination = buffer.data() + (buffer.size() - room);
        const bool finishedBefore = stream.OutLeft == 0 && stream.SamplesLeft == 0;

        const std::int32_t n = dravix::DeliverSamples(context, stream, destination, count);

        Check(context.CurStream == &stream);
        Check(n >= 0 && n % 2 == 0 && static_cast<std::size_t>(n) <= room);
        Check(stream.SamplesLeft >= 0 && stream.OutLeft >= 0 && stream.OutLeft <= stream.BlockSize);
        outcome.results.push_back(n);
        outcome.bytes.insert(outcome.bytes.end(), destination, destination + n);
        if (stream.OutLeft > 0 && stream.Ahead == nullptr) {
            const std::ptrdiff_t at = stream.OutPos - stream.Block.data();
            Check(at >= 0 && at + stream.OutLeft <= stream.BlockSize);
        }
        if (finishedBefore) Check(n == 0);
        delivered += static_cast<std::uint64_t>(n);
        Check(delivered <= 2 * std::uint64_t{sampleCount});

        const bool finished = stream.OutLeft == 0 && stream.SamplesLeft == 0;
        // Short only at the end of the sound, or (normal mode only) where a
        // block failed to unpack.
        if (n < 2 * (count / 2) && !finished) {
            Check(!localized);
            if (++failed > kMaxFailedRequests) break;
        }
        if (finished) {
            // Failed blocks are skipped without being counted: a finished
            // stream has delivered exactly the declared count.
            Check(delivered == 2 * std::uint64_t{sampleCount});
            if (finishedBefore) break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::span<const std::uint8_t> file(data + 2, size - 2);
    std::size_t position = 0;
    if (!HeaderPosition(file, position)) return 0;

    const int mode = data[0] % 3;
    const int threads[] = {0, 1, 3, 5};
    const int aheadThreads = threads[data[0] / 3 % 4];
    std::string console;
    Outcome alone;
    for (const int readAhead : {0, aheadThreads}) {
        DecoderContext context;
        context.LevcorpMode = mode == 1;
        context.RusMode = mode == 2;
        context.ReadAheadThreads = readAhead;
        context.ReadAheadMinBlock = 0;
        std::string text;
        context.Console = [&text](std::string_view line) { text += line; };
        Outcome outcome;
        try {
            dravix::MemoryByteSource source(file.subspan(position));
            dravix::AcmStreamInfo info = dravix::AcmStreamCreate(context, source);
            AcmStream& stream = *info.Stream;
            Check(stream.Levels >= 0 && stream.Levels <= 15 && stream.Rows >= 0 && stream.Rows <= 4095);
            Check(stream.Columns == 1 << stream.Levels && stream.BlockSize == stream.Columns * stream.Rows);
            Check(info.SampleCount <= dravix::kMaxSampleCount);
            Check(stream.SamplesLeft == static_cast<std::int32_t>(info.SampleCount));
            if (stream.BlockSize <= kMaxBlockValues) Decode(context, stream, info.SampleCount, data[1], outcome);
        } catch (const dravix::DravixError&) {
            // A refused header: an expected outcome.
        }
        if (readAhead == 0) {
            alone = std::move(outcome);
            console = text;
            if (aheadThreads == 0) break;
        } else {
            Check(outcome.results == alone.results && outcome.bytes == alone.bytes && text == console);
        }
    }

    // The localization warning: once at most, and only without a mode.
    const std::size_t warnings = Count(console, dravix::kLocalizationWarning);
    Check(warnings <= 1 && (warnings == 0 || mode == 0));
    return 0;
}
