// SPDX-License-Identifier: MIT
// Writes the seed corpus of the fuzz targets with the project's ACM writer:
//   dravix_fuzz_make_corpus <dir>
// writes the seeds below into <dir>/dravix_decode_fuzz/,
// <dir>/dravix_structured_fuzz/, <dir>/dravix_convert_fuzz/ and
// <dir>/dravix_api_fuzz/, replacing files of the same names and leaving
// any others in place. Each seed is a small file that reaches one corner of the
// format: every column coding (taken from the one table of codings), group
// codes past the last combination, every stop code, raw blocks of both
// widths (at the first column and at a later one), the transform at several
// level counts, the SFAD prefix, truncation inside a block and inside a raw
// block, short and refused headers.
//
// A decode seed is the variant byte (on every other seed plus 36, 39, 42 or
// 45, so that the worker threads and each transform kernel are compared
// too; such seeds get a request-size byte that passes the comparison
// gate), the request-size byte
// and the ACM stream; a convert seed is the option byte (plus 4 for a background
// write on every other seed) followed by the file. The SFAD prefix belongs to the
// file, not to the stream: its seeds go to the convert target only.
//
// An API seed is the variant and way byte (variant + 3 * way, the way going
// round memory seeks, read function, failing read function, the C interface
// over memory and through its read function) followed
// by the file, SFAD prefix and all: the library finds the stream behind it.
// Two seeds are long sounds of many blocks, for the seeks: their blocks
// reach past the first checkpoint (65,536 samples), and one of them ends
// within the API target's budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "decode/codings.h"
#include "input_hash.h"
#include "tests/support/acm_writer.h"

