// SPDX-License-Identifier: MIT
// The library's decoder: the core's ACM stream pieces (bit reader, block
// decoder, decoded blocks, sample delivery) put together so that a stream
// can be entered again at any block.
//
// The state a block starts from is: where its head lies in the bit stream,
// the amplitude table (a block head rewrites only a part of it), the
// transform's memory, and the block's values (a block that a code stops
// keeps the values the block before left in its later columns). A
// checkpoint holds all of it, taken at a block boundary while the stream is
// read; a seek goes back to the latest checkpoint at or before its target
// (or goes on from where the decoder is, when that is nearer) and decodes
// from there, discarding the samples before the target. Every path thus
// runs the very decoding a read from the start runs.
//
// A block that a bad code stops, in the standard variant, is damage: its
// bits end somewhere the stream does not say, so no later block can be
// found again, and what the bits after the code decode to is noise (louder
// than the sound it replaces, with a flat spectrum; bench/damage measures
// it). From the first sample of that block to the end the decoder delivers
// zeros, reads no more bytes and takes no more checkpoints; the damage
// stays known through every seek, and a read or seek that reaches the block
// again delivers the same silence.
//
// A stream cut short (its data ends before its blocks do) is reported too,
// from the first block whose bits reach past the end of the data; its
// samples stay what the decoder makes of the zero bits there.
//
// The amplitude table is not copied: after any run of block heads it is
// what the heads that still show made of it, each head wiping out the
// earlier ones of no larger power. Those few heads (one per power at most)
// are kept and replayed through the block decoder onto a table cleared by
// a head of the largest power and step 0.
#include "dravix/dravix.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "acm/acm_header.h"
#include "acm/block_source.h"
#include "acm/sample_delivery.h"
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/block_decoder.h"
#include "library/stream_origin.h"
#include "platform/error.h"

namespace dravix {
namespace {

constexpr const char* kEmptyBufferMessage = "The buffer holds no samples";
constexpr const char* kBackwardSeekMessage = "The stream cannot seek backward: it is read once, in order";

// The header's bits; the first block's head follows.
constexpr std::uint64_t kHeaderBits = 14 * 8;
// A block head: AmpPower (4 bits) and AmpStep (16 bits).
constexpr std::int32_t kHeadBits = 20;
// A checkpoint is taken at the first block boundary this many samples past
// the one before, while the checkpoints take no more than the budget.
constexpr std::uint64_t kCheckpointSpacing = std::uint64_t{1} << 16;
constexpr std::size_t kCheckpointBudget = std::size_t{64} << 20;
// Samples per call of the delivery (whose counts are 32-bit bytes).
constexpr std::size_t kDeliverySamples = std::size_t{1} << 28;
// Samples decoded per step while a seek discards.
constexpr std::size_t kDiscardSamples = std::size_t{1} << 15;

RawBlocks RawBlocksOf(Variant variant) {
    switch (variant) {
        case Variant::Levcorp:
            return RawBlocks::Bits16;
        case Variant::Rus:
            return RawBlocks::Bits8;
        default:
            return RawBlocks::None;
    }
}

// The block heads that still show in the amplitude table, oldest first;
// each has a larger power than every later one.
struct AmpHeads {
    std::array<std::uint32_t, 16> Heads{};  // a head's 20 bits: power | step << 4
    std::size_t Count = 0;

    void Add(std::uint32_t head) {
        const std::uint32_t power = head & 15u;
        while (Count > 0 && (Heads[Count - 1] & 15u) <= power) --Count;
        Heads[Count++] = head;
    }
};

// Writes fields LSB first, as the stream stores them.
class HeadBits {
public:
    void Put(std::uint32_t value) {
        for (std::int32_t i = 0; i < kHeadBits; ++i, ++bit_) {
            if (bit_ / 8 == bytes_.size()) bytes_.push_back(0);
            bytes_[bit_ / 8] = static_cast<std::uint8_t>(bytes_[bit_ / 8] | ((value >> i) & 1u) << (bit_ % 8));
        }
    }
    std::span<const std::uint8_t> Bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t bit_ = 0;
};

// Sets the decoder's amplitude table to what the heads made of an empty one.
void ReplayHeads(BlockDecoder& decoder, const AmpHeads& amps) {
    HeadBits bits;
    bits.Put(15u);  // every entry i * 0
    for (std::size_t i = 0; i < amps.Count; ++i) bits.Put(amps.Heads[i]);
    MemoryByteSource source(bits.Bytes());
    BitReader reader(source);
    for (std::size_t i = 0; i <= amps.Count; ++i) decoder.ReadHead(reader);
}

struct Checkpoint {
    std::uint64_t Sample = 0;  // the samples of the blocks before
    std::uint64_t Bit = 0;     // the block head's bit, counted from the header's first
    AmpHeads Amps;
    std::vector<std::int32_t> Values;
    std::vector<std::uint32_t> Memory;

