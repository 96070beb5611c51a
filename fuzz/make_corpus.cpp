// Writes the seed corpus of the fuzz targets with the project's ACM writer:
//   dravix_fuzz_make_corpus <dir>
// makes <dir>/dravix_decode_fuzz/ and <dir>/dravix_convert_fuzz/. Each seed
// is a small file that reaches one part of the format: every filler family,
// the transform at several level counts, raw blocks, the SFAD prefix, bad
// codes, short and refused headers. A decode seed is the mode byte and the
// request-size byte followed by the file; a convert seed is the option byte
// followed by the file.
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tools/acm_writer.h"

namespace {

using dravix::tools::AcmWriter;
using Bytes = std::vector<std::uint8_t>;

struct Seed {
    std::string name;
    Bytes file;
    std::uint8_t mode;    // decode target: 0 normal, 1 Levcorp, 2 RUS
    std::uint8_t option;  // convert target: 0 none, 1 -m, 2 -l, 3 -r
};

// One block of Levels 4 (16 columns) and 7 rows with every filler family.
Bytes EveryFiller() {
    AcmWriter w;
    w.Header(2 * 16 * 7, 2, 22050, 4, 7);
    w.BlockHead(4, 300);
    const std::vector<int> small = {-1, 0, 1, 0, 0, 1, -1};
    w.Column(0, {});
    w.Column(3, {-4, 3, 0, 1, -1, 2, -2});
    w.Column(8, {-128, 127, 0, 5, -5, 64, -64});
    w.Column(16, {-32768, 32767, 0, 1, -1, 12345, -12345});
    w.Column(17, small);
    w.Column(18, small);
    w.Column(19, small);
    w.Column(20, {-2, 2, 0, 0, 1, -1, 0});
    w.Column(21, {-2, 2, 0, 1, -1, 0, 2});
    w.Column(22, {-2, 2, 0, 1, -1, 0, 2});
    w.Column(23, {-3, 3, 0, 0, 1, -1, 2});
    w.Column(24, {-3, 3, 0, 1, -1, -2, 2});
    w.Column(26, {-4, 4, 0, 0, 1, -3, 3});
    w.Column(27, {-4, 4, 0, 1, -1, 2, -2});
    w.Column(29, {-5, 5, 0, 1, -1, 4, -4});
    w.Column(0, {});
    return w.Finish();  // the second block comes from zero bits: silence
}

Bytes TransformExample() {
    AcmWriter w;
    w.Header(4, 1, 22050, 2, 1);
    w.BlockHead(15, 1);
    for (int v : {10, 20, 30, 40}) w.Column(16, {v});
    return w.Finish();
}

Bytes TwoBlocksLevelOne() {
    AcmWriter w;
    w.Header(4, 1, 22050, 1, 1);
    w.BlockHead(3, 1);
    w.Column(4, {5});
    w.Column(4, {7});
    w.BlockHead(3, 1);
    w.Column(18, {1});
    w.Column(21, {2});
    return w.Finish();
}

Bytes RawBlock(bool sixteen, int levels, int rows) {
    AcmWriter w;
    const int size = (1 << levels) * rows;
    w.Header(static_cast<std::uint32_t>(2 * size), 1, 22050, levels, rows);
    w.BlockHead(0, 0);
    w.Code(31);
    for (int i = 0; i < size; ++i) {
        if (sixteen) {
            w.Raw16(static_cast<std::uint16_t>(i * 4099 + 1));
        } else {
            w.Raw8(static_cast<std::uint8_t>(i * 37 + 1));
        }
    }
    // The second block is coded: a raw code at a later column.
    w.BlockHead(2, 7);
    std::vector<int> column(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) column[static_cast<std::size_t>(r)] = r % 2 == 0 ? -16 : 15;
    w.Column(5, column);
    if (levels > 0) {
        w.Code(31);
        for (int i = 0; i < size; ++i) w.Raw16(static_cast<std::uint16_t>(i));
    }
    return w.Finish();
}

Bytes LongRows(int levels, int rows) {
    AcmWriter w;
    const int columns = 1 << levels;
    w.Header(static_cast<std::uint32_t>(columns * rows), 1, 22050, levels, rows);
    w.BlockHead(2, 1000);
    std::vector<int> levelsOfColumn(static_cast<std::size_t>(rows));
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r) levelsOfColumn[static_cast<std::size_t>(r)] = (r * 7 + c * 3) % 5 - 2;
        w.Column(c % 2 == 0 ? 22 : 21, levelsOfColumn);
    }
    return w.Finish();
}