namespace {

using dravix::CodingFamily;
using dravix::CodingOf;
using dravix::tools::AcmWriter;
using Bytes = std::vector<std::uint8_t>;

// Variants of the decode target and options of the convert target.
enum class Variant : std::uint8_t { None = 0, Levcorp = 1, Rus = 2 };

struct Seed {
    std::string name;
    Bytes file;
    Variant variant;
    bool mono = false;       // convert target, no variant: -m
    bool streamOnly = true;  // false: the file is no bare stream (convert seed only)
};

bool IsStop(int code) { return CodingOf(code).Family == CodingFamily::Stop; }

// rows levels of the coding, both extremes among them.
std::vector<int> LevelsOf(int code, int rows, int salt) {
    const dravix::Coding& coding = CodingOf(code);
    const int span = coding.MaxLevel - coding.MinLevel + 1;
    std::vector<int> levels(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        int level = coding.MinLevel + (r * 5 + salt * 3) % span;
        if (r == 0) level = coding.MinLevel;
        if (r == 1) level = coding.MaxLevel;
        levels[static_cast<std::size_t>(r)] = level;
    }
    return levels;
}

// Two blocks of 32 columns and 7 rows (not a multiple of a group's rows)
// with every coding that fills a column, in code order and then in reverse;
// the second block's head rebuilds fewer amplitudes than its levels reach,
// so that it reads entries the first block left.
Bytes EveryCoding() {
    constexpr int kLevels = 5;
    constexpr int kRows = 7;
    constexpr int kColumns = 1 << kLevels;
    std::vector<int> codes;
    for (int code = 0; code < dravix::kCodingCount; ++code) {
        if (!IsStop(code)) codes.push_back(code);
    }
    AcmWriter w;
    w.Header(2 * kColumns * kRows - 5, 2, 22050, kLevels, kRows);
    for (int block = 0; block < 2; ++block) {
        w.BlockHead(block == 0 ? 15 : 2, block == 0 ? 3 : 65535);
        for (int c = 0; c < kColumns; ++c) {
            const std::size_t i = static_cast<std::size_t>(c);
            const int code = i < codes.size() ? codes[block == 0 ? i : codes.size() - 1 - i] : 0;
            w.Column(code, LevelsOf(code, kRows, c + block));
        }
    }
    return w.Finish();
}

// The packed codings' group codes past the last combination, which stand
// for every digit 0.
Bytes PackedPastEnd() {
    AcmWriter w;
    w.Header(4 * 6, 1, 22050, 2, 6);
    w.BlockHead(3, 100);
    w.Code(19);
    w.GroupCode(19, 27);
    w.GroupCode(19, 31);
    w.Code(22);
    w.GroupCode(22, 125);
    w.GroupCode(22, 127);
    w.Code(29);
    w.GroupCode(29, 121);
    w.GroupCode(29, 127);
    w.GroupCode(29, 60);
    w.Column(0, {});
    return w.Finish();
}

// A stop code at column 2 of the first block, then a whole block: the
// stopped block is delivered untransformed (raw-block variants) or ends the
// read.
Bytes StopThenBlock(int stopCode) {
    AcmWriter w;
    w.Header(3 * 32, 1, 22050, 3, 4);
    w.BlockHead(1, 50);
    w.Column(18, {1, -1, 0, 1});
    w.Column(24, {3, -3, 1, 0});
    w.Code(stopCode);
    if (stopCode == dravix::kRawCode) {
        for (int i = 0; i < 32; ++i) w.Raw16(static_cast<std::uint16_t>(i * 2053));
    }
    for (int block = 0; block < 2; ++block) {
        w.BlockHead(3, 9);
        for (int c = 0; c < 8; ++c) w.Column(27, {4, -4, c % 4, 0});
    }
    return w.Finish();
}

// A raw block at the first column, then a coded block with a raw block at
// column 1 (values stored from element 1 on, the rest read but not stored).
Bytes RawBlock(bool sixteen, int levels, int rows) {
    AcmWriter w;
    const int size = (1 << levels) * rows;
    w.Header(static_cast<std::uint32_t>(3 * size), 1, 22050, levels, rows);
    const auto raw = [&](int count, int salt) {
        for (int i = 0; i < count; ++i) {
            if (sixteen) {
                w.Raw16(static_cast<std::uint16_t>(i * 4099 + salt));
            } else {
                w.Raw8(static_cast<std::uint8_t>(i * 37 + salt));
            }
        }
    };
    w.BlockHead(0, 0);
    w.Code(dravix::kRawCode);
    raw(size, 1);
    w.BlockHead(2, 7);
    std::vector<int> column(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) column[static_cast<std::size_t>(r)] = r % 2 == 0 ? -16 : 15;
    w.Column(5, column);
    if (levels > 0) {
        w.Code(dravix::kRawCode);
        raw(size, 2);
    }
    return w.Finish();
}

// Many rows: the transform in several passes.
Bytes LongRows(int levels, int rows) {
    AcmWriter w;
    const int columns = 1 << levels;
    w.Header(static_cast<std::uint32_t>(columns * rows), 1, 22050, levels, rows);
    w.BlockHead(2, 1000);
    std::vector<int> column(static_cast<std::size_t>(rows));
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r) column[static_cast<std::size_t>(r)] = (r * 7 + c * 3) % 5 - 2;
        w.Column(c % 2 == 0 ? 22 : 21, column);
    }
    return w.Finish();
}

// Many levels: only the first 48 columns are written, the rest of the
// block comes from the zero bits past the end (code 0). The count is no
// multiple of the block, so that the last block is cut.
Bytes WideLevels(int levels, int rows) {
    AcmWriter w;
    const int columns = 1 << levels;
    const int written = columns < 48 ? columns : 48;
    w.Header(static_cast<std::uint32_t>(columns * rows + 3), 2, 44100, levels, rows);
    w.BlockHead(6, 257);
    std::vector<int> column(static_cast<std::size_t>(rows));
    for (int c = 0; c < written; ++c) {
        for (int r = 0; r < rows; ++r) column[static_cast<std::size_t>(r)] = (c + r) % 64 - 32;
        if (c % 3 == 1) {
            w.Column(29, std::vector<int>(column.size(), c % 11 - 5));
        } else {
            w.Column(c % 3 == 0 ? 6 : 0, column);
        }
    }
    return w.Finish();
}

