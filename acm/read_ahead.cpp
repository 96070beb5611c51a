#include "acm/read_ahead.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <span>

#include "acm/acm_header.h"
#include "acm/bit_reader.h"
#include "acm/byte_source.h"
#include "decode/block_unpack.h"
#include "decode/fillers.h"
#include "decode/inverse_transform.h"

namespace dravix {

// The scanner's byte source: the stream's own, with every byte it hands out
// kept in a ring of the last bytes, so that a block's bytes can be copied
// out once the scanner knows where the block ends. Where the source has
// nothing more it hands out zeros, as the bit reader itself would supply
// them, so that positions count on past the data; it still asks the source
// first every time, as the reader would.
class TapSource final : public ByteSource {
public:
    TapSource(ByteSource& inner, std::size_t historyBytes) : inner_(inner), history_(historyBytes) {}

    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        std::size_t got = inner_.ReadUpTo(buffer, count);
        if (got == 0) {
            std::memset(buffer, 0, count);
            got = count;
        }
        Keep(buffer, got);
        return got;
    }

    // Bytes handed out (or put in front) so far.
    std::uint64_t Total() const { return total_; }

    void Keep(const std::uint8_t* bytes, std::size_t count) {
        const std::size_t size = history_.size();
        while (count > 0) {
            const auto at = static_cast<std::size_t>(total_ % size);
            const std::size_t step = std::min(count, size - at);
            std::memcpy(history_.data() + at, bytes, step);
            bytes += step;
            count -= step;
            total_ += step;
        }
    }

    // Bytes from..from + count, which must be among the last kept.
    void CopyOut(std::uint64_t from, std::size_t count, std::uint8_t* out) const {
        assert(total_ - from <= history_.size() && from + count <= total_);
        const std::size_t size = history_.size();
        auto start = static_cast<std::size_t>(from % size);
        const std::size_t first = std::min(count, size - start);
        std::memcpy(out, history_.data() + start, first);
        std::memcpy(out + first, history_.data(), count - first);
    }

private:
    ByteSource& inner_;
    platform::ZeroedArray<std::uint8_t> history_;
    std::uint64_t total_ = 0;
};

struct ReadAhead::Worker {
    std::thread Thread;
    std::unique_ptr<DecoderContext> Context;
    std::unique_ptr<AcmStream> Reader;
    std::array<std::uint16_t, 16> Layers{};  // its AmpTable's layers
    alignas(64) std::atomic<std::uint64_t> Done{0};  // its attempts unpacked
    SleepLine Sleep;  // WakeAt: the scanned count it waits for
};

namespace {

// A thread with nothing to do looks a few times and then sleeps. It does not
// spin for long: threads may share one core's execution units, and a
// spinning delivery was seen to slow the unpacking down by half. A sleep
// ends at the latest after a millisecond, whatever the wake-ups do.
constexpr int kSpinCount = 16;
constexpr auto kLongestSleep = std::chrono::milliseconds(1);

inline void CpuRelax() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

inline void Prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address, 1, 3);
#else
    (void)address;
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

// The most bytes an attempt can take: the block head, a code per column,
// at most 16 bits per value for the columns before a raw filler and 16 per
// value for the raw block itself.
std::size_t MaxAttemptBytes(const AcmStream& stream) {
    return 4 * static_cast<std::size_t>(stream.BlockSize) + static_cast<std::size_t>(stream.Columns) + 8;
}

// The reader of a thread that takes the stream's over: the same geometry
// and the same state, with its own buffer.
std::unique_ptr<AcmStream> ReaderLike(const AcmStream& stream) {
    auto reader = std::make_unique<AcmStream>();
    reader->Levels = stream.Levels;
    reader->Columns = stream.Columns;
    reader->Rows = stream.Rows;
    reader->BlockSize = stream.BlockSize;
    return reader;
}

