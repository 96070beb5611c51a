// SPDX-License-Identifier: MIT
#include "encoder/column_coder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dravix::encoder {
namespace {

// The largest magnitude of any prefix coding.
constexpr int kMaxPrefixLevel = [] {
    int top = 0;
    for (const Coding& c : kCodings) {
        if (c.Family == CodingFamily::Prefix && c.MaxLevel > top) top = c.MaxLevel;
    }
    return top;
}();

// The code of one nonzero level of a prefix coding as it is written: the
// prefix, then the field that selects the level (first bit lowest).
struct PrefixWord {
    std::uint32_t bits = 0;
    int length = 0;  // 0: the coding has no code for the level
};

constexpr PrefixWord FindPrefixWord(const Coding& coding, int level) {
    for (int g = 0; g < coding.LevelGroups; ++g) {
        const PrefixLevels& group = coding.Groups[static_cast<std::size_t>(g)];
        for (int i = 0; i < 1 << group.FieldWidth; ++i) {
            if (group.Levels[static_cast<std::size_t>(i)] == level) {
                return {group.Prefix | static_cast<std::uint32_t>(i) << group.PrefixLength,
                        group.PrefixLength + group.FieldWidth};
            }
        }
    }
    return {};
}

// kPrefixWords[code][level + kMaxPrefixLevel] for the prefix codings.
using PrefixWordRow = std::array<PrefixWord, 2 * kMaxPrefixLevel + 1>;
constexpr std::array<PrefixWordRow, kCodingCount> kPrefixWords = [] {
    std::array<PrefixWordRow, kCodingCount> words{};
    for (int code = 0; code < kCodingCount; ++code) {
        const Coding& c = CodingOf(code);
        if (c.Family != CodingFamily::Prefix) continue;
        for (int level = c.MinLevel; level <= c.MaxLevel; ++level) {
            if (level != 0) {
                words[static_cast<std::size_t>(code)][static_cast<std::size_t>(level + kMaxPrefixLevel)] =
                    FindPrefixWord(c, level);
            }
        }
    }
    return words;
}();

constexpr const PrefixWord& PrefixWordOf(int code, int level) {
    return kPrefixWords[static_cast<std::size_t>(code)][static_cast<std::size_t>(level + kMaxPrefixLevel)];
}

// The codes of one family, in code order.
struct CodeList {
    std::array<int, kCodingCount> codes{};
    int count = 0;
};

constexpr CodeList CodesOf(CodingFamily family) {
    CodeList list;
    for (int code = 0; code < kCodingCount; ++code) {
        if (CodingOf(code).Family == family) list.codes[static_cast<std::size_t>(list.count++)] = code;
    }
    return list;
}

constexpr CodeList kPrefixCodes = CodesOf(CodingFamily::Prefix);
constexpr CodeList kPackedCodes = CodesOf(CodingFamily::Packed);
// The linear codings, narrowest first.
constexpr CodeList kLinearCodes = CodesOf(CodingFamily::Linear);

// For each coding, the largest level of the next narrower member of its
// kind (same family and, for the prefix codings, the same zero-pair code);
// 0 where there is none.
constexpr std::array<int, kCodingCount> kNarrowerMaxLevel = [] {
    std::array<int, kCodingCount> narrower{};
    for (int code = 0; code < kCodingCount; ++code) {
        const Coding& c = CodingOf(code);
        for (const Coding& other : kCodings) {
            if (other.Family == c.Family && other.ZeroPair == c.ZeroPair && other.MaxLevel < c.MaxLevel &&
                other.MaxLevel > narrower[static_cast<std::size_t>(code)]) {
                narrower[static_cast<std::size_t>(code)] = other.MaxLevel;
            }
        }
    }
    return narrower;
}();

// err_ holds, per row, the errors of magnitudes 0 .. kMaxPrefixLevel.
constexpr std::size_t kErrStride = kMaxPrefixLevel + 1;

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

std::int64_t ColumnBits(int code, const int* levels, int rows) {
    if (!IsColumnCode(code)) return -1;
    const Coding& coding = CodingOf(code);
    for (int r = 0; r < rows; ++r) {
        if (levels[r] < coding.MinLevel || levels[r] > coding.MaxLevel) return -1;
    }
    if (coding.Family != CodingFamily::Prefix) return coding.FixedColumnBits(rows);
    std::int64_t bits = 0;
    for (int r = 0; r < rows; ++r) {
        const int level = levels[r];
        if (level != 0) {
            bits += PrefixWordOf(code, level).length;
        } else if (!coding.ZeroPair) {
            bits += 1;
        } else if (r + 1 == rows) {
            bits += 1;  // the two-zeros code at the last row stores one
        } else if (levels[r + 1] == 0) {
            bits += 1;
            ++r;
        } else {
            bits += 2;
        }
    }
    return bits;
}

void WriteColumn(BitSink& sink, int code, const int* levels, int rows) {
    sink.Put(static_cast<std::uint32_t>(code), kCodeBits);
    const Coding& coding = CodingOf(code);
    switch (coding.Family) {
        case CodingFamily::Linear:
            for (int r = 0; r < rows; ++r) {
                sink.Put(static_cast<std::uint32_t>(levels[r] - coding.MinLevel), coding.Width);
            }
            return;
        case CodingFamily::Packed: {
            const int middle = coding.ZeroDigit();
            for (int r = 0; r < rows; r += coding.GroupRows) {
                std::uint32_t value = 0;
                std::uint32_t scale = 1;
                for (int k = 0; k < coding.GroupRows; ++k) {
                    const int digit = r + k < rows ? levels[r + k] + middle : middle;
                    value += static_cast<std::uint32_t>(digit) * scale;
                    scale *= coding.Radix;
                }
                sink.Put(value, coding.Width);
            }
            return;
        }
        case CodingFamily::Prefix:
            for (int r = 0; r < rows; ++r) {
                const int level = levels[r];
                if (level != 0) {
                    const PrefixWord& word = PrefixWordOf(code, level);
                    sink.Put(word.bits, word.length);
                } else if (!coding.ZeroPair) {
                    sink.Put(0, 1);
                } else if (r + 1 == rows || levels[r + 1] == 0) {
                    sink.Put(0, 1);  // two zero rows (or the last row)
                    ++r;
                } else {
                    sink.Put(0b01u, 2);  // "1 0": one zero row
                }
            }
            return;
        case CodingFamily::Zero:
        case CodingFamily::Stop:
            return;
    }
}

ColumnChooser::ColumnChooser(int rows)
    : rows_(rows),
      trial_(static_cast<std::size_t>(rows)),
      rounded_(static_cast<std::size_t>(rows)),
      step_(static_cast<std::size_t>(rows) + 1),
      nonzero_(static_cast<std::size_t>(rows)),
      err_(kErrStride * static_cast<std::size_t>(rows)) {}

ColumnChooser::Trial ColumnChooser::TryFixed(int code, const double* t, double weight, double lambda, int minLevel,
                                             int maxLevel, int* out) {
    const Coding& coding = CodingOf(code);
    const int lo = std::max(coding.MinLevel, minLevel);
    const int hi = std::min(coding.MaxLevel, maxLevel);
    double distortion = 0.0;
    for (int r = 0; r < rows_; ++r) {
        const int q = std::clamp(rounded_[static_cast<std::size_t>(r)], lo, hi);
        out[r] = q;
        const double e = t[r] - q;
        distortion += e * e;
    }
    const std::int64_t bits = coding.FixedColumnBits(rows_);
    return {weight * distortion + lambda * static_cast<double>(bits), bits};
}

ColumnChooser::Trial ColumnChooser::TryPrefix(int code, const double* t, double /*weight*/, double lambda, int maxLevel,
                                              int* out) {
    const Coding& coding = CodingOf(code);
    const int top = std::min(coding.MaxLevel, maxLevel);
    // The bits of a level of each magnitude (the same for either sign).
    std::array<int, kErrStride> levelBits{};
    std::array<double, kErrStride> bitCost{};
    for (int m = 1; m <= coding.MaxLevel; ++m) levelBits[static_cast<std::size_t>(m)] = PrefixWordOf(code, m).length;
    for (int m = 1; m <= top; ++m)
        bitCost[static_cast<std::size_t>(m)] = lambda * levelBits[static_cast<std::size_t>(m)];
    // (Magnitude 0 is no nonzero level: its cost never wins below.)
    bitCost[0] = kInfinity;
    // The best nonzero level of each row: its magnitude rounded (within the
    // coding's range) or one nearer zero, chosen without branches. err_
    // holds weight * (|t| - m)^2.
    const auto bestNonzero = [&](int r, double& cost) {
        const double* e = err_.data() + kErrStride * static_cast<std::size_t>(r);
        const int rounded = rounded_[static_cast<std::size_t>(r)];
        const int m = std::min(std::max(rounded < 0 ? -rounded : rounded, 1), top);
        const double at = e[m] + bitCost[static_cast<std::size_t>(m)];
        const double nearer = e[m - 1] + bitCost[static_cast<std::size_t>(m - 1)];
        const bool down = nearer < at;
        cost = down ? nearer : at;
        const int chosen = m - static_cast<int>(down);
        return t[r] < 0 ? -chosen : chosen;
    };

    if (!coding.ZeroPair) {
        double total = 0.0;
        std::int64_t bits = 0;
        for (int r = 0; r < rows_; ++r) {
            const double zeroCost = err_[kErrStride * static_cast<std::size_t>(r)] + lambda;
            double cost;
            const int q = bestNonzero(r, cost);
            const bool nonzero = cost < zeroCost;
            out[r] = nonzero ? q : 0;
            bits += nonzero ? levelBits[static_cast<std::size_t>(q < 0 ? -q : q)] : 1;
            total += nonzero ? cost : zeroCost;
        }
        return {total, bits};
    }

    // Zero-pair codings: a small dynamic programme over the rows, where a
    // zero row costs 2 bits alone and two zero rows cost 1 bit together (as
    // does a zero at the last row).
    // The least cost of the first i rows is kept for the last two i only.
    std::vector<std::uint8_t>& how = step_;  // 0: zero row, 1: nonzero row, 2: zero pair
    // (The choices are selections, not branches: they go either way
    // from row to row.)
    double before = 0.0;  // of the rows before the last one
    double last = 0.0;    // of the rows so far
    double lastZeroErr = 0.0;
    for (int r = 0; r < rows_; ++r) {
        const std::size_t i = static_cast<std::size_t>(r) + 1;
        const double zeroErr = err_[kErrStride * static_cast<std::size_t>(r)];
        double nonzeroCost;
        nonzero_[static_cast<std::size_t>(r)] = bestNonzero(r, nonzeroCost);
        const double zeroCost = zeroErr + lambda * (r + 1 == rows_ ? 1.0 : 2.0);
        const bool nonzero = nonzeroCost < zeroCost;
        double cost = last + (nonzero ? nonzeroCost : zeroCost);
        std::uint8_t choice = nonzero ? 1 : 0;
        const double pair = r >= 1 ? before + zeroErr + lastZeroErr + lambda : kInfinity;
        const bool paired = pair < cost;
        cost = paired ? pair : cost;
        choice = paired ? 2 : choice;
        how[i] = choice;
        before = last;
        last = cost;
        lastZeroErr = zeroErr;
    }
    // Trace back.
    std::int64_t bits = 0;
    int r = rows_;
    while (r > 0) {
        const std::size_t i = static_cast<std::size_t>(r);
        if (how[i] == 2) {
            out[r - 1] = 0;
            out[r - 2] = 0;
            bits += 1;
            r -= 2;
        } else if (how[i] == 1) {
            const int q = nonzero_[i - 1];
            out[r - 1] = q;
            bits += levelBits[static_cast<std::size_t>(q < 0 ? -q : q)];
            r -= 1;
        } else {
            out[r - 1] = 0;
            bits += r == rows_ ? 1 : 2;
            r -= 1;
        }
    }
    return {last, bits};
}

ColumnChooser::Choice ColumnChooser::Choose(const double* t, double weight, double lambda, int minLevel, int maxLevel,
                                            int* levels) {
    Choice best;
    int clamped = 0;
    int lowest = 0;
    int highest = 0;
    // The rounded levels, without branches (this loop runs for every
    // column at every step tried). A value within a step of the limit
    // loses no more than rounding would; beyond that the clamp is a real
    // saturation.
    const double below = minLevel - 1.0;
    const double above = maxLevel + 1.0;
    int* const rounded = rounded_.data();
    for (int r = 0; r < rows_; ++r) {
        const double v = t[r];
        clamped += static_cast<int>(v > above) | static_cast<int>(v < below);
        const double held = std::min(std::max(v, below), above);
        // Rounded half away from zero; the values are far inside the int range.
        const int q = std::min(std::max(static_cast<int>(held + std::copysign(0.5, held)), minLevel), maxLevel);
        rounded[r] = q;
        lowest = std::min(lowest, q);
        highest = std::max(highest, q);
    }
    const int biggest = std::max(highest, -lowest);
    // The error of the all-zero column and of the rounded levels, in four
    // running sums each, so that the additions do not wait on each other.
    double zeroSums[4] = {};
    double roundedSums[4] = {};
    int row = 0;
    for (; row + 4 <= rows_; row += 4) {
        for (int k = 0; k < 4; ++k) {
            const double v = t[row + k];
            const double e = v - rounded[row + k];
            zeroSums[k] += v * v;
            roundedSums[k] += e * e;
        }
    }
    for (int k = 0; row < rows_; ++row, ++k) {
        const double e = t[row] - rounded[row];
        zeroSums[k] += t[row] * t[row];
        roundedSums[k] += e * e;
    }
    const double zeroDistortion = (zeroSums[0] + zeroSums[1]) + (zeroSums[2] + zeroSums[3]);
    const double roundedDistortion = (roundedSums[0] + roundedSums[1]) + (roundedSums[2] + roundedSums[3]);

    // A trial's levels are in trial_, or in rounded_ for a fixed-width
    // coding that holds every rounded level (nothing is clamped there).
    const auto consider = [&](int code, Trial trial, const std::vector<int>& from) {
        if (trial.cost < best.cost) {
            best.code = code;
            best.cost = trial.cost;
            best.bits = trial.bits;
            std::copy(from.begin(), from.end(), levels);
        }
    };
    const auto tryFixed = [&](int code) {
        const Coding& coding = CodingOf(code);
        if (lowest >= std::max(coding.MinLevel, minLevel) && highest <= std::min(coding.MaxLevel, maxLevel)) {
            const std::int64_t bits = coding.FixedColumnBits(rows_);
            consider(code, {weight * roundedDistortion + lambda * static_cast<double>(bits), bits}, rounded_);
        } else {
            consider(code, TryFixed(code, t, weight, lambda, minLevel, maxLevel, trial_.data()), trial_);
        }
    };

    // The all-zero column is the starting point.
    best.code = kCodeZero;
    best.cost = weight * zeroDistortion;
    best.bits = 0;
    std::fill_n(levels, trial_.size(), 0);
    if (biggest >= 1 && biggest <= kMaxPrefixLevel + 1) {
        // The prefix codings' per-row errors.
        for (int r = 0; r < rows_; ++r) {
            const double a = std::fabs(t[r]);
            double* e = err_.data() + kErrStride * static_cast<std::size_t>(r);
            for (int m = 0; m <= kMaxPrefixLevel; ++m) {
                const double d = a - m;
                e[m] = weight * d * d;
            }
        }
    }
    if (biggest == 0) {
        // Nothing rounds away from zero: no coding stores less error.
    } else {
        // Of each family (prefix codings with and without the zero-pair
        // code, packed codings) only two members can win: the narrowest
        // that holds the largest rounded level m, and the one a level
        // narrower (which clamps). A wider member stores the same levels in
        // more bits.
        const auto worthTrying = [biggest](int code) {
            const int top = CodingOf(code).MaxLevel;
            const bool narrowestHolding = top >= biggest && kNarrowerMaxLevel[static_cast<std::size_t>(code)] < biggest;
            return narrowestHolding || top == biggest - 1;
        };
        for (int i = 0; i < kPrefixCodes.count; ++i) {
            const int code = kPrefixCodes.codes[static_cast<std::size_t>(i)];
            if (worthTrying(code)) consider(code, TryPrefix(code, t, weight, lambda, maxLevel, trial_.data()), trial_);
        }
        for (int i = 0; i < kPackedCodes.count; ++i) {
            const int code = kPackedCodes.codes[static_cast<std::size_t>(i)];
            if (worthTrying(code)) tryFixed(code);
        }
        // The narrowest linear coding that holds every rounded level (the
        // widest where none does), and the one below it.
        int k = 0;
        while (k + 1 < kLinearCodes.count &&
               (lowest < CodingOf(kLinearCodes.codes[static_cast<std::size_t>(k)]).MinLevel ||
                highest > CodingOf(kLinearCodes.codes[static_cast<std::size_t>(k)]).MaxLevel)) {
            ++k;
        }
        for (int j = k; j >= 0 && j >= k - 1; --j) {
            tryFixed(kLinearCodes.codes[static_cast<std::size_t>(j)]);
        }
    }

    best.clamped = clamped;
    return best;
}

}  // namespace dravix::encoder
