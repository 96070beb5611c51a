// SPDX-License-Identifier: MIT
// Writes the ACM inputs of the dravix-batch tests:
//   make_batch_acm tone PATH SAMPLES CHANNELS RATE [SFAD]
//       SAMPLES sample values in blocks of 8-bit linear columns from a fixed
//       generator, the header stating CHANNELS and RATE; with SFAD, behind an
//       SFAD prefix of that many bytes
//   make_batch_acm early-end PATH [DECLARED BLOCKS]
//       DECLARED samples declared (default 40000), BLOCKS blocks of 1024
//       delivered (default 5), then a block that stops at a bad code
//   make_batch_acm localized PATH
//       Levels 0, Rows 3, one column coded 31 with the raw 16-bit values
//       0x0001, 0xFFFF, 0x1234: the samples 1, -1, 0x1234 read as Levcorp,
//       256, 0, -256 as RUS (three bytes 01 00 FF), and a stop otherwise
#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/acm_writer.h"

namespace {

constexpr int kLevels = 4;  // 16 columns
constexpr int kRows = 64;   // 1024 values per block
constexpr std::uint32_t kBlockSize = (1u << kLevels) * kRows;

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    dravix::tools::AcmWriter w;
    std::uint32_t seed = 2024;
    if (args.size() >= 5 && args[0] == "tone") {
        const auto count = static_cast<std::uint32_t>(std::stoul(args[2]));
        w.Header(count, static_cast<std::uint16_t>(std::stoul(args[3])),
                 static_cast<std::uint16_t>(std::stoul(args[4])), kLevels, kRows);
        for (std::uint32_t done = 0; done < count; done += kBlockSize)
            dravix::tools::NoiseBlock(w, kLevels, kRows, seed);
        auto bytes = w.Finish();
        if (args.size() >= 6) bytes = dravix::tools::WithSfad(bytes, static_cast<std::uint32_t>(std::stoul(args[5])));
        dravix::tools::WriteFile(args[1], bytes);
        return 0;
    }
    if ((args.size() == 2 || args.size() == 4) && args[0] == "early-end") {
        const auto declared = args.size() == 4 ? static_cast<std::uint32_t>(std::stoul(args[2])) : 40000u;
        const auto blocks = args.size() == 4 ? std::stoul(args[3]) : 5ul;
        w.Header(declared, 1, 22050, kLevels, kRows);
        for (unsigned long block = 0; block < blocks; ++block) dravix::tools::NoiseBlock(w, kLevels, kRows, seed);
        for (int block = 0; block < 2; ++block) {
            w.BlockHead(0, 0);
            w.Code(1);
        }
        dravix::tools::WriteFile(args[1], w.Finish());
        return 0;
    }
    if (args.size() == 2 && args[0] == "localized") {
        w.Header(3, 1, 22050, 0, 3);
        w.BlockHead(0, 0);
        w.Code(31);
        for (const std::uint16_t raw : {std::uint16_t{0x0001}, std::uint16_t{0xFFFF}, std::uint16_t{0x1234}})
            w.Raw16(raw);
        dravix::tools::WriteFile(args[1], w.Finish());
        return 0;
    }
    std::cerr << "usage: make_batch_acm tone PATH SAMPLES CHANNELS RATE [SFAD] | early-end PATH [DECLARED BLOCKS] | "
                 "localized PATH\n";
    return 2;
}
