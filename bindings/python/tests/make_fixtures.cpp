// SPDX-License-Identifier: MIT
// Writes the ACM streams of the Python package's tests into a folder, with
// a manifest.txt of one line per stream: its name, the variant it is read
// with, and its kind: "clean" (every block complete), "raw" (raw blocks of
// a localization) or "damaged" (a block stops on a bad code, blocks follow).
//
//   dravix_python_fixtures DIR
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "tests/library/streams.h"
#include "tests/support/acm_writer.h"

namespace {

using dravix::testing::RandomStream;
using dravix::testing::StreamShape;
using dravix::tools::AcmWriter;

constexpr int kLevels = 4;  // 16 columns
constexpr int kRows = 64;   // 1024 values per block
constexpr std::uint32_t kBlockSize = (1u << kLevels) * kRows;

// Blocks of 8-bit linear columns from a fixed generator, enough for count
// samples; the last block is cut by the count.
std::vector<std::uint8_t> Tone(std::uint32_t count, std::uint16_t channels, std::uint16_t rate, std::uint32_t seed) {
    AcmWriter w;
    w.Header(count, channels, rate, kLevels, kRows);
    for (std::uint32_t done = 0; done < count; done += kBlockSize) dravix::tools::NoiseBlock(w, kLevels, kRows, seed);
    return w.Finish();
}

// Good blocks, one that stops on a bad code in its third column, and good
// blocks after it: the samples from the stopped block on are damaged (a
// stereo header: the block's first sample begins frame 5 * 1024 / 2).
std::vector<std::uint8_t> Damaged(std::uint32_t goodBlocks, std::uint32_t blocksAfter) {
    AcmWriter w;
    std::uint32_t seed = 99;
    const std::uint32_t count = (goodBlocks + 1 + blocksAfter) * kBlockSize;
    w.Header(count, 2, 22050, kLevels, kRows);
    for (std::uint32_t b = 0; b < goodBlocks; ++b) dravix::tools::NoiseBlock(w, kLevels, kRows, seed);
    w.BlockHead(3, 700);
    for (int c = 0; c < 2; ++c) w.Column(dravix::tools::kLinear3 + 5, std::vector<int>(kRows, 5));
    w.Code(1);
    for (std::uint32_t b = 0; b < blocksAfter; ++b) dravix::tools::NoiseBlock(w, kLevels, kRows, seed);
    return w.Finish();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: dravix_python_fixtures DIR\n";
        return 2;
    }
    const std::string dir = argv[1];
    std::ofstream manifest(dir + "/manifest.txt");
    const auto put = [&](const std::string& name, const std::vector<std::uint8_t>& bytes, const char* variant,
                         const char* kind) {
        dravix::tools::WriteFile(dir + "/" + name, bytes);
        manifest << name << ' ' << variant << ' ' << kind << '\n';
    };

    put("tone-mono.acm", Tone(50000, 1, 22050, 1), "standard", "clean");
    put("tone-sfad.acm", dravix::tools::WithSfad(Tone(50000, 1, 22050, 1), 300), "standard", "clean");
    put("tone-stereo.acm", Tone(2 * 30001, 2, 44100, 2), "standard", "clean");
    // A count that ends inside a frame.
    put("tone-stereo-odd.acm", Tone(2 * 20000 + 1, 2, 11025, 3), "standard", "clean");
    put("tone-long.acm", Tone(600000, 1, 22050, 4), "standard", "clean");

    // Every geometry, with columns of every coding (a stereo header).
    std::uint32_t seed = 500;
    for (StreamShape shape : dravix::testing::EveryGeometry(3000)) {
        shape.StopPercent = 0;
        put("geometry-" + std::to_string(shape.Levels) + "-" + std::to_string(shape.Rows) + ".acm",
            RandomStream(shape, ++seed), "standard", "clean");
    }

    // Raw blocks of the localizations.
    for (const int width : {16, 8}) {
        StreamShape shape;
        shape.Levels = 5;
        shape.Rows = 9;
        shape.MinSamples = 20000;
        shape.StopPercent = 30;
        shape.RawBlocks = true;
        shape.RawWidth = width;
        put(width == 16 ? "levcorp.acm" : "rus.acm", RandomStream(shape, 77u + static_cast<std::uint32_t>(width)),
            width == 16 ? "levcorp" : "rus", "raw");
    }

    put("damaged.acm", Damaged(5, 4), "standard", "damaged");
    manifest.close();
    if (!manifest) {
        std::cerr << "cannot write " << dir << "/manifest.txt\n";
        return 1;
    }
    return 0;
}