Bytes BadCodeThenBlock(int badCode) {
    AcmWriter w;
    w.Header(64, 1, 22050, 3, 4);
    w.BlockHead(1, 50);
    w.Column(18, {1, -1, 0, 1});
    w.Column(24, {3, -3, 1, 0});
    w.Code(badCode);
    w.BlockHead(3, 9);
    for (int c = 0; c < 8; ++c) w.Column(27, {4, -4, c % 4, 0});
    return w.Finish();
}

// Only the first 48 columns are written; the rest of the block comes from
// the zero bits past the end (code 0).
Bytes WideLevels(int levels, int rows) {
    AcmWriter w;
    const int columns = 1 << levels;
    const int written = columns < 48 ? columns : 48;
    w.Header(static_cast<std::uint32_t>(columns * rows + 3), 2, 44100, levels, rows);
    w.BlockHead(6, 257);
    std::vector<int> column(static_cast<std::size_t>(rows));
    for (int c = 0; c < written; ++c) {
        for (int r = 0; r < rows; ++r) column[static_cast<std::size_t>(r)] = (c + r) % 64 - 32;
        w.Column(c % 3 == 0 ? 6 : c % 3 == 1 ? 29 : 0, c % 3 == 1 ? std::vector<int>(column.size(), c % 11 - 5) : column);
    }
    return w.Finish();
}

Bytes HeaderOnly(std::uint32_t samples, int levels, int rows) {
    AcmWriter w;
    w.Header(samples, 1, 22050, levels, rows);
    return w.Finish();
}

Bytes BadVersion() {
    AcmWriter w;
    w.RawHeader(0x032897, 2, 100, 1, 22050, 0x0101);
    return w.Finish();
}

Bytes Truncated(Bytes bytes, std::size_t length) {
    bytes.resize(length);
    return bytes;
}

void Write(const std::filesystem::path& path, const Bytes& bytes) {
    dravix::tools::WriteFile(path.string(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: dravix_fuzz_make_corpus <corpus dir>\n";
        return 2;
    }
    const std::filesystem::path root = argv[1];
    const std::vector<Seed> seeds = {
        {"every_filler", EveryFiller(), 0, 0},
        {"every_filler_levcorp", EveryFiller(), 1, 2},
        {"transform_example", TransformExample(), 0, 1},
        {"two_blocks_level1", TwoBlocksLevelOne(), 0, 0},
        {"raw16_levcorp", RawBlock(true, 0, 5), 1, 2},
        {"raw16_levels2", RawBlock(true, 2, 3), 1, 2},
        {"raw8_rus", RawBlock(false, 1, 4), 2, 3},
        {"raw_no_mode", RawBlock(true, 0, 3), 0, 0},
        {"long_rows_level2", LongRows(2, 600), 0, 1},
        {"long_rows_level0", LongRows(0, 3000), 0, 0},
        {"bad_code_25", BadCodeThenBlock(25), 0, 0},
        {"bad_code_30_levcorp", BadCodeThenBlock(30), 1, 2},
        {"bad_code_1_rus", BadCodeThenBlock(1), 2, 3},
        {"levels10", WideLevels(10, 2), 0, 0},
        {"levels15", WideLevels(15, 1), 0, 1},
        {"levels7", WideLevels(7, 16), 0, 0},
        {"sfad16", dravix::tools::WithSfad(TwoBlocksLevelOne(), 16), 0, 1},
        {"sfad0", dravix::tools::WithSfad(TransformExample(), 0), 1, 2},
        {"header_count0", HeaderOnly(0, 7, 16), 0, 0},
        {"header_silence", HeaderOnly(5000, 5, 9), 0, 1},
        {"header_rows0", HeaderOnly(10, 3, 0), 0, 0},
        {"header_too_many", HeaderOnly(1u << 30, 2, 2), 0, 0},
        {"bad_version", BadVersion(), 0, 0},
        {"four_bytes", Truncated(HeaderOnly(9, 1, 1), 4), 0, 0},
        {"cut_in_block", Truncated(EveryFiller(), 40), 0, 0},
    };

    const std::filesystem::path decode = root / "dravix_decode_fuzz";
    const std::filesystem::path convert = root / "dravix_convert_fuzz";
    std::filesystem::create_directories(decode);
    std::filesystem::create_directories(convert);
    for (const Seed& seed : seeds) {
        Bytes d = {seed.mode, static_cast<std::uint8_t>(seed.name.size() * 31)};
        d.insert(d.end(), seed.file.begin(), seed.file.end());
        Write(decode / seed.name, d);
        Bytes c = {seed.option};
        c.insert(c.end(), seed.file.begin(), seed.file.end());
        Write(convert / seed.name, c);
    }
    std::cout << seeds.size() << " seeds per target in " << root.string() << "\n";
    return 0;
}
