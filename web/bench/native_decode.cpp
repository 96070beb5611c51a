// SPDX-License-Identifier: MIT
// dravix-web-native-decode: the native library's side of the web tests and
// benchmark. It decodes an ACM file from memory with the library, as the
// WebAssembly module does, on the calling thread.
//
//   dravix-web-native-decode [--variant standard|levcorp|rus] FILE
//       the samples to standard output (16-bit, little-endian)
//   dravix-web-native-decode [--variant ...] --repeat N FILE
//       decodes N times and prints each run's milliseconds, one a line
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dravix/dravix.hpp"

int main(int argc, char** argv) {
    dravix::OpenOptions options;
    int repeat = 0;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--variant" && i + 1 < argc) {
            const std::string v = argv[++i];
            options.variant = v == "levcorp" ? dravix::Variant::Levcorp
                              : v == "rus"   ? dravix::Variant::Rus
                                             : dravix::Variant::Standard;
        } else if (arg == "--repeat" && i + 1 < argc) {
            repeat = std::atoi(argv[++i]);
        } else {
            path = arg;
        }
    }
    if (path.empty()) {
        std::fprintf(stderr, "usage: dravix-web-native-decode [--variant V] [--repeat N] FILE\n");
        return 2;
    }
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        if (repeat <= 0) {
            dravix::Decoder decoder = dravix::Decoder::open_memory(bytes, options);
            std::vector<std::int16_t> samples(65536);
            while (const std::size_t n = decoder.read(samples)) {
                std::fwrite(samples.data(), sizeof samples[0], n, stdout);
            }
            return 0;
        }
        std::vector<std::int16_t> samples;
        for (int run = 0; run < repeat; ++run) {
            const auto start = std::chrono::steady_clock::now();
            dravix::Decoder decoder = dravix::Decoder::open_memory(bytes, options);
            samples.resize(decoder.sample_count());
            std::size_t total = 0;
            while (total < samples.size()) {
                const std::size_t n = decoder.read({samples.data() + total, samples.size() - total});
                if (n == 0) break;
                total += n;
            }
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
            std::printf("%.3f\n", took.count());
        }
        return 0;
    } catch (const dravix::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
