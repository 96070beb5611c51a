#include "encoder/analysis.h"

#include <utility>

namespace dravix::encoder {

void AnalyseLevel(const double* u, std::size_t pairs, double* x0, double* x1) {
    constexpr double a = kAnalysisPole;
    // The butterfly itself with zero history, then the causal factor
    // 1 / (1 + a z^-1).
    double prev0 = 0.0;
    double prev1 = 0.0;
    double f0 = 0.0;
    double f1 = 0.0;
    for (std::size_t i = 0; i < pairs; ++i) {
        const double u0 = u[2 * i];
        const double u1 = u[2 * i + 1];
        const double v0 = u0 + prev0 + 2.0 * prev1;
        const double v1 = 2.0 * u0 - u1 - prev1;
        prev0 = u0;
        prev1 = u1;
        f0 = v0 - a * f0;
        f1 = v1 - a * f1;
        x0[i] = f0;
        x1[i] = f1;
    }
    // The anticausal factor 1 / (1 + z^-1 / a) = a z / (1 + a z):
    //   w[n] = a (f[n + 1] - w[n + 1]).
    double next0 = 0.0;  // f[n + 1]
    double next1 = 0.0;
    double w0 = 0.0;  // w[n + 1]
    double w1 = 0.0;
    for (std::size_t n = pairs; n-- > 0;) {
        w0 = a * (next0 - w0);
        w1 = a * (next1 - w1);
        next0 = x0[n];
        next1 = x1[n];
        x0[n] = w0;
        x1[n] = w1;
    }
}

void AnalyseTree(std::vector<double>& signal, int levels, std::size_t rows,
                 std::vector<double>& leaves, const ColumnRunner& run) {
    const std::size_t columns = std::size_t{1} << levels;
    leaves.resize(rows * columns);
    if (levels == 0) {
        std::copy(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(rows), leaves.begin());
        return;
    }
    // Level k has 2^(L-k) columns of rows * 2^k values; its column j splits
    // into columns j and j + 2^(L-k) of the level below.
    std::vector<double>* in = &signal;
    std::vector<double>* out = &leaves;
    for (int k = levels; k >= 1; --k) {
        const std::size_t width = columns >> k;
        const std::size_t length = rows << k;
        const std::size_t pairs = length / 2;
        const double* from = in->data();
        double* to = out->data();
        const auto column = [=](std::size_t j) {
            AnalyseLevel(from + j * length, pairs, to + j * pairs, to + (j + width) * pairs);
        };
        if (run && width > 1) {
            run(width, column);
        } else {
            for (std::size_t j = 0; j < width; ++j) column(j);
        }
        std::swap(in, out);
    }
    if (in != &leaves) leaves.swap(signal);
}

}  // namespace dravix::encoder
