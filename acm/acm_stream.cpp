/*
 * Wires up the decoding chain for one source: the header's geometry shapes both the decoder and
 * the delivery.
 */
#include "acm/acm_stream.h"

namespace dravix {

AcmStream::AcmStream(ByteSource& source, const AcmOptions& options)
    : reader_(source),
      header_(ReadAcmHeader(reader_)),
      decoder_(header_.Geometry(), options.Variant),
      blocks_(reader_, decoder_, options.Variant, options.Console),
      delivery_(blocks_, header_.Geometry(), header_.SampleCount, options.Variant != RawBlocks::None) {}

}  // namespace dravix
