/*
 * Chooses how one column of coefficients is stored, and stores it. The chooser rounds the real
 * targets once, tries a few codings on those rounded levels, and keeps the cheapest by weighted
 * squared error plus lambda times bits. The bit counter and the writer then work from integer
 * levels and a code alone. Bit costs are worked out in the trials, the counter and the writer
 * separately, so a change to a coding's layout has to be made in all of them. A chooser keeps its
 * working arrays between calls, and a trial reads what the current call has put there.
 */
#include "encoder/column_coder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dravix::encoder {
namespace {

// The prefix-coded codings: whether they have the two-zero-rows code, their
// largest magnitude and the bits of a level of each magnitude.
struct PrefixCoding {
    int code;
    bool zeroPair;
    int maxMag;
    // These counts include the leading marker bits and must equal what PutPrefixLevel writes.
    // Level 2 in kCodeMag3ZeroPair is three marker bits plus a two-bit field, hence 5.
    std::array<int, 5> bits;  // bits[m] for |level| = m, m >= 1
};

// TryPrefix takes an index into this table, not a code, and Choose walks the table by that index.
constexpr std::array<PrefixCoding, 8> kPrefixCodings = {{
    {kCodeMag1ZeroPair, true, 1, {0, 3, 0, 0, 0}},
    {kCodeMag1, false, 1, {0, 2, 0, 0, 0}},
    {kCodeMag2ZeroPair, true, 2, {0, 4, 4, 0, 0}},
    {kCodeMag2, false, 2, {0, 3, 3, 0, 0}},
    {kCodeMag3ZeroPair, true, 3, {0, 4, 5, 5, 0}},
    {kCodeMag3, false, 3, {0, 3, 4, 4, 0}},
    {kCodeMag4ZeroPair, true, 4, {0, 5, 5, 5, 5}},
    {kCodeMag4, false, 4, {0, 4, 4, 4, 4}},
}};

// Gives null for a code that is not prefix-coded. ColumnBits and WriteColumn dereference the
// result directly, so they must have dealt with the zero, linear and packed codes first.
const PrefixCoding* FindPrefix(int code) {
    for (const PrefixCoding& coding : kPrefixCodings) {
        if (coding.code == code) return &coding;
    }
    return nullptr;
}

// A packed coding stores a group of rows as one number: three base-3 digits have 27 values and fit
// 5 bits, three base-5 digits have 125 and two base-11 digits 121, both fitting 7 bits. The three
// helpers below treat any code they don't recognise as base 11, so they only make sense once
// IsPacked holds.
bool IsPacked(int code) { return code == kCodeBase3 || code == kCodeBase5 || code == kCodeBase11; }
int PackedBase(int code) { return code == kCodeBase3 ? 3 : code == kCodeBase5 ? 5 : 11; }
int PackedGroup(int code) { return code == kCodeBase11 ? 2 : 3; }
int PackedBits(int code) { return code == kCodeBase3 ? 5 : 7; }

// The field that selects a level among the codes of one magnitude class.
std::uint32_t Field(int code, int level) {
    // Zero has no field, so the positive levels move down by one to close the gap: in the
    // magnitude-2 codings -2, -1, 1, 2 become 0, 1, 2, 3. A level of 0 must not get here.
    const auto u = [](int v) { return static_cast<std::uint32_t>(v); };
    switch (code) {
        case kCodeMag1ZeroPair:
        case kCodeMag1:
            return level < 0 ? 0u : 1u;
        case kCodeMag2ZeroPair:
        case kCodeMag2:
            return u(level < 0 ? level + 2 : level + 1);  // -2 -1 1 2
        case kCodeMag3ZeroPair:
        case kCodeMag3:
            if (level == -1 || level == 1) return level < 0 ? 0u : 1u;
            return u(level < 0 ? level + 3 : level);  // -3 -2 2 3
        default:
            return u(level < 0 ? level + 4 : level + 3);  // -4 .. -1 1 .. 4
    }
}

// One nonzero level of a prefix coding, as (value, bit count).
void PutPrefixLevel(BitSink& sink, int code, int level) {
    // The sink sends the lowest bit first, so the marker sits in the low bits and the field above
    // it. Level 2 in kCodeMag3ZeroPair has field 2 and is written as 7 + (2 << 3) = 23 in 5 bits.
    // With a zero-pair code, a first bit of 0 means a zero pair, 1 then 0 a single zero, and 1
    // then 1 a nonzero level.
    const std::uint32_t f = Field(code, level);
    switch (code) {
        case kCodeMag1ZeroPair: sink.Put(0b11u | f << 2, 3); break;
        case kCodeMag1: sink.Put(0b1u | f << 1, 2); break;
        case kCodeMag2ZeroPair: sink.Put(0b11u | f << 2, 4); break;
        case kCodeMag2: sink.Put(0b1u | f << 1, 3); break;
        case kCodeMag3ZeroPair:
            // The third bit tells the short form for -1 and 1, with a one-bit field, from the long
            // form for magnitudes 2 and 3, with a two-bit field.
            if (level == -1 || level == 1) {
                sink.Put(0b011u | f << 3, 4);
            } else {
                sink.Put(0b111u | f << 3, 5);
            }
            break;
        case kCodeMag3:
            if (level == -1 || level == 1) {
                sink.Put(0b01u | f << 2, 3);
            } else {
                sink.Put(0b11u | f << 2, 4);
            }
            break;
        case kCodeMag4ZeroPair: sink.Put(0b11u | f << 2, 5); break;
        default: sink.Put(0b1u | f << 1, 4); break;  // kCodeMag4
    }
}

// Rounds half away from zero; values are far inside the int range.
inline int RoundToInt(double x) { return static_cast<int>(x < 0.0 ? x - 0.5 : x + 0.5); }

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

bool IsColumnCode(int code) {
    if (code == kCodeZero) return true;
    if (code >= kCodeLinear3 && code <= kCodeLinear16) return true;
    return FindPrefix(code) != nullptr || IsPacked(code);
}

// For a linear coding the code number is also the width in bits, so code 4 spans -8 to 7. Prefix
// and packed ranges are symmetric, base 11 giving -5 to 5. The code must be one that IsColumnCode
// accepts, since anything else ends up as base 11.
int MinLevel(int code) {
    if (code == kCodeZero) return 0;
    if (code >= kCodeLinear3 && code <= kCodeLinear16) return -(1 << (code - 1));
    if (const PrefixCoding* coding = FindPrefix(code)) return -coding->maxMag;
    return -(PackedBase(code) / 2);
}

int MaxLevel(int code) {
    if (code == kCodeZero) return 0;
    if (code >= kCodeLinear3 && code <= kCodeLinear16) return (1 << (code - 1)) - 1;
    if (const PrefixCoding* coding = FindPrefix(code)) return coding->maxMag;
    return PackedBase(code) / 2;
}

// Returns -1 when the code is unknown or a level lies outside its range. The kCodeBits that
// WriteColumn puts in front of the column are not counted.
std::int64_t ColumnBits(int code, const int* levels, int rows) {
    if (!IsColumnCode(code)) return -1;
    const int lo = MinLevel(code);
    const int hi = MaxLevel(code);
    // This check also keeps the magnitude used as an index into coding.bits within the table.
    for (int r = 0; r < rows; ++r) {
        if (levels[r] < lo || levels[r] > hi) return -1;
    }
    if (code == kCodeZero) return 0;
    if (code <= kCodeLinear16) return std::int64_t{code} * rows;
    if (IsPacked(code)) {
        const int group = PackedGroup(code);
        // A partly filled last group costs as much as a full one: 16 rows in base 3 take 6 groups,
        // or 30 bits.
        return std::int64_t{PackedBits(code)} * ((rows + group - 1) / group);
    }
    const PrefixCoding& coding = *FindPrefix(code);
    std::int64_t bits = 0;
    // Zeros are paired greedily from the top, exactly as WriteColumn does. In kCodeMag1ZeroPair
    // the levels 0, 0, 0, 1 cost 1 for the pair, 2 for the single zero and 3 for the 1, together 6
    // bits.
    for (int r = 0; r < rows; ++r) {
        const int level = levels[r];
        if (level != 0) {
            bits += coding.bits[static_cast<std::size_t>(std::abs(level))];
        } else if (!coding.zeroPair) {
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

// Nothing is checked here: the code must be valid and every level within its range, which
// ColumnBits can confirm beforehand.
void WriteColumn(BitSink& sink, int code, const int* levels, int rows) {
    sink.Put(static_cast<std::uint32_t>(code), kCodeBits);
    if (code == kCodeZero) return;
    if (code <= kCodeLinear16) {
        // The bias makes the lowest level 0, so no sign is stored: with code 4 the bias is 8, and
        // levels -8 to 7 become 0 to 15.
        const int bias = 1 << (code - 1);
        for (int r = 0; r < rows; ++r) sink.Put(static_cast<std::uint32_t>(levels[r] + bias), code);
        return;
    }
    if (IsPacked(code)) {
        const int base = PackedBase(code);
        const int group = PackedGroup(code);
        const int middle = base / 2;
        for (int r = 0; r < rows; r += group) {
            std::uint32_t value = 0;
            std::uint32_t scale = 1;
            for (int k = 0; k < group; ++k) {
                // The first row is the lowest digit. In base 5 the levels 1, -2, 0 give digits 3,
                // 0, 2 and the value 3 + 0*5 + 2*25 = 53. Places past the last row are filled with
                // the digit for level 0.
                const int digit = r + k < rows ? levels[r + k] + middle : middle;
                value += static_cast<std::uint32_t>(digit) * scale;
                scale *= static_cast<std::uint32_t>(base);
            }
            sink.Put(value, PackedBits(code));
        }
        return;
    }
    const PrefixCoding& coding = *FindPrefix(code);
    for (int r = 0; r < rows; ++r) {
        const int level = levels[r];
        if (level != 0) {
            PutPrefixLevel(sink, code, level);
        } else if (!coding.zeroPair) {
            sink.Put(0, 1);
        } else if (r + 1 == rows || levels[r + 1] == 0) {
            sink.Put(0, 1);  // two zero rows (or the last row)
            // At the last row this steps past the end, which simply finishes the loop.
            ++r;
        } else {
            sink.Put(0b01u, 2);  // "1 0": one zero row
        }
    }
}

// The two programme arrays have one entry more than there are rows because entry i stands for the
// first i rows. err_ holds five values per row, for magnitudes 0 to 4.
ColumnChooser::ColumnChooser(int rows)
    : rows_(rows),
      trial_(static_cast<std::size_t>(rows)),
      rounded_(static_cast<std::size_t>(rows)),
      dp_(static_cast<std::size_t>(rows) + 1),
      step_(static_cast<std::size_t>(rows) + 1),
      nonzero_(static_cast<std::size_t>(rows)),
      err_(5 * static_cast<std::size_t>(rows)) {}

// Every level costs the same number of bits here, so the rounded level, clamped to the allowed
// range, is the best choice for each row. Needs rounded_ as filled by Choose.
ColumnChooser::Trial ColumnChooser::TryFixed(int code, const double* t, double weight, double lambda,
                                             int minLevel, int maxLevel, int* out) {
    // std::clamp needs lo <= hi. Every coding's range contains 0, so this holds as long as
    // minLevel <= 0 <= maxLevel.
    const int lo = std::max(MinLevel(code), minLevel);
    const int hi = std::min(MaxLevel(code), maxLevel);
    double distortion = 0.0;
    for (int r = 0; r < rows_; ++r) {
        const int q = std::clamp(rounded_[static_cast<std::size_t>(r)], lo, hi);
        out[r] = q;
        const double e = t[r] - q;
        distortion += e * e;
    }
    std::int64_t bits = 0;
    if (code != kCodeZero) {
        if (code <= kCodeLinear16) {
            bits = std::int64_t{code} * rows_;
        } else {
            const int group = PackedGroup(code);
            bits = std::int64_t{PackedBits(code)} * ((rows_ + group - 1) / group);
        }
    }
    return {weight * distortion + lambda * static_cast<double>(bits), bits};
}

// Needs rounded_ and err_ as filled by Choose. The weight is already inside err_, which is why the
// parameter goes unused.
ColumnChooser::Trial ColumnChooser::TryPrefix(int codingIndex, const double* t, double /*weight*/,
                                              double lambda, int maxLevel, int* out) {
    const PrefixCoding& coding = kPrefixCodings[static_cast<std::size_t>(codingIndex)];
    const int top = std::min(coding.maxMag, maxLevel);
    std::array<double, 5> bitCost{};
    for (int m = 1; m <= top; ++m) bitCost[static_cast<std::size_t>(m)] = lambda * coding.bits[static_cast<std::size_t>(m)];
    // The best nonzero level of each row: its magnitude rounded (within the
    // coding's range) or one nearer zero. err_ holds weight * (|t| - m)^2.
    const auto bestNonzero = [&](int r, double& cost) {
        const double* e = err_.data() + 5 * static_cast<std::size_t>(r);
        // A level rounded to 0 is lifted to 1, because the caller compares the result with the
        // zero row itself. maxLevel must be at least 1 for the range to exist.
        int m = std::clamp(rounded_[static_cast<std::size_t>(r)] < 0 ? -rounded_[static_cast<std::size_t>(r)]
                                                                     : rounded_[static_cast<std::size_t>(r)],
                           1, top);
        cost = e[m] + bitCost[static_cast<std::size_t>(m)];
        // A shorter code can outweigh a larger error. With weight 1, lambda 0.1 and kCodeMag3, a
        // target of 1.52 costs 0.2304 + 0.4 as level 2 but 0.2704 + 0.3 as level 1, so 1 is taken.
        if (m > 1) {
            const double c = e[m - 1] + bitCost[static_cast<std::size_t>(m - 1)];
            if (c < cost) {
                cost = c;
                --m;
            }
        }
        return t[r] < 0 ? -m : m;
    };

    // Without a zero-pair code no row affects another's cost, so each is decided alone, and a tie
    // goes to zero.
    if (!coding.zeroPair) {
        double total = 0.0;
        std::int64_t bits = 0;
        for (int r = 0; r < rows_; ++r) {
            const double zeroCost = err_[5 * static_cast<std::size_t>(r)] + lambda;
            double cost;
            const int q = bestNonzero(r, cost);
            if (cost < zeroCost) {
                out[r] = q;
                bits += coding.bits[static_cast<std::size_t>(q < 0 ? -q : q)];
                total += cost;
            } else {
                out[r] = 0;
                bits += 1;
                total += zeroCost;
            }
        }
        return {total, bits};
    }

    // Zero-pair codings: a small dynamic programme over the rows, where a
    // zero row costs 2 bits alone and two zero rows cost 1 bit together (as
    // does a zero at the last row).
    std::vector<double>& f = dp_;
    std::vector<std::uint8_t>& how = step_;  // 0: zero row, 1: nonzero row, 2: zero pair
    // f[i] is the least cost of the first i rows, and how[i] is the step that ended there.
    f[0] = 0.0;
    for (int r = 0; r < rows_; ++r) {
        const std::size_t i = static_cast<std::size_t>(r) + 1;
        const double zeroErr = err_[5 * static_cast<std::size_t>(r)];
        double nonzeroCost;
        nonzero_[static_cast<std::size_t>(r)] = bestNonzero(r, nonzeroCost);
        const double zeroCost = zeroErr + lambda * (r + 1 == rows_ ? 1.0 : 2.0);
        if (nonzeroCost < zeroCost) {
            f[i] = f[i - 1] + nonzeroCost;
            how[i] = 1;
        } else {
            f[i] = f[i - 1] + zeroCost;
            how[i] = 0;
        }
        if (r >= 1) {
            // The pair replaces the steps of both rows, so it builds on f[i - 2] and pays for one
            // bit. With weight 1, lambda 0.1 and two targets of 0.2 before the last row, two
            // single zeros cost 0.48 and the pair 0.18.
            const double pair = f[i - 2] + zeroErr + err_[5 * static_cast<std::size_t>(r - 1)] + lambda;
            if (pair < f[i]) {
                f[i] = pair;
                how[i] = 2;
            }
        }
    }
    // Trace back.
    std::int64_t bits = 0;
    // how[i] describes the step that ends at row i - 1, so the path can only be read from the last
    // row back, a pair moving two rows at once.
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
            bits += coding.bits[static_cast<std::size_t>(q < 0 ? -q : q)];
            r -= 1;
        } else {
            out[r - 1] = 0;
            // Must match the forward pass, where a lone zero costs one bit at the last row and two
            // elsewhere.
            bits += r == rows_ ? 1 : 2;
            r -= 1;
        }
    }
    return {f[static_cast<std::size_t>(rows_)], bits};
}

// On return levels holds the levels of the winning code, ready for WriteColumn. The clamped count
// covers rows whose rounded target fell outside minLevel to maxLevel, whichever coding wins.
ColumnChooser::Choice ColumnChooser::Choose(const double* t, double weight, double lambda,
                                            int minLevel, int maxLevel, int* levels) {
    Choice best;
    int biggest = 0;
    int clamped = 0;
    int lowest = 0;
    int highest = 0;
    for (int r = 0; r < rows_; ++r) {
        int q = RoundToInt(t[r]);
        if (q > maxLevel || q < minLevel) {
            ++clamped;
            q = std::clamp(q, minLevel, maxLevel);
        }
        rounded_[static_cast<std::size_t>(r)] = q;
        biggest = std::max(biggest, std::abs(q));
        lowest = std::min(lowest, q);
        highest = std::max(highest, q);
    }

    const auto consider = [&](int code, Trial trial) {
        // A tie keeps the earlier candidate. The levels are copied out at once because the next
        // trial overwrites trial_.
        if (trial.cost < best.cost) {
            best.code = code;
            best.cost = trial.cost;
            best.bits = trial.bits;
            std::copy(trial_.begin(), trial_.end(), levels);
        }
    };

    // The all-zero column is the starting point.
    {
        double distortion = 0.0;
        for (int r = 0; r < rows_; ++r) distortion += t[r] * t[r];
        best.code = kCodeZero;
        best.cost = weight * distortion;
        best.bits = 0;
        std::fill_n(levels, trial_.size(), 0);
    }
    // The upper limit of 5 matches the test in the loop below, which tries no prefix coding more
    // than one level too narrow, and the widest reaches 4.
    if (biggest >= 1 && biggest <= 5) {
        // The prefix codings' per-row errors.
        for (int r = 0; r < rows_; ++r) {
            // Working on the magnitude lets one row of errors serve both signs; bestNonzero puts
            // the sign back.
            const double a = std::fabs(t[r]);
            double* e = err_.data() + 5 * static_cast<std::size_t>(r);
            for (int m = 0; m < 5; ++m) {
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
        for (int s = 0; s < static_cast<int>(kPrefixCodings.size()); ++s) {
            const int top = kPrefixCodings[static_cast<std::size_t>(s)].maxMag;
            // A largest level of 3 tries the codings reaching 3 and 2, a 5 only those reaching 4,
            // and a 1 only those reaching 1.
            if (biggest > top + 1 || (top != std::min(biggest, 4) && top != biggest - 1)) continue;
            consider(kPrefixCodings[static_cast<std::size_t>(s)].code,
                     TryPrefix(s, t, weight, lambda, maxLevel, trial_.data()));
        }
        // The packed codings reach 1, 2 and 5, so each upper limit here lets the largest level be
        // clamped by at most one.
        if (biggest <= 2) consider(kCodeBase3, TryFixed(kCodeBase3, t, weight, lambda, minLevel, maxLevel, trial_.data()));
        if (biggest == 2 || biggest == 3) {
            consider(kCodeBase5, TryFixed(kCodeBase5, t, weight, lambda, minLevel, maxLevel, trial_.data()));
        }
        if (biggest >= 3 && biggest <= 6) {
            consider(kCodeBase11, TryFixed(kCodeBase11, t, weight, lambda, minLevel, maxLevel, trial_.data()));
        }
        // The narrowest linear coding that holds every rounded level, and
        // the one below it.
        int k = kCodeLinear3;
        while (k < kCodeLinear16 && (lowest < MinLevel(k) || highest > MaxLevel(k))) ++k;
        consider(k, TryFixed(k, t, weight, lambda, minLevel, maxLevel, trial_.data()));
        // One code lower saves a bit in every row at the price of clamping the outliers. With 16
        // rows and lambda 0.1 it wins if the added weighted error is below 1.6.
        if (k > kCodeLinear3) consider(k - 1, TryFixed(k - 1, t, weight, lambda, minLevel, maxLevel, trial_.data()));
    }

    best.clamped = clamped;
    return best;
}

}  // namespace dravix::encoder