std::unique_ptr<DecoderContext> ContextLike(const DecoderContext& context, AcmStream& reader) {
    auto copy = std::make_unique<DecoderContext>();
    copy->CurStream = &reader;
    copy->FillerTable = context.FillerTable;
    copy->LevcorpMode = context.LevcorpMode;
    copy->RusMode = context.RusMode;
    copy->FirstColumnCheck = false;
    return copy;
}

// The step of each of AmpTable's layers, read back from its entries: entry
// j of a layer written with step s is j * s (modulo 65536).
std::array<std::uint16_t, 16> LayersOf(const std::int16_t* amp) {
    const auto at = [amp](std::int32_t j) { return static_cast<std::uint16_t>(amp[j]); };
    std::array<std::uint16_t, 16> layers{};
    layers[0] = static_cast<std::uint16_t>(0u - at(-1));
    layers[1] = at(1);
    for (std::int32_t p = 2; p < 16; ++p) {
        const std::int32_t j = 1 << (p - 1);
        layers[static_cast<std::size_t>(p)] = static_cast<std::uint16_t>(at(j + 1) - at(j));
    }
    return layers;
}

// Writes layer p of an AmpTable with the given step.
void WriteLayer(std::int16_t* amp, std::int32_t p, std::uint16_t step) {
    const auto fill = [amp, step](std::int32_t from, std::int32_t to) {
        auto value = static_cast<std::uint16_t>(static_cast<std::uint32_t>(from) * step);
        for (std::int32_t j = from; j <= to; ++j) {
            amp[j] = static_cast<std::int16_t>(value);
            value = static_cast<std::uint16_t>(value + step);
        }
    };
    if (p == 0) {
        fill(-1, 0);
    } else {
        fill(1 << (p - 1), (1 << p) - 1);
        fill(-(1 << p), -(1 << (p - 1)) - 1);
    }
}

}  // namespace

std::unique_ptr<ReadAhead> ReadAhead::Start(DecoderContext& context, AcmStream& stream) {
    if (context.ReadAheadThreads <= 0 || context.FirstColumnCheck || !UsualDecoder(context)) return nullptr;
    if (stream.BlockSize <= 0 || stream.SamplesLeft <= 0) return nullptr;
    const std::size_t blockBytes = sizeof(std::int32_t) * static_cast<std::size_t>(stream.BlockSize);
    if (blockBytes > kMaxBlockBytes) return nullptr;
    std::int32_t workers = std::min(context.ReadAheadThreads - 1, 8);
    if (blockBytes > kMaxWorkerBlockBytes) workers = 0;
    const auto slots = static_cast<std::int32_t>(std::clamp<std::size_t>(kRingBytes / blockBytes, 4, 256));
    std::unique_ptr<ReadAhead> ahead;
    try {
        ahead.reset(new ReadAhead(context, stream, slots, workers));
        for (std::size_t w = 0; w < ahead->workers_.size(); ++w) {
            ahead->workers_[w]->Thread = std::thread([raw = ahead.get(), w] { raw->Work(*raw->workers_[w], w); });
        }
        ahead->scanThread_ = std::thread([raw = ahead.get()] { raw->Scan(); });
        return ahead;
    } catch (...) {
        // No memory, or no thread: one thread does it all (the destructor
        // stops the threads that did start).
        return nullptr;
    }
}

