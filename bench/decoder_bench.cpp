// SPDX-License-Identifier: MIT
// Microbenchmarks of the decoder's layers, each with the time per value (or
// per field) in the counter per_value (shown in ns, or ps where faster):
//   - the bit reader: fields of one width through a local cursor, as the
//     fillers read them;
//   - FillColumns on blocks whose columns all use one family of codings
//     (zero, linear, prefix, packed, and raw blocks);
//   - TransformBlock with each kernel at several geometries;
//   - StoreSamples;
//   - the whole ACM stream (header, blocks, transform, delivery) on a stream
//     with the statistics of encoded audio, and on a file named by
//     DRAVIX_BENCH_ACM (for instance bench/make-inputs' audio-default.acm).
// Inputs are made in memory with the ACM writer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "acm/acm_stream.h"
#include "bitstream/bit_reader.h"
#include "bitstream/byte_source.h"
#include "decode/amp_table.h"
#include "decode/block_decoder.h"
#include "decode/codings.h"
#include "decode/fillers.h"
#include "decode/geometry.h"
#include "decode/inverse_transform.h"
#include "platform/memory.h"
#include "tests/support/acm_writer.h"

namespace dravix {
namespace {

// The time per value (the counter per_value, in seconds, shown with its
// unit) where valuesPerIteration values are handled in each iteration of
// the benchmark's loop.
void CountValues(benchmark::State& state, std::int64_t valuesPerIteration) {
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * valuesPerIteration);
    state.counters["per_value"] =
        benchmark::Counter(static_cast<double>(valuesPerIteration),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The codes of one family of codings, in code order.
std::vector<int> CodesOf(CodingFamily family) {
    std::vector<int> codes;
    for (int code = 0; code < kCodingCount; ++code) {
        if (CodingOf(code).Family == family) codes.push_back(code);
    }
    return codes;
}

// ---------------------------------------------------------------------------
// Bit reader: fields of one width over random bytes, read through a copy of
// the cursor (Need, then Take), as the hot loops do.

void BM_BitReader(benchmark::State& state) {
    const auto width = static_cast<std::int32_t>(state.range(0));
    std::mt19937 random(1);
    std::vector<std::uint8_t> data(1 << 20);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    const std::int64_t fields = static_cast<std::int64_t>(data.size()) * 8 / width - 64;
    for (auto _ : state) {
        MemoryByteSource source(data);
        BitReader reader(source);
        BitCursor cursor = reader.Cursor();
        std::uint32_t sum = 0;
        for (std::int64_t i = 0; i < fields; ++i) {
            cursor.Need(width);
            sum += cursor.Take(width);
        }
        reader.Cursor() = cursor;
        benchmark::DoNotOptimize(sum);
    }
    CountValues(state, fields);
}
BENCHMARK(BM_BitReader)->ArgName("width")->Arg(1)->Arg(5)->Arg(16)->Arg(24);

// ---------------------------------------------------------------------------
// FillColumns: blocks of Levels 6, Rows 16 whose columns all use codings of
// one family (the per-column code read and dispatch included); raw blocks
// are a code 31 and 16-bit values. The blocks' heads are left out: the
// amplitude table is built once for the full range.

constexpr std::int32_t kFillLevels = 6;
constexpr std::int32_t kFillRows = 16;
constexpr int kFillBlocks = 2000;

enum class Fill { Zero, Linear, Prefix, Packed, Raw };

std::vector<std::uint8_t> FamilyColumns(Fill fill) {
    const std::vector<int> linearCodes = CodesOf(CodingFamily::Linear);
    const std::vector<int> prefixCodes = CodesOf(CodingFamily::Prefix);
    const std::vector<int> packedCodes = CodesOf(CodingFamily::Packed);
    const BlockGeometry geometry = BlockGeometry::Of(kFillLevels, kFillRows);
    std::mt19937 random(7);
    const auto below = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const auto any = [&](const std::vector<int>& codes) {
        return codes[static_cast<std::size_t>(below(static_cast<int>(codes.size())))];
    };
    tools::AcmWriter w;
    for (int b = 0; b < kFillBlocks; ++b) {
        if (fill == Fill::Raw) {
            w.Code(kRawCode);
            for (int i = 0; i < geometry.BlockSize; ++i) w.Raw16(static_cast<std::uint16_t>(random()));
            continue;
        }
        for (int c = 0; c < geometry.Columns; ++c) {
            std::vector<int> levels(static_cast<std::size_t>(kFillRows));
            int code = 0;
            switch (fill) {
                case Fill::Zero:
                    break;
                case Fill::Linear:
                    code = linearCodes[static_cast<std::size_t>(below(3))];
                    break;  // 3 to 5 bits
                case Fill::Prefix:
                    code = any(prefixCodes);
                    break;
                case Fill::Packed:
                    code = any(packedCodes);
                    break;
                case Fill::Raw:
                    break;
            }
            const Coding& coding = CodingOf(code);
            for (int& v : levels) {
                v = coding.MinLevel + below(coding.MaxLevel - coding.MinLevel + 1);
                // Prefix codings: mostly zeros and small levels, as in quiet bands.
                if (fill == Fill::Prefix && below(2) == 0) v = 0;
            }
            w.Column(code, levels);
        }
    }
    return w.Finish();
}

void BM_FillColumns(benchmark::State& state) {
    const auto fill = static_cast<Fill>(state.range(0));
    const RawBlocks raw = fill == Fill::Raw ? RawBlocks::Bits16 : RawBlocks::None;
    const std::vector<std::uint8_t> bytes = FamilyColumns(fill);
    const BlockGeometry geometry = BlockGeometry::Of(kFillLevels, kFillRows);
    AmpTable amps;
    amps.Rebuild(15, 100);
    platform::ZeroedArray<std::int32_t> block(static_cast<std::uint64_t>(geometry.BlockSize));
    for (auto _ : state) {
        MemoryByteSource source(bytes);
        BitReader reader(source);
        for (int b = 0; b < kFillBlocks; ++b) {
            benchmark::DoNotOptimize(FillColumns(reader, geometry, amps, raw, block.data()));
        }
        benchmark::ClobberMemory();
    }
    CountValues(state, std::int64_t{kFillBlocks} * geometry.BlockSize);
}
BENCHMARK(BM_FillColumns)
    ->ArgName("family(0zero,1linear,2prefix,3packed,4raw16)")
    ->Arg(static_cast<int>(Fill::Zero))
    ->Arg(static_cast<int>(Fill::Linear))
    ->Arg(static_cast<int>(Fill::Prefix))
    ->Arg(static_cast<int>(Fill::Packed))
    ->Arg(static_cast<int>(Fill::Raw));

// ---------------------------------------------------------------------------
// TransformBlock with one kernel at a level count, on blocks of about 4096
// values (one row where a row is longer).

void BM_TransformBlock(benchmark::State& state) {
    const auto kernel = static_cast<TransformKernel>(state.range(0));
    if (!TransformKernelAvailable(kernel)) {
        state.SkipWithError("this kernel is not available here");
        return;
    }
    const auto levels = static_cast<std::int32_t>(state.range(1));
    const std::int32_t columns = 1 << levels;
    const std::int32_t rows = columns >= 4096 ? 1 : std::min(4095, 4096 / columns);
    const BlockGeometry geometry = BlockGeometry::Of(levels, rows);
    platform::ZeroedArray<std::int32_t> block(static_cast<std::uint64_t>(geometry.BlockSize));
    platform::ZeroedArray<std::uint32_t> memory(static_cast<std::uint64_t>(geometry.TransformMemWords()));
    platform::ZeroedArray<std::uint32_t> scratch(static_cast<std::uint64_t>(geometry.Columns));
    std::mt19937 random(3);
    for (std::int32_t i = 0; i < geometry.BlockSize; ++i) {
        block.data()[i] = static_cast<std::int32_t>(random() % 2001) - 1000;
    }
    for (auto _ : state) {
        TransformBlock(geometry, kernel, memory.data(), scratch.data(), block.data());
        benchmark::ClobberMemory();
    }
    CountValues(state, geometry.BlockSize);
}
BENCHMARK(BM_TransformBlock)
    ->ArgNames({"kernel(0scalar,1sse2,2avx2)", "levels"})
    ->ArgsProduct({{static_cast<int>(TransformKernel::Scalar), static_cast<int>(TransformKernel::Sse2),
                    static_cast<int>(TransformKernel::Avx2)},
                   {1, 4, 6, 7, 10, 15}});

// ---------------------------------------------------------------------------
// StoreSamples: 64 Ki values to 16-bit samples (Levels 6).

void BM_StoreSamples(benchmark::State& state) {
    constexpr std::int32_t kValues = 1 << 16;
    std::mt19937 random(5);
    std::vector<std::int32_t> values(kValues);
    for (auto& v : values) v = static_cast<std::int32_t>(random());
    std::vector<std::uint8_t> out(2 * static_cast<std::size_t>(kValues));
    for (auto _ : state) {
        StoreSamples(values.data(), out.data(), kValues, 6);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    CountValues(state, kValues);
}
BENCHMARK(BM_StoreSamples);

// ---------------------------------------------------------------------------
// The whole ACM stream (header, unpack, transform, delivery in 1 MiB reads,
// as the conversion asks for them) on a stream like encoded audio: Levels 6,
// Rows 16, the columns' codes chosen by how loud each band is, from silence
// (code 0) to a wide linear code. bytes/s counts the samples' bytes.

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
                for (int& v : levels) v = std::clamp(v, CodingOf(5).MinLevel, CodingOf(5).MaxLevel);
            }
            w.Column(code, levels);
        }
    }
    return w.Finish();
}

