#include "acm/read_ahead.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "acm/acm_header.h"
#include "decode/block_unpack.h"
#include "decode/fillers.h"
#include "decode/inverse_transform.h"

namespace dravix {
namespace {

// A side with nothing to do looks a few times and then sleeps. It does not
// spin for long: the two threads may share one core's execution units, and
// a spinning delivery was seen to slow the unpacking down by half.
constexpr int kSpinCount = 16;

inline void CpuRelax() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Only the usual unpacking can run ahead: a replaced procedure or filler
// might depend on what the delivery does in between.
bool UsualDecoder(const DecoderContext& context) {
    if (context.UnpackBlockProc != UnpackBlock || context.InverseTransformProc != InverseTransform) {
        return false;
    }
    static const std::array<ColumnFiller, 32> usual = InitialFillerTable();
    for (std::size_t code = 0; code < 31; ++code) {
        if (context.FillerTable[code] != usual[code]) return false;
    }
    const ColumnFiller last = context.FillerTable[31];
    return last == FillBadCode || last == FillRaw16 || last == FillRaw8;
}

}  // namespace

std::unique_ptr<ReadAhead> ReadAhead::Start(DecoderContext& context, AcmStream& stream) {
    if (!context.ReadAhead || context.FirstColumnCheck || !UsualDecoder(context)) return nullptr;
    if (stream.BlockSize <= 0 || stream.SamplesLeft <= 0) return nullptr;
    const std::size_t blockBytes = sizeof(std::int32_t) * static_cast<std::size_t>(stream.BlockSize);
    if (blockBytes > kMaxBlockBytes) return nullptr;
    if (std::thread::hardware_concurrency() == 1) return nullptr;
    const auto slots = static_cast<std::int32_t>(std::clamp<std::size_t>(kRingBytes / blockBytes, 4, 256));
    try {
        std::unique_ptr<ReadAhead> ahead(new ReadAhead(context, stream, slots));
        ahead->thread_ = std::thread([raw = ahead.get()] { raw->Run(); });
        return ahead;
    } catch (...) {
        // No memory for the ring, or no thread: one thread does it all.
        return nullptr;
    }
}

ReadAhead::ReadAhead(DecoderContext& context, AcmStream& stream, std::int32_t slots)
    : slots_(slots),
      ring_(static_cast<std::uint64_t>(slots) * static_cast<std::uint64_t>(stream.BlockSize)),
      attempts_(static_cast<std::uint64_t>(slots)),
      previous_(stream.Block.data()),
      samplesLeft_(stream.SamplesLeft),
      columns_(stream.Columns),
      rows_(stream.Rows) {
    unpacker_ = std::make_unique<DecoderContext>();
    reader_ = std::make_unique<AcmStream>();
    AcmStream& reader = *reader_;
    reader.File = stream.File;
    reader.ReadBufSize = stream.ReadBufSize;
    std::memcpy(reader.ReadBuf, stream.ReadBuf, sizeof reader.ReadBuf);
    reader.ReadPos = reader.ReadBuf + (stream.ReadPos - stream.ReadBuf);
    reader.ReadLeft = stream.ReadLeft;
    reader.BitBuf = stream.BitBuf;
    reader.BitCount = stream.BitCount;
    reader.Levels = stream.Levels;
    reader.Columns = stream.Columns;
    reader.Rows = stream.Rows;
    reader.BlockSize = stream.BlockSize;

    DecoderContext& unpacker = *unpacker_;
    unpacker.CurStream = &reader;
    unpacker.FillerTable = context.FillerTable;
    unpacker.LevcorpMode = context.LevcorpMode;
    unpacker.RusMode = context.RusMode;
    unpacker.FirstColumnCheck = false;
    // The amplitudes are rebuilt by every block's unpacking, which from
    // now on is the thread's alone.
    unpacker.AmpMiddle = context.AmpMiddle;
    for (std::int32_t i = 0; i < slots; ++i) {
        attempts_[static_cast<std::size_t>(i)].Values =
            ring_.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(stream.BlockSize);
    }
}

ReadAhead::~ReadAhead() {
    if (thread_.joinable()) {
        stop_.store(true);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            producerSleeping_.store(false);
            wake_.notify_all();
        }
        thread_.join();
    }
}

