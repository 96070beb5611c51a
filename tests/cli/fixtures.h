// SPDX-License-Identifier: MIT
// Small ACM streams whose samples are worked out by hand from the format.
//
// Most blocks start with AmpPower 15 and AmpStep 1, so that the amplitude
// table holds A(i) = i over its whole range, and code columns with the
// 16-bit linear filler: the row value is then u - 32768 for the 16 bits u.
// With Levels 0 there is no transform and the sample is that value.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/acm_writer.h"

namespace dravix::testing::fixtures {

using Bytes = std::vector<std::uint8_t>;
using Samples = std::vector<std::int16_t>;

// Levels 0, Rows 4, one block: the samples are the coded values.
inline Bytes Level0() {
    tools::AcmWriter w;
    w.Header(4, 1, 22050, 0, 4);
    w.BlockHead(15, 1);
    w.Column(16, {1, -2, 300, -32768});
    return w.Finish();
}
inline const Samples kLevel0Samples = {1, -2, 300, -32768};

// Levels 1, Rows 1, two blocks (5, 7) and (1, 2). The transform, memory at
// zero: level 1 turns (5, 7) into (5, 2*5 - 0 - 7) = (5, 3) with state
// (5, 7); the offset step adds 1 to both: (6, 4). The next block gives
// (5 + 2*7 + 1, 2*1 - 7 - 2) + 1 = (21, -6). Shifted right by 1: 3, 2,
// 10, -3. The second block's columns use the one-bit-level fillers
// (A(+1) = 1, A(+2) = 2).
inline Bytes Level1() {
    tools::AcmWriter w;
    w.Header(4, 1, 22050, 1, 1);
    w.BlockHead(15, 1);
    w.Column(16, {5});
    w.Column(16, {7});
    w.BlockHead(15, 1);
    w.Column(18, {1});
    w.Column(21, {2});
    return w.Finish();
}
inline const Samples kLevel1Samples = {3, 2, 10, -3};

// A Levcorp-style file: Levels 0, Rows 3, the first column coded 31 and
// three raw 16-bit values 0x0001, 0xFFFF, 0x1234.
//  -l: the raw values are the samples: 1, -1, 0x1234.
//  -r: code 31 reads three raw bytes instead, the next 24 bits: 01, 00,
//      FF; each becomes byte * 256: 256, 0, 0xFF00 = -256.
//  no option: the warning, the first block stops, nothing is written.
inline Bytes Localized() {
    tools::AcmWriter w;
    w.Header(3, 1, 22050, 0, 3);
    w.BlockHead(0, 0);
    w.Code(31);
    w.Raw16(0x0001);
    w.Raw16(0xFFFF);
    w.Raw16(0x1234);
    return w.Finish();
}
inline const Samples kLocalizedLevcorp = {1, -1, 0x1234};
inline const Samples kLocalizedRus = {256, 0, -256};

// A stream with `sampleCount` samples of Levels 0, Rows 1 whose first
// block's column code is `code`, followed by a good block.
inline Bytes FirstCode(int code, std::uint32_t sampleCount = 2) {
    tools::AcmWriter w;
    w.Header(sampleCount, 1, 22050, 0, 1);
    w.BlockHead(15, 1);
    w.Code(code);
    w.BlockHead(15, 1);
    w.Column(16, {9});
    return w.Finish();
}

}  // namespace dravix::testing::fixtures
