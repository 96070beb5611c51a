// SPDX-License-Identifier: MIT
// The blocks of a bit stream decoded on several threads, delivered in
// order and exactly as DecodedBlocks delivers them.
//
// A scanner thread reads the stream with the stream's own bit reader, block
// by block, in the very steps of the serial decoder but without storing a
// value (ScanColumns): every refill of the reader, so every read of the
// source and every failure of one, comes at the same block and column. It
// copies each byte the reader takes into a ring and cuts the blocks into
// batches. Workers decode the batches from the ring's bytes, each from the
// state the batch starts with:
//  - the amplitude table, known from the last step each of its 16 layers
//    got (the scanner keeps those steps and hands them over);
//  - the transform's memory: where the transform forgets its memory within
//    a block (TransformForgetsMemory), decoding the block before the batch
//    from zero memory gives it exactly. A batch starts after a complete
//    block with a complete block; elsewhere the next batch goes on from the
//    state its predecessor's worker left, on that worker.
// The caller's thread takes the decoded batches in order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "acm/block_source.h"
#include "bitstream/bit_reader.h"
#include "decode/fillers.h"
#include "decode/geometry.h"
#include "platform/host.h"

namespace dravix {

class ParallelBlocks final : public BlockSource {
public:
    // Values per batch (a batch holds at least two blocks).
    static constexpr std::int32_t kBatchValues = 64 * 1024;
    // The largest block decoded this way.
    static constexpr std::int32_t kMaxBlockSize = 64 * 1024;

    // Whether blocks of this geometry can be decoded this way.
    static bool Suits(const BlockGeometry& geometry, std::uint32_t sampleCount);

    // Starts the threads; the blocks of reader (positioned at the first
    // block head) up to the header's sample count, as SampleDelivery takes
    // them (deliverStopped: the variant delivers stopped blocks). The
    // reader is the scanner's from here on. Raises when a thread or the
    // memory cannot be had; the reader is then as it was.
    ParallelBlocks(BitReader& reader, const BlockGeometry& geometry, RawBlocks raw, std::uint32_t sampleCount,
                   bool deliverStopped, platform::ConsoleSink console, std::int32_t workers,
                   std::int32_t batchValues = kBatchValues);
    ~ParallelBlocks() override;
    ParallelBlocks(const ParallelBlocks&) = delete;
    ParallelBlocks& operator=(const ParallelBlocks&) = delete;

    SourceBlock NextBlock() override;

    class Ring;
    struct Batch;
    struct Worker;

private:
    void Scan();
    void Work(Worker& worker);
    void DecodeBatch(Worker& worker, Batch& batch);
    void Stop();
    void WakeWorkers();

    BitReader& reader_;
    ByteSource* original_ = nullptr;
    const BlockGeometry geometry_;
    const RawBlocks raw_;
    const std::uint32_t sampleCount_;
    const bool deliverStopped_;
    platform::ConsoleSink console_;
    const std::int32_t batchBlocks_;  // blocks per batch

    std::mutex mutex_;
    std::condition_variable scannerWake_;
    std::condition_variable workerWake_;
    std::condition_variable callerWake_;
    bool stop_ = false;

    std::unique_ptr<Ring> ring_;
    std::vector<std::unique_ptr<Batch>> slots_;
    std::vector<std::unique_ptr<Worker>> workers_;

    // Under mutex_.
    std::uint64_t closed_ = 0;         // batches the scanner has closed
    std::uint64_t claimed_ = 0;        // batches a worker has taken
    std::int32_t lastClaimer_ = -1;    // the worker of batch claimed_ - 1
    std::uint64_t openFirstByte_ = 0;  // the open batch's bytes begin no earlier
    bool scanDone_ = false;
    bool warning_ = false;      // the first block's first code is 31
    std::exception_ptr error_;  // the scanner's failure, at the block after the last closed

    // The caller's.
    std::uint64_t handed_ = 0;  // batch being handed out
    Batch* current_ = nullptr;
    std::int32_t next_ = 0;  // its next block
    std::uint64_t blocksOut_ = 0;
    bool warned_ = false;  // the first block has been asked for

    std::thread scanner_;
};

}  // namespace dravix