ReadAhead::ReadAhead(DecoderContext& context, AcmStream& stream, std::int32_t slots, std::int32_t workers)
    : slots_(slots),
      workerCount_(workers),
      columns_(stream.Columns),
      rows_(stream.Rows),
      samplesLeft_(stream.SamplesLeft),
      ring_(static_cast<std::uint64_t>(slots) * static_cast<std::uint64_t>(stream.BlockSize)),
      attempts_(static_cast<std::uint64_t>(slots)),
      scratch_(static_cast<std::uint64_t>(stream.BlockSize)),
      previous_(stream.Block.data()) {
    const auto blockSize = static_cast<std::size_t>(stream.BlockSize);
    for (std::int32_t i = 0; i < slots; ++i) {
        attempts_[static_cast<std::size_t>(i)].Values = ring_.data() + static_cast<std::size_t>(i) * blockSize;
    }

    reader_ = ReaderLike(stream);
    AcmStream& reader = *reader_;
    reader.ReadBufSize = stream.ReadBufSize;
    std::memcpy(reader.ReadBuf, stream.ReadBuf, sizeof reader.ReadBuf);
    reader.ReadPos = reader.ReadBuf + (stream.ReadPos - stream.ReadBuf);
    reader.ReadLeft = stream.ReadLeft;
    reader.BitBuf = stream.BitBuf;
    reader.BitCount = stream.BitCount;
    scanner_ = ContextLike(context, reader);

    if (workers == 0) {
        // The scanning thread unpacks, with the stream's source and
        // AmpTable (which only unpacking uses).
        reader.File = stream.File;
        scanner_->AmpMiddle = context.AmpMiddle;
        return;
    }

    const std::size_t inputBytes = MaxAttemptBytes(stream);
    inputs_ = platform::ZeroedArray<std::uint8_t>(static_cast<std::uint64_t>(slots) * inputBytes);
    for (std::int32_t i = 0; i < slots; ++i) {
        attempts_[static_cast<std::size_t>(i)].Input = inputs_.data() + static_cast<std::size_t>(i) * inputBytes;
    }
    tap_ = std::make_unique<TapSource>(*stream.File, inputBytes + 4 * BitReader::kReadBufSize);
    // The bits still in the accumulator and the unread bytes of the read
    // buffer go first into the tap's ring: as whole bytes, the accumulator's
    // bits at the top of the last of them, so that the next bit to be read
    // lies at a position the byte count tells.
    const std::int32_t pad = (8 - reader.BitCount % 8) % 8;
    const std::uint64_t held = std::uint64_t{reader.BitBuf} << pad;
    std::uint8_t heldBytes[5];
    const std::int32_t heldCount = (reader.BitCount + pad) / 8;
    for (std::int32_t i = 0; i < heldCount; ++i) heldBytes[i] = static_cast<std::uint8_t>(held >> (8 * i));
    tap_->Keep(heldBytes, static_cast<std::size_t>(heldCount));
    tap_->Keep(reader.ReadPos, static_cast<std::size_t>(reader.ReadLeft));
    reader.File = tap_.get();
    // The scanner's raw fillers store into its scratch block.
    reader.FillTarget = scratch_.data();
    layers_ = LayersOf(context.AmpMiddle);

    for (std::int32_t w = 0; w < workers; ++w) {
        auto worker = std::make_unique<Worker>();
        worker->Reader = ReaderLike(stream);
        worker->Context = ContextLike(context, *worker->Reader);
        worker->Context->AmpTable = platform::ZeroedArray<std::int16_t>(65536);
        worker->Context->AmpMiddle = worker->Context->AmpTable.data() + 32768;
        workers_.push_back(std::move(worker));
    }
}

ReadAhead::~ReadAhead() {
    stop_.Stop.store(true);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }
    if (scanThread_.joinable()) scanThread_.join();
    for (auto& worker : workers_) {
        if (worker->Thread.joinable()) worker->Thread.join();
    }
}

template <typename Ready>
void ReadAhead::WaitUntil(const Ready& ready, SleepLine& line) {
    for (int i = 0; i < kSpinCount; ++i) {
        if (ready()) return;
        CpuRelax();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag goes up before the last look at the condition: a side that
    // changes the condition and then finds the flag down knows that this
    // look will see its change.
    for (;;) {
        line.Sleeping.store(true);
        if (ready() || stop_.Stop.load()) break;
        wake_.wait_for(lock, kLongestSleep);
    }
    line.Sleeping.store(false);
}

void ReadAhead::Wake(SleepLine& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line.Sleeping.exchange(false)) wake_.notify_all();
}

bool ReadAhead::SeenDone(std::uint64_t attempt) const {
    if (workerCount_ == 0) return scannedSeen_ > attempt;
    const auto n = static_cast<std::uint64_t>(workerCount_);
    return doneSeen_[static_cast<std::size_t>(attempt % n)] > attempt / n;
}

