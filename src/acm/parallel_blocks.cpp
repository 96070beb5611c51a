// SPDX-License-Identifier: MIT
#include "acm/parallel_blocks.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "decode/amp_table.h"
#include "decode/codings.h"
#include "decode/inverse_transform.h"
#include "platform/error.h"
#include "platform/memory.h"

namespace dravix {
namespace {

using Steps = std::array<std::uint16_t, AmpTable::kLayers>;

// Thrown through the scanner's reader when the blocks are given up.
struct Stopped {};

// The most bytes one block can take: its head, a code per column and at
// most 16 bits per value (a raw block of 16-bit values reads BlockSize of
// them after its code).
std::uint64_t MaxBlockBytes(const BlockGeometry& g) {
    const auto bits = 20u + static_cast<std::uint64_t>(kCodeBits) * static_cast<std::uint64_t>(g.Columns) +
                      16u * static_cast<std::uint64_t>(g.BlockSize);
    return bits / 8 + 2;
}

// The slot of the batch with this number, in a ring of count slots.
std::size_t SlotOf(std::uint64_t batch, std::size_t count) { return static_cast<std::size_t>(batch % count); }

}  // namespace

// The bytes the scanner's reader takes, as it reads them: a byte source
// between the reader and the stream's source that copies every byte it
// hands out into a ring, at its offset in the reader's stream. Where the
// source has ended the reader fills the rest of its request with zero
// bytes, and so does the ring. The ring has room for every byte from the
// first of the oldest batch not yet handed out on; when it is full the
// scanner waits for the caller to release a batch.
class ParallelBlocks::Ring final : public ByteSource {
public:
    Ring(ParallelBlocks& owner, std::size_t capacity) : owner_(owner), bytes_(capacity), capacity_(capacity) {}

    // The bytes the reader had buffered before it came here.
    void Prime(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
        keepFrom_ = offset;
        written_ = offset;
        Append(bytes.data(), bytes.size());
    }

    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        const std::size_t got = inner_->ReadUpTo(buffer, count);
        const std::size_t record = got == 0 ? count : got;
        {
            std::unique_lock lock(owner_.mutex_);
            owner_.scannerWake_.wait(lock, [&] { return owner_.stop_ || written_ + record - keepFrom_ <= capacity_; });
            if (owner_.stop_) throw Stopped{};
        }
        if (got == 0) {
            AppendZeros(count);
        } else {
            Append(buffer, got);
        }
        return got;
    }

    void SetInner(ByteSource& inner) { inner_ = &inner; }
    // Under the owner's mutex: bytes before offset are no longer needed.
    void Release(std::uint64_t offset) { keepFrom_ = std::max(keepFrom_, offset); }

    // n bytes from stream offset from, all written.
    void CopyOut(std::uint64_t from, std::uint8_t* out, std::size_t n) const {
        const auto at = static_cast<std::size_t>(from % capacity_);
        const std::size_t first = std::min(n, capacity_ - at);
        std::memcpy(out, bytes_.data() + at, first);
        std::memcpy(out + first, bytes_.data(), n - first);
    }

private:
    void Append(const std::uint8_t* data, std::size_t n) {
        const auto at = static_cast<std::size_t>(written_ % capacity_);
        const std::size_t first = std::min(n, capacity_ - at);
        std::memcpy(bytes_.data() + at, data, first);
        std::memcpy(bytes_.data(), data + first, n - first);
        written_ += n;
    }
    void AppendZeros(std::size_t n) {
        const auto at = static_cast<std::size_t>(written_ % capacity_);
        const std::size_t first = std::min(n, capacity_ - at);
        std::memset(bytes_.data() + at, 0, first);
        std::memset(bytes_.data(), 0, n - first);
        written_ += n;
    }

    ParallelBlocks& owner_;
    ByteSource* inner_ = nullptr;
    platform::ZeroedArray<std::uint8_t> bytes_;
    const std::size_t capacity_;
    std::uint64_t keepFrom_ = 0;  // under the owner's mutex
    std::uint64_t written_ = 0;   // the scanner's
};

namespace {

// A batch's bytes, from the ring: [from, end), then nothing (the worker's
// reader goes on with zero bytes, never reading bytes being written).
class RingSpan final : public ByteSource {
public:
    void Reset(const ParallelBlocks::Ring& ring, std::uint64_t from, std::uint64_t end) {
        ring_ = &ring;
        pos_ = from;
        end_ = end;
    }
    std::size_t ReadUpTo(std::uint8_t* buffer, std::size_t count) override {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - pos_));
        if (n > 0) ring_->CopyOut(pos_, buffer, n);
        pos_ += n;
        return n;
    }

