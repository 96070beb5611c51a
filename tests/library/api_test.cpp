// SPDX-License-Identifier: MIT
// The C++ API against the core's own stream: the samples read, exact seeks
// on every geometry, the sources (file, memory, read function, pipe), the
// errors and their messages, and decoders side by side and on threads.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "acm/acm_stream.h"
#include "bitstream/byte_source.h"
#include "dravix/dravix.hpp"
#include "tests/library/streams.h"
#include "tests/support/acm_writer.h"
#include "tests/support/scratch_dir.h"

namespace dravix::testing {
namespace {

using Samples = std::vector<std::int16_t>;

// The straight decode: the core's stream read from the start until it has
// delivered its sample count. In the standard variant a read that ends
// early before the count stopped on a bad code: from the stopped block's
// first sample on the library delivers silence, which damage describes; a
// stream whose data ends before its blocks do is reported cut from the
// first block past the data, its samples as decoded.
Samples CoreDecode(const std::vector<std::uint8_t>& bytes, RawBlocks variant, Damage* damage = nullptr) {
    MemoryByteSource source(bytes);
    AcmOptions options;
    options.Variant = variant;
    AcmStream stream(source, options);
    const std::size_t count = stream.Header().SampleCount;
    std::vector<std::uint8_t> raw(2 * count + 2);
    std::size_t have = 0;
    Damage found;
    for (std::size_t calls = 0; have < count; ++calls) {
        if (calls > count + 1000) throw std::runtime_error("the core stream makes no progress");
        const auto want = static_cast<std::int32_t>(2 * (count - have));
        const std::int32_t got = stream.Read(raw.data() + 2 * have, want);
        have += static_cast<std::size_t>(got) / 2;
        if (got < want && have < count && variant == RawBlocks::None) {
            const auto blockSize = static_cast<std::uint64_t>(stream.Header().Geometry().BlockSize);
            found = {true, static_cast<std::uint32_t>(have / blockSize), have, count - have};
            std::fill(raw.begin() + static_cast<std::ptrdiff_t>(2 * have), raw.end(), 0);
            have = count;
        }
    }
    // A stream cut short before any bad code: the core reports where.
    if (const StreamDamage& core = stream.Damage(); core.Cut) {
        found = {true, core.Block, core.FirstSample, count - core.FirstSample, true};
    }
    if (damage != nullptr) *damage = found;
    Samples samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = static_cast<std::int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
    }
    return samples;
}

void ExpectDamage(const Damage& got, const Damage& expected) {
    EXPECT_EQ(got.damaged, expected.damaged);
    EXPECT_EQ(got.block, expected.block);
    EXPECT_EQ(got.first_sample, expected.first_sample);
    EXPECT_EQ(got.silent_samples, expected.silent_samples);
    EXPECT_EQ(got.cut, expected.cut);
}

// Everything left, in reads of the given size; checks that 0 comes only at
// the end and that it stays there.
Samples ReadRest(Decoder& decoder, std::size_t chunk) {
    Samples out;
    Samples buffer(chunk);
    while (const std::size_t n = decoder.read(buffer)) {
        EXPECT_LE(n, chunk);
        out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    }
    EXPECT_EQ(decoder.position(), decoder.sample_count());
    EXPECT_EQ(decoder.read(buffer), 0u);
    return out;
}

Samples ReadSome(Decoder& decoder, std::size_t count) {
    Samples out(count);
    std::size_t have = 0;
    while (have < count) {
        const std::size_t n = decoder.read(std::span<std::int16_t>(out).subspan(have));
        if (n == 0) break;
        have += n;
    }
    out.resize(have);
    return out;
}

Samples Slice(const Samples& all, std::uint64_t from, std::size_t count) {
    const auto begin = std::min<std::size_t>(static_cast<std::size_t>(from), all.size());
    const auto end = std::min(all.size(), begin + count);
    return Samples(all.begin() + static_cast<std::ptrdiff_t>(begin), all.begin() + static_cast<std::ptrdiff_t>(end));
}

// A read function over bytes in memory, in pieces of the given size.
ReadFunction PiecewiseReader(const std::vector<std::uint8_t>& bytes, std::size_t piece) {
    return [&bytes, piece, at = std::size_t{0}](std::span<std::uint8_t> buffer) mutable {
        const std::size_t n = std::min({buffer.size(), piece, bytes.size() - at});
        std::memcpy(buffer.data(), bytes.data() + at, n);
        at += n;
        return n;
    };
}

struct SeekCase {
    const char* Name;
    Variant ApiVariant;
    RawBlocks CoreVariant;
    int RawWidth;
};

class SeekTest : public ::testing::TestWithParam<SeekCase> {};

// On every geometry: reads of any size give the core's samples; seeks
// forward, backward, to block boundaries, to the ends and past the end give
// exactly the samples there, from memory (seekable) and from a read
// function (forward only).
TEST_P(SeekTest, EveryGeometryReadsAndSeeksExactly) {
    const SeekCase& c = GetParam();
    std::uint32_t seed = 1;
    int damaged = 0;
    int cut = 0;  // streams whose data ends before their declared blocks
    for (StreamShape shape : EveryGeometry(3u << 16)) {
        shape.RawBlocks = c.CoreVariant != RawBlocks::None;
        shape.RawWidth = c.RawWidth;
        // Damage, where the stream has any, in its last part: seeks land
        // before it, in it and after it.
        if (!shape.RawBlocks) shape.StopFromPercent = 60;
        SCOPED_TRACE("levels " + std::to_string(shape.Levels) + " rows " + std::to_string(shape.Rows));
        const auto bytes = RandomStream(shape, ++seed);
        Damage damage;
        const Samples straight = CoreDecode(bytes, c.CoreVariant, &damage);
        damaged += damage.damaged && !damage.cut ? 1 : 0;
        cut += damage.cut ? 1 : 0;
        const OpenOptions options{c.ApiVariant};
        std::mt19937 random(seed);
        const auto any = [&](std::uint64_t high) {
            return std::uniform_int_distribution<std::uint64_t>(0, high)(random);
        };

        Decoder decoder = Decoder::open_memory(bytes, options);
        ASSERT_EQ(decoder.sample_count(), straight.size());
        ASSERT_EQ(ReadRest(decoder, 1 + any(5000)), straight);
        ExpectDamage(decoder.damage(), damage);

        const std::uint64_t count = straight.size();
        const std::uint64_t blockSize = (std::uint64_t{1} << shape.Levels) * static_cast<std::uint64_t>(shape.Rows);
        std::vector<std::uint64_t> targets = {0,         count,     count + 1, count + 1000000,   count / 2,
                                              blockSize, count - 1, 1,         blockSize * 3 / 2, count / 3};
        if (damage.damaged) {
            const std::uint64_t first = damage.first_sample;
            targets.insert(targets.end(), {first, first + 1, first > 0 ? first - 1 : 0, first + blockSize});
        }
        for (int i = 0; i < 12; ++i) targets.push_back(any(count));
        for (const std::uint64_t target : targets) {
            SCOPED_TRACE("seek to " + std::to_string(target) + " of " + std::to_string(count));
            decoder.seek(target);
            ASSERT_EQ(decoder.position(), std::min(target, count));
            const std::size_t length = 1 + static_cast<std::size_t>(any(3000));
            ASSERT_EQ(ReadSome(decoder, length), Slice(straight, target, length));
        }

        // Forward only from a read function.
        Decoder once = Decoder::open_reader(PiecewiseReader(bytes, 1 + static_cast<std::size_t>(any(9000))), options);
        EXPECT_FALSE(once.seekable());
        std::uint64_t at = 0;
        for (int i = 0; i < 4; ++i) {
            at += any((count - at) / 3);
            once.seek(at);
            const Samples got = ReadSome(once, 100);
            ASSERT_EQ(got, Slice(straight, at, 100));
            at += got.size();
        }
        if (at > 0) {
            EXPECT_THROW(once.seek(at - 1), Error);
            EXPECT_EQ(once.position(), at);  // a refused seek changes nothing
        }
        EXPECT_EQ(ReadRest(once, 777), Slice(straight, at, count));
        ExpectDamage(once.damage(), damage);

        // A seek past the damage, first thing: known, and silence there.
        if (damage.damaged) {
            Decoder fresh = Decoder::open_memory(bytes, options);
            const std::uint64_t target = damage.first_sample + any(damage.silent_samples - 1);
            fresh.seek(target);
            ExpectDamage(fresh.damage(), damage);
            ASSERT_EQ(ReadSome(fresh, 50), Slice(straight, target, 50));
        }
    }
    // The streams' stops are damage in the standard variant alone; a
    // stream cut short is reported in every variant.
    EXPECT_GT(cut, 0);
    if (c.CoreVariant == RawBlocks::None) {
        EXPECT_GT(damaged, 10);
    } else {
        EXPECT_EQ(damaged, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, SeekTest,
                         ::testing::Values(SeekCase{"Standard", Variant::Standard, RawBlocks::None, 16},
                                           SeekCase{"Levcorp", Variant::Levcorp, RawBlocks::Bits16, 16},
                                           SeekCase{"Rus", Variant::Rus, RawBlocks::Bits8, 8}),
                         [](const auto& param) { return std::string(param.param.Name); });

// Three blocks of one column and four rows; the second is stopped by a bad
// code. The core's read that starts there returns 0 although samples
// follow; the library delivers silence from the second block to the end.
std::vector<std::uint8_t> StoppedInTheMiddle() {
    tools::AcmWriter w;
    w.Header(10, 1, 22050, 0, 4);
    w.BlockHead(2, 100);
    w.Column(tools::kLinear3, {1, 2, 3, -1});
    w.BlockHead(2, 7);
    w.Code(1);
    w.BlockHead(2, 10);
    w.Column(tools::kLinear3, {-2, 0, 3, 1});
    return w.Finish();
}

TEST(LibraryRead, DamagedBlockIsSilenceToTheEnd) {
    const auto bytes = StoppedInTheMiddle();
    // The core: one block, then a read that ends at once.
    MemoryByteSource source(bytes);
    AcmStream stream(source, AcmOptions{});
    std::uint8_t raw[8];
    ASSERT_EQ(stream.Read(raw, 8), 8);
    ASSERT_EQ(stream.Read(raw, 8), 0);

    const Damage expected{true, 1, 4, 6};
    const Samples silenced = {100, 200, 300, -100, 0, 0, 0, 0, 0, 0};
    Decoder decoder = Decoder::open_memory(bytes);
    Samples buffer(4);
    ASSERT_EQ(decoder.read(buffer), 4u);
    EXPECT_EQ(buffer, (Samples{100, 200, 300, -100}));
    // Not reached yet: nothing is known.
    EXPECT_FALSE(decoder.damage().damaged);
    ASSERT_EQ(decoder.read(buffer), 4u);
    EXPECT_EQ(buffer, (Samples{0, 0, 0, 0}));
    ExpectDamage(decoder.damage(), expected);
    EXPECT_EQ(ReadRest(decoder, 4), (Samples{0, 0}));
    // The same in one read after a seek back, which keeps the report, and
    // after seeks across the damaged block.
    decoder.seek(0);
    ExpectDamage(decoder.damage(), expected);
    EXPECT_EQ(ReadRest(decoder, 100), silenced);
    decoder.seek(3);
    EXPECT_EQ(ReadSome(decoder, 3), (Samples{-100, 0, 0}));
    decoder.seek(9);
    EXPECT_EQ(ReadSome(decoder, 10), (Samples{0}));
    // A decoder whose first seek lies past the damage knows of it.
    Decoder seeker = Decoder::open_memory(bytes);
    seeker.seek(7);
    ExpectDamage(seeker.damage(), expected);
    EXPECT_EQ(ReadRest(seeker, 10), (Samples{0, 0, 0}));
    // The same from a read function.
    std::size_t asked = 0;
    Decoder once = Decoder::open_reader([&](std::span<std::uint8_t> out) {
        const std::size_t n = std::min(out.size(), bytes.size() - asked);
        std::memcpy(out.data(), bytes.data() + asked, n);
        asked += n;
        return n;
    });
    EXPECT_EQ(ReadRest(once, 3), silenced);
    ExpectDamage(once.damage(), expected);
}

TEST(LibraryRead, LocalizationVariantIsAnOpenOption) {
    // Code 31 in the first column: a raw block of two 16-bit values in the
    // Levcorp variant, 8-bit values (shifted by 8) in the RUS variant, a
    // stopped block otherwise.
    tools::AcmWriter w;
    w.Header(2, 1, 22050, 0, 2);
    w.BlockHead(0, 0);
    w.Code(tools::kRaw);
    w.Raw16(0x1234);
    w.Raw16(0xFFFE);
    const auto bytes = w.Finish();
    const auto decode = [&](Variant v) {
        Decoder d = Decoder::open_memory(bytes, {v});
        return ReadRest(d, 16);
    };
    EXPECT_EQ(decode(Variant::Levcorp), (Samples{0x1234, -2}));
    EXPECT_EQ(decode(Variant::Rus), (Samples{0x3400, 0x1200}));
    // Standard: the first block is damaged; all is silence.
    EXPECT_EQ(decode(Variant::Standard), (Samples{0, 0}));
    Decoder standard = Decoder::open_memory(bytes);
    standard.seek(1);
    ExpectDamage(standard.damage(), Damage{true, 0, 0, 2});
    Decoder levcorp = Decoder::open_memory(bytes, {Variant::Levcorp});
    EXPECT_EQ(ReadRest(levcorp, 1), (Samples{0x1234, -2}));
    EXPECT_FALSE(levcorp.damage().damaged);
}

class SourceTest : public ::testing::Test {
protected:
    SourceTest() {
        tools::AcmWriter w;
        w.Header(6, 2, 44100, 1, 3);
        w.BlockHead(3, 5);
        w.Column(tools::kLinear3, {1, -2, 3});
        w.Column(tools::kMag2, {2, 0, -1});
        plain_ = w.Finish();
        sfad_ = tools::WithSfad(plain_, 37);
        expected_ = CoreDecode(plain_, RawBlocks::None);
    }
    void ExpectStream(Decoder& decoder, bool sfad) {
        EXPECT_EQ(decoder.channels(), 2);
        EXPECT_EQ(decoder.rate(), 44100);
        EXPECT_EQ(decoder.sample_count(), 6u);
        EXPECT_EQ(decoder.levels(), 1);
        EXPECT_EQ(decoder.rows(), 3);
        EXPECT_EQ(decoder.had_sfad_prefix(), sfad);
        EXPECT_EQ(ReadRest(decoder, 4), expected_);
    }
    ScratchDir dir_;
    std::vector<std::uint8_t> plain_, sfad_;
    Samples expected_;
};

TEST_F(SourceTest, FileMemoryAndReadFunctionWithAndWithoutPrefix) {
    for (const bool sfad : {false, true}) {
        SCOPED_TRACE(sfad ? "SFAD" : "plain");
        const auto& bytes = sfad ? sfad_ : plain_;
        tools::WriteFile(dir_ / "x.acm", bytes);
        Decoder file = Decoder::open_file(dir_ / "x.acm");
        EXPECT_TRUE(file.seekable());
        ExpectStream(file, sfad);
        Decoder memory = Decoder::open_memory(bytes);
        ExpectStream(memory, sfad);
        // One byte per call: the prefix test gets its bytes in pieces.
        Decoder function = Decoder::open_reader(PiecewiseReader(bytes, 1));
        ExpectStream(function, sfad);
    }
}

TEST_F(SourceTest, PipeNeedsNoSeekBack) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&] {
        const auto& bytes = sfad_;
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(fds[1], bytes.data() + at, std::min<std::size_t>(5, bytes.size() - at));
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
    });
    Decoder decoder = Decoder::open_reader([&](std::span<std::uint8_t> buffer) {
        const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
        if (n < 0) throw std::runtime_error("pipe read failed");
        return static_cast<std::size_t>(n);
    });
    ExpectStream(decoder, true);
    writer.join();
    ::close(fds[0]);
}