    std::size_t Bytes() const {
        return sizeof(Checkpoint) + Values.size() * sizeof(std::int32_t) + Memory.size() * sizeof(std::uint32_t);
    }
};

}  // namespace

struct Decoder::Impl {
    // The reading machinery from one position of the bit stream on.
    struct Pipeline;

    // The blocks as the delivery takes them: each goes through the
    // decoder's bookkeeping (checkpoints, amplitude heads, boundaries).
    class Tap final : public BlockSource {
    public:
        Tap(Impl& impl, Pipeline& pipeline) : impl_(impl), pipeline_(pipeline) {}
        SourceBlock NextBlock() override { return impl_.NextBlock(pipeline_); }

    private:
        Impl& impl_;
        Pipeline& pipeline_;
    };

    struct Pipeline {
        Pipeline(std::unique_ptr<ByteSource> bytes, std::uint64_t firstBit)
            : Source(std::move(bytes)),
              Reader(*Source),
              FirstBit(firstBit) {}
        std::uint64_t Bit() const { return FirstBit + Reader.BitPosition(); }

        std::unique_ptr<ByteSource> Source;
        BitReader Reader;
        std::uint64_t FirstBit;  // the bit the reader started at
        std::optional<DecodedBlocks> Blocks;
        std::optional<Tap> Taps;
        std::optional<SampleDelivery> Delivery;
    };

    Impl(std::unique_ptr<library::StreamOrigin> origin, const OpenOptions& options)
        : Origin(std::move(origin)),
          Raw(RawBlocksOf(options.variant)) {
        auto pipeline = std::make_unique<Pipeline>(Origin->From(0), 0);
        Header = ReadAcmHeader(pipeline->Reader);
        Blocks = std::make_unique<BlockDecoder>(Header.Geometry(), Raw);
        Attach(*pipeline);
        Current = std::move(pipeline);
    }

    bool DeliversStopped() const { return Raw != RawBlocks::None; }

    // The delivery of a pipeline whose reader stands at the block boundary
    // after Boundary samples.
    void Attach(Pipeline& pipeline) {
        // No console: a library prints nothing.
        pipeline.Blocks.emplace(pipeline.Reader, *Blocks, Raw, platform::ConsoleSink{});
        pipeline.Taps.emplace(*this, pipeline);
        pipeline.Delivery.emplace(*pipeline.Taps, Header.Geometry(),
                                  static_cast<std::uint32_t>(Header.SampleCount - Boundary), DeliversStopped());
    }

    SourceBlock NextBlock(Pipeline& pipeline) {
        const auto blockSize = static_cast<std::uint64_t>(Header.Geometry().BlockSize);
        if (Damaged && Boundary >= Damaged->first_sample) return Silence(blockSize);
        if (Origin->Seekable()) MaybeCheckpoint(pipeline);
        BitCursor& bits = pipeline.Reader.Cursor();
        bits.Need(kHeadBits);
        const std::uint32_t head = bits.Peek() & ((1u << kHeadBits) - 1u);
        const SourceBlock block = pipeline.Blocks->NextBlock();
        const bool stopped = !block.Complete && !DeliversStopped();
        if ((stopped || block.Cut) && !Reported) {
            // Every block before was complete and full: the index follows.
            Damage damage;
            damage.damaged = true;
            damage.block = static_cast<std::uint32_t>(Boundary / blockSize);
            damage.first_sample = Boundary;
            damage.silent_samples = Header.SampleCount - Boundary;
            damage.cut = block.Cut;
            Reported = damage;
        }
        if (stopped) {
            Damage damage;
            damage.damaged = true;
            damage.first_sample = Boundary;
            Damaged = damage;
            return Silence(blockSize);
        }
        Amps.Add(head);
        // The delivery takes the block's samples (the last block cut to the
        // count), or in the standard variant skips a stopped block.
        Boundary += std::min<std::uint64_t>(blockSize, Header.SampleCount - Boundary);
        return block;
    }