private:
    const ParallelBlocks::Ring* ring_ = nullptr;
    std::uint64_t pos_ = 0;
    std::uint64_t end_ = 0;
};

}  // namespace

struct ParallelBlocks::Batch {
    enum class State : std::uint8_t { Empty, Filling, Ready, Decoding, Decoded };

    Batch(std::int32_t capacity, std::int32_t blockSize)
        : values(static_cast<std::uint64_t>(capacity) * static_cast<std::uint64_t>(blockSize)),
          complete(static_cast<std::size_t>(capacity)),
          cut(static_cast<std::size_t>(capacity)) {}

    State state = State::Empty;
    std::int32_t blocks = 0;
    // Goes on from the state its predecessor's worker left; else starts
    // afresh: from the steps below, after decoding the block before it
    // (warmUp) or, at the stream's first block, from zero.
    bool continues = false;
    bool warmUp = false;
    std::uint64_t firstByte = 0;  // where its bytes (the warm-up's included) begin
    std::int32_t startBit = 0;    // bits of that byte before them
    std::uint64_t endByte = 0;    // past its last bit's byte
    Steps steps{};
    platform::ZeroedArray<std::int32_t> values;
    std::vector<std::uint8_t> complete;
    std::vector<std::uint8_t> cut;  // the scanner's: the block reaches past the data
};

struct ParallelBlocks::Worker {
    explicit Worker(std::int32_t id_, const BlockGeometry& g)
        : id(id_),
          reader(span),
          block(static_cast<std::uint64_t>(g.BlockSize)),
          memory(static_cast<std::uint64_t>(g.TransformMemWords())),
          scratch(static_cast<std::uint64_t>(g.Levels > 0 ? g.Columns : 0)) {}

    const std::int32_t id;
    RingSpan span;
    BitReader reader;
    AmpTable amps;
    Steps steps{};
    platform::ZeroedArray<std::int32_t> block;
    platform::ZeroedArray<std::uint32_t> memory;
    platform::ZeroedArray<std::uint32_t> scratch;
    std::thread thread;
};

bool ParallelBlocks::Suits(const BlockGeometry& geometry, std::uint32_t sampleCount) {
    return geometry.BlockSize > 0 && geometry.BlockSize <= kMaxBlockSize &&
           sampleCount <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) &&
           TransformForgetsMemory(geometry.Levels, geometry.Rows);
}

ParallelBlocks::ParallelBlocks(BitReader& reader, const BlockGeometry& geometry, RawBlocks raw,
                               std::uint32_t sampleCount, bool deliverStopped, platform::ConsoleSink console,
                               std::int32_t workers, std::int32_t batchValues)
    : reader_(reader),
      geometry_(geometry),
      raw_(raw),
      sampleCount_(sampleCount),
      deliverStopped_(deliverStopped),
      console_(std::move(console)),
      batchBlocks_(std::max(2, (batchValues + geometry.BlockSize - 1) / geometry.BlockSize)) {
    workers = std::max(workers, 1);
    const std::size_t slots = static_cast<std::size_t>(workers) + 2;
    // The ring must hold the batch being scanned, its warm-up block
    // included, and the reader's read-ahead, or the scanner could wait for
    // room that only its own batch would free; one batch more lets it run
    // ahead. When the caller lags further behind, the scanner waits.
    const std::uint64_t batchBytes = (static_cast<std::uint64_t>(batchBlocks_) + 1) * MaxBlockBytes(geometry);
    const std::uint64_t need = 2 * batchBytes + 2 * static_cast<std::uint64_t>(BitReader::kBufferBytes);
    const auto capacity = static_cast<std::size_t>(need);
    ring_ = std::make_unique<Ring>(*this, capacity);
    const auto buffered = reader_.Buffered();
    ring_->Prime(buffered.first, buffered.second);
    for (std::size_t i = 0; i < slots; ++i) slots_.push_back(std::make_unique<Batch>(batchBlocks_, geometry.BlockSize));
    for (std::int32_t i = 0; i < workers; ++i) workers_.push_back(std::make_unique<Worker>(i, geometry));

    original_ = &reader_.SwapSource(*ring_);
    ring_->SetInner(*original_);
    try {
        for (auto& worker : workers_) {
            Worker* w = worker.get();
            w->thread = std::thread([this, w] { Work(*w); });
        }
        // The scanner last: until it runs, nothing has read from the reader.
        scanner_ = std::thread([this] { Scan(); });
    } catch (...) {
        Stop();
        reader_.SwapSource(*original_);
        throw;
    }
}

ParallelBlocks::~ParallelBlocks() {
    Stop();
    reader_.SwapSource(*original_);
}

void ParallelBlocks::Stop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    scannerWake_.notify_all();
    workerWake_.notify_all();
    callerWake_.notify_all();
    if (scanner_.joinable()) scanner_.join();
    for (auto& worker : workers_) {
        if (worker->thread.joinable()) worker->thread.join();
    }
}

