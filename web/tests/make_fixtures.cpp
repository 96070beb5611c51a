// SPDX-License-Identifier: MIT
// dravix-web-fixtures: writes the ACM streams the web tests decode, made
// with the project's stream writer, into a folder:
//
//   dravix-web-fixtures DIR
//
//   DIR/standard/   every geometry (levels 0 to 15, one, a few and many
//                   rows), five seconds of stereo, a mono header at
//                   11025 Hz, an SFAD prefix, a stream declared longer than
//                   its data, a file cut short
//   DIR/levcorp/    streams with raw blocks of 16-bit values
//   DIR/rus/        streams with raw blocks of 8-bit values
//   DIR/damaged/    standard streams a code stops in the middle, or at
//                   the start (a raw block of a localization)
//   DIR/bad/        files that are no ACM stream, or are cut short
//
// The folder's name is the variant a file is read with (damaged and bad:
// standard).
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/library/streams.h"
#include "tests/support/acm_writer.h"

namespace {

using dravix::testing::RandomStream;
using dravix::testing::StreamShape;
using dravix::tools::AcmWriter;
using dravix::tools::WriteFile;

std::string Name(const StreamShape& s) {
    std::string name = "l";
    name += std::to_string(s.Levels);
    name += 'r';
    name += std::to_string(s.Rows);
    name += ".acm";
    return name;
}

// blocks noise blocks of the geometry, then a block a stop code ends.
std::vector<std::uint8_t> StoppedStream(int levels, int rows, int blocks, std::uint32_t seed) {
    AcmWriter w;
    const std::uint32_t blockSize = (1u << levels) * static_cast<std::uint32_t>(rows);
    w.Header(blockSize * static_cast<std::uint32_t>(blocks + 4), 1, 22050, levels, rows);
    for (int b = 0; b < blocks; ++b) dravix::tools::NoiseBlock(w, levels, rows, seed);
    w.BlockHead(3, 1000);
    w.Code(dravix::tools::kZero);
    w.Code(1);  // no filler: a bad code
    // What follows the stop is never decoded as blocks.
    for (int b = 0; b < 3; ++b) dravix::tools::NoiseBlock(w, levels, rows, seed);
    return w.Finish();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: dravix-web-fixtures DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    for (const char* sub : {"standard", "levcorp", "rus", "damaged", "bad"}) {
        std::filesystem::create_directories(dir / sub);
    }
    const auto put = [&](const char* sub, const std::string& name, const std::vector<std::uint8_t>& bytes) {
        WriteFile((dir / sub / name).string(), bytes);
    };

    std::uint32_t seed = 2900;
    for (StreamShape shape : dravix::testing::EveryGeometry(3000)) {
        shape.StopPercent = 0;
        put("standard", Name(shape), RandomStream(shape, ++seed));
    }
    // Five seconds of stereo, long enough to be played and sought in.
    StreamShape stereo;
    stereo.Levels = 7;
    stereo.Rows = 17;
    stereo.MinSamples = 5 * 2 * 22050;
    stereo.StopPercent = 0;
    put("standard", "stereo-5s.acm", RandomStream(stereo, ++seed));
    for (const auto& [levels, rows] : {std::pair{3, 10}, std::pair{7, 31}, std::pair{10, 2}}) {
        StreamShape shape;
        shape.Levels = levels;
        shape.Rows = rows;
        shape.MinSamples = 20000;
        shape.StopPercent = 30;
        shape.RawBlocks = true;
        shape.RawWidth = 16;
        put("levcorp", Name(shape), RandomStream(shape, ++seed));
        shape.RawWidth = 8;
        put("rus", Name(shape), RandomStream(shape, ++seed));
    }

    // A mono header at another rate, and the same stream behind an SFAD
    // prefix.
    AcmWriter mono;
    const int levels = 4;
    const int rows = 12;
    mono.Header(5 * 16 * 12 - 7, 1, 11025, levels, rows);
    for (int b = 0; b < 5; ++b) dravix::tools::NoiseBlock(mono, levels, rows, seed);
    const std::vector<std::uint8_t> monoBytes = mono.Finish();
    put("standard", "mono-11025.acm", monoBytes);
    put("standard", "sfad.acm", dravix::tools::WithSfad(monoBytes, 300));

    // A file cut short in the middle of a block.
    std::vector<std::uint8_t> cutShort = RandomStream(stereo, ++seed);
    cutShort.resize(cutShort.size() * 3 / 5);
    put("standard", "cut-short.acm", cutShort);

    // Declared longer than the blocks it holds.
    AcmWriter longer;
    longer.Header(9 * 64 * 8, 2, 22050, 6, 8);
    for (int b = 0; b < 3; ++b) dravix::tools::NoiseBlock(longer, 6, 8, seed);
    put("standard", "declared-longer.acm", longer.Finish());

    put("damaged", "stop-in-block-3.acm", StoppedStream(5, 16, 3, seed));
    // A raw block first: read as the standard variant, the localization
    // warning, then damage from the start.
    AcmWriter raw;
    raw.Header(4 * 8 * 6, 1, 22050, 3, 6);
    raw.BlockHead(0, 0);
    raw.Code(dravix::tools::kRaw);
    for (int i = 0; i < 8 * 6; ++i) raw.Raw16(static_cast<std::uint16_t>(i * 977));
    for (int b = 0; b < 3; ++b) dravix::tools::NoiseBlock(raw, 3, 6, seed);
    put("damaged", "raw-block-first.acm", raw.Finish());
    put("damaged", "stop-in-block-1.acm", StoppedStream(2, 40, 1, seed));

    put("bad", "not-acm.acm", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 0, 0, 0, 0});
    put("bad", "empty.acm", {});
    std::vector<std::uint8_t> cut = monoBytes;
    cut.resize(9);
    put("bad", "cut-header.acm", cut);
    return 0;
}
