// SPDX-License-Identifier: MIT
// Random ACM streams for the library's tests, written with the project's
// stream writer: blocks of random heads and columns of every coding, some
// stopped by a code (or, for the localization variants, raw blocks; in the
// standard variant the first such block is damage), and a sample count that
// cuts the last block or runs past the data.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <vector>

#include "tests/support/acm_writer.h"

namespace dravix::testing {

struct StreamShape {
    int Levels = 0;
    int Rows = 1;
    std::uint32_t MinSamples = 0;  // at least this many samples of blocks
    int StopPercent = 5;           // blocks stopped by a code
    int StopFromPercent = 0;       // none in the first this much of the blocks
    bool RawBlocks = false;        // stops are raw blocks of this width (16 or 8)
    int RawWidth = 16;
};

inline std::vector<std::uint8_t> RandomStream(const StreamShape& shape, std::uint32_t seed,
                                              std::uint32_t* sampleCount = nullptr) {
    std::mt19937 random(seed);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const int columns = 1 << shape.Levels;
    const std::uint32_t blockSize = static_cast<std::uint32_t>(columns * shape.Rows);
    const std::uint32_t blocks = shape.MinSamples / blockSize + 3;
    // Cut the last block, or declare a few blocks more than the data holds.
    const std::uint32_t count =
        pick(0, 3) == 0 ? (blocks + 2) * blockSize
                        : (blocks - 1) * blockSize + static_cast<std::uint32_t>(pick(1, static_cast<int>(blockSize)));
    if (sampleCount != nullptr) *sampleCount = count;

    static constexpr int kFillers[] = {0,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14,
                                       15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 29};
    static constexpr int kStops[] = {1, 2, 25, 28, 30, 31};
    tools::AcmWriter w;
    w.Header(count, 2, 22050, shape.Levels, shape.Rows);
    std::vector<int> levels(static_cast<std::size_t>(shape.Rows));
    for (std::uint32_t b = 0; b < blocks; ++b) {
        w.BlockHead(pick(0, 15), static_cast<std::uint16_t>(pick(0, 65535)));
        const bool mayStop = b * 100 >= blocks * static_cast<std::uint32_t>(shape.StopFromPercent);
        const int stopAt = mayStop && pick(0, 99) < shape.StopPercent ? pick(0, columns - 1) : columns;
        for (int c = 0; c < stopAt; ++c) {
            const int code = kFillers[pick(0, static_cast<int>(std::size(kFillers)) - 1)];
            const int max = tools::MaxLevel(code);
            for (int& level : levels) level = pick(-max, max);
            w.Column(code, levels);
        }
        if (stopAt == columns) continue;
        if (shape.RawBlocks && pick(0, 2) != 0) {
            w.Code(tools::kRaw);
            for (std::uint32_t i = 0; i < blockSize; ++i) {
                w.Bits(static_cast<std::uint32_t>(pick(0, (1 << shape.RawWidth) - 1)), shape.RawWidth);
            }
        } else {
            w.Code(kStops[pick(0, shape.RawBlocks ? 4 : 5)]);
        }
    }
    return w.Finish();
}

// Geometries of every level count, with one, a few and many rows.
inline std::vector<StreamShape> EveryGeometry(std::uint32_t minSamples) {
    std::vector<StreamShape> shapes;
    for (int levels = 0; levels <= 15; ++levels) {
        std::vector<int> done;
        for (const int rows : {1, 2 + levels % 3, (2048 >> levels) + 1}) {
            if (std::find(done.begin(), done.end(), rows) != done.end()) continue;
            done.push_back(rows);
            StreamShape s;
            s.Levels = levels;
            s.Rows = rows;
            s.MinSamples = minSamples;
            shapes.push_back(s);
        }
    }
    return shapes;
}

}  // namespace dravix::testing
