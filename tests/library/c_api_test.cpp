// SPDX-License-Identifier: MIT
// The C interface, driven from the C translation unit c_api_checks.c and
// compared with the C++ interface of the same library.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dravix/dravix.hpp"
#include "tests/library/c_api_checks.h"
#include "tests/library/streams.h"
#include "tests/support/acm_writer.h"
#include "tests/support/scratch_dir.h"

namespace dravix::testing {
namespace {

using Samples = std::vector<std::int16_t>;

// The reference for the C results: the whole stream through the C++ decoder, front to back without
// a seek. A read may return fewer samples than asked, so it goes on until the declared count is
// there or a read gives 0.
Samples Straight(const std::vector<std::uint8_t>& bytes, Variant variant = Variant::Standard) {
    Decoder decoder = Decoder::open_memory(bytes, {variant});
    Samples all(decoder.sample_count());
    std::size_t have = 0;
    while (have < all.size()) {
        const std::size_t n = decoder.read(std::span<std::int16_t>(all).subspan(have));
        if (n == 0) break;
        have += n;
    }
    // Drops the unfilled tail if the reads ended before the declared count, so that zeros from the
    // vector don't pass for samples.
    all.resize(have);
    return all;
}

// The defaults can give a damaged stream: levels 5, rows 7, seed 21 is one in the damage test
// below. Pass stops as 0 where the reads must not end early.
std::vector<std::uint8_t> TestStream(int levels, int rows, std::uint32_t seed, bool raw = false, int stops = 10) {
    StreamShape shape;
    shape.Levels = levels;
    shape.Rows = rows;
    shape.MinSamples = 100000;
    shape.StopPercent = stops;
    shape.StopFromPercent = raw ? 0 : 50;
    shape.RawBlocks = raw;
    return RandomStream(shape, seed);
}

// The version of project(), from C and from C++, in the library as built
// (static or shared).
TEST(CApi, VersionIsTheProjects) {
    EXPECT_EQ(CheckVersion(DRAVIX_PROJECT_VERSION), 0) << "line of c_api_checks.c";
    EXPECT_STREQ(dravix::version(), DRAVIX_PROJECT_VERSION);
    // Compares the pointers, not the text: both interfaces must return the same string object.
    EXPECT_EQ(dravix::version(), dravix_version());
}

TEST(CApi, MisuseGivesStatusesNotCrashes) {
    const auto bytes = TestStream(2, 3, 1);
    EXPECT_EQ(CheckMisuse(bytes.data(), bytes.size()), 0) << "line of c_api_checks.c";
}

// Each stream is decoded in C in three chunk sizes and from four seek targets, and compared with
// one straight C++ decode of the same bytes.
TEST(CApi, DecodesWhatTheCppInterfaceDecodes) {
    struct Case {
        int Levels, Rows;
        bool Raw;
        int CVariant;
        dravix::Variant CppVariant;
    };
    const Case cases[] = {
        {0, 1, false, DRAVIX_VARIANT_STANDARD, Variant::Standard},
        {5, 7, false, DRAVIX_VARIANT_STANDARD, Variant::Standard},
        {10, 2, false, DRAVIX_VARIANT_STANDARD, Variant::Standard},
        {4, 4, true, DRAVIX_VARIANT_LEVCORP, Variant::Levcorp},
    };
    // Raised before use, so the four cases get seeds 11 to 14.
    std::uint32_t seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE("levels " + std::to_string(c.Levels));
        const auto bytes = TestStream(c.Levels, c.Rows, ++seed, c.Raw);
        const Samples expected = Straight(bytes, c.CppVariant);
        // One sample at a time, an odd size that doesn't line up with the blocks, and a request of
        // 1048576 samples, which DecodeMemory cuts to the room left.
        for (const std::size_t chunk : {std::size_t{1}, std::size_t{333}, std::size_t{1} << 20}) {
            // Ten samples of room beyond the expected count, so that a decode that runs too long
            // shows up as a different size.
            Samples got(expected.size() + 10);
            std::size_t total = 0;
            ASSERT_EQ(DecodeMemory(bytes.data(), bytes.size(), c.CVariant, chunk, got.data(), got.size(), &total), 0);
            got.resize(total);
            EXPECT_EQ(got, expected);
        }
        // SeekAndRead has already read up to 500 samples when it seeks, so 0 and 7 go backward.
        // The last target lies 5 samples past the end.
        for (const std::uint64_t target : {std::uint64_t{0}, std::uint64_t{expected.size() / 2}, std::uint64_t{7},
                                           std::uint64_t{expected.size()} + 5}) {
            Samples got(500);
            std::size_t n = 0;
            ASSERT_EQ(SeekAndRead(bytes.data(), bytes.size(), c.CVariant, target, got.data(), got.size(), &n), 0);
            got.resize(n);
            // Clamps the target to the stream: for 7 the expected range is 7 to 507 if the stream
            // is that long, and for the target past the end both bounds are the size, so no
            // samples are expected.
            const auto from = std::min<std::size_t>(static_cast<std::size_t>(target), expected.size());
            const auto to = std::min(expected.size(), from + 500);
            EXPECT_EQ(got, Samples(expected.begin() + static_cast<std::ptrdiff_t>(from),
                                   expected.begin() + static_cast<std::ptrdiff_t>(to)));
        }
    }
}

// The C report is the C++ one, field by field: nothing before the damaged
// block is reached, the same after a seek past it and after a read.
TEST(CApi, DamageAsTheCppInterfaceReportsIt) {
    struct Case {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        int CVariant;
        Variant CppVariant;
        bool Damaged;
        bool Cut;
        std::uint32_t CutBlock;
    };
    // Ten blocks of levels 2, rows 3 (12 samples each) that declare
    // `declared` samples: more than 120 is a stream cut short at block 10.
    const auto tenBlocks = [](std::uint32_t declared) {
        tools::AcmWriter w;
        w.Header(declared, 1, 22050, 2, 3);
        for (int b = 0; b < 10; ++b) {
            w.BlockHead(3, static_cast<std::uint16_t>(100 + b));
            for (int c = 0; c < 4; ++c) w.Column(8, {b - 3, c, -c});
        }
        return w.Finish();
    };
    // CutBlock counts from 0, so 10 is the block after the ten written. It is compared in the cut
    // cases alone; elsewhere the 0 is a filler.
    const Case cases[] = {
        {"standard", TestStream(5, 7, 21), DRAVIX_VARIANT_STANDARD, Variant::Standard, true, false, 0},
        {"whole", tenBlocks(120), DRAVIX_VARIANT_STANDARD, Variant::Standard, false, false, 0},
        {"cut", tenBlocks(150), DRAVIX_VARIANT_STANDARD, Variant::Standard, true, true, 10},
        {"cut levcorp", tenBlocks(150), DRAVIX_VARIANT_LEVCORP, Variant::Levcorp, true, true, 10},
        {"levcorp", TestStream(4, 4, 23, true), DRAVIX_VARIANT_LEVCORP, Variant::Levcorp, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Decoder decoder = Decoder::open_memory(c.Bytes, {c.CppVariant});
        Samples buffer(4096);
        // Damage is known once the decoder has met it, so the samples are read to the end and
        // dropped before the report is taken.
        while (decoder.read(buffer) > 0) {}
        const Damage expected = decoder.damage();
        // Checks that the stream is of the kind its case claims; otherwise the comparison below
        // could pass without having seen any damage.
        ASSERT_EQ(expected.damaged, c.Damaged);
        ASSERT_EQ(expected.cut, c.Cut);
        if (c.Cut) {
            EXPECT_EQ(expected.block, c.CutBlock);
            // For 150 declared samples: the first missing one is 12 * 10 = 120, and 150 - 120 = 30
            // are silent.
            EXPECT_EQ(expected.first_sample, 12u * c.CutBlock);
            EXPECT_EQ(expected.silent_samples, decoder.sample_count() - 12u * c.CutBlock);
        }
        dravix_damage start{}, seek{}, end{};
        // One sample beyond the first damaged one, 121 in the cut cases, so the seek has to go
        // into the damage to get there. A stream without damage is sought to its end, which must
        // still report none.
        const std::uint64_t target = expected.damaged ? expected.first_sample + 1 : decoder.sample_count();
        ASSERT_EQ(CheckDamage(c.Bytes.data(), c.Bytes.size(), c.CVariant, target, &start, &seek, &end), 0)
            << "line of c_api_checks.c";
        EXPECT_EQ(start.damaged, 0);
        // The two reports must agree in all fields, also when nothing is damaged. The C struct
        // holds the flags as 0 or 1, hence the conversions from bool.
        for (const dravix_damage& got : {seek, end}) {
            EXPECT_EQ(got.damaged, expected.damaged ? 1 : 0);
            EXPECT_EQ(got.block, expected.block);
            EXPECT_EQ(got.first_sample, expected.first_sample);
            EXPECT_EQ(got.silent_samples, expected.silent_samples);
            EXPECT_EQ(got.cut, expected.cut ? 1 : 0);
        }
    }
}

// The stream has a header and no blocks, which is enough because CheckInfo opens the file and asks
// for its values without reading samples.
TEST(CApi, HeaderValuesAndOpenErrorsFromFiles) {
    ScratchDir dir;
    tools::AcmWriter w;
    // Five different values, so that two fields swapped on the way to C would be noticed.
    w.Header(4, 2, 11025, 3, 5);
    tools::WriteFile(dir / "x.acm", tools::WithSfad(w.Finish(), 3));
    dravix_info info{};
    char message[200];
    ASSERT_EQ(CheckInfo((dir / "x.acm").c_str(), &info, message, sizeof message), 0);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.rate, 11025);
    // The count as declared in the header, not divided by the two channels.
    EXPECT_EQ(info.sample_count, 4u);
    EXPECT_EQ(info.levels, 3);
    EXPECT_EQ(info.rows, 5);
    EXPECT_EQ(info.sfad_prefix, 1);
    EXPECT_EQ(info.seekable, 1);
    // This file was not written, so the open fails and the status comes back negated, apart from
    // the positive line numbers.
    EXPECT_EQ(CheckInfo((dir / "none.acm").c_str(), &info, message, sizeof message), -DRAVIX_ERROR_STREAM);
    EXPECT_STREQ(message, "File not found");
}

// A read function that fails: the samples before the failure once and in
// order, then the failure, and it stays.
TEST(CApi, FailingReadFunctionIsAnError) {
    // No stop: damage would end the reads before the failure.
    const auto bytes = TestStream(6, 3, 77, false, 0);
    const Samples expected = Straight(bytes);
    // Three points inside the data and one past it. The last is never reached, so that run ends
    // normally and shows that the reader itself delivers the whole stream.
    for (const std::size_t failAt : {std::size_t{200}, std::size_t{1000}, bytes.size() / 2, bytes.size() + 1}) {
        SCOPED_TRACE("fails at " + std::to_string(failAt));
        Samples got(expected.size() + 10);
        std::size_t total = 0;
        char message[200];
        ASSERT_EQ(
            DecodeReader(bytes.data(), bytes.size(), failAt, got.data(), got.size(), &total, message, sizeof message),
            0);
        got.resize(total);
        // The number of samples that arrive before the failure isn't fixed here; whatever came
        // must be an exact start of the full decode, with none lost or repeated.
        EXPECT_EQ(got, Samples(expected.begin(), expected.begin() + static_cast<std::ptrdiff_t>(total)));
        if (failAt > bytes.size()) {
            EXPECT_EQ(total, expected.size());
            EXPECT_STREQ(message, "");
        } else {
            // Fewer than the whole stream, so the failure was reported and not taken for a normal
            // end.
            EXPECT_LT(total, expected.size());
            EXPECT_STREQ(message, "The read function failed: it returned -1");
        }
    }
}

}  // namespace
}  // namespace dravix::testing
