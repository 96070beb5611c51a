#include "acm/read_ahead.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstring>
#include <span>

#include "acm/acm_header.h"
#include "acm/bit_reader.h"
#include "acm/byte_source.h"
#include "acm/sample_delivery.h"
#include "decode/block_unpack.h"
#include "decode/fillers.h"
#include "decode/inverse_transform.h"

namespace dravix {

struct ReadAhead::Worker {
    std::thread Thread;
    std::unique_ptr<DecoderContext> Context;
    std::unique_ptr<AcmStream> Reader;
    std::array<std::uint16_t, 16> Layers{};  // its AmpTable's layers
    SleepLine Sleep;  // WakeAt: the scanned count it waits for
};

namespace {

// A thread with nothing to do looks a few times and then sleeps. It does not
// spin for long: threads may share one core's execution units, and a
// spinning delivery was seen to slow the unpacking down by half. A sleep
// ends at the latest after a millisecond, whatever the wake-ups do.
constexpr int kSpinCount = 16;

// The scanner asks the source for what the bit reader asks it, 512 bytes at
// a time.
constexpr std::size_t kReadSize = BitReader::kReadBufSize;
constexpr auto kLongestSleep = std::chrono::milliseconds(1);

// Attempts go from thread to thread in batches: every count that one thread
// publishes and another reads costs a transfer of its cache line between
// cores, which is dearer than unpacking a small block, so the scanned count,
// the workers' claims and done marks and the taken count move a batch at a
// time (rings of fewer than 32 blocks, of large blocks, hand on each one).
constexpr std::int32_t kBatch = 8;

inline void CpuRelax() {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

constexpr std::size_t kLineBytes = 64;
constexpr std::size_t kLineWords = kLineBytes / sizeof(std::int32_t);

// The values a block of the ring takes, whole cache lines.
std::size_t SlotStride(std::size_t blockSize) { return (blockSize + kLineWords - 1) / kLineWords * kLineWords; }

// The first cache-line boundary at or after p (the arrays have a line to spare).
template <typename T>
T* AlignToLine(T* p) {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t aligned = (address + kLineBytes - 1) & ~std::uintptr_t{kLineBytes - 1};
    return p + (aligned - address) / sizeof(T);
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
std::size_t MaxAttemptBytes(std::int32_t columns, std::int32_t rows) {
    return 4 * static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows) + static_cast<std::size_t>(columns) + 8;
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
    if (stream.BlockSize <= 0 || stream.BlockSize < context.ReadAheadMinBlock || stream.SamplesLeft <= 0) {
        return nullptr;
    }
    const std::size_t blockBytes = sizeof(std::int32_t) * static_cast<std::size_t>(stream.BlockSize);
    if (blockBytes > kMaxBlockBytes) return nullptr;
    std::int32_t workers = std::min(context.ReadAheadThreads - 1, 8);
    if (blockBytes > kMaxWorkerBlockBytes) workers = 0;
    auto slots = static_cast<std::int32_t>(std::clamp<std::size_t>(kRingBytes / blockBytes, 4, 256));
    const std::int32_t batch = slots >= 32 ? kBatch : 1;
    slots -= slots % batch;
    std::unique_ptr<ReadAhead> ahead;
    try {
        ahead.reset(new ReadAhead(context, stream, slots, batch, workers));
        for (std::size_t w = 0; w < ahead->workers_.size(); ++w) {
            ahead->workers_[w]->Thread = std::thread([raw = ahead.get(), w] { raw->Work(*raw->workers_[w]); });
        }
        ahead->scanThread_ = std::thread([raw = ahead.get()] { raw->Scan(); });
        return ahead;
    } catch (...) {
        // No memory, or no thread: one thread does it all (the destructor
        // stops the threads that did start).
        return nullptr;
    }
}

ReadAhead::ReadAhead(DecoderContext& context, AcmStream& stream, std::int32_t slots, std::int32_t batch,
                     std::int32_t workers)
    : slots_(slots),
      batch_(batch),
      workerCount_(workers),
      columns_(stream.Columns),
      rows_(stream.Rows),
      samplesLeft_(stream.SamplesLeft),
      rawMode_(context.LevcorpMode || context.RusMode),
      ring_(static_cast<std::uint64_t>(slots) * SlotStride(static_cast<std::size_t>(stream.BlockSize)) + kLineWords),
      attempts_(std::make_unique<UnpackAttempt[]>(static_cast<std::size_t>(slots))),
      previous_(stream.Block.data()) {
    // Blocks of the ring start on cache lines of their own: one thread writes
    // a block while another reads its neighbour.
    const std::size_t stride = SlotStride(static_cast<std::size_t>(stream.BlockSize));
    std::int32_t* first = AlignToLine(ring_.data());
    for (std::int32_t i = 0; i < slots; ++i) {
        attempts_[static_cast<std::size_t>(i)].Values = first + static_cast<std::size_t>(i) * stride;
    }

    if (workers == 0) {
        // The one thread unpacks, with its own reader on the stream's source
        // and the stream's AmpTable (which only unpacking uses).
        reader_ = ReaderLike(stream);
        AcmStream& reader = *reader_;
        reader.ReadBufSize = stream.ReadBufSize;
        std::memcpy(reader.ReadBuf, stream.ReadBuf, sizeof reader.ReadBuf);
        reader.ReadPos = reader.ReadBuf + (stream.ReadPos - stream.ReadBuf);
        reader.ReadLeft = stream.ReadLeft;
        reader.BitBuf = stream.BitBuf;
        reader.BitCount = stream.BitCount;
        reader.File = stream.File;
        scanner_ = ContextLike(context, reader);
        scanner_->AmpMiddle = context.AmpMiddle;
        return;
    }

    // The ring holds the bytes of the attempts the scanner may be ahead by
    // (the slots), the longest attempt and the reads past it; the mirror the
    // longest attempt and the 8 bytes a look-up may read past its bit.
    const std::size_t inputBytes = MaxAttemptBytes(stream.Columns, stream.Rows);
    inputRing_ = (static_cast<std::size_t>(slots) + 1) * inputBytes + 4 * kReadSize;
    inputMirror_ = inputBytes + 64;
    input_ = platform::ZeroedArray<std::uint8_t>(static_cast<std::uint64_t>(inputRing_ + inputMirror_));
    source_ = stream.File;
    // The bits still in the accumulator and the unread bytes of the read
    // buffer come first: as whole bytes, the accumulator's bits at the top
    // of the last of them, so that the next bit lies at position pad.
    const std::int32_t pad = (8 - stream.BitCount % 8) % 8;
    const std::uint64_t held = std::uint64_t{stream.BitBuf} << pad;
    const std::int32_t heldCount = (stream.BitCount + pad) / 8;
    std::uint8_t heldBytes[8] = {};
    for (std::int32_t i = 0; i < heldCount; ++i) heldBytes[i] = static_cast<std::uint8_t>(held >> (8 * i));
    Append(heldBytes, static_cast<std::size_t>(heldCount));
    Append(stream.ReadPos, static_cast<std::size_t>(stream.ReadLeft));
    position_ = static_cast<std::uint64_t>(pad);
    rawWidth_ = context.FillerTable[31] == FillRaw16 ? 16 : context.FillerTable[31] == FillRaw8 ? 8 : 0;
    layers_ = LayersOf(context.AmpMiddle);

    done_ = std::make_unique<DoneLine[]>(static_cast<std::size_t>(Batches()));
    memoryWords_ = static_cast<std::size_t>(TransformMemWords(stream.Levels));
    workersTransform_ = memoryWords_ > 0 && TransformForgetsMemory(stream.Levels, stream.Rows);
    if (workersTransform_) {
        startMemory_ = platform::ZeroedArray<std::uint32_t>(memoryWords_);
        std::memcpy(startMemory_.data(), stream.TransformMem.data(), memoryWords_ * sizeof(std::uint32_t));
        batchMemory_ = platform::ZeroedArray<std::uint32_t>(2 * Batches() * memoryWords_);
        // The samples of a block, whole cache lines.
        const std::size_t sampleStride = 2 * SlotStride(static_cast<std::size_t>(stream.BlockSize));
        samples_ = platform::ZeroedArray<std::uint8_t>(static_cast<std::uint64_t>(slots) * sampleStride + kLineBytes);
        std::uint8_t* firstSamples = AlignToLine(samples_.data());
        for (std::int32_t i = 0; i < slots; ++i) {
            attempts_[static_cast<std::size_t>(i)].Samples = firstSamples + static_cast<std::size_t>(i) * sampleStride;
        }
    }
    for (std::int32_t w = 0; w < workers; ++w) {
        auto worker = std::make_unique<Worker>();
        worker->Reader = ReaderLike(stream);
        if (workersTransform_) {
            AcmStream& reader = *worker->Reader;
            reader.PassRows = stream.PassRows;
            reader.PassSize = stream.PassSize;
            reader.TransformMem = platform::ZeroedArray<std::uint32_t>(memoryWords_);
            reader.TransformScratch = platform::ZeroedArray<std::uint32_t>(static_cast<std::uint64_t>(stream.Columns));
            reader.Block = platform::ZeroedArray<std::int32_t>(static_cast<std::uint64_t>(stream.BlockSize));
        }
        worker->Context = ContextLike(context, *worker->Reader);
        worker->Context->AmpTable = platform::ZeroedArray<std::int16_t>(65536);
        worker->Context->AmpMiddle = worker->Context->AmpTable.data() + 32768;
        workers_.push_back(std::move(worker));
    }
}

ReadAhead::~ReadAhead() {
    stop_.Stop.store(true);
    WakeAll();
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
    std::unique_lock<std::mutex> lock(line.Lock);
    // The flag goes up before the last look at the condition: a side that
    // changes the condition and then finds the flag down knows that this
    // look will see its change.
    for (;;) {
        line.Sleeping.store(true);
        if (ready() || stop_.Stop.load()) break;
        line.Signal.wait_for(lock, kLongestSleep);
    }
    line.Sleeping.store(false);
}

void ReadAhead::Wake(SleepLine& line) {
    std::lock_guard<std::mutex> lock(line.Lock);
    if (line.Sleeping.exchange(false)) line.Signal.notify_one();
}

void ReadAhead::WakeAll() {
    const auto wake = [](SleepLine& line) {
        std::lock_guard<std::mutex> lock(line.Lock);
        line.Signal.notify_all();
    };
    wake(scannerSleep_);
    wake(consumerSleep_);
    for (auto& worker : workers_) wake(worker->Sleep);
}

bool ReadAhead::Done(std::uint64_t attempt) {
    if (workerCount_ > 0) {
        if (doneSeen_ > attempt) return true;
        const auto batch = static_cast<std::uint64_t>(batch_);
        const std::uint64_t b = attempt / batch;
        const std::uint64_t lines = Batches();
        if (done_[static_cast<std::size_t>(b % lines)].Batch.load() != b + 1) return false;
        // A batch is marked done once its attempts are, those the scanner
        // made (the last batch may be short).
        doneSeen_ = std::min((b + 1) * batch, scan_.Scanned.load());
        return doneSeen_ > attempt;
    }
    if (scannedSeen_ > attempt) return true;
    scannedSeen_ = scan_.Scanned.load();
    return scannedSeen_ > attempt;
}

void ReadAhead::Mirror(std::size_t at, std::size_t count) {
    if (at < inputMirror_) {
        std::memcpy(input_.data() + inputRing_ + at, input_.data() + at, std::min(count, inputMirror_ - at));
    }
}

void ReadAhead::Append(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
        const auto at = static_cast<std::size_t>(inputEnd_ % inputRing_);
        const std::size_t step = std::min(count, inputRing_ - at);
        std::memcpy(input_.data() + at, bytes, step);
        Mirror(at, step);
        bytes += step;
        count -= step;
        inputEnd_ += step;
    }
}

bool ReadAhead::Fetch(std::uint64_t until) {
    while (inputEnd_ < until) {
        if (fetchError_ != nullptr) return false;
        // Straight into the ring, unless the read would wrap round.
        const auto at = static_cast<std::size_t>(inputEnd_ % inputRing_);
        const bool direct = at + kReadSize <= inputRing_;
        std::uint8_t* to = direct ? input_.data() + at : staging_;
        std::size_t got = 0;
        try {
            got = source_->ReadUpTo(to, kReadSize);
        } catch (...) {
            fetchError_ = std::current_exception();
            return false;
        }
        if (got == 0) {
            // Past the data the bit reader reads zero bits; the source is
            // asked again next time, as the reader would ask it.
            std::memset(to, 0, kReadSize);
            got = kReadSize;
        }
        if (direct) {
            Mirror(at, got);
            inputEnd_ += got;
        } else {
            Append(staging_, got);
        }
    }
    return true;
}

void ReadAhead::Scan() {
    const bool rawMode = rawMode_;
    const auto maxAttempt = static_cast<std::uint64_t>(MaxAttemptBytes(columns_, rows_));
    std::int64_t samplesLeft = samplesLeft_;
    std::uint64_t takenSeen = 0;
    const auto slots = static_cast<std::uint64_t>(slots_);
    const auto batch = static_cast<std::uint64_t>(batch_);
    std::uint64_t scanned = 0;    // attempts made
    std::uint64_t published = 0;  // and made known
    const auto publish = [&] {
        if (published == scanned) return;
        published = scanned;
        scan_.Scanned.store(scanned);
        if (workerCount_ == 0) {
            if (consumerSleep_.Sleeping.load() && scanned > consumerSleep_.WakeAt.load()) Wake(consumerSleep_);
        } else {
            for (auto& worker : workers_) {
                if (worker->Sleep.Sleeping.load() && scanned >= worker->Sleep.WakeAt.load()) Wake(worker->Sleep);
            }
        }
    };
    for (std::uint64_t p = 0; samplesLeft > 0; ++p) {
        if (p + 1 >= takenSeen + slots) {
            const auto room = [&] {
                takenSeen = take_.Taken.load();
                return stop_.Stop.load() || p + 1 < takenSeen + slots;
            };
            if (!room()) {
                // What is made goes on before the scanner sleeps until half
                // the ring is free again.
                publish();
                scannerSleep_.WakeAt.store(p + 2 + slots / 2 - slots);
                WaitUntil(room, scannerSleep_);
            }
        }
        if (stop_.Stop.load()) break;

        UnpackAttempt& attempt = Slot(p);
        if (workerCount_ == 0) {
            AcmStream& reader = *reader_;
            reader.FillTarget = attempt.Values;
            try {
                attempt.Result = UnpackBlock(*scanner_);
            } catch (...) {
                error_ = std::current_exception();
                break;
            }
            const bool badCode =
                attempt.Result == 0 && scanner_->FillerTable[static_cast<std::size_t>(scanner_->FillBits)] == FillBadCode;
            attempt.StaleFrom = badCode ? scanner_->CurColumn : columns_;
        } else {
            // Positions count bits from the first byte the scanner took.
            const std::uint64_t startByte = position_ / 8;
            // The ring gets the bytes of the longest attempt; where the
            // source fails before that, the attempt must end before the
            // failure, else it raises what the source raised.
            const bool complete = Fetch(startByte + maxAttempt + 8);
            const std::uint8_t* bytes = input_.data() + startByte % inputRing_;
            std::uint64_t bit = position_ % 8;
            const BlockExtent extent = ScanBlock(bytes, bit, columns_, rows_, rawWidth_);
            const std::uint64_t position = 8 * startByte + bit;
            const std::uint64_t endByte = (position + 7) / 8;
            if (!complete && endByte > inputEnd_) {
                error_ = fetchError_;
                break;
            }
            for (std::int32_t q = 0; q <= extent.AmpPower; ++q) layers_[static_cast<std::size_t>(q)] = extent.AmpStep;
            attempt.Result = extent.Result;
            attempt.StaleFrom = extent.StaleFrom;
            attempt.AmpPower = extent.AmpPower;
            attempt.Layers = layers_;
            attempt.FirstBit = static_cast<std::int32_t>(position_ % 8);
            attempt.Input = bytes;
            attempt.InputBytes = static_cast<std::uint32_t>(endByte - startByte);
            position_ = position;
        }
        // The delivery counts a block's values when it hands the block out:
        // after a stopped attempt only in the raw modes.
        if (attempt.Result == 1 || rawMode) samplesLeft -= static_cast<std::int64_t>(columns_) * rows_;

        scanned = p + 1;
        if (scanned % batch == 0) publish();
    }
    scan_.Scanned.store(scanned);
    scan_.Finished.store(true);
    WakeAll();
}

void ReadAhead::Unpack(Worker& worker, const UnpackAttempt& attempt, std::int32_t* values) {
    DecoderContext& context = *worker.Context;
    AcmStream& reader = *worker.Reader;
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
    reader.FillTarget = values;
    const std::int32_t result = UnpackBlock(context);
    assert(result == attempt.Result);
    (void)result;
}

void ReadAhead::StartMemory(Worker& worker, std::uint64_t batch) {
    AcmStream& reader = *worker.Reader;
    const std::size_t bytes = memoryWords_ * sizeof(std::uint32_t);
    const std::uint64_t first = batch * static_cast<std::uint64_t>(batch_);
    if (first == 0) {
        std::memcpy(reader.TransformMem.data(), startMemory_.data(), bytes);
        return;
    }
    // The attempt before the batch stays in its slot until this batch is
    // done: the scanner reuses it only once the delivery has taken this
    // batch's first attempt.
    const UnpackAttempt& before = Slot(first - 1);
    if (before.Result == 1) {
        Unpack(worker, before, reader.Block.data());
        TransformBlock(reader, reader.Block.data());
        return;
    }
    // A stopped attempt leaves the memory as the attempts before it left it:
    // as the batch before ended. Its memory stays in place until this batch
    // is done (the ring of memories is two rings of batches long).
    const std::uint64_t lines = Batches();
    while (done_[static_cast<std::size_t>((batch - 1) % lines)].Batch.load() < batch) {
        if (stop_.Stop.load()) return;  // the batch before may never be done
        std::this_thread::yield();
    }
    std::memcpy(reader.TransformMem.data(), batchMemory_.data() + ((batch - 1) % (2 * lines)) * memoryWords_, bytes);
}

void ReadAhead::Work(Worker& worker) {
    AcmStream& reader = *worker.Reader;
    const auto n = static_cast<std::uint64_t>(workerCount_);
    const auto batch = static_cast<std::uint64_t>(batch_);
    const std::uint64_t lines = Batches();
    const auto slots = static_cast<std::uint64_t>(slots_);
    std::uint64_t scannedSeen = 0;
    for (;;) {
        // Each worker takes the next batch nobody has taken: a worker on a
        // slower core takes fewer.
        const std::uint64_t b = claim_.Next.fetch_add(1);
        const std::uint64_t first = b * batch;
        const std::uint64_t last = first + batch;  // one past
        if (scannedSeen < last) {
            const auto ready = [&] {
                scannedSeen = scan_.Scanned.load();
                return scannedSeen >= last || stop_.Stop.load() || scan_.Finished.load();
            };
            if (!ready()) {
                // Sleep until there is a batch for every worker, not only
                // for this one, as far as the scanner can go while the
                // delivery waits for this batch.
                worker.Sleep.WakeAt.store(std::max(last, std::min(last + (n - 1) * batch, first + slots - 1)));
                WaitUntil(ready, worker.Sleep);
            }
            scannedSeen = scan_.Scanned.load();
            if (scannedSeen <= first) break;
        }
        if (stop_.Stop.load()) break;

        if (workersTransform_) StartMemory(worker, b);
        if (stop_.Stop.load()) break;
        const std::uint64_t end = std::min(last, scannedSeen);
        for (std::uint64_t p = first; p < end; ++p) {
            UnpackAttempt& attempt = Slot(p);
            attempt.Transformed = workersTransform_ && attempt.Result == 1;
            if (!attempt.Transformed) {
                Unpack(worker, attempt, attempt.Values);
                continue;
            }
            // A transformed block goes out as its samples; its values stay in
            // the worker's own block, where the cache keeps them, unless the
            // attempt after it may be stopped with columns left as they were
            // (then the delivery copies them from the ring).
            bool keepValues = true;
            if (p + 1 < end || scan_.Scanned.load() > p + 1) keepValues = Slot(p + 1).StaleFrom < columns_;
            std::int32_t* values = keepValues ? attempt.Values : reader.Block.data();
            Unpack(worker, attempt, values);
            TransformBlock(reader, values);
            StreamSamples(values, attempt.Samples, reader.BlockSize, reader.Levels);
        }
        if (workersTransform_) {
            std::memcpy(batchMemory_.data() + (b % (2 * lines)) * memoryWords_, reader.TransformMem.data(),
                        memoryWords_ * sizeof(std::uint32_t));
            FenceStreamedSamples();
        }
        done_[static_cast<std::size_t>(b % lines)].Batch.store(b + 1);
        // The delivery waits for a few batches, or for an attempt of this
        // very batch (taken late by a slower worker), or for the last ones.
        if (consumerSleep_.Sleeping.load()) {
            const std::uint64_t awaited = consumerSleep_.Awaited.load();
            if (end > consumerSleep_.WakeAt.load() || (awaited >= first && awaited < end) ||
                scan_.Finished.load()) {
                Wake(consumerSleep_);
            }
        }
    }
}

const UnpackAttempt& ReadAhead::Next() {
    const std::uint64_t t = taken_;
    if (!Done(t)) {
        const auto ready = [&] { return Done(t) || (scan_.Finished.load() && scan_.Scanned.load() <= t); };
        // The scanner hears of every attempt taken before the delivery
        // sleeps.
        TellTaken();
        consumerSleep_.WakeAt.store(t + static_cast<std::uint64_t>(slots_ / 4));
        consumerSleep_.Awaited.store(t);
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
    previous_ = attempt.Values;
    taken_ = t + 1;
    if (taken_ % static_cast<std::uint64_t>(batch_) == 0) TellTaken();
    return attempt;
}

void ReadAhead::TellTaken() {
    if (takenTold_ == taken_) return;
    takenTold_ = taken_;
    take_.Taken.store(taken_);
    if (scannerSleep_.Sleeping.load() && taken_ >= scannerSleep_.WakeAt.load()) Wake(scannerSleep_);
}

}  // namespace dravix
