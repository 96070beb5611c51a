// SPDX-License-Identifier: MIT
// The amplitude table rewrites only the layers whose step changes. Block
// heads drawn from a few steps (so that a step often repeats, and a layer
// often gets back a step it held before another one) must leave the table
// exactly as a plain table that rewrites the whole range at every head.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "decode/amp_table.h"

namespace dravix {
namespace {

// The table as the format defines it: all of -2^p .. 2^p - 1 written at
// every head.
class PlainTable {
public:
    PlainTable() : entries_(65536, 0) {}
    void Rebuild(std::uint32_t power, std::uint16_t step) {
        const std::int32_t n = 1 << power;
        for (std::int32_t i = -n; i < n; ++i) {
            entries_[static_cast<std::size_t>(i + 32768)] =
                static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(i) * step));
        }
    }
    std::int16_t operator[](std::int32_t i) const { return entries_[static_cast<std::size_t>(i + 32768)]; }

private:
    std::vector<std::int16_t> entries_;
};

struct HeadsCase {
    const char* name;
    std::vector<std::uint16_t> steps;  // the steps the heads draw from
};

class AmpTableHeads : public ::testing::TestWithParam<HeadsCase> {};

TEST_P(AmpTableHeads, EqualsATableRewrittenWhole) {
    const HeadsCase& c = GetParam();
    std::mt19937 rng(77);
    AmpTable table;
    PlainTable plain;
    for (int head = 0; head < 300; ++head) {
        const auto power = static_cast<std::uint32_t>(rng() % 2 == 0 ? rng() % 16 : rng() % 4);
        const std::uint16_t step = c.steps[rng() % c.steps.size()];
        table.Rebuild(power, step);
        plain.Rebuild(power, step);
        if (head % 30 != 29) continue;
        for (std::int32_t i = -32768; i < 32768; ++i) {
            ASSERT_EQ(table[i], plain[i]) << "after head " << head << ", entry " << i;
        }
    }
}

// Step 0 is what a new table holds: a first head with step 0 must leave it
// all zero, and one after another step must write the zeros.
INSTANTIATE_TEST_SUITE_P(Steps, AmpTableHeads,
                         ::testing::Values(HeadsCase{"OneStep", {0x1234}}, HeadsCase{"ZeroAndOne", {0, 1}},
                                           HeadsCase{"ThreeSteps", {0, 0x8000, 0xFFFF}},
                                           HeadsCase{"Many", {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 0x7FFF}}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace dravix