bool ReadAhead::Done(std::uint64_t attempt) {
    if (SeenDone(attempt)) return true;
    if (workerCount_ == 0) {
        scannedSeen_ = scan_.Scanned.load();
    } else {
        const auto w = static_cast<std::size_t>(attempt % static_cast<std::uint64_t>(workerCount_));
        doneSeen_[w] = workers_[w]->Done.load();
    }
    return SeenDone(attempt);
}

void ReadAhead::Scan() {
    DecoderContext& scanner = *scanner_;
    AcmStream& reader = *reader_;
    const bool rawMode = scanner.LevcorpMode || scanner.RusMode;
    const auto n = static_cast<std::uint64_t>(workerCount_);
    std::int64_t samplesLeft = samplesLeft_;
    std::uint64_t takenSeen = 0;
    const auto slots = static_cast<std::uint64_t>(slots_);
    for (std::uint64_t p = 0; samplesLeft > 0; ++p) {
        if (p + 1 >= takenSeen + slots) {
            const auto room = [&] {
                takenSeen = take_.Taken.load();
                return stop_.Stop.load() || p + 1 < takenSeen + slots;
            };
            if (!room()) {
                // Sleep until half the ring is free again.
                scannerSleep_.WakeAt.store(p + 2 + slots / 2 - slots);
                WaitUntil(room, scannerSleep_);
            }
        }
        if (stop_.Stop.load()) break;

        UnpackAttempt& attempt = Slot(p);
        try {
            if (workerCount_ == 0) {
                reader.FillTarget = attempt.Values;
                attempt.Result = UnpackBlock(scanner);
            } else {
                const std::uint64_t start = 8 * (tap_->Total() - static_cast<std::uint64_t>(reader.ReadLeft)) -
                                            static_cast<std::uint64_t>(reader.BitCount);
                // The block head as UnpackBlock reads it; the layers it rewrites.
                const auto ampPower = static_cast<std::int32_t>(ReadBits(reader, 4));
                const auto ampStep = static_cast<std::uint16_t>(ReadBits(reader, 16));
                for (std::int32_t q = 0; q <= ampPower; ++q) layers_[static_cast<std::size_t>(q)] = ampStep;
                attempt.Result = ScanColumns(scanner);
                const std::uint64_t end = 8 * (tap_->Total() - static_cast<std::uint64_t>(reader.ReadLeft)) -
                                          static_cast<std::uint64_t>(reader.BitCount);
                attempt.AmpPower = ampPower;
                attempt.Layers = layers_;
                attempt.FirstBit = static_cast<std::int32_t>(start % 8);
                attempt.InputBytes = static_cast<std::uint32_t>((end + 7) / 8 - start / 8);
                tap_->CopyOut(start / 8, attempt.InputBytes, attempt.Input);
            }
        } catch (...) {
            error_ = std::current_exception();
            break;
        }
        const bool badCode =
            attempt.Result == 0 && scanner.FillerTable[static_cast<std::size_t>(scanner.FillBits)] == FillBadCode;
        attempt.StaleFrom = badCode ? scanner.CurColumn : reader.Columns;
        // The delivery counts a block's values when it hands the block out:
        // after a stopped attempt only in the raw modes.
        if (attempt.Result == 1 || rawMode) samplesLeft -= reader.BlockSize;

        scan_.Scanned.store(p + 1);
        if (workerCount_ == 0) {
            if (consumerSleep_.Sleeping.load() && p >= consumerSleep_.WakeAt.load()) Wake(consumerSleep_);
        } else {
            Worker& worker = *workers_[static_cast<std::size_t>(p % n)];
            if (worker.Sleep.Sleeping.load() && p + 1 >= worker.Sleep.WakeAt.load()) Wake(worker.Sleep);
        }
    }
    scan_.Finished.store(true);
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
}