template <typename Ready>
void ReadAhead::WaitUntil(const Ready& ready, std::atomic<bool>& sleeping) {
    for (int i = 0; i < kSpinCount; ++i) {
        if (ready()) return;
        CpuRelax();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag goes up before the last look at the condition: a side that
    // changes the condition and then finds the flag down knows that this
    // look will see its change.
    for (;;) {
        sleeping.store(true);
        if (ready()) break;
        wake_.wait(lock);
    }
    sleeping.store(false);
}

void ReadAhead::Wake(std::atomic<bool>& sleeping) {
    if (!sleeping.load()) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (sleeping.exchange(false)) wake_.notify_all();
}

void ReadAhead::Run() {
    DecoderContext& unpacker = *unpacker_;
    AcmStream& reader = *reader_;
    const bool rawMode = unpacker.LevcorpMode || unpacker.RusMode;
    std::int64_t samplesLeft = samplesLeft_;
    for (std::uint64_t p = 0; samplesLeft > 0; ++p) {
        const auto room = [&] { return stop_.load() || p + 1 < taken_.load() + static_cast<std::uint64_t>(slots_); };
        if (!room()) {
            // Sleep until half the ring is free again; the delivery, which
            // has the whole ring to work through, must not wait meanwhile.
            producerWakeAt_.store(p + 2 + static_cast<std::uint64_t>(slots_ / 2) - static_cast<std::uint64_t>(slots_));
            Wake(consumerSleeping_);
            WaitUntil(room, producerSleeping_);
        }
        if (stop_.load()) break;

        UnpackAttempt& attempt = attempts_[static_cast<std::size_t>(p % static_cast<std::uint64_t>(slots_))];
        reader.FillTarget = attempt.Values;
        try {
            attempt.Result = UnpackBlock(unpacker);
        } catch (...) {
            error_ = std::current_exception();
            break;
        }
        const bool badCode =
            attempt.Result == 0 && unpacker.FillerTable[static_cast<std::size_t>(unpacker.FillBits)] == FillBadCode;
        attempt.StaleFrom = badCode ? unpacker.CurColumn : reader.Columns;
        // The delivery counts a block's values when it hands the block out:
        // after a stopped attempt only in the raw modes.
        if (attempt.Result == 1 || rawMode) samplesLeft -= reader.BlockSize;

        produced_.store(p + 1);
        if (p + 1 >= consumerWakeAt_.load()) Wake(consumerSleeping_);
    }
    finished_.store(true);
    Wake(consumerSleeping_);
}

const UnpackAttempt& ReadAhead::Next() {
    const std::uint64_t t = taken_.load(std::memory_order_relaxed);
    const auto ready = [&] { return produced_.load() > t || finished_.load(); };
    if (!ready()) {
        consumerWakeAt_.store(t + 1 + static_cast<std::uint64_t>(slots_ / 4));
        WaitUntil(ready, consumerSleeping_);
    }
    if (produced_.load() <= t) {
        // The thread has stopped before this attempt: it raised, where the
        // delivery would have raised.
        assert(error_ != nullptr);
        std::rethrow_exception(error_);
    }
    const UnpackAttempt& attempt = attempts_[static_cast<std::size_t>(t % static_cast<std::uint64_t>(slots_))];
    if (attempt.StaleFrom < columns_) {
        // A stopped attempt: the columns it did not reach hold, as Block would,
        // the values of the attempt before.
        const auto columns = static_cast<std::size_t>(columns_);
        const auto from = static_cast<std::size_t>(attempt.StaleFrom);
        for (std::size_t row = 0; row < static_cast<std::size_t>(rows_); ++row) {
            std::memcpy(attempt.Values + row * columns + from, previous_ + row * columns + from,
                        (columns - from) * sizeof(std::int32_t));
        }
    }
    previous_ = attempt.Values;
    taken_.store(t + 1);
    if (t + 1 >= producerWakeAt_.load()) Wake(producerSleeping_);
    return attempt;
}

}  // namespace dravix
