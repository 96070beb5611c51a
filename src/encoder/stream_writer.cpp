// SPDX-License-Identifier: MIT
// The stream written: the header, every block coded (in parallel), then
// read back by the decoder in order and checked, the delivered samples
// kept; the SFAD prefix last.
#include "encoder/stream_writer.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "acm/acm_header.h"  // the header this writes: its magic, version and sample limit
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/block_decoder.h"
#include "encoder/bit_sink.h"
#include "encoder/sound_encoder.h"
#include "platform/error.h"

namespace dravix::encoder {
namespace {

// The decoder of blocks of the given geometry, as a stream of the plain
// variant reads them (the encoder writes no raw blocks).
BlockDecoder MakeDecoder(int levels, int rows) {
    return BlockDecoder(BlockGeometry::Of(levels, rows), RawBlocks::None);
}

}  // namespace

std::vector<std::uint8_t> AcmHeaderBytes(std::uint32_t sampleCount, int channels, int rate, int levels, int rows) {
    BitSink sink;
    sink.Put(kAcmMagic, 24);
    sink.Put(kAcmVersion, 8);
    sink.Put(sampleCount, 32);
    sink.Put(static_cast<std::uint32_t>(channels), 16);
    sink.Put(static_cast<std::uint32_t>(rate), 16);
    sink.Put(static_cast<std::uint32_t>(levels) | static_cast<std::uint32_t>(rows) << 4, 16);
    return sink.PaddedBytes();
}

std::vector<std::uint8_t> WithSfadPrefix(const std::vector<std::uint8_t>& stream, std::uint32_t length) {
    std::vector<std::uint8_t> prefixed;
    prefixed.reserve(8 + length + stream.size());
    for (char c : {'S', 'F', 'A', 'D'}) prefixed.push_back(static_cast<std::uint8_t>(c));
    for (int shift = 24; shift >= 0; shift -= 8) prefixed.push_back(static_cast<std::uint8_t>(length >> shift));
    prefixed.resize(prefixed.size() + length, 0);
    prefixed.insert(prefixed.end(), stream.begin(), stream.end());
    return prefixed;
}
EncodedSound SoundEncoder::RunPass(int channels, int rate, bool lastPass) {
    wrappedBlocks_.clear();
    saturatedBlocks_.clear();
    std::fill(shrinks_.begin(), shrinks_.end(), 1.0);

    EncodedSound result;
    EncodeStats& stats = result.Stats;
    BitSink out;
    const std::vector<std::uint8_t> header =
        AcmHeaderBytes(static_cast<std::uint32_t>(x_.size()), channels, rate, levels_, rows_);
    for (std::uint8_t byte : header) out.Put(byte, 8);

    BlockDecoder decoder = MakeDecoder(levels_, rows_);
    const std::span<const std::int32_t> values = std::as_const(decoder).Values();
    const std::span<std::uint32_t> memory = decoder.TransformMem();
    std::vector<std::uint32_t> savedMem(memory.size());
    std::vector<std::uint8_t> blockBytes;
    std::vector<std::uint8_t> pcm(2 * blockSize_);
    result.Decoded.resize(x_.size());

    // Every block's coding is chosen first (in parallel: it does not
    // depend on the decoder's state), then the blocks are decoded in order.
    std::vector<BlockCoding> codings;
    if (readyStep_ == step_ && ready_.size() == blocks_) {
        codings = std::move(ready_);  // coded so by the step search
    } else {
        codings.resize(blocks_);
        ParallelFor(blocks_, [&](BlockWorker& w, std::size_t b) { CodeBlock(b, 1.0, step_, w, codings[b]); });
    }
    ready_.clear();
    readyStep_ = 0;

    // The decoder reads the blocks as first coded one after the other,
    // as it reads a stream; a block coded again (below) it reads alone,
    // from its own first bit. Each is checked to take exactly its bits.
    BitSink firstCodings;
    for (const BlockCoding& coding : codings) firstCodings.Append(coding.Bits);
    std::vector<std::uint8_t> firstBytes;
    firstCodings.CopyPadded(firstBytes, 8);
    MemoryByteSource firstSource(firstBytes);
    BitReader firstReader(firstSource);

    const std::size_t progressEvery = std::max<std::size_t>(1, blocks_ / 50);
    for (std::size_t b = 0; b < blocks_; ++b) {
        if (progress_ && b % progressEvery == 0) {
            progress_(static_cast<double>(b) / static_cast<double>(blocks_) * 0.999);
        }
        const std::size_t first = b * blockSize_;
        const std::size_t count = std::min(blockSize_, x_.size() - first);
        std::copy(memory.begin(), memory.end(), savedMem.begin());

        BlockCoding& coding = codings[b];
        BitSink& block = coding.Bits;
        double shrink = 1.0;
        for (int attempt = 0;; ++attempt) {
            if (attempt > 0) CodeBlock(b, shrink, step_, *workers_[0], coding);

            UnpackResult unpacked;
            std::uint64_t consumed = 0;
            if (attempt == 0) {
                const std::uint64_t start = firstReader.BitPosition();
                unpacked = decoder.Unpack(firstReader);
                consumed = firstReader.BitPosition() - start;
            } else {
                block.CopyPadded(blockBytes, 8);
                MemoryByteSource source(blockBytes);
                BitReader reader(source);
                unpacked = decoder.Unpack(reader);
                consumed = reader.BitPosition();
            }
            if (unpacked.Complete) decoder.Transform();
            if (!unpacked.Complete || consumed != block.BitLength()) {
                Raise("Internal error: the decoder did not read block " + std::to_string(b) + " as it was written");
            }

            // Samples that would wrap at 16 bits.
            int over = 0;
            std::uint64_t wraps = 0;
            for (std::size_t i = 0; i < count; ++i) {
                const std::int32_t value = values[i] >> levels_;
                const int excess = std::max(value - kMaxSampleValue, kMinSampleValue - value);
                if (excess > 0) {
                    ++wraps;
                    over = std::max(over, excess);
                }
            }
            if (wraps > 0 && lastPass && mayLowerLevel_ && attempt < 24 && levels_ > 0) {
                // Last resort: this block's coefficients alone, scaled
                // down until nothing wraps.
                std::copy(savedMem.begin(), savedMem.end(), memory.begin());
                shrink *= 0.85;
                shrinks_[b] = shrink;
                continue;
            }
            if (wraps > 0) {
                wrappedBlocks_.emplace_back(b, over);
                stats.Wrapped += wraps;
            }
            stats.Saturated += coding.Saturated;
            if (coding.Saturated > 0) saturatedBlocks_.emplace_back(b, coding.PeakRatio);
            for (std::size_t c = 0; c < 32; ++c) stats.CodeUse[c] += coding.CodeUse[c];
            break;
        }

        // The samples as the decoder delivers them.
        StoreSamples(values.data(), pcm.data(), static_cast<std::int32_t>(count), levels_);
        for (std::size_t i = 0; i < count; ++i) {
            result.Decoded[first + i] =
                static_cast<std::int16_t>(static_cast<std::uint16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8));
        }
        out.Append(block);
    }

    std::vector<std::uint8_t> bytes = out.PaddedBytes();
    if (options_.Sfad) bytes = WithSfadPrefix(bytes, options_.SfadLength);
    result.Bytes = std::move(bytes);
    return result;
}

}  // namespace dravix::encoder
