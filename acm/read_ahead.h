// Blocks unpacked ahead of the inverse transform, on a thread of their own.
//
// Unpacking a block (the bit stream through the column fillers) and the rest
// of its decoding (the inverse transform, the delivery and the writing of
// the output) take about the same time, and they share nothing but the
// block's values: the fillers use the bit reader and AmpTable, the transform
// TransformMem. So while the delivery transforms and hands out one block, a
// second thread unpacks the next ones into a ring of blocks.
//
// The result is exactly what one thread gives. The unpacking thread makes
// the unpack attempts the delivery would make, in the same order and from
// the same bits: it keeps its own count of the samples still to come and
// lowers it as the delivery lowers SamplesLeft. What an attempt raises (a
// read error of the input) is kept with it and raised when the delivery
// reaches that attempt, where one thread would have raised it; attempts
// the delivery never reaches have no effect. An attempt stopped by a bad
// column code leaves the columns from that one on as Block held them, the
// values of the attempt before: those are copied in before the block is
// used. The thread takes the stream's bit reader over: from then on the
// stream's own reader fields are left as they were.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "decode/decoder_context.h"
#include "platform/memory.h"

namespace dravix {

struct AcmStream;

// One unpack attempt of the read-ahead.
struct UnpackAttempt {
    std::int32_t* Values = nullptr;  // BlockSize values in a block of the ring
    std::int32_t Result = 0;         // what UnpackBlock returned
    std::int32_t StaleFrom = 0;      // the first column it did not fill
};

class ReadAhead {
public:
    // The largest block that is unpacked ahead, and the bytes of the ring.
    static constexpr std::size_t kMaxBlockBytes = 1u << 20;
    static constexpr std::size_t kRingBytes = 1u << 20;

    // Starts the thread once the stream's first block is done (the
    // localization hook has run), or gives null and the delivery goes on by
    // itself: where the context's procedures or filler table are not the
    // usual ones, where a block is empty or larger than kMaxBlockBytes, on a
    // single processor, and where the ring or the thread cannot be had.
    static std::unique_ptr<ReadAhead> Start(DecoderContext& context, AcmStream& stream);

    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Waits for the next attempt and gives it, its stale columns filled in;
    // raises what it raised. Its values stay in place until the next call.
    const UnpackAttempt& Next();

private:
    ReadAhead(DecoderContext& context, AcmStream& stream, std::int32_t slots);
    void Run();
    template <typename Ready>
    void WaitUntil(const Ready& ready, std::atomic<bool>& sleeping);
    void Wake(std::atomic<bool>& sleeping);

    // The thread's own context and bit reader, taken over from the stream's
    // when the thread starts: the thread writes nothing that the delivery
    // reads, not even in the same cache line.
    std::unique_ptr<DecoderContext> unpacker_;
    std::unique_ptr<AcmStream> reader_;
    const std::int32_t slots_;  // blocks in the ring, at least 4
    platform::ZeroedArray<std::int32_t> ring_;
    platform::ZeroedArray<UnpackAttempt> attempts_;
    const std::int32_t* previous_;  // the values of the attempt handed out last
    std::exception_ptr error_;      // what the attempt after the produced ones raised
    const std::int64_t samplesLeft_;  // the stream's SamplesLeft when the thread started
    const std::int32_t columns_;
    const std::int32_t rows_;

    // Attempts done by the thread, and taken by the delivery. The thread
    // fills attempt p while p < taken + slots - 1, so that the attempt handed
    // out last keeps its values until the next one is taken.
    alignas(64) std::atomic<std::uint64_t> produced_{0};
    alignas(64) std::atomic<std::uint64_t> taken_{0};
    std::atomic<bool> finished_{false};  // no attempt follows the produced ones
    std::atomic<bool> stop_{false};
    // Either side that has nothing to do spins a little and then sleeps
    // until the other has done a batch of blocks, so that neither pays a
    // system call per block.
    std::atomic<bool> producerSleeping_{false};
    std::atomic<bool> consumerSleeping_{false};
    std::atomic<std::uint64_t> producerWakeAt_{0};  // taken count it waits for
    std::atomic<std::uint64_t> consumerWakeAt_{0};  // produced count it waits for
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

}  // namespace dravix
