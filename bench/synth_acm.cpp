// SPDX-License-Identifier: MIT
// dravix-bench-synth: writes an ACM stream whose block statistics resemble
// encoded audio, for measuring the converter when no encoder is at hand.
//
//   dravix-bench-synth OUT.acm [--seconds S] [--hq] [--levels L] [--rows R] [--seed N]
//
// Every block gets a loudness that drifts from block to block (with quiet
// stretches, as between words), every column a scale that falls with its
// index (energy sits in the low bands), and the levels of a column are drawn
// from a Laplace distribution of that scale. Each column is then coded with
// the cheapest filler that holds its levels, as an encoder would choose.
// --hq draws larger levels, as a finer quantiser would give.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "decode/codings.h"
#include "tests/support/acm_writer.h"

namespace {

using dravix::tools::AcmWriter;

int BitsFor(int magnitude) {
    int p = 0;
    while ((1 << p) <= magnitude) ++p;
    return p;
}

using dravix::Coding;
using dravix::CodingFamily;
using dravix::CodingOf;

// The bits of one nonzero level of a prefix coding: its group's prefix and
// field; -1 where the coding has no code for it.
long PrefixLevelBits(const Coding& coding, int level) {
    for (int g = 0; g < coding.LevelGroups; ++g) {
        const dravix::PrefixLevels& group = coding.Groups[static_cast<std::size_t>(g)];
        for (int i = 0; i < 1 << group.FieldWidth; ++i) {
            if (group.Levels[static_cast<std::size_t>(i)] == level) return group.PrefixLength + group.FieldWidth;
        }
    }
    return -1;
}

// The bits that AcmWriter::Column spends on these levels with this code, or
// -1 when the code cannot store them.
long Cost(int code, const std::vector<int>& levels) {
    const Coding& coding = CodingOf(code);
    if (coding.Family == CodingFamily::Stop) return -1;
    for (int v : levels) {
        if (v < coding.MinLevel || v > coding.MaxLevel) return -1;
    }
    if (coding.Family != CodingFamily::Prefix) {
        return static_cast<long>(coding.FixedColumnBits(static_cast<std::int32_t>(levels.size())));
    }
    long bits = 0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        const int v = levels[i];
        if (v == 0) {
            // "0": one zero row, or two for the zero-pair codings, where a
            // lone zero row is "1 0".
            if (coding.ZeroPair && (i + 1 == levels.size() || levels[i + 1] == 0)) {
                bits += 1;
                ++i;
            } else {
                bits += coding.ZeroPair ? 2 : 1;
            }
            continue;
        }
        const long levelBits = PrefixLevelBits(coding, v);
        if (levelBits < 0) return -1;
        bits += levelBits;
    }
    return bits;
}

// The codings a column may take, in the order they are tried (the first of
// equal cost wins): the zero, prefix and packed codings by code, then the
// linear codings from the narrowest.
std::vector<int> Candidates() {
    std::vector<int> codes;
    for (int code = 0; code < dravix::kCodingCount; ++code) {
        const CodingFamily family = CodingOf(code).Family;
        if (family != CodingFamily::Stop && family != CodingFamily::Linear) codes.push_back(code);
    }
    for (int code = 0; code < dravix::kCodingCount; ++code) {
        if (CodingOf(code).Family == CodingFamily::Linear) codes.push_back(code);
    }
    return codes;
}

}  // namespace

int main(int argc, char** argv) {
    std::string out;
    double seconds = 600.0;
    bool hq = false;
    int levels = 6;
    int rows = 16;
    unsigned seed = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto next = [&]() -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "%s needs a value\n", arg.c_str());
                std::exit(2);
            }
            return argv[++i];
        };
        if (arg == "--seconds")
            seconds = std::atof(next());
        else if (arg == "--hq")
            hq = true;
        else if (arg == "--levels")
            levels = std::atoi(next());
        else if (arg == "--rows")
            rows = std::atoi(next());
        else if (arg == "--seed")
            seed = static_cast<unsigned>(std::atoi(next()));
        else
            out = arg;
    }
    if (out.empty() || levels < 0 || levels > 15 || rows < 1 || rows > 4095) {
        std::fprintf(stderr,
                     "usage: dravix-bench-synth OUT.acm [--seconds S] [--hq] [--levels L] "
                     "[--rows R] [--seed N]\n");
        return 2;
    }

    const auto samples = static_cast<std::uint32_t>(seconds * 22050.0);
    const int columns = 1 << levels;
    const long blockSize = static_cast<long>(columns) * rows;
    const long blocks = (static_cast<long>(samples) + blockSize - 1) / blockSize;

    std::mt19937 random(seed);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> uniform(0.0, 1.0);

    const std::vector<int> candidates = Candidates();
    AcmWriter writer;
    writer.Header(samples, 1, 22050, levels, rows);
    double loudness = 0.0;  // log scale, drifts from block to block
    std::vector<std::vector<int>> grid(static_cast<std::size_t>(columns));
    for (long b = 0; b < blocks; ++b) {
        loudness = 0.9 * loudness + 0.45 * gauss(random);
        const bool quiet = uniform(random) < 0.12;
        const double base = (hq ? 14.0 : 2.2) * std::exp(loudness) * (quiet ? 0.05 : 1.0);
        int maxAbs = 0;
        for (int c = 0; c < columns; ++c) {
            const double fall = std::exp(-4.0 * c / columns);
            const double scale = base * fall * std::exp(0.4 * gauss(random));
            auto& column = grid[static_cast<std::size_t>(c)];
            column.assign(static_cast<std::size_t>(rows), 0);
            for (int& v : column) {
                // Laplace: a sign and an exponential magnitude.
                const double magnitude = -scale * std::log(1.0 - uniform(random));
                const int m = std::min(static_cast<int>(std::lround(magnitude)), 30000);
                v = uniform(random) < 0.5 ? -m : m;
                maxAbs = std::max(maxAbs, m);
            }
        }
        const int ampPower = std::min(15, std::max(3, BitsFor(maxAbs)));
        const auto ampStep = static_cast<std::uint16_t>(hq ? 8 + maxAbs % 5 : 40 + b % 200);
        writer.BlockHead(ampPower, ampStep);
        for (int c = 0; c < columns; ++c) {
            const auto& column = grid[static_cast<std::size_t>(c)];
            int best = -1;
            long bestCost = 0;
            for (int code : candidates) {
                // A linear coding wider than the block's amplitudes needs.
                const Coding& coding = CodingOf(code);
                if (coding.Family == CodingFamily::Linear && coding.Width - 1 > ampPower) continue;
                const long cost = Cost(code, column);
                if (cost >= 0 && (best < 0 || cost < bestCost)) {
                    best = code;
                    bestCost = cost;
                }
            }
            writer.Column(best, column);
        }
    }
    dravix::tools::WriteFile(out, writer.Finish());
    return 0;
}
