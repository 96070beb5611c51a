// SPDX-License-Identifier: MIT
#include "encoder/analysis.h"

#include <algorithm>
#include <array>
#include <utility>

namespace dravix::encoder {

namespace {

// AnalyseLevel for N columns at once, each on its own: the recursions are
// chains of dependent multiplications, and N of them side by side keep the
// processor busy while each waits.
template <std::size_t N>
void AnalyseColumns(const std::array<const double*, N>& u, std::size_t pairs, const std::array<double*, N>& x0,
                    const std::array<double*, N>& x1) {
    constexpr double a = kAnalysisPole;
    // The butterfly itself with zero history, then the causal factor
    // 1 / (1 + a z^-1).
    std::array<double, N> prev0{};
    std::array<double, N> prev1{};
    std::array<double, N> f0{};
    std::array<double, N> f1{};
    for (std::size_t i = 0; i < pairs; ++i) {
        for (std::size_t k = 0; k < N; ++k) {
            const double u0 = u[k][2 * i];
            const double u1 = u[k][2 * i + 1];
            const double v0 = u0 + prev0[k] + 2.0 * prev1[k];
            const double v1 = 2.0 * u0 - u1 - prev1[k];
            prev0[k] = u0;
            prev1[k] = u1;
            f0[k] = v0 - a * f0[k];
            f1[k] = v1 - a * f1[k];
            x0[k][i] = f0[k];
            x1[k][i] = f1[k];
        }
    }
    // The anticausal factor 1 / (1 + z^-1 / a) = a z / (1 + a z):
    //   w[n] = a (f[n + 1] - w[n + 1]).
    std::array<double, N> next0{};  // f[n + 1]
    std::array<double, N> next1{};
    std::array<double, N> w0{};  // w[n + 1]
    std::array<double, N> w1{};
    for (std::size_t n = pairs; n-- > 0;) {
        for (std::size_t k = 0; k < N; ++k) {
            w0[k] = a * (next0[k] - w0[k]);
            w1[k] = a * (next1[k] - w1[k]);
            next0[k] = x0[k][n];
            next1[k] = x1[k][n];
            x0[k][n] = w0[k];
            x1[k][n] = w1[k];
        }
    }
}

// Columns j to j + N - 1 of a level `width` columns wide whose columns are
// `length` values long, from `from` into `to`.
template <std::size_t N>
void AnalyseGroup(const double* from, double* to, std::size_t j, std::size_t width, std::size_t length) {
    const std::size_t pairs = length / 2;
    std::array<const double*, N> u{};
    std::array<double*, N> x0{};
    std::array<double*, N> x1{};
    for (std::size_t k = 0; k < N; ++k) {
        u[k] = from + (j + k) * length;
        x0[k] = to + (j + k) * pairs;
        x1[k] = to + (j + k + width) * pairs;
    }
    AnalyseColumns<N>(u, pairs, x0, x1);
}

}  // namespace

void AnalyseLevel(const double* u, std::size_t pairs, double* x0, double* x1) {
    AnalyseColumns<1>({u}, pairs, {x0}, {x1});
}

void AnalyseTree(std::vector<double>& signal, int levels, std::size_t rows, std::vector<double>& leaves,
                 const ColumnRunner& run) {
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
        const double* from = in->data();
        double* to = out->data();
        // Two columns go together where there are two (a level is 1, 2,
        // 4, ... wide; more at once gain nothing on x86-64).
        const std::size_t together = std::min<std::size_t>(width, 2);
        const auto group = [=](std::size_t g) {
            if (together == 2) {
                AnalyseGroup<2>(from, to, 2 * g, width, length);
            } else {
                AnalyseGroup<1>(from, to, g, width, length);
            }
        };
        const std::size_t groups = width / together;
        if (run && groups > 1) {
            run(groups, group);
        } else {
            for (std::size_t g = 0; g < groups; ++g) group(g);
        }
        std::swap(in, out);
    }
    if (in != &leaves) leaves.swap(signal);
}

}  // namespace dravix::encoder