// The batch program's stream (the core's, with silence after damage) and
// the library give the same samples and place the damage alike, on random
// streams of several geometries, damaged or not.
TEST(LibraryRead, CoreSilenceAfterDamageIsTheLibrarys) {
    int damaged = 0;
    std::uint32_t seed = 300;
    for (StreamShape shape : EveryGeometry(20000)) {
        shape.StopPercent = 3;
        SCOPED_TRACE("levels " + std::to_string(shape.Levels) + " rows " + std::to_string(shape.Rows));
        const auto bytes = RandomStream(shape, ++seed);
        MemoryByteSource source(bytes);
        AcmOptions options;
        options.SilenceAfterDamage = true;
        AcmStream stream(source, options);
        std::vector<std::uint8_t> raw(2 * stream.Header().SampleCount + 2);
        std::size_t have = 0;
        while (const std::int32_t n = stream.Read(raw.data() + have, 4000)) have += static_cast<std::size_t>(n);
        ASSERT_EQ(have, 2 * std::size_t{stream.Header().SampleCount});
        Samples core(have / 2);
        for (std::size_t i = 0; i < core.size(); ++i) {
            core[i] = static_cast<std::int16_t>(raw[2 * i] | raw[2 * i + 1] << 8);
        }
        Decoder decoder = Decoder::open_memory(bytes);
        EXPECT_EQ(ReadRest(decoder, 999), core);
        const StreamDamage& d = stream.Damage();
        ExpectDamage(decoder.damage(), Damage{d.Damaged, d.Block, d.FirstSample,
                                              d.Damaged ? stream.Header().SampleCount - d.FirstSample : 0, d.Cut});
        damaged += d.Damaged ? 1 : 0;
    }
    EXPECT_GT(damaged, 5);
}