void ParallelBlocks::Scan() {
    const std::size_t slotCount = slots_.size();
    Steps steps{};
    auto samplesLeft = static_cast<std::int32_t>(sampleCount_);
    std::uint64_t block = 0;

    // The batch being scanned.
    Batch* open = nullptr;
    std::int32_t count = 0;
    bool continues = false;
    bool warmUp = false;
    std::uint64_t firstBit = 0;
    Steps firstSteps{};
    std::uint64_t endBit = 0;

    // The block before.
    std::uint64_t prevStart = 0;
    Steps prevSteps{};
    bool prevComplete = false;

    const auto close = [&] {
        {
            std::lock_guard lock(mutex_);
            open->blocks = count;
            open->continues = continues;
            open->warmUp = warmUp;
            open->firstByte = firstBit / 8;
            open->startBit = static_cast<std::int32_t>(firstBit % 8);
            open->endByte = (endBit + 7) / 8;
            open->steps = firstSteps;
            open->state = Batch::State::Ready;
            ++closed_;
            openFirstByte_ = prevStart / 8;
        }
        WakeWorkers();
        open = nullptr;
        count = 0;
    };
    const auto finish = [&](std::exception_ptr error) {
        {
            std::lock_guard lock(mutex_);
            error_ = std::move(error);
            scanDone_ = true;
        }
        workerWake_.notify_all();
        callerWake_.notify_all();
    };

    while (samplesLeft != 0) {
        if (open == nullptr) {
            std::unique_lock lock(mutex_);
            Batch& slot = *slots_[SlotOf(closed_, slotCount)];
            scannerWake_.wait(lock, [&] { return stop_ || slot.state == Batch::State::Empty; });
            if (stop_) return;
            slot.state = Batch::State::Filling;
            open = &slot;
        }
        const std::uint64_t start = reader_.BitPosition();
        const Steps before = steps;
        bool complete = false;
        try {
            // The reads of the serial decoder (BlockDecoder::ReadHead, the
            // first block's look at its first code, FillColumns), in its order.
            const std::uint32_t ampPower = reader_.Read(4);
            const auto ampStep = static_cast<std::uint16_t>(reader_.Read(16));
            for (std::uint32_t layer = 0; layer <= ampPower; ++layer) steps[layer] = ampStep;
            if (block == 0) {
                BitCursor& bits = reader_.Cursor();
                bits.Need(kCodeBits);
                const auto code = static_cast<std::int32_t>(bits.Peek() & ((1u << kCodeBits) - 1u));
                if (code == kRawCode && raw_ == RawBlocks::None) {
                    std::lock_guard lock(mutex_);
                    warning_ = true;
                }
            }
            complete = ScanColumns(reader_, geometry_, raw_).Column == geometry_.Columns;
        } catch (const Stopped&) {
            return;
        } catch (...) {
            if (count > 0) close();
            finish(std::current_exception());
            return;
        }
        if (count == 0) {
            if (block == 0) {
                continues = false;
                warmUp = false;
                firstBit = start;
                firstSteps = Steps{};
            } else if (prevComplete && complete) {
                continues = false;
                warmUp = true;
                firstBit = prevStart;
                firstSteps = prevSteps;
            } else {
                continues = true;
                warmUp = false;
                firstBit = start;
            }
        }
        open->cut[static_cast<std::size_t>(count)] = reader_.PastData() ? 1 : 0;
        ++count;
        endBit = reader_.BitPosition();
        prevStart = start;
        prevSteps = before;
        prevComplete = complete;
        ++block;
        // The count of SampleDelivery, which takes no block after it.
        if (complete || deliverStopped_) {
            samplesLeft -= geometry_.BlockSize;
            if (samplesLeft < 0) samplesLeft = 0;
        }
        if (samplesLeft == 0 || count >= batchBlocks_) close();
    }
    if (open != nullptr) {
        std::lock_guard lock(mutex_);
        open->state = Batch::State::Empty;
    }
    finish(nullptr);
}

void ParallelBlocks::WakeWorkers() {
    // One worker can take the next batch, unless it goes on from its
    // predecessor: then only that one's worker can, and all are woken so
    // that it is among them. (A woken worker that finds nothing to take
    // waits again; the one that takes a batch wakes the next if there is
    // one more.)
    bool continues = false;
    {
        std::lock_guard lock(mutex_);
        continues = claimed_ < closed_ && slots_[SlotOf(claimed_, slots_.size())]->continues;
    }
    if (continues) {
        workerWake_.notify_all();
    } else {
        workerWake_.notify_one();
    }
}

