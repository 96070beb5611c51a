// SPDX-License-Identifier: MIT
// The checks of a decoded ACM stream that the decode fuzz targets share:
// the stream in memory is read through AcmStream with requests of varying
// sizes, and optionally once more with one transform kernel, its pieces put
// together by hand (see decode_fuzz.cpp for the rules checked).
//
// The work per stream is bounded, so that a few bytes declaring a huge
// sound cannot make a run slow: streams whose block holds more than
// kMaxBlockValues values are skipped after their header (so the decoding of
// very large blocks, e.g. 15 levels with more than one row, and their memory
// are left out), and each decode
// stops after kValueBudget samples, or kBlockBudget blocks delivered, or two
// blocks more than the input's bits can hold (BlockBudgetFor), after
// kMaxRequests requests or after kMaxStoppedReads reads cut short by a
// stopped block; the kernel comparison stops after kKernelBlockBudget
// blocks (so the end of long sounds is left out, which the conversion and
// equivalence tests decode whole, with every kernel; past the input's bytes
// the stream reads as zero bits anyway, so what lies beyond the budget is
// mostly silence).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acm/acm_header.h"
#include "acm/acm_stream.h"
#include "acm/block_source.h"
#include "acm/parallel_blocks.h"
#include "acm/sample_delivery.h"
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/block_decoder.h"
#include "decode/codings.h"
#include "decode/fillers.h"
#include "decode/inverse_transform.h"
#include "input_hash.h"
#include "platform/error.h"

namespace {

using dravix::RawBlocks;

constexpr std::uint64_t kValueBudget = 1u << 13;
constexpr std::uint64_t kBlockBudget = 16;
// The kernels are compared on the first blocks: enough for the transform
// memory that each block hands on to the next to take part.
constexpr std::uint64_t kKernelBlockBudget = 4;
// The worker threads of the parallel decode.
constexpr std::int32_t kParallelWorkers = 1;
constexpr std::int32_t kMaxBlockValues = 1 << 14;
constexpr std::int32_t kLargestRequest = 70000;
constexpr int kMaxStoppedReads = 8;
constexpr int kMaxRequests = 4096;
constexpr std::uint8_t kUntouched = 0xA5;

// Where the first block's first code lies: behind the 14-byte header and
// the block head (4 + 16 bits); a raw first block's values follow it.
constexpr std::uint64_t kFirstCodeBit = 14 * 8 + 4 + 16;
constexpr std::uint64_t kFirstRawBit = kFirstCodeBit + dravix::kCodeBits;

void Check(bool condition) {
    if (!condition) std::abort();
}

// Whether count bytes all still hold kUntouched (one memcmp per 4 KB: the
// sanitizer checks its range at once, where a loop would check each byte).
bool Untouched(const std::uint8_t* bytes, std::size_t count) {
    static const std::vector<std::uint8_t> pattern(4096, kUntouched);
    for (std::size_t at = 0; at < count; at += pattern.size()) {
        const std::size_t n = std::min(pattern.size(), count - at);
        if (std::memcmp(bytes + at, pattern.data(), n) != 0) return false;
    }
    return true;
}

// The stream's bits as the format lays them out, least significant bit
// first, zeros past the end; read here without the reader under test.
std::uint32_t StreamBits(std::span<const std::uint8_t> stream, std::uint64_t bit, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i, ++bit) {
        const std::uint64_t byte = bit / 8;
        if (byte < stream.size() && (stream[static_cast<std::size_t>(byte)] >> (bit % 8) & 1u) != 0) {
            value |= 1u << i;
        }
    }
    return value;
}

// Request sizes in bytes: mostly small and odd ones, some empty or negative,
// some as large as the conversion's own buffers.
class RequestSizes {
public:
    explicit RequestSizes(std::uint8_t seed) : state_(0x9E3779B9u ^ (std::uint32_t{seed} * 0x01000193u)) {}
    std::int32_t Next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 17;
        state_ ^= state_ << 5;
        const std::uint32_t r = state_;
        switch (r % 8) {
            case 0:
                return static_cast<std::int32_t>(r >> 8 & 3u) - 2;  // -2 .. 1
            case 1:
            case 2:
                return static_cast<std::int32_t>(r >> 8 & 15u);  // 0 .. 15, odd ones too
            case 3:
            case 4:
                return static_cast<std::int32_t>(r >> 8 & 1023u);
            case 5:
                return static_cast<std::int32_t>(r >> 8 & 16383u);
            case 6:
                return 65536;
            default:
                return static_cast<std::int32_t>((r >> 8) % kLargestRequest);
        }
    }