// A path that names a pipe (named, or /dev/fd/N of an unnamed one) is read
// once, in order: the SFAD prefix read through, forward seeks only, and a
// damaged stream gives the samples and the report a file gives. A character
// device is read the same way (/dev/zero: no ACM stream, refused at once).
TEST(LibraryPaths, PipesAndDevicesAreReadAsStreams) {
    ScratchDir dir;
    const auto bytes = tools::WithSfad(StoppedInTheMiddle(), 300);
    tools::WriteFile(dir / "x.acm", bytes);
    Decoder file = Decoder::open_file(dir / "x.acm");
    EXPECT_TRUE(file.seekable());
    const Samples expected = ReadRest(file, 7);
    const Damage damage = file.damage();
    ASSERT_TRUE(damage.damaged);

    const auto writeAll = [&bytes](int fd) {
        for (std::size_t at = 0; at < bytes.size();) {
            const ssize_t n = ::write(fd, bytes.data() + at, std::min<std::size_t>(7, bytes.size() - at));
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    };
    struct Case {
        const char* Name;
        std::function<std::string(std::thread&)> Open;  // starts the writer, gives the path
    };
    const std::string fifo = dir / "fifo.acm";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int fds[2] = {-1, -1};
    const Case cases[] = {
        {"named pipe",
         [&](std::thread& writer) {
             writer = std::thread([&] { writeAll(::open(fifo.c_str(), O_WRONLY)); });
             return fifo;
         }},
        {"/dev/fd/N",
         [&](std::thread& writer) {
             if (::pipe(fds) != 0) return std::string("no pipe");
             writer = std::thread([&] { writeAll(fds[1]); });
             return "/dev/fd/" + std::to_string(fds[0]);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::thread writer;
        const std::string path = c.Open(writer);
        Decoder stream = Decoder::open_file(path);
        EXPECT_FALSE(stream.seekable());
        EXPECT_TRUE(stream.had_sfad_prefix());
        EXPECT_EQ(ReadSome(stream, 2), Slice(expected, 0, 2));
        stream.seek(3);
        EXPECT_THROW(stream.seek(1), Error);
        EXPECT_EQ(ReadRest(stream, 5), Slice(expected, 3, expected.size()));
        ExpectDamage(stream.damage(), damage);
        writer.join();
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    try {
        Decoder::open_file("/dev/zero");
        ADD_FAILURE() << "/dev/zero opened";
    } catch (const Error& error) {
        EXPECT_STREQ(error.what(), "File does not appear to be a valid ACM file");
    }
}

TEST(LibraryErrors, OpenFailuresCarryTheProgramsMessages) {
    ScratchDir dir;
    tools::AcmWriter bad;
    bad.RawHeader(0x032897, 2, 10, 1, 22050, 0x0011);
    tools::AcmWriter huge;
    huge.Header(1u << 30, 1, 22050, 0, 1);
    const std::vector<std::uint8_t> shortFile = {0x97, 0x28, 0x03};
    const std::vector<std::uint8_t> shortSfad = {'S', 'F', 'A', 'D', 0, 0};
    struct Case {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        const char* Message;
    };
    const Case cases[] = {
        {"bad version", bad.Finish(), "File does not appear to be a valid ACM file"},
        {"prefix past the end", tools::WithSfad({}, 0), "File does not appear to be a valid ACM file"},
        {"three bytes", shortFile, "Read beyond end of file"},
        {"short prefix", shortSfad, "Read beyond end of file"},
        {"too many samples", huge.Finish(),
         "Sample count too large (the sound must hold fewer than 1073741824 samples)"},
    };
    const auto messageOf = [](auto open) -> std::string {
        try {
            open();
        } catch (const Error& error) {
            return error.what();
        }
        return "no error";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        tools::WriteFile(dir / "x.acm", c.Bytes);
        EXPECT_EQ(messageOf([&] { Decoder::open_file(dir / "x.acm"); }), c.Message);
        EXPECT_EQ(messageOf([&] { Decoder::open_memory(c.Bytes); }), c.Message);
        EXPECT_EQ(messageOf([&] { Decoder::open_reader(PiecewiseReader(c.Bytes, 2)); }), c.Message);
    }
    EXPECT_EQ(messageOf([&] { Decoder::open_file(dir / "missing.acm"); }), "File not found");
    EXPECT_EQ(messageOf([&] { Decoder::open_file(dir / "no/such/dir.acm"); }), "Invalid filename");
}

TEST(LibraryErrors, EmptyBufferIsRefusedWithoutHarm) {
    const auto bytes = StoppedInTheMiddle();
    Decoder decoder = Decoder::open_memory(bytes);
    EXPECT_THROW(decoder.read({}), Error);
    EXPECT_EQ(ReadRest(decoder, 3), CoreDecode(bytes, RawBlocks::None));
}

// A read function that fails after some bytes: the samples before the
// failure come out once, in order, then every call fails.
TEST(LibraryErrors, FailingReadFunctionLosesAndRepeatsNothing) {
    StreamShape shape;
    shape.Levels = 3;
    shape.Rows = 5;
    shape.MinSamples = 20000;
    shape.StopPercent = 0;  // damage would end the reads before the failure
    const auto bytes = RandomStream(shape, 99);
    const Samples straight = CoreDecode(bytes, RawBlocks::None);
    for (const std::size_t failAt : {std::size_t{200}, bytes.size() / 3, bytes.size() - 1}) {
        SCOPED_TRACE("fails at byte " + std::to_string(failAt));
        Decoder decoder = Decoder::open_reader([&, at = std::size_t{0}](std::span<std::uint8_t> buffer) mutable {
            if (at >= failAt) throw std::runtime_error("disk on fire");
            const std::size_t n = std::min({buffer.size(), failAt - at, std::size_t{64}});
            std::memcpy(buffer.data(), bytes.data() + at, n);
            at += n;
            return n;
        });
        Samples got;
        Samples buffer(1000);
        std::string message;
        try {
            while (const std::size_t n = decoder.read(buffer)) {
                got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            }
        } catch (const Error& error) {
            message = error.what();
        }
        EXPECT_EQ(message, "The read function failed: disk on fire");
        EXPECT_LT(got.size(), straight.size());
        EXPECT_EQ(got, Slice(straight, 0, got.size()));
        EXPECT_EQ(decoder.position(), got.size());
        EXPECT_THROW(decoder.read(buffer), Error);
        EXPECT_THROW(decoder.seek(decoder.position() + 1), Error);
    }
}

// Two decoders share nothing: interleaved reads and reads on two threads
// give each its own samples.
TEST(LibraryState, DecodersSideBySideAndOnTwoThreads) {
    StreamShape a;
    a.Levels = 4;
    a.Rows = 9;
    a.MinSamples = 150000;
    a.StopFromPercent = 70;
    StreamShape b = a;
    b.Levels = 7;
    b.Rows = 3;
    const auto bytesA = RandomStream(a, 5);
    const auto bytesB = RandomStream(b, 6);
    const Samples expectA = CoreDecode(bytesA, RawBlocks::None);
    const Samples expectB = CoreDecode(bytesB, RawBlocks::None);

    Decoder da = Decoder::open_memory(bytesA);
    Decoder db = Decoder::open_memory(bytesB);
    Samples gotA, gotB, buffer(1234);
    for (bool more = true; more;) {
        const std::size_t na = da.read(buffer);
        gotA.insert(gotA.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(na));
        const std::size_t nb = db.read(buffer);
        gotB.insert(gotB.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(nb));
        more = na > 0 || nb > 0;
    }
    EXPECT_EQ(gotA, expectA);
    EXPECT_EQ(gotB, expectB);

    Samples threadA, threadB;
    const auto work = [](const std::vector<std::uint8_t>& bytes, Samples& out) {
        Decoder d = Decoder::open_memory(bytes);
        for (int round = 0; round < 3; ++round) {
            d.seek(0);
            out = ReadRest(d, 999);
            d.seek(d.sample_count() / 2);
        }
    };
    std::thread ta(work, std::cref(bytesA), std::ref(threadA));
    std::thread tb(work, std::cref(bytesB), std::ref(threadB));
    ta.join();
    tb.join();
    EXPECT_EQ(threadA, expectA);
    EXPECT_EQ(threadB, expectB);
}

}  // namespace
}  // namespace dravix::testing
