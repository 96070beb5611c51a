// Blocks unpacked ahead of the inverse transform, on threads of their own.
//
// Unpacking a block (the bit stream through the column fillers) costs more
// than the rest of its decoding (the inverse transform, the delivery and the
// writing of the output), and the two share nothing but the block's values:
// the fillers use the bit reader and AmpTable, the transform TransformMem.
// So while the delivery transforms and hands out one block, other threads
// unpack the next ones into a ring of blocks.
//
// With one thread, it unpacks the blocks one after the other. With more, the
// first one (the scanner) only finds where each block ends: it takes the
// block head and the column codes, decodes the prefix-coded columns (only
// their codes tell their length) and steps over the others; it copies each
// block's bytes out of the stream and notes the state of AmpTable. The other
// threads (the workers) then unpack the blocks from those copies, each with
// its own AmpTable, side by side, a batch of blocks at a time. Where the
// transform's memory after a block follows from that block alone (the usual
// geometries), the workers also run the inverse transform and make the
// samples, so that the delivery only copies them out; the memory a batch
// starts from is rebuilt from the block before it.
//
// AmpTable is the one state that blocks hand on: a block rebuilds entries
// -2^p to 2^p - 1 of it (p its AmpPower) and leaves the others as earlier
// blocks made them, and a column may read those. Its entries fall into 16
// layers, [-1, 0] and, for p from 1 to 15, [2^(p-1), 2^p - 1] with
// [-2^p, -2^(p-1) - 1]; a block rewrites layers 0 to p whole, entry j as
// j * AmpStep. So the table is known from one step per layer (0 for a layer
// never written, whose entries are 0). The scanner keeps those 16 steps;
// a worker rewrites the layers of its own table that differ before it
// unpacks a block.
//
// The result is exactly what one thread gives. The unpack attempts are the
// ones the delivery would make, in the same order and from the same bits:
// the scanner keeps its own count of the samples still to come and lowers
// it as the delivery lowers SamplesLeft. What an attempt raises (a read
// error of the input) is kept and raised when the delivery reaches that
// attempt, where one thread would have raised it; attempts the delivery
// never reaches have no effect. An attempt stopped by a bad column code
// leaves the columns from that one on as Block held them, the values of the
// attempt before: those are copied in before the block is used. The threads
// take the stream's bit reader over: from then on its own reader fields are
// left as they were.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "acm/bit_reader.h"
#include "decode/decoder_context.h"
#include "platform/memory.h"

namespace dravix {

struct AcmStream;
class ByteSource;

// One unpack attempt of the read-ahead. Each has cache lines of its own:
// the scanner fills one attempt while workers read the one before.
struct alignas(64) UnpackAttempt {
    std::int32_t* Values = nullptr;  // BlockSize values in a block of the ring
    std::int32_t Result = 0;         // what UnpackBlock returned
    bool Transformed = false;        // a worker has run the inverse transform on it
    std::uint8_t* Samples = nullptr;  // and made its samples here (2 bytes per value)
    std::int32_t StaleFrom = 0;      // the first column it did not fill
    // For a worker: the attempt's bytes (from the one that holds its first
    // bit), the position of that bit in its byte, and the steps of
    // AmpTable's layers once the block head has been applied.
    const std::uint8_t* Input = nullptr;
    std::uint32_t InputBytes = 0;
    std::int32_t FirstBit = 0;
    std::int32_t AmpPower = 0;
    std::array<std::uint16_t, 16> Layers{};
};

class ReadAhead {
public:
    // The largest block that is unpacked ahead (by one thread, or by
    // workers), and the bytes of the ring.
    static constexpr std::size_t kMaxBlockBytes = 1u << 20;
    static constexpr std::size_t kMaxWorkerBlockBytes = 1u << 18;
    static constexpr std::size_t kRingBytes = 1u << 20;

    // Starts the threads (context.ReadAheadThreads of them, fewer for large
    // blocks) once the stream's first block is done (the localization hook
    // has run), or gives null and the delivery goes on by itself: where the
    // context's procedures or filler table are not the usual ones, where a
    // block is empty, smaller than context.ReadAheadMinBlock or larger than
    // kMaxBlockBytes, and where the memory or the threads cannot be had.
    static std::unique_ptr<ReadAhead> Start(DecoderContext& context, AcmStream& stream);

    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    // Waits for the next attempt and gives it, its stale columns filled in;
    // raises what it raised. Its values stay in place until the next call.
    const UnpackAttempt& Next();

private:
    struct Worker;

    ReadAhead(DecoderContext& context, AcmStream& stream, std::int32_t slots, std::int32_t batch,
              std::int32_t workers);
    void Scan();
    // Reads bytes into the input ring up to position until; false where the
    // source raised first (fetchError_).
    bool Fetch(std::uint64_t until);
    void Work(Worker& worker);
    bool Done(std::uint64_t attempt);
    struct SleepLine;
    template <typename Ready>
    void WaitUntil(const Ready& ready, SleepLine& line);
    void Wake(SleepLine& line);
    void WakeAll();  // every sleeper, to look at the stop or the end
    // Publishes the delivery's taken count, where it has moved on.
    void TellTaken();
    // The batches the ring holds (each has a done mark of its own).
    std::uint64_t Batches() const { return static_cast<std::uint64_t>(slots_ / batch_); }
    UnpackAttempt& Slot(std::uint64_t attempt) {
        return attempts_[static_cast<std::size_t>(attempt % static_cast<std::uint64_t>(slots_))];
    }