// Blocks of 16 columns and 64 rows (1,024 values): the first with a head
// of the largest power, then quiet blocks of small heads, then from block
// 60 on blocks with one coded column each (reading amplitudes the earlier
// heads left) and a stop every fifth, around the first checkpoint; the
// rest of the declared samples come from the zero bits past the end.
Bytes LongSound(std::uint32_t samples) {
    constexpr int kLevels = 4;
    constexpr int kRows = 64;
    constexpr int kColumns = 1 << kLevels;
    constexpr int kCoded[3] = {19, 22, 29};
    AcmWriter w;
    w.Header(samples, 2, 22050, kLevels, kRows);
    std::vector<int> column(kRows);
    for (int block = 0; block < 72; ++block) {
        const bool rich = block == 0 || block >= 60;
        w.BlockHead(block == 0 ? 15 : block % 3, static_cast<std::uint16_t>(block * 211 + 5));
        for (int c = 0; c < kColumns; ++c) {
            if (rich && block % 5 == 4 && c == 3) {
                w.Code(25);  // stops the block
                break;
            }
            if (rich && c == block % kColumns) {
                const int code = kCoded[block % 3];
                const int top = dravix::tools::MaxLevel(code);
                for (int r = 0; r < kRows; ++r) {
                    column[static_cast<std::size_t>(r)] = (r * 7 + block) % (2 * top + 1) - top;
                }
                w.Column(code, column);
            } else {
                w.Code(0);
            }
        }
    }
    return w.Finish();
}

// Long columns of the two-zeros codings whose pair of zeros lies across
// the 16-row pieces a long column is read in (rows 15 and 16), in two
// blocks.
Bytes ZeroPairAcrossPieces() {
    constexpr int kRows = 21;
    std::vector<int> column(kRows, 1);
    column[15] = 0;
    column[16] = 0;
    for (int r = 17; r < kRows; ++r) column[static_cast<std::size_t>(r)] = -1;
    AcmWriter w;
    w.Header(2 * 4 * kRows, 1, 22050, 2, kRows);
    for (int block = 0; block < 2; ++block) {
        w.BlockHead(4, 33);
        for (const int code : {17, 20, 23, 26}) w.Column(code, column);
    }
    return w.Finish();
}

Bytes HeaderOnly(std::uint32_t samples, int levels, int rows) {
    AcmWriter w;
    w.Header(samples, 1, 22050, levels, rows);
    return w.Finish();
}

Bytes BadHeader(std::uint32_t magic, std::uint8_t version) {
    AcmWriter w;
    w.RawHeader(magic, version, 100, 1, 22050, 0x0101);
    return w.Finish();
}

