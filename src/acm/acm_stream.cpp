// SPDX-License-Identifier: MIT
#include "acm/acm_stream.h"

#include <exception>

namespace dravix {
namespace {

// Reads the header, then picks worker threads or the serial decoder as the block source that the
// delivery draws samples from. A null result here means serial decoding, and a failed parallel
// start leaves the reader at the first block.
std::unique_ptr<ParallelBlocks> StartParallel(BitReader& reader, const AcmHeader& header, const AcmOptions& options) {
    if (options.Threads <= 1 || !ParallelBlocks::Suits(header.Geometry(), header.SampleCount)) return nullptr;
    try {
        return std::make_unique<ParallelBlocks>(reader, header.Geometry(), options.Variant, header.SampleCount,
                                                options.Variant != RawBlocks::None, options.Console, options.Threads);
    } catch (const std::exception&) {
        // No threads or no memory for them: the blocks are decoded here.
        return nullptr;
    }
}

}  // namespace

// StartBlocks runs while delivery_ is being initialized, so the reader, header and decoder members
// must stay declared before it.
AcmStream::AcmStream(ByteSource& source, const AcmOptions& options)
    : reader_(source),
      header_(ReadAcmHeader(reader_)),
      delivery_(StartBlocks(options), header_.Geometry(), header_.SampleCount, options.Variant != RawBlocks::None,
                options.SilenceAfterDamage) {}

// The serial source keeps a reference to the decoder, which is therefore emplaced first.
BlockSource& AcmStream::StartBlocks(const AcmOptions& options) {
    parallel_ = StartParallel(reader_, header_, options);
    if (parallel_) return *parallel_;
    decoder_.emplace(header_.Geometry(), options.Variant);
    serial_.emplace(reader_, *decoder_, options.Variant, options.Console);
    return *serial_;
}

}  // namespace dravix