private:
    std::uint32_t state_;
};

// What a decode gave: each read's result, all the bytes, the console text,
// and whether any read asked for a sample before the end (so that the first
// block was opened).
struct Outcome {
    std::vector<std::int32_t> results;
    std::vector<std::uint8_t> bytes;
    std::string console;
    bool opened = false;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Whether a decode stopped earlier (a smaller block budget, the same
// request sizes) gave the start of what the whole decode gave.
bool IsStartOf(const Outcome& part, const Outcome& whole) {
    return part.results.size() <= whole.results.size() &&
           std::equal(part.results.begin(), part.results.end(), whole.results.begin()) &&
           part.bytes.size() <= whole.bytes.size() &&
           std::equal(part.bytes.begin(), part.bytes.end(), whole.bytes.begin()) && part.console == whole.console &&
           part.opened == whole.opened;
}

// Pulls the samples through read(buffer, count) and checks the rules of a
// sample source on each read.
template <typename Read>
void Drain(Read&& read, const dravix::AcmHeader& header, bool rawVariant, std::uint8_t seed, std::uint64_t blockBudget,
           Outcome& outcome) {
    const std::uint64_t total = 2 * std::uint64_t{header.SampleCount};
    const auto blockSize = static_cast<std::uint64_t>(std::max(header.Geometry().BlockSize, 1));
    RequestSizes sizes(seed);
    std::uint64_t delivered = 0;  // bytes
    int stopped = 0;
    const auto withinBudget = [&] { return delivered / 2 < kValueBudget && delivered / 2 / blockSize < blockBudget; };
    for (int request = 0; request < kMaxRequests && withinBudget(); ++request) {
        const std::int32_t count = sizes.Next();
        const std::size_t room = count > 0 ? static_cast<std::size_t>(count) : 0;
        // A buffer of exactly the request's size, so that AddressSanitizer
        // sees a write on either side of it.
        const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(room);
        std::memset(buffer.get(), kUntouched, room);
        const bool finishedBefore = delivered == total;
        if (count >= 2 && !finishedBefore) outcome.opened = true;

        const std::int32_t n = read(buffer.get(), count);

        const std::size_t wanted = 2 * (room / 2);
        Check(n >= 0 && n % 2 == 0 && static_cast<std::size_t>(n) <= wanted);
        const auto got = static_cast<std::size_t>(n);
        Check(Untouched(buffer.get() + got, room - got));
        outcome.results.push_back(n);
        outcome.bytes.insert(outcome.bytes.end(), buffer.get(), buffer.get() + got);
        delivered += got;
        Check(delivered <= total);
        if (finishedBefore) {
            Check(n == 0);
            break;
        }
        // Short before the end only where a code stopped a block, which the
        // raw-block variants deliver as it is. A stopped block is not
        // counted, so the end is exactly the declared samples.
        if (got < wanted && delivered != total) {
            Check(!rawVariant);
            if (++stopped > kMaxStoppedReads) break;
        }
    }
}

// The checks that follow from the stream's bytes alone.
void CheckAgainstStream(const Outcome& outcome, std::span<const std::uint8_t> stream, const dravix::AcmHeader& header,
                        RawBlocks variant) {
    const bool firstRaw = outcome.opened && StreamBits(stream, kFirstCodeBit, dravix::kCodeBits) ==
                                                static_cast<std::uint32_t>(dravix::kRawCode);
    const std::string warning = std::string(dravix::kLocalizationWarning) + "\r\n";
    Check(outcome.console == (firstRaw && variant == RawBlocks::None ? warning : std::string()));
    if (!firstRaw || variant == RawBlocks::None) return;

    // A raw first block: its samples are the stream's raw values, 16-bit
    // ones as they are, 8-bit ones as the high byte of the sample.
    const int width = variant == RawBlocks::Bits16 ? 16 : 8;
    const std::size_t samples = std::min<std::size_t>(
        {static_cast<std::size_t>(header.Geometry().BlockSize), header.SampleCount, outcome.bytes.size() / 2});
    for (std::size_t i = 0; i < samples; ++i) {
        const std::uint32_t raw = StreamBits(stream, kFirstRawBit + i * static_cast<std::uint64_t>(width), width);
        const std::uint32_t sample = width == 16 ? raw : raw << 8;
        Check(std::uint32_t{outcome.bytes[2 * i]} == (sample & 0xFFu) &&
              std::uint32_t{outcome.bytes[2 * i + 1]} == sample >> 8);
    }
}

// The blocks worth decoding: those the input's bits can hold, and two more
// (past its end the stream reads as zero bits, block after block of
// silence). A block the delivery counts takes at least its head and, in the
// standard variant, where it is complete, a code per column; in the
// localization variants a stopped block counts too, and may stop at its
// first code.
std::uint64_t BlockBudgetFor(std::size_t streamBytes, const dravix::BlockGeometry& geometry, RawBlocks variant) {
    const std::uint64_t bits = 8 * std::uint64_t{streamBytes};
    const std::uint64_t perBlock =
        20 + static_cast<std::uint64_t>(dravix::kCodeBits) *
                 (variant == RawBlocks::None ? static_cast<std::uint64_t>(geometry.Columns) : 1u);
    return std::min<std::uint64_t>(kBlockBudget, bits / perBlock + 2);
}

// The stream's pieces put together by hand, as AcmStream does, with the
// given transform kernel.
Outcome DecodeByHand(std::span<const std::uint8_t> stream, RawBlocks variant, dravix::TransformKernel kernel,
                     std::uint8_t seed, std::uint64_t blockBudget) {
    dravix::MemoryByteSource source(stream);
    dravix::BitReader reader(source);
    const dravix::AcmHeader header = dravix::ReadAcmHeader(reader);
    const dravix::BlockGeometry geometry = header.Geometry();
    dravix::BlockDecoder decoder(geometry, variant, kernel);
    Outcome outcome;
    dravix::DecodedBlocks blocks(reader, decoder, variant,
                                 [&outcome](std::string_view text) { outcome.console += text; });
    const bool rawVariant = variant != RawBlocks::None;
    dravix::SampleDelivery delivery(blocks, geometry, header.SampleCount, rawVariant);
    Drain([&delivery](std::uint8_t* buffer, std::int32_t count) { return delivery.Deliver(buffer, count); }, header,
          rawVariant, seed, blockBudget, outcome);
    return outcome;
}

// The stream's blocks decoded on a worker thread (ParallelBlocks), in
// batches of two or three blocks, so that a short stream makes several
// batches.
Outcome DecodeInParallel(std::span<const std::uint8_t> stream, RawBlocks variant, std::uint8_t seed,
                         std::uint64_t blockBudget) {
    dravix::MemoryByteSource source(stream);
    dravix::BitReader reader(source);
    const dravix::AcmHeader header = dravix::ReadAcmHeader(reader);
    const dravix::BlockGeometry geometry = header.Geometry();
    Outcome outcome;
    const bool rawVariant = variant != RawBlocks::None;
    dravix::ParallelBlocks blocks(
        reader, geometry, variant, header.SampleCount, rawVariant,
        [&outcome](std::string_view text) { outcome.console += text; }, kParallelWorkers,
        std::max<std::int32_t>(2, seed / 4 % 4) * geometry.BlockSize);
    dravix::SampleDelivery delivery(blocks, geometry, header.SampleCount, rawVariant);
    Drain([&delivery](std::uint8_t* buffer, std::int32_t count) { return delivery.Deliver(buffer, count); }, header,
          rawVariant, seed, blockBudget, outcome);
    return outcome;
}

// What DecodeStream compares AcmStream's results with: nothing, the pieces
// put together by hand with one of the transform kernels (where the
// processor has it), or the blocks decoded on worker threads.
enum class KernelCheck { None, Scalar, Sse2, Avx2, Parallel };

// How a decode target reads its mode byte (the input's first byte): the
// variant is the byte modulo 3; of what is left, three values in sixteen
// decode once more with one kernel and one in sixteen on worker threads,
// where the whole input passes the comparison gate (input_hash.h): three
// random inputs in 64 compare a kernel, one in 64 the threads.
inline RawBlocks VariantOf(std::uint8_t mode) {
    constexpr std::array<RawBlocks, 3> kVariants = {RawBlocks::None, RawBlocks::Bits16, RawBlocks::Bits8};
    return kVariants[mode % 3];
}

inline KernelCheck KernelCheckOf(std::span<const std::uint8_t> input) {
    constexpr std::array<KernelCheck, 16> kKernels = {
        KernelCheck::None,     KernelCheck::None,   KernelCheck::None, KernelCheck::None,
        KernelCheck::None,     KernelCheck::None,   KernelCheck::None, KernelCheck::None,
        KernelCheck::None,     KernelCheck::None,   KernelCheck::None, KernelCheck::None,
        KernelCheck::Parallel, KernelCheck::Scalar, KernelCheck::Sse2, KernelCheck::Avx2};
    if (input.empty() || !PassesComparisonGate(input)) return KernelCheck::None;
    return kKernels[input[0] / 3 % 16];
}

// Decodes the stream (the bytes from the ACM header on) in the variant and
// checks every rule; seed picks the request sizes.
inline void DecodeStream(std::span<const std::uint8_t> stream, RawBlocks variant, KernelCheck kernelCheck,
                         std::uint8_t seed) {
    // The header first, to bound the work before any decoding memory is
    // taken.
    dravix::AcmHeader header;
    try {
        dravix::MemoryByteSource source(stream);
        dravix::BitReader reader(source);
        header = dravix::ReadAcmHeader(reader);
    } catch (const dravix::DravixError&) {
        return;  // a refused header: an expected outcome
    }
    Check(header.SampleCount <= dravix::kMaxSampleCount);
    Check(header.Levels >= 0 && header.Levels <= 15 && header.Rows >= 0 && header.Rows <= 4095);
    Check(header.Rows > 0 || header.SampleCount == 0);
    if (header.Geometry().BlockSize > kMaxBlockValues) return;
    const std::uint64_t blockBudget = BlockBudgetFor(stream.size(), header.Geometry(), variant);

    Outcome outcome;
    {
        dravix::MemoryByteSource source(stream);
        dravix::AcmOptions options;
        options.Variant = variant;
        options.Console = [&outcome](std::string_view text) { outcome.console += text; };
        dravix::AcmStream acm(source, options);
        const dravix::AcmHeader& opened = acm.Header();
        Check(opened.SampleCount == header.SampleCount && opened.Channels == header.Channels &&
              opened.Rate == header.Rate && opened.Levels == header.Levels && opened.Rows == header.Rows);
        Check(acm.ByteSize() == static_cast<std::int32_t>(2 * header.SampleCount));
        Check(acm.SourceFile() == nullptr);
        Drain([&acm](std::uint8_t* buffer, std::int32_t count) { return acm.Read(buffer, count); }, header,
              variant != RawBlocks::None, seed, blockBudget, outcome);
    }
    CheckAgainstStream(outcome, stream, header, variant);

    // Without levels there is no transform, and nothing for the kernels to
    // differ in.
    if (kernelCheck == KernelCheck::Parallel && dravix::ParallelBlocks::Suits(header.Geometry(), header.SampleCount)) {
        // The threads deliver exactly what the serial decoder does.
        Check(DecodeInParallel(stream, variant, seed, blockBudget) == outcome);
    }
    if (kernelCheck != KernelCheck::None && kernelCheck != KernelCheck::Parallel && header.Levels > 0) {
        using dravix::TransformKernel;
        const TransformKernel kernel = kernelCheck == KernelCheck::Scalar ? TransformKernel::Scalar
                                       : kernelCheck == KernelCheck::Sse2 ? TransformKernel::Sse2
                                                                          : TransformKernel::Avx2;
        // Every kernel gives the same values: a difference is a finding.
        if (dravix::TransformKernelAvailable(kernel)) {
            Check(IsStartOf(DecodeByHand(stream, variant, kernel, seed, std::min(blockBudget, kKernelBlockBudget)),
                            outcome));
        }
    }
}

}  // namespace