// Opens the stream anew in every iteration and reads every sample.
void DecodeWhole(benchmark::State& state, std::span<const std::uint8_t> stream) {
    std::vector<std::uint8_t> buffer(1 << 20);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        MemoryByteSource source(stream);
        AcmStream acm(source, AcmOptions{});
        bytes = 0;
        for (;;) {
            const std::int32_t n = acm.Read(buffer.data(), static_cast<std::int32_t>(buffer.size()));
            if (n == 0) break;
            bytes += n;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * bytes);
    state.counters["per_value"] = benchmark::Counter(
        static_cast<double>(bytes / 2), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_AcmStream(benchmark::State& state) {
    const std::vector<std::uint8_t> stream = AudioLikeStream(4000);
    DecodeWhole(state, stream);
}
BENCHMARK(BM_AcmStream)->Unit(benchmark::kMillisecond);

// The ACM file named by DRAVIX_BENCH_ACM, read into memory first (an SFAD
// prefix skipped).
void BM_AcmFile(benchmark::State& state) {
    const char* path = std::getenv("DRAVIX_BENCH_ACM");
    if (path == nullptr) {
        state.SkipWithError("DRAVIX_BENCH_ACM is not set");
        return;
    }
    const std::vector<std::uint8_t> bytes = tools::ReadFile(path);
    std::span<const std::uint8_t> stream(bytes);
    if (bytes.size() >= 8 && std::memcmp(bytes.data(), "SFAD", 4) == 0) {
        const std::uint32_t length =
            std::uint32_t{bytes[4]} << 24 | std::uint32_t{bytes[5]} << 16 | std::uint32_t{bytes[6]} << 8 | bytes[7];
        stream = stream.subspan(std::min<std::size_t>(bytes.size(), 8 + std::size_t{length}));
    }
    DecodeWhole(state, stream);
}
BENCHMARK(BM_AcmFile)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace dravix

BENCHMARK_MAIN();
