// SPDX-License-Identifier: MIT
#include <cstdio>
#include <dravix/dravix.hpp>
#include <vector>

int main(int argc, char** argv) try {
    if (argc < 2) return 2;
    dravix::Decoder decoder = dravix::Decoder::open_file(argv[1]);
    std::vector<std::int16_t> buffer(4096);
    std::size_t total = 0;
    while (std::size_t n = decoder.read(buffer)) total += n;  // use buffer[0..n) here
    std::printf("%d channels, %d Hz, %zu samples\n", decoder.channels(), decoder.rate(), total);
} catch (const dravix::Error& error) {
    // The decoder is already destroyed here, so only the exception can supply the message.
    std::fprintf(stderr, "Error: %s\n", error.what());
    return 1;
}
