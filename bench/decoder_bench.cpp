// Microbenchmarks of the decoder's stages, in values (or fields) per second:
// the bit reader, each filler family, the inverse transform at several
// level counts, the sample delivery, and the whole decoder on a stream with
// the statistics of encoded audio. Inputs are made in memory with the ACM
// writer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "acm/acm_header.h"
#include "acm/bit_reader.h"
#include "acm/byte_source.h"
#include "acm/sample_delivery.h"
#include "decode/block_unpack.h"
#include "decode/fillers.h"
#include "decode/decoder_context.h"
#include "decode/inverse_transform.h"
#include "tools/acm_writer.h"

namespace dravix {
namespace {

// A decoder opened on an in-memory stream.
struct OpenStream {
    std::vector<std::uint8_t> bytes;
    DecoderContext context;
    std::unique_ptr<MemoryByteSource> source;
    std::unique_ptr<AcmStream> stream;

    int threads = 0;  // ReadAheadThreads

    explicit OpenStream(std::vector<std::uint8_t> data, bool levcorp = false, int readAhead = 0)
        : bytes(std::move(data)), threads(readAhead) {
        Reopen(levcorp);
    }
    void Reopen(bool levcorp = false) {
        stream.reset();  // its threads stop before the context they read goes
        context = DecoderContext();
        context.LevcorpMode = levcorp;
        context.ReadAheadThreads = threads;
        source = std::make_unique<MemoryByteSource>(bytes);
        stream = AcmStreamCreate(context, *source).Stream;
        context.CurStream = stream.get();
    }
};

// ---------------------------------------------------------------------------
// Bit reader: NeedBits and TakeBits of a given width over random bytes.

void BM_BitReader(benchmark::State& state) {
    const auto width = static_cast<std::int32_t>(state.range(0));
    std::mt19937 random(1);
    std::vector<std::uint8_t> data(1 << 20);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    const std::int64_t fields = static_cast<std::int64_t>(data.size()) * 8 / width - 64;
    std::int64_t total = 0;
    for (auto _ : state) {
        MemoryByteSource source(data);
        BitReader reader;
        BitReaderInit(reader, source);
        std::uint32_t sum = 0;
        for (std::int64_t i = 0; i < fields; ++i) {
            NeedBits(reader, width);
            sum += TakeBits(reader, width);
        }
        benchmark::DoNotOptimize(sum);
        total += fields;
    }
    state.SetItemsProcessed(total);
}
BENCHMARK(BM_BitReader)->Arg(1)->Arg(5)->Arg(16)->Arg(24);

// ---------------------------------------------------------------------------
// Fillers: blocks of Levels 6, Rows 16 whose columns all use one family;
// UnpackBlock runs them (the per-column code read and dispatch included).

enum Family { kZeroFamily, kLinearFamily, kPrefixFamily, kPackedFamily, kRawFamily };

std::vector<std::uint8_t> FamilyStream(Family family, int blocks) {
    constexpr int kLevels = 6;
    constexpr int kRows = 16;
    constexpr int prefixCodes[] = {17, 18, 20, 21, 23, 24, 26, 27};
    constexpr int limits[] = {1, 1, 2, 2, 3, 3, 4, 4};
    constexpr int packedCodes[] = {19, 22, 29};
    constexpr int packedLimits[] = {1, 2, 5};
    std::mt19937 random(7);
    tools::AcmWriter w;
    const int columns = 1 << kLevels;
    w.Header(static_cast<std::uint32_t>(blocks * columns * kRows), 1, 22050, kLevels, kRows);
    for (int b = 0; b < blocks; ++b) {
        w.BlockHead(4, 100);
        if (family == kRawFamily) {
            w.Code(31);
            for (int i = 0; i < columns * kRows; ++i) w.Raw16(static_cast<std::uint16_t>(random()));
            continue;
        }
        for (int c = 0; c < columns; ++c) {
            std::vector<int> levels(kRows);
            switch (family) {
                case kZeroFamily: w.Column(0, levels); break;
                case kLinearFamily: {
                    const int width = 3 + static_cast<int>(random() % 3);  // 3 to 5 bits
                    for (int& v : levels) v = static_cast<int>(random() % (1u << width)) - (1 << (width - 1));
                    w.Column(width, levels);
                    break;
                }
                case kPrefixFamily: {
                    const auto k = random() % 8;
                    for (int& v : levels) {
                        // Mostly zeros and small levels, as in quiet bands.
                        const int limit = limits[k];
                        v = random() % 2 == 0 ? 0 : static_cast<int>(random() % static_cast<unsigned>(2 * limit + 1)) - limit;
                    }
                    w.Column(prefixCodes[k], levels);
                    break;
                }
                case kPackedFamily: {
                    const auto k = random() % 3;
                    const int limit = packedLimits[k];
                    for (int& v : levels) v = static_cast<int>(random() % static_cast<unsigned>(2 * limit + 1)) - limit;
                    w.Column(packedCodes[k], levels);
                    break;
                }
                case kRawFamily: break;
            }
        }
    }
    return w.Finish();
}

void BM_Fillers(benchmark::State& state) {
    const auto family = static_cast<Family>(state.range(0));
    constexpr int kBlocks = 2000;
    OpenStream open(FamilyStream(family, kBlocks), family == kRawFamily);
    int done = 0;
    std::int64_t values = 0;
    for (auto _ : state) {
        if (done == kBlocks) {
            state.PauseTiming();
            open.Reopen(family == kRawFamily);
            done = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(UnpackBlock(open.context));
        ++done;
        values += open.stream->BlockSize;
    }
    state.SetItemsProcessed(values);
}
BENCHMARK(BM_Fillers)
    ->Arg(kZeroFamily)
    ->Arg(kLinearFamily)
    ->Arg(kPrefixFamily)
    ->Arg(kPackedFamily)
    ->Arg(kRawFamily)
    ->ArgName("family(0zero,1linear,2prefix,3packed,4raw)");

// ---------------------------------------------------------------------------
// Inverse transform at a level count, on blocks of about 4096 values (or
// one row where a row is longer).

void BM_InverseTransform(benchmark::State& state) {
    const auto levels = static_cast<int>(state.range(0));
    const int columns = 1 << levels;
    const int rows = columns >= 4096 ? 1 : std::min(4095, 4096 / columns);
    tools::AcmWriter w;
    w.Header(static_cast<std::uint32_t>(columns * rows), 1, 22050, levels, rows);
    OpenStream open(w.Finish());
    std::mt19937 random(3);
    for (std::int32_t i = 0; i < open.stream->BlockSize; ++i) {
        open.stream->Block[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(random() % 2001) - 1000;
    }
    std::int64_t values = 0;
    for (auto _ : state) {
        InverseTransform(open.context);
        benchmark::ClobberMemory();
        values += open.stream->BlockSize;
    }
    state.SetItemsProcessed(values);
}
BENCHMARK(BM_InverseTransform)->Arg(0)->Arg(1)->Arg(4)->Arg(6)->Arg(7)->Arg(10)->Arg(15);

// ---------------------------------------------------------------------------
// Sample delivery alone: blocks "unpack" at no cost, into a 1 MiB buffer.

void BM_Delivery(benchmark::State& state) {
    tools::AcmWriter w;
    w.Header((1u << 30) - 1u, 1, 22050, 6, 16);
    OpenStream open(w.Finish());
    open.context.UnpackBlockProc = [](DecoderContext&) -> std::int32_t { return 1; };
    open.context.InverseTransformProc = [](DecoderContext&) {};
    std::mt19937 random(5);
    for (std::int32_t i = 0; i < open.stream->BlockSize; ++i) {
        open.stream->Block[static_cast<std::size_t>(i)] = static_cast<std::int32_t>(random());
    }
    std::vector<std::uint8_t> buffer(1 << 20);
    std::int64_t samples = 0;
    for (auto _ : state) {
        if (open.stream->SamplesLeft < (1 << 24)) open.stream->SamplesLeft = (1 << 30) - 1;
        const std::int32_t n = DeliverSamples(open.context, *open.stream, buffer.data(),
                                              static_cast<std::int32_t>(buffer.size()));
        benchmark::DoNotOptimize(buffer.data());
        samples += n / 2;
    }
    state.SetItemsProcessed(samples);
}
BENCHMARK(BM_Delivery);

// ---------------------------------------------------------------------------
// The whole decoder (unpack, transform, delivery) on a stream like encoded
// audio: Levels 6, Rows 16, the columns' codes chosen by how loud each band
// is, from silence (code 0) to wide linear codes.

std::vector<std::uint8_t> AudioLikeStream(int blocks) {
    constexpr int kLevels = 6;
    constexpr int kRows = 16;
    const int columns = 1 << kLevels;
    std::mt19937 random(11);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    tools::AcmWriter w;
    w.Header(static_cast<std::uint32_t>(blocks * columns * kRows), 1, 22050, kLevels, kRows);
    for (int b = 0; b < blocks; ++b) {
        w.BlockHead(5, 60);
        for (int c = 0; c < columns; ++c) {
            std::vector<int> levels(kRows);
            // Bands get quieter with their index.
            const double scale = 6.0 * (1.0 - static_cast<double>(c) / columns) * uniform(random);
            int maxAbs = 0;
            for (int& v : levels) {
                v = static_cast<int>(scale * (uniform(random) - 0.5) * 2.0);
                maxAbs = std::max(maxAbs, std::abs(v));
            }
            const int code = maxAbs == 0 ? 0 : maxAbs == 1 ? 17 : maxAbs == 2 ? 21 : maxAbs <= 4 ? 27 : 5;
            if (code == 5) {
                for (int& v : levels) v = std::clamp(v, -16, 15);
            }
            w.Column(code, levels);
        }
    }
    return w.Finish();
}

// Delivers the stream in 1 MiB requests, as the conversion does, starting
// it again whenever it ends.
void DeliverRepeatedly(benchmark::State& state, OpenStream& open) {
    std::vector<std::uint8_t> buffer(1 << 20);
    std::int64_t samples = 0;
    for (auto _ : state) {
        const std::int32_t n = DeliverSamples(open.context, *open.stream, buffer.data(),
                                              static_cast<std::int32_t>(buffer.size()));
        if (n == 0) {
            state.PauseTiming();
            open.Reopen();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(buffer.data());
        samples += n / 2;
    }
    state.SetItemsProcessed(samples);
}

// The argument: threads that unpack ahead (0: the delivery unpacks).
void BM_WholeDecoder(benchmark::State& state) {
    constexpr int kBlocks = 4000;
    OpenStream open(AudioLikeStream(kBlocks), false, static_cast<int>(state.range(0)));
    DeliverRepeatedly(state, open);
}
BENCHMARK(BM_WholeDecoder)->ArgName("threads")->Arg(0)->Arg(1)->Arg(3)->UseRealTime();

// The read-ahead's scanner alone: where each block of the same stream ends,
// found without its values, in values per second.
void BM_ScanBlocks(benchmark::State& state) {
    constexpr int kBlocks = 4000;
    std::vector<std::uint8_t> bytes = AudioLikeStream(kBlocks);
    bytes.resize(bytes.size() + 16, 0);
    OpenStream open(bytes);
    const std::int32_t columns = open.stream->Columns;
    const std::int32_t rows = open.stream->Rows;
    std::int64_t values = 0;
    for (auto _ : state) {
        std::uint64_t position = 14 * 8;  // the blocks follow the header
        for (int b = 0; b < kBlocks; ++b) {
            const BlockExtent extent = ScanBlock(bytes.data(), position, columns, rows, 0);
            benchmark::DoNotOptimize(extent);
        }
        values += std::int64_t{kBlocks} * columns * rows;
    }
    state.SetItemsProcessed(values);
}
BENCHMARK(BM_ScanBlocks);

// ScanBlock over every block of the ACM file named by DRAVIX_BENCH_ACM: the
// serial stage of the read-ahead, on real material.
void BM_ScanFile(benchmark::State& state) {
    const char* path = std::getenv("DRAVIX_BENCH_ACM");
    if (path == nullptr) {
        state.SkipWithError("DRAVIX_BENCH_ACM is not set");
        return;
    }
    std::vector<std::uint8_t> bytes = tools::ReadFile(path);
    OpenStream open(bytes);
    const std::int32_t columns = open.stream->Columns;
    const std::int32_t rows = open.stream->Rows;
    const std::int64_t blocks = (open.stream->SamplesLeft + open.stream->BlockSize - 1) / open.stream->BlockSize;
    bytes.resize(bytes.size() + 4 * static_cast<std::size_t>(open.stream->BlockSize) + 64, 0);
    std::int64_t values = 0;
    for (auto _ : state) {
        std::uint64_t position = 14 * 8;  // the blocks follow the header
        for (std::int64_t b = 0; b < blocks; ++b) {
            const BlockExtent extent = ScanBlock(bytes.data(), position, columns, rows, 0);
            benchmark::DoNotOptimize(extent);
        }
        values += blocks * columns * rows;
    }
    state.SetItemsProcessed(values);
}
BENCHMARK(BM_ScanFile)->Unit(benchmark::kMillisecond);

// The whole decoder on an ACM file named by the environment variable
// DRAVIX_BENCH_ACM (for instance bench/make-inputs' audio-default.acm),
// read into memory first.
void BM_DecodeFile(benchmark::State& state) {
    const char* path = std::getenv("DRAVIX_BENCH_ACM");
    if (path == nullptr) {
        state.SkipWithError("DRAVIX_BENCH_ACM is not set");
        return;
    }
    OpenStream open(tools::ReadFile(path), false, static_cast<int>(state.range(0)));
    DeliverRepeatedly(state, open);
}
BENCHMARK(BM_DecodeFile)->ArgName("threads")->Arg(0)->Arg(1)->Arg(3)->Arg(4)->Arg(5)->UseRealTime();

}  // namespace
}  // namespace dravix

BENCHMARK_MAIN();
