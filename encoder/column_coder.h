// Coding one column of a block: the choice among the 32 column codings and
// the exact bits of each.
//
// A column holds one level per row; the decoder stores the amplitude
// A(level) = level * AmpStep for it. The codings (5-bit filler code first):
//   0        every row 0, no bits
//   3..16    FillLinear: k bits per row, levels -2^(k-1) .. 2^(k-1)-1
//   17/18    levels -1..1  (17 with a one-bit code for two zero rows)
//   20/21    levels -2..2, 23/24 levels -3..3, 26/27 levels -4..4 (same)
//   19       levels -1..1 packed three rows to 5 bits (base 3)
//   22       levels -2..2 packed three rows to 7 bits (base 5)
//   29       levels -5..5 packed two rows to 7 bits (base 11)
// The prefix codes, in stream order: "0" one zero row ("0" two zero rows and
// "1 0" one zero row for the zero-pair codings), then "1 ..." with a sign
// or a field that selects the level, negative levels first.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "encoder/bit_sink.h"

namespace dravix::encoder {

// Filler codes of the column codings.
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

inline constexpr int kCodeBits = 5;

// True for the codes that the encoder writes (every code that fills a
// column; not the codes that stop a block).
bool IsColumnCode(int code);

// The smallest and largest level a coding can store.
int MinLevel(int code);
int MaxLevel(int code);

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
        int clamped = 0;          // rows whose rounded value exceeded maxLevel
    };

    // levels receives the chosen levels (rows values).
    // Levels stay within minLevel .. maxLevel (the amplitude limit).
    Choice Choose(const double* t, double weight, double lambda, int minLevel, int maxLevel, int* levels);

private:
    struct Trial {
        double cost;
        std::int64_t bits;
    };
    Trial TryPrefix(int coding, const double* t, double weight, double lambda, int maxLevel, int* out);
    Trial TryFixed(int code, const double* t, double weight, double lambda, int minLevel, int maxLevel, int* out);

    int rows_;
    std::vector<int> trial_;
    std::vector<int> rounded_;
    std::vector<double> dp_;
    std::vector<std::uint8_t> step_;
    std::vector<int> nonzero_;
    std::vector<double> err_;  // per row: weight * (|t| - m)^2 for m = 0 .. 4
};

}  // namespace dravix::encoder