    // A block of zeros in place of one of the damaged part.
    SourceBlock Silence(std::uint64_t blockSize) {
        if (Zeros.empty()) Zeros.resize(static_cast<std::size_t>(blockSize));
        Boundary += std::min<std::uint64_t>(blockSize, Header.SampleCount - Boundary);
        return {Zeros.data(), true};
    }

    void MaybeCheckpoint(const Pipeline& pipeline) {
        // The start needs none: it is the state of a new decoder.
        const std::uint64_t last = Checkpoints.empty() ? 0 : Checkpoints.back().Sample;
        if (Boundary < last + kCheckpointSpacing) return;
        const auto values = Blocks->Values();
        const auto memory = Blocks->TransformMem();
        const std::size_t bytes =
            sizeof(Checkpoint) + values.size() * sizeof(std::int32_t) + memory.size() * sizeof(std::uint32_t);
        if (CheckpointBytes + bytes > kCheckpointBudget) return;
        Checkpoint point;
        point.Sample = Boundary;
        point.Bit = pipeline.Bit();
        point.Amps = Amps;
        point.Values.assign(values.begin(), values.end());
        point.Memory.assign(memory.begin(), memory.end());
        CheckpointBytes += point.Bytes();
        Checkpoints.push_back(std::move(point));
    }

    // Starts reading again at a checkpoint, or at the first block.
    void Restore(const Checkpoint* point) {
        const std::uint64_t bit = point != nullptr ? point->Bit : kHeaderBits;
        Current.reset();  // a file has one position: the old source is done
        auto pipeline = std::make_unique<Pipeline>(Origin->From(bit / 8), bit / 8 * 8);
        if (bit % 8 != 0) pipeline->Reader.Read(static_cast<std::int32_t>(bit % 8));
        const auto values = Blocks->Values();
        const auto memory = Blocks->TransformMem();
        if (point != nullptr) {
            std::copy(point->Values.begin(), point->Values.end(), values.begin());
            std::copy(point->Memory.begin(), point->Memory.end(), memory.begin());
            Amps = point->Amps;
        } else {
            std::fill(values.begin(), values.end(), 0);
            std::fill(memory.begin(), memory.end(), 0u);
            Amps = AmpHeads{};
        }
        ReplayHeads(*Blocks, Amps);
        Boundary = Position = point != nullptr ? point->Sample : 0;
        Attach(*pipeline);
        Current = std::move(pipeline);
    }

    // Delivers up to count samples (little-endian) to out; fewer only at
    // the end. On a failure the samples of the blocks finished before it
    // count as delivered; they are in out.
    std::size_t Deliver(std::uint8_t* out, std::size_t count, bool& failed) {
        std::size_t done = 0;
        try {
            while (done < count && Position < Header.SampleCount) {
                const std::size_t step = std::min(count - done, kDeliverySamples);
                // Every block the delivery takes is complete (a damaged one
                // comes as silence), so it ends early only at the end.
                const std::int32_t bytes =
                    Current->Delivery->Deliver(out + 2 * done, static_cast<std::int32_t>(2 * step));
                const auto samples = static_cast<std::size_t>(bytes / 2);
                done += samples;
                Position += samples;
            }
        } catch (const DravixError& error) {
            Fail(error.what(), done, failed);
        } catch (const std::bad_alloc&) {
            Fail(kOutOfMemoryMessage, done, failed);
        }
        return done;
    }

    void Fail(const std::string& message, std::size_t& done, bool& failed) {
        // The failure came while a block was taken: all before it is out.
        done += static_cast<std::size_t>(Boundary - Position);
        Position = Boundary;
        Failure = message;
        failed = true;
    }

    std::size_t Read(std::span<std::int16_t> samples) {
        if (Failure) Raise(*Failure);
        if (samples.empty()) Raise(kEmptyBufferMessage);
        bool failed = false;
        auto* bytes = reinterpret_cast<std::uint8_t*>(samples.data());
        const std::size_t done = Deliver(bytes, samples.size(), failed);
        if constexpr (std::endian::native == std::endian::big) {
            for (std::size_t i = 0; i < done; ++i) {
                samples[i] = static_cast<std::int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
            }
        }
        // Samples before a failure are handed out; the next call fails.
        if (failed && done == 0) Raise(*Failure);
        return done;
    }