void ParallelBlocks::Work(Worker& worker) {
    const std::size_t slotCount = slots_.size();
    std::unique_lock lock(mutex_);
    for (;;) {
        workerWake_.wait(lock, [&] {
            if (stop_) return true;
            if (claimed_ >= closed_) return false;
            return !slots_[SlotOf(claimed_, slotCount)]->continues || lastClaimer_ == worker.id;
        });
        if (stop_) return;
        Batch& batch = *slots_[SlotOf(claimed_, slotCount)];
        const bool more = claimed_ + 1 < closed_;
        batch.state = Batch::State::Decoding;
        ++claimed_;
        lastClaimer_ = worker.id;
        lock.unlock();
        if (more) WakeWorkers();
        DecodeBatch(worker, batch);
        lock.lock();
        batch.state = Batch::State::Decoded;
        callerWake_.notify_all();
    }
}

void ParallelBlocks::DecodeBatch(Worker& worker, Batch& batch) {
    const BlockGeometry& g = geometry_;
    const auto blockBytes = static_cast<std::size_t>(g.BlockSize) * sizeof(std::int32_t);
    BitReader& reader = worker.reader;
    worker.span.Reset(*ring_, batch.firstByte, batch.endByte);
    reader.Restart();
    if (batch.startBit > 0) reader.Read(batch.startBit);

    const auto readHead = [&] {
        const std::uint32_t ampPower = reader.Read(4);
        const auto ampStep = static_cast<std::uint16_t>(reader.Read(16));
        worker.amps.Rebuild(ampPower, ampStep);
        for (std::uint32_t layer = 0; layer <= ampPower; ++layer) worker.steps[layer] = ampStep;
    };
    const auto transform = [&] {
        TransformBlock(g, BestTransformKernel(), worker.memory.data(), worker.scratch.data(), worker.block.data());
    };

    if (!batch.continues) {
        for (std::int32_t layer = 0; layer < AmpTable::kLayers; ++layer) {
            const auto l = static_cast<std::size_t>(layer);
            if (worker.steps[l] != batch.steps[l]) {
                worker.amps.RebuildLayer(layer, batch.steps[l]);
                worker.steps[l] = batch.steps[l];
            }
        }
        std::memset(worker.memory.data(), 0, worker.memory.size() * sizeof(std::uint32_t));
        if (batch.warmUp) {
            // The block before, complete: from zero memory its transform
            // leaves the memory the serial decoder has after it.
            readHead();
            FillColumns(reader, g, worker.amps, raw_, worker.block.data());
            transform();
        } else {
            std::memset(worker.block.data(), 0, blockBytes);
        }
    }
    for (std::int32_t k = 0; k < batch.blocks; ++k) {
        readHead();
        const bool complete = FillColumns(reader, g, worker.amps, raw_, worker.block.data()) == g.Columns;
        if (complete) transform();
        std::memcpy(batch.values.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(g.BlockSize),
                    worker.block.data(), blockBytes);
        batch.complete[static_cast<std::size_t>(k)] = complete ? 1 : 0;
    }
}

SourceBlock ParallelBlocks::NextBlock() {
    const std::size_t slotCount = slots_.size();
    if (current_ != nullptr && next_ < current_->blocks) {
        const std::int32_t k = next_++;
        ++blocksOut_;
        return {current_->values.data() + static_cast<std::size_t>(k) * static_cast<std::size_t>(geometry_.BlockSize),
                current_->complete[static_cast<std::size_t>(k)] != 0, current_->cut[static_cast<std::size_t>(k)] != 0};
    }
    std::exception_ptr error;
    bool warn = false;
    {
        std::unique_lock lock(mutex_);
        if (current_ != nullptr) {
            // Its last block has been handed out and is no longer needed.
            current_->state = Batch::State::Empty;
            ++handed_;
            ring_->Release(handed_ < closed_ ? slots_[SlotOf(handed_, slotCount)]->firstByte : openFirstByte_);
            current_ = nullptr;
            scannerWake_.notify_all();
        }
        Batch& slot = *slots_[SlotOf(handed_, slotCount)];
        callerWake_.wait(lock, [&] {
            return (handed_ < closed_ && slot.state == Batch::State::Decoded) || (scanDone_ && handed_ >= closed_);
        });
        if (handed_ < closed_) {
            current_ = &slot;
            next_ = 0;
        } else {
            error = error_;
        }
        if (!warned_) {
            warned_ = true;
            warn = warning_;
        }
    }
    if (warn && console_) console_(std::string(kLocalizationWarning) + "\r\n");
    if (current_ == nullptr) {
        if (error) std::rethrow_exception(error);
        Raise("internal error: a block past the stream's sample count was asked for");
    }
    return NextBlock();
}

}  // namespace dravix