void ReadAhead::Work(Worker& worker, std::uint64_t first) {
    DecoderContext& context = *worker.Context;
    AcmStream& reader = *worker.Reader;
    const auto n = static_cast<std::uint64_t>(workerCount_);
    const std::uint64_t batch = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(slots_) / 4 / n);
    std::uint64_t scannedSeen = 0;
    for (std::uint64_t p = first;; p += n) {
        if (scannedSeen <= p) {
            const auto ready = [&] {
                scannedSeen = scan_.Scanned.load();
                return scannedSeen > p || stop_.Stop.load() || scan_.Finished.load();
            };
            if (!ready()) {
                // Sleep until the scanner is a few of this worker's blocks on.
                worker.Sleep.WakeAt.store(p + 1 + (batch - 1) * n);
                WaitUntil(ready, worker.Sleep);
            }
            scannedSeen = scan_.Scanned.load();
            if (scannedSeen <= p) break;
        }
        if (stop_.Stop.load()) break;

        UnpackAttempt& attempt = Slot(p);
        // The layers the block head leaves alone must be as the scanner saw
        // them; the head rewrites the others.
        for (std::int32_t q = attempt.AmpPower + 1; q < 16; ++q) {
            const auto layer = static_cast<std::size_t>(q);
            if (worker.Layers[layer] != attempt.Layers[layer]) {
                WriteLayer(context.AmpMiddle, q, attempt.Layers[layer]);
                worker.Layers[layer] = attempt.Layers[layer];
            }
        }
        for (std::int32_t q = 0; q <= attempt.AmpPower; ++q) {
            worker.Layers[static_cast<std::size_t>(q)] = attempt.Layers[static_cast<std::size_t>(q)];
        }
        MemoryByteSource source(std::span<const std::uint8_t>(attempt.Input, attempt.InputBytes));
        BitReaderInit(reader, source);
        reader.BitBuf = 0;
        reader.BitCount = 0;
        if (attempt.FirstBit > 0) ReadBits(reader, attempt.FirstBit);
        reader.FillTarget = attempt.Values;
        const std::int32_t result = UnpackBlock(context);
        assert(result == attempt.Result);
        (void)result;

        worker.Done.store(p / n + 1);
        if (consumerSleep_.Sleeping.load() &&
            (p >= consumerSleep_.WakeAt.load() || (scan_.Finished.load() && p + n >= scan_.Scanned.load()))) {
            Wake(consumerSleep_);
        }
    }
}

const UnpackAttempt& ReadAhead::Next() {
    const std::uint64_t t = take_.Taken.load(std::memory_order_relaxed);
    if (!Done(t)) {
        const auto ready = [&] { return Done(t) || (scan_.Finished.load() && scan_.Scanned.load() <= t); };
        consumerSleep_.WakeAt.store(t + static_cast<std::uint64_t>(slots_ / 4));
        WaitUntil(ready, consumerSleep_);
        if (!Done(t)) {
            // The scanner has stopped before this attempt: it raised, where
            // the delivery would have raised.
            assert(error_ != nullptr);
            std::rethrow_exception(error_);
        }
    }
    const UnpackAttempt& attempt = Slot(t);
    if (attempt.StaleFrom < columns_) {
        // A stopped attempt: the columns it did not reach hold, as Block
        // would, the values of the attempt before.
        const auto columns = static_cast<std::size_t>(columns_);
        const auto from = static_cast<std::size_t>(attempt.StaleFrom);
        for (std::size_t row = 0; row < static_cast<std::size_t>(rows_); ++row) {
            std::memcpy(attempt.Values + row * columns + from, previous_ + row * columns + from,
                        (columns - from) * sizeof(std::int32_t));
        }
    }
    if (SeenDone(t + 1)) {
        // The next block was written on another core: its lines start on
        // their way while this one is transformed.
        const std::int32_t* next = Slot(t + 1).Values;
        const std::size_t values = static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_);
        for (std::size_t i = 0; i < values; i += 16) Prefetch(next + i);
    }
    previous_ = attempt.Values;
    take_.Taken.store(t + 1);
    if (scannerSleep_.Sleeping.load() && t + 1 >= scannerSleep_.WakeAt.load()) Wake(scannerSleep_);
    return attempt;
}

}  // namespace dravix