    void Seek(std::uint64_t target) {
        if (Failure) Raise(*Failure);
        target = std::min<std::uint64_t>(target, Header.SampleCount);
        if (target == Position) return;
        // The latest checkpoint at or before the target (none: the start).
        const auto after = std::upper_bound(Checkpoints.begin(), Checkpoints.end(), target,
                                            [](std::uint64_t t, const Checkpoint& c) { return t < c.Sample; });
        const Checkpoint* point = after == Checkpoints.begin() ? nullptr : &*(after - 1);
        const std::uint64_t start = point != nullptr ? point->Sample : 0;
        if (target < Position || start > Position) {
            if (!Origin->Seekable()) {
                if (target < Position) Raise(kBackwardSeekMessage);
            } else {
                try {
                    Restore(point);
                } catch (const DravixError& error) {
                    Failure = error.what();
                    throw;
                } catch (const std::bad_alloc&) {
                    Failure = kOutOfMemoryMessage;
                    Raise(*Failure);
                }
            }
        }
        if (Discard.empty()) Discard.resize(2 * kDiscardSamples);
        while (Position < target) {
            bool failed = false;
            const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(target - Position, kDiscardSamples));
            Deliver(Discard.data(), step, failed);
            if (failed) Raise(*Failure);
        }
    }

    std::unique_ptr<library::StreamOrigin> Origin;
    RawBlocks Raw;
    AcmHeader Header;
    std::unique_ptr<BlockDecoder> Blocks;
    std::unique_ptr<Pipeline> Current;
    AmpHeads Amps;                        // of the blocks read so far
    std::uint64_t Boundary = 0;           // the samples of the blocks taken so far
    std::uint64_t Position = 0;           // the samples read so far
    std::vector<Checkpoint> Checkpoints;  // by sample, ascending
    std::size_t CheckpointBytes = 0;
    std::vector<std::uint8_t> Discard;
    std::optional<std::string> Failure;  // once set, every read and seek raises it
    std::optional<Damage> Damaged;       // the block a bad code stopped: silence from there
    std::optional<Damage> Reported;      // the first damaged or cut block, once reached
    std::vector<std::int32_t> Zeros;     // a block of silence
};

namespace {

// Runs an operation of the API; the core's failures leave as Error.
template <typename Operation>
auto Translated(Operation&& operation) -> decltype(operation()) {
    try {
        return operation();
    } catch (const DravixError& error) {
        throw Error(error.what());
    } catch (const std::bad_alloc&) {
        throw Error(kOutOfMemoryMessage);
    }
}

}  // namespace

Error::Error(const std::string& message) : std::runtime_error(message) {}
Error::~Error() = default;

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Decoder::Decoder(Decoder&& other) noexcept = default;
Decoder& Decoder::operator=(Decoder&& other) noexcept = default;
Decoder::~Decoder() = default;

Decoder Decoder::open_file(const std::string& path, const OpenOptions& options) {
    return Translated([&] { return Decoder(std::make_unique<Impl>(library::FileOrigin(path), options)); });
}

Decoder Decoder::open_memory(std::span<const std::uint8_t> bytes, const OpenOptions& options) {
    return Translated([&] { return Decoder(std::make_unique<Impl>(library::MemoryOrigin(bytes), options)); });
}

Decoder Decoder::open_reader(ReadFunction read, const OpenOptions& options) {
    if (!read) throw Error("No read function");
    return Translated(
        [&] { return Decoder(std::make_unique<Impl>(library::FunctionOrigin(std::move(read)), options)); });
}

int Decoder::channels() const { return impl_->Header.Channels; }
int Decoder::rate() const { return impl_->Header.Rate; }
std::uint32_t Decoder::sample_count() const { return impl_->Header.SampleCount; }
int Decoder::levels() const { return impl_->Header.Levels; }
int Decoder::rows() const { return impl_->Header.Rows; }
bool Decoder::had_sfad_prefix() const { return impl_->Origin->HadSfadPrefix(); }
bool Decoder::seekable() const { return impl_->Origin->Seekable(); }
std::uint64_t Decoder::position() const { return impl_->Position; }
Damage Decoder::damage() const { return impl_->Reported.value_or(Damage{}); }

std::size_t Decoder::read(std::span<std::int16_t> samples) {
    return Translated([&] { return impl_->Read(samples); });
}

void Decoder::seek(std::uint64_t sample) {
    Translated([&] { impl_->Seek(sample); });
}

}  // namespace dravix
