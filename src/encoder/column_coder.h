// SPDX-License-Identifier: MIT
// Coding one column of a block: the choice among the column codings and the
// exact bits of each.
//
// A column holds one level per row; the decoder stores the amplitude
// A(level) = level * AmpStep for it. Which codings there are, the levels
// each stores and how its bits are laid out come from the one table of
// codings (decode/codings.h); this file only chooses among them and writes
// them.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "decode/codings.h"
#include "encoder/bit_sink.h"

namespace dravix::encoder {

// Names of the column codes (their codings: decode/codings.h).
enum ColumnCode : int {
    kCodeZero = 0,
    kCodeLinear3 = 3,
    kCodeLinear16 = 16,
    kCodeMag1ZeroPair = 17,
    kCodeMag1 = 18,
    kCodeBase3 = 19,
    kCodeMag2ZeroPair = 20,
    kCodeMag2 = 21,
    kCodeBase5 = 22,
    kCodeMag3ZeroPair = 23,
    kCodeMag3 = 24,
    kCodeMag4ZeroPair = 26,
    kCodeMag4 = 27,
    kCodeBase11 = 29,
};

// True for the codes that the encoder writes (every code that fills a
// column; not the codes that stop a block).
constexpr bool IsColumnCode(int code) {
    return code >= 0 && code < kCodingCount && CodingOf(code).Family != CodingFamily::Stop;
}

// The exact number of payload bits (the 5-bit code not included) that the
// coding needs for these levels, or -1 when a level is out of its range.
// Zero rows of the zero-pair codings are paired as far as they go.
std::int64_t ColumnBits(int code, const int* levels, int rows);

// Writes the 5-bit code and the payload. The levels must be in range.
void WriteColumn(BitSink& sink, int code, const int* levels, int rows);

// The choice of the cheapest coding for one column: the least of
//   weight * sum (t - level)^2 + lambda * bits
// over every coding, with the levels each coding would store (rounded,
// moved toward zero where that saves more bits than it costs, and clamped
// to the coding's range and to +-maxLevel). t are the column's values in
// units of the amplitude step.
class ColumnChooser {
public:
    explicit ColumnChooser(int rows);

    struct Choice {
        int code = kCodeZero;
        std::int64_t bits = 0;  // payload bits
        double cost = 0.0;
        int clamped = 0;  // rows more than one level beyond the limit
    };

    // levels receives the chosen levels (rows values).
    // Levels stay within minLevel .. maxLevel (the amplitude limit).
    Choice Choose(const double* t, double weight, double lambda, int minLevel, int maxLevel, int* levels);

private:
    struct Trial {
        double cost;
        std::int64_t bits;
    };
    Trial TryPrefix(int code, const double* t, double weight, double lambda, int maxLevel, int* out);
    Trial TryFixed(int code, const double* t, double weight, double lambda, int minLevel, int maxLevel, int* out);

    int rows_;
    std::vector<int> trial_;
    std::vector<int> rounded_;
    std::vector<std::uint8_t> step_;
    std::vector<int> nonzero_;
    std::vector<double> err_;  // per row: weight * (|t| - m)^2 for m = 0 .. 4
};

}  // namespace dravix::encoder