Bytes Cut(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

Bytes Text(const std::string& text) { return {text.begin(), text.end()}; }

Bytes Concat(Bytes first, const Bytes& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

void Write(const std::filesystem::path& path, const Bytes& bytes) { dravix::tools::WriteFile(path.string(), bytes); }

// A seed whose mode byte asks for a kernel or thread comparison, with byte
// `free` (one that only seeds request sizes) changed until the whole seed
// passes the comparison gate, so that it compares.
Bytes Gated(Bytes seed, std::size_t free) {
    for (int tries = 0; tries < 256 && !PassesComparisonGate(seed); ++tries) ++seed[free];
    if (!PassesComparisonGate(seed)) {
        std::cerr << "dravix_fuzz_make_corpus: no value of byte " << free << " passes the comparison gate\n";
        std::exit(1);
    }
    return seed;
}

// Whether a decode or structured seed's mode byte asks for a comparison.
bool AsksForComparison(const Bytes& seed) { return !seed.empty() && seed[0] / 3 % 16 >= 12; }

// Descriptions for the structured target (structured_fuzz.cpp has their
// layout): mode, shape, rows, blocks, trim, SFAD, cut, seed, then blocks
// of head, column codes and a level seed.
struct Block {
    int power;
    std::uint16_t step;
    std::vector<int> codes;
};
Bytes Description(int mode, int levels, int form, int rows, int sfad, int cut, const std::vector<Block>& blocks) {
    Bytes d = {static_cast<std::uint8_t>(mode),
               static_cast<std::uint8_t>(levels | form << 4),
               static_cast<std::uint8_t>((rows - 1) & 0xFF),
               static_cast<std::uint8_t>(3 | ((rows - 1) >> 8) << 4),
               5,
               static_cast<std::uint8_t>(sfad),
               static_cast<std::uint8_t>(cut),
               static_cast<std::uint8_t>(mode * 37 + levels),
               static_cast<std::uint8_t>(blocks.size())};
    for (const Block& b : blocks) {
        d.push_back(static_cast<std::uint8_t>(b.power));
        d.push_back(static_cast<std::uint8_t>(b.step & 0xFF));
        d.push_back(static_cast<std::uint8_t>(b.step >> 8));
        d.push_back(static_cast<std::uint8_t>(b.codes.size() - 1));
        for (const int code : b.codes) d.push_back(static_cast<std::uint8_t>(code));
        d.push_back(static_cast<std::uint8_t>(b.codes.size() * 13 + 1));
    }
    return d;
}

std::vector<std::pair<std::string, Bytes>> StructuredSeeds() {
    // Modes: variant + 3 * kernel pick (36 worker threads, 39 scalar, 42
    // SSE2, 45 AVX2).
    std::vector<std::pair<std::string, Bytes>> seeds;
    const std::vector<std::vector<int>> codeSets = {{0, 3, 4, 5, 6, 7, 8, 9},
                                                    {10, 11, 12, 13, 14, 15, 16, 17},
                                                    {18, 19, 20, 21, 22, 23, 24, 26},
                                                    {27, 29, 17, 20, 23, 26, 19, 22}};
    for (std::size_t i = 0; i < codeSets.size(); ++i) {
        const int mode = 36 + 3 * static_cast<int>(i % 4);
        seeds.emplace_back("codes" + std::to_string(i),
                           Description(mode, 3, 0, 6, 0, 0, {{5, 300, codeSets[i]}, {2, 7, codeSets[i]}}));
    }
    for (const int stop : {1, 2, 25, 28, 30, 31}) {
        seeds.emplace_back("stop" + std::to_string(stop),
                           Description(0, 2, 0, 4, 0, 0, {{3, 11, {21, stop}}, {3, 11, {19}}}));
    }
    seeds.emplace_back("raw16", Description(1 + 42, 2, 0, 3, 0, 0, {{1, 5, {31}}, {2, 9, {5, 31}}, {2, 9, {22}}}));
    seeds.emplace_back("raw8", Description(2 + 45, 1, 0, 5, 0, 0, {{1, 5, {31}}, {2, 9, {29, 31}}}));
    for (const int levels : {0, 1, 7, 10, 12, 15}) {
        seeds.emplace_back("levels" + std::to_string(levels),
                           Description(36 + 3 * (levels % 4), levels, 0, 2, 0, 0, {{6, 1000, {22, 0, 6, 29}}}));
    }
    // Six levels (the first three fused in the widest kernel) with a few
    // rows and in two passes, with every kernel compared; more levels, whose
    // fused pairs of levels lie elsewhere; four and five levels with passes
    // too short for the last three levels' segments.
    for (const int mode : {36, 39, 42, 45}) {
        seeds.emplace_back("levels6_rows32_" + std::to_string(mode),
                           Description(mode, 6, 0, 32, 0, 0, {{5, 300, {22, 0, 29}}, {3, 40, {21, 6}}}));
    }
    seeds.emplace_back("levels6_rows3", Description(45, 6, 0, 3, 0, 0, {{6, 1000, {22, 6, 29}}, {2, 9, {19}}}));
    seeds.emplace_back("levels8_rows8", Description(45, 8, 0, 8, 0, 0, {{6, 500, {24, 29}}}));
    seeds.emplace_back("levels9_rows4", Description(42, 9, 0, 4, 0, 0, {{6, 500, {21, 0}}}));
    seeds.emplace_back("levels4_rows3", Description(42, 4, 0, 3, 0, 0, {{4, 70, {22, 19}}, {4, 70, {6}}}));
    seeds.emplace_back("levels5_rows1", Description(43, 5, 0, 1, 0, 0, {{4, 70, {22, 19}}, {4, 70, {6}}}));
    seeds.emplace_back("long_rows", Description(42, 0, 0, 1000, 0, 0, {{4, 77, {24}}, {4, 77, {7}}}));
    // On worker threads: long prefix-coded columns, which the scanner skips
    // eight rows at a time.
    const std::vector<int> prefixCodes = {17, 18, 20, 21, 23, 24, 26, 27};
    seeds.emplace_back("parallel_prefix0",
                       Description(36, 0, 0, 40, 0, 0, {{3, 5, prefixCodes}, {3, 5, prefixCodes}, {4, 9, {0, 24}}}));
    seeds.emplace_back("parallel_prefix3",
                       Description(37, 3, 0, 16, 0, 0, {{3, 5, prefixCodes}, {2, 5, prefixCodes}, {2, 9, {31}}}));
    for (int form = 10; form <= 15; ++form) {
        seeds.emplace_back("header" + std::to_string(form), Description(0, 4, form, 3, 0, 0, {{2, 3, {18}}}));
    }
    for (int kind = 0; kind < 4; ++kind) {
        seeds.emplace_back("sfad" + std::to_string(kind),
                           Description(kind % 3, 2, 0, 4, 0xC0 + 4 * (kind + 1) + kind, 0, {{2, 3, {20, 27}}}));
    }
    for (const int cut : {40, 128, 250}) {
        seeds.emplace_back("cut" + std::to_string(cut), Description(cut % 3, 3, 0, 5, 0, cut, {{5, 99, {24, 16, 27}}}));
    }
    return seeds;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: dravix_fuzz_make_corpus <corpus dir>\n";
        return 2;
    }
    using dravix::tools::WithSfad;
    const Bytes everyCoding = EveryCoding();
    const std::vector<Seed> seeds = {
        {"every_coding", everyCoding, Variant::None},
        {"every_coding_mono", everyCoding, Variant::None, true},
        {"every_coding_levcorp", everyCoding, Variant::Levcorp},
        {"every_coding_rus", everyCoding, Variant::Rus},
        {"packed_past_end", PackedPastEnd(), Variant::None},
        {"stop_1", StopThenBlock(1), Variant::None},
        {"stop_2", StopThenBlock(2), Variant::None, true},
        {"stop_25", StopThenBlock(25), Variant::None},
        {"stop_28_levcorp", StopThenBlock(28), Variant::Levcorp},
        {"stop_30_rus", StopThenBlock(30), Variant::Rus},
        {"stop_31", StopThenBlock(31), Variant::None},
        {"stop_31_levcorp", StopThenBlock(31), Variant::Levcorp},
        {"raw16_levels0", RawBlock(true, 0, 5), Variant::Levcorp},
        {"raw16_levels2", RawBlock(true, 2, 3), Variant::Levcorp},
        {"raw8_levels1", RawBlock(false, 1, 4), Variant::Rus},
        {"raw_no_variant", RawBlock(true, 0, 3), Variant::None},
        {"raw16_cut", Cut(RawBlock(true, 2, 3), 30), Variant::Levcorp},
        {"long_rows_level2", LongRows(2, 600), Variant::None, true},
        {"long_rows_level0", LongRows(0, 3000), Variant::None},
        {"levels1", WideLevels(1, 9), Variant::None},
        {"levels7", WideLevels(7, 16), Variant::None},
        {"levels10", WideLevels(10, 2), Variant::None},
        {"levels15", WideLevels(15, 1), Variant::None, true},
        {"cut_in_column", Cut(everyCoding, 40), Variant::None},
        {"cut_in_head", Cut(everyCoding, 15), Variant::Rus},
        {"header_count0", HeaderOnly(0, 7, 16), Variant::None},
        {"header_silence", HeaderOnly(5000, 5, 9), Variant::None, true},
        {"header_rows0", HeaderOnly(10, 3, 0), Variant::None},
        {"header_too_many", HeaderOnly(1u << 30, 2, 2), Variant::None},
        {"header_magic_only", Bytes{0x97, 0x28, 0x03, 0x01}, Variant::None},
        {"bad_version", BadHeader(0x032897, 2), Variant::None},
        {"bad_magic", BadHeader(0x032896, 1), Variant::None},
        {"sfad16", WithSfad(StopThenBlock(25), 16), Variant::None, false, false},
        {"sfad0_levcorp", WithSfad(RawBlock(true, 0, 5), 0), Variant::Levcorp, false, false},
        {"sfad_past_end", Cut(WithSfad(HeaderOnly(8, 1, 1), 40), 30), Variant::None, false, false},
        {"sfad_short", Text("SFAD\x01\x02"), Variant::None, false, false},
        {"reversed_tag", Concat(Text("DAFS"), HeaderOnly(8, 1, 1)), Variant::None, false, false},
        {"three_bytes", Bytes{0x97, 0x28, 0x03}, Variant::None, false, false},
        // Six levels and more, where the widest views are walked in fused
        // levels; as many seeds as the API ways, so that the long sounds
        // below keep their ways.
        {"levels6", WideLevels(6, 3), Variant::None},
        {"levels6_passes", LongRows(6, 62), Variant::None},
        {"zero_pair_across_pieces", ZeroPairAcrossPieces(), Variant::None},
        {"levels8", WideLevels(8, 7), Variant::Levcorp},
        {"levels6_two_passes", LongRows(6, 31), Variant::None},
    };
    // For the API target only: long sounds to seek in. The API target takes
    // its seek targets from the stream's last ten bytes (16-bit fractions,
    // the last pair first): these pick a backward seek to past the first
    // checkpoint, a forward one, the past-the-end offset, a seek just past
    // the checkpoint and the failing read function's failure point half-way.
    const Bytes seekPicks = {0x00, 0x80, 0x40, 0xCD, 0x10, 0x00, 0x00, 0x80, 0x00, 0xF6};
    const std::vector<Seed> apiSeeds = {
        {"long_sound_ends", Concat(LongSound(80 * 1024 + 333), seekPicks), Variant::None},
        {"long_sound_levcorp", Concat(LongSound(80 * 1024 + 333), seekPicks), Variant::Levcorp},
        {"long_sound_past_budget", Concat(LongSound(600000), seekPicks), Variant::Rus},
    };

    const std::filesystem::path root = argv[1];
    const std::filesystem::path decode = root / "dravix_decode_fuzz";
    const std::filesystem::path convert = root / "dravix_convert_fuzz";
    const std::filesystem::path api = root / "dravix_api_fuzz";
    const std::filesystem::path structured = root / "dravix_structured_fuzz";
    for (const auto& dir : {decode, convert, api, structured}) std::filesystem::create_directories(dir);
    std::size_t decodeSeeds = 0;
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        const Seed& seed = seeds[i];
        const auto variant = static_cast<std::uint8_t>(seed.variant);
        if (seed.streamOnly) {
            const int compareKernels = i % 2 == 0 ? 3 * (12 + static_cast<int>(i / 2 % 4)) : 0;
            Bytes d = {static_cast<std::uint8_t>(variant + compareKernels), static_cast<std::uint8_t>(i * 31 + 7)};
            d.insert(d.end(), seed.file.begin(), seed.file.end());
            Write(decode / seed.name, AsksForComparison(d) ? Gated(d, 1) : d);
            ++decodeSeeds;
        }
        // Options: 0 none, 1 -m, 2 -l, 3 -r.
        const int option = seed.variant != Variant::None ? variant + 1 : seed.mono ? 1 : 0;
        Bytes c = {static_cast<std::uint8_t>(option + (i % 2 == 1 ? 4 : 0))};
        c.insert(c.end(), seed.file.begin(), seed.file.end());
        Write(convert / seed.name, c);
    }
    // The API seeds: every seed once more, behind the variant and way byte
    // (ways 0 and 1 are both the memory seeks).
    constexpr std::uint8_t kApiWays[] = {0, 2, 3, 4, 5};
    std::size_t apiSeedCount = 0;
    for (const std::vector<Seed>* list : {&seeds, &apiSeeds}) {
        for (const Seed& seed : *list) {
            const std::uint8_t way = kApiWays[apiSeedCount % std::size(kApiWays)];
            Bytes a = {static_cast<std::uint8_t>(static_cast<std::uint8_t>(seed.variant) + 3 * way)};
            a.insert(a.end(), seed.file.begin(), seed.file.end());
            Write(api / seed.name, a);
            ++apiSeedCount;
        }
    }
    const auto descriptions = StructuredSeeds();
    for (const auto& [name, description] : descriptions) {
        Write(structured / name, AsksForComparison(description) ? Gated(description, 7) : description);
    }
    std::cout << descriptions.size() << " structured seeds, " << decodeSeeds << " decode seeds, " << seeds.size()
              << " convert seeds, " << apiSeedCount << " API seeds in " << root.string() << "\n";
    return 0;
}
