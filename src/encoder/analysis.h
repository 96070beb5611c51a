// SPDX-License-Identifier: MIT
// The analysis that undoes the decoder's inverse transform.
//
// One level of the decoder turns a column pair (x0, x1) into a column of
// twice the height, pair by pair, with the 2 x 2 polyphase matrix
//   G(z) = [[1 + z^-1, 2 z^-1], [2, -(1 + z^-1)]]
// (the z^-1 terms are the carried state). G^2 = P(z) I with
//   P(z) = 1 + 6 z^-1 + z^-2 = (1 + a z^-1)(1 + z^-1 / a),  a = 3 - 2 sqrt 2,
// so the inverse of a level is G itself followed by a division by P. P has
// one root outside the unit circle, so that division runs as a causal
// recursion for the factor (1 + a z^-1) and an anticausal one for the other
// factor; both decay by a per step. The analysis of a whole sound runs the
// levels from the top down, every level's columns being one continuous
// signal across passes and blocks, as the decoder sees them.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace dravix::encoder {

inline constexpr double kAnalysisPole = 0.17157287525380990;  // 3 - 2 sqrt 2

// One level: u holds `pairs` pairs (u[2i], u[2i+1]); x0 and x1 receive the
// column pair whose synthesis (zero history) gives u, up to the effect of
// the missing history at the start. Beyond the end u counts as zero.
void AnalyseLevel(const double* u, std::size_t pairs, double* x0, double* x1);

// The whole tree. signal holds rows * 2^levels values in time order; on
// return leaves holds the 2^levels block columns, column c at
// [c * rows, (c + 1) * rows), row by row. signal is used as scratch.
// run(count, body) calls body(i) for every i below count, in any order and
// on any threads (the columns of a level are independent); without it they
// run in turn.
using ColumnRunner = std::function<void(std::size_t, const std::function<void(std::size_t)>&)>;
void AnalyseTree(std::vector<double>& signal, int levels, std::size_t rows, std::vector<double>& leaves,
                 const ColumnRunner& run = {});

}  // namespace dravix::encoder
