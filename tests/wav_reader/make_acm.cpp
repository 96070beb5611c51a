// SPDX-License-Identifier: MIT
// Writes an ACM fixture for the WAV reader check and prints the number of
// samples a complete conversion of it must write:
//   dravix_make_acm tone PATH       600000 samples, every one delivered
//   dravix_make_acm early-end PATH  40000 declared; 5 blocks of 1024 then two
//                                   blocks that stop at a bad code at once
#include <cstdint>
#include <iostream>
#include <string>

#include "tests/support/acm_writer.h"

namespace {

constexpr int kLevels = 4;  // 16 columns
constexpr int kRows = 64;   // 1024 values per block
constexpr std::uint32_t kBlockSize = (1u << kLevels) * kRows;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: dravix_make_acm tone|early-end PATH\n";
        return 2;
    }
    const std::string kind = argv[1];
    dravix::tools::AcmWriter w;
    std::uint32_t seed = 12345;
    std::uint32_t written = 0;
    if (kind == "tone") {
        const std::uint32_t count = 600000;
        w.Header(count, 1, 22050, kLevels, kRows);
        for (std::uint32_t done = 0; done < count; done += kBlockSize)
            dravix::tools::NoiseBlock(w, kLevels, kRows, seed);
        written = count;
    } else if (kind == "early-end") {
        w.Header(40000, 1, 22050, kLevels, kRows);
        for (int block = 0; block < 5; ++block) dravix::tools::NoiseBlock(w, kLevels, kRows, seed);
        // The first bad block ends the read that is under way; the second
        // starts the next read and ends the conversion.
        for (int block = 0; block < 2; ++block) {
            w.BlockHead(0, 0);
            w.Code(1);
        }
        written = 5 * kBlockSize;
    } else {
        std::cerr << "unknown fixture " << kind << "\n";
        return 2;
    }
    dravix::tools::WriteFile(argv[2], w.Finish());
    std::cout << written << "\n";
    return 0;
}
