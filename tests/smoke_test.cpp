// End-to-end checks of the decoder on streams worked out by hand.
#include <gtest/gtest.h>

#include <vector>

#include "acm/acm_header.h"
#include "acm/sample_delivery.h"
#include "decode/decoder_context.h"
#include "tools/acm_writer.h"

namespace dravix {
namespace {

std::vector<std::int16_t> DecodeAll(const std::vector<std::uint8_t>& bytes, bool levcorp = false) {
    DecoderContext context;
    context.LevcorpMode = levcorp;
    MemoryByteSource source(bytes);
    AcmStreamInfo info = AcmStreamCreate(context, source);
    std::vector<std::uint8_t> out(2 * info.SampleCount + 8);
    std::int32_t total = 0;
    for (;;) {
        const std::int32_t n = DeliverSamples(context, *info.Stream, out.data() + total, 6);
        if (n == 0) break;
        total += n;
    }
    std::vector<std::int16_t> samples;
    for (std::int32_t i = 0; i < total; i += 2) {
        samples.push_back(static_cast<std::int16_t>(out[static_cast<std::size_t>(i)] |
                                                    out[static_cast<std::size_t>(i) + 1] << 8));
    }
    return samples;
}

// Levels 2, Rows 1: the transform's worked example, block 10, 20, 30, 40
// gives 11, 2, 42, -38, delivered shifted right by 2.
TEST(Smoke, TransformWorkedExampleThroughDelivery) {
    tools::AcmWriter w;
    w.Header(4, 1, 22050, 2, 1);
    w.BlockHead(15, 1);  // entry i = i
    for (int v : {10, 20, 30, 40}) w.Column(16, {v});
    const auto samples = DecodeAll(w.Finish());
    EXPECT_EQ(samples, (std::vector<std::int16_t>{2, 0, 10, -10}));
}

// Levels 1: block 5, 7 becomes 6, 4; the next block 1, 2 becomes 21, -6.
// Shift 1: 3, 2, 10, -3.
TEST(Smoke, LevelOneCarriesStateAcrossBlocks) {
    tools::AcmWriter w;
    w.Header(4, 1, 22050, 1, 1);
    w.BlockHead(3, 1);
    w.Column(4, {5});
    w.Column(4, {7});
    w.BlockHead(3, 1);
    w.Column(18, {1});  // A(+1) = 1
    w.Column(21, {2});  // A(+2) = 2
    EXPECT_EQ(DecodeAll(w.Finish()), (std::vector<std::int16_t>{3, 2, 10, -3}));
}

TEST(Smoke, RawBlockInLevcorpMode) {
    tools::AcmWriter w;
    w.Header(3, 1, 22050, 0, 3);
    w.BlockHead(0, 0);
    w.Code(31);
    w.Raw16(1);
    w.Raw16(0xFFFF);
    w.Raw16(0x1234);
    EXPECT_EQ(DecodeAll(w.Finish(), true), (std::vector<std::int16_t>{1, -1, 0x1234}));
}

}  // namespace
}  // namespace dravix