    const std::int32_t slots_;      // blocks in the ring, at least 4, whole batches
    const std::int32_t batch_;      // attempts handed on together
    const std::int32_t workerCount_;  // 0: the scanning thread unpacks
    const std::int32_t columns_;
    const std::int32_t rows_;
    const std::int64_t samplesLeft_;  // the stream's SamplesLeft when the threads started
    const bool rawMode_;  // a localization mode: stopped attempts are delivered
    platform::ZeroedArray<std::int32_t> ring_;
    std::unique_ptr<UnpackAttempt[]> attempts_;
    const std::int32_t* previous_;  // the values of the attempt handed out last
    std::exception_ptr error_;      // what the attempt after the scanned ones raised

    // With no workers: the unpacking thread's own context and bit reader,
    // taken over from the stream's, so that no thread writes what another
    // reads, not even in the same cache line.
    std::unique_ptr<DecoderContext> scanner_;
    std::unique_ptr<AcmStream> reader_;

    // With workers: the scanner reads the stream's bytes, from the source
    // the stream's reader read from, into a ring that holds those of every
    // attempt still in use (the workers read them from there), and finds
    // each block's end by bit position (counted from the first byte it took
    // over). Byte x of the stream lies at input_[x % inputRing_]; the ring's
    // first inputMirror_ bytes are repeated after its end, so that the bytes
    // of any attempt lie one after the other.
    ByteSource* source_ = nullptr;
    platform::ZeroedArray<std::uint8_t> input_;
    std::size_t inputRing_ = 0;
    std::size_t inputMirror_ = 0;
    std::uint64_t inputEnd_ = 0;  // the bytes read
    std::uint8_t staging_[BitReader::kReadBufSize] = {};  // a read that would wrap round
    void Append(const std::uint8_t* bytes, std::size_t count);
    void Mirror(std::size_t at, std::size_t count);
    std::uint64_t position_ = 0;    // in bits: where the next attempt starts
    std::exception_ptr fetchError_;  // what the source raised
    std::int32_t rawWidth_ = 0;     // bits per raw value of code 31 (0: a bad code)
    std::array<std::uint16_t, 16> layers_{};  // AmpTable's layers, as the scanner has them
    std::vector<std::unique_ptr<Worker>> workers_;

    // Where the transform's memory after a block follows from the block's
    // values alone (TransformForgetsMemory), the workers also transform the
    // blocks, each batch with the memory it starts from rebuilt: by
    // transforming the block before the batch, unpacked once more, or where
    // that block was stopped (and so left the memory alone), with the
    // memory that the batch before ended with. The delivery then only
    // copies the samples out.
    bool workersTransform_ = false;
    platform::ZeroedArray<std::uint8_t> samples_;       // the blocks' samples
    platform::ZeroedArray<std::uint32_t> startMemory_;  // TransformMem when the threads started
    platform::ZeroedArray<std::uint32_t> batchMemory_;  // per batch (two rings' worth): at its end
    std::size_t memoryWords_ = 0;
    void StartMemory(Worker& worker, std::uint64_t batch);
    void Unpack(Worker& worker, const UnpackAttempt& attempt, std::int32_t* values);

    // The counters the threads share. A cache line that another core wrote
    // costs about half a microsecond to read on a virtual machine, more than
    // a block's worth of some stages, so each counter has a line of its own,
    // grouped by the one thread that writes it, and every thread keeps the
    // last value it read and looks again only when that value no longer
    // lets it go on.
    //
    // Attempts scanned (with no workers: unpacked) and taken by the
    // delivery. The scanner starts attempt p while p < taken + slots - 1, so
    // that the attempt handed out last keeps its values until the next one
    // is taken.
    struct alignas(64) ScanLine {
        std::atomic<std::uint64_t> Scanned{0};
        std::atomic<bool> Finished{false};  // no attempt follows the scanned ones
    };
    struct alignas(64) TakeLine {
        std::atomic<std::uint64_t> Taken{0};
    };
    // A thread with nothing to do sleeps until the thread it waits for has
    // done a batch of blocks (WakeAt), so that no side pays a system call
    // per block. Each sleeper has its own signal: a wake-up reaches the one
    // thread it is for.
    struct alignas(64) SleepLine {
        std::atomic<bool> Sleeping{false};
        std::atomic<std::uint64_t> WakeAt{0};
        std::atomic<std::uint64_t> Awaited{0};  // the delivery's: the attempt it cannot go on without
        std::mutex Lock;
        std::condition_variable Signal;
    };
    ScanLine scan_;
    TakeLine take_;
    SleepLine scannerSleep_;
    SleepLine consumerSleep_;
    struct alignas(64) StopLine {
        std::atomic<bool> Stop{false};
    } stop_;
    // The next batch for a worker to take.
    struct alignas(64) ClaimLine {
        std::atomic<std::uint64_t> Next{0};
    } claim_;
    // For each batch of the ring, the number of the batch unpacked there,
    // plus one.
    struct alignas(64) DoneLine {
        std::atomic<std::uint64_t> Batch{0};
    };
    std::unique_ptr<DoneLine[]> done_;
    // The delivery's own copies: the scanned count (with no workers), the
    // attempts it knows to be unpacked (with workers) and the taken count
    // it has told the scanner.
    std::uint64_t scannedSeen_ = 0;
    std::uint64_t doneSeen_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t takenTold_ = 0;

    std::thread scanThread_;
};

}  // namespace dravix
