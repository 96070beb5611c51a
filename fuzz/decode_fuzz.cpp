// SPDX-License-Identifier: MIT
// Fuzz target: the ACM stream decoded from bytes in memory.
//
// Input: byte 0 picks the variant (byte 0 % 3: code 31 a bad code, a raw
// block of 16-bit values, a raw block of 8-bit values) and whether the
// stream is decoded once more with one transform kernel or on worker
// threads (byte 0 / 3 % 16: 13 scalar, 14 SSE2, 15 AVX2, 12 threads, each
// only where the input passes the comparison gate of input_hash.h); byte 1
// seeds the sequence of request
// sizes; the rest is the ACM stream, header first, read through AcmStream
// over a MemoryByteSource. The samples are pulled with requests of varying
// sizes, odd, empty and negative ones included, each into a buffer of its
// own that ends exactly where the request does.
//
// Checked on every input: each result is even, no larger than the request,
// and leaves the rest of the buffer untouched; the results never add up to
// more than the declared samples, and once they reach them every further
// read gives 0; a read falls short before the end only where a code stopped
// a block, and never in the raw-block variants; the localization warning
// comes exactly when the first block's first code is 31 and the stream is
// read without a raw-block variant; a raw first block in such a variant
// delivers the stream's raw values. With the kernels: the pieces that
// AcmStream puts together (BitReader, ReadAcmHeader, BlockDecoder,
// DecodedBlocks, SampleDelivery) are put together by hand with the chosen
// TransformKernel (where the processor has it), and must give exactly
// AcmStream's results, bytes and console text. (The equivalence tests
// compare every kernel on whole sounds.) With the worker thread, the
// blocks are decoded by ParallelBlocks in batches of two or three blocks and
// must give exactly the same.
//
// DravixError (a refused header) is an expected outcome; a broken rule
// aborts.
//
// The work per input is bounded: see decode_checks.h.
#include <cstddef>
#include <cstdint>
#include <span>

#include "decode_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    DecodeStream(std::span<const std::uint8_t>(data + 2, size - 2), VariantOf(data[0]),
                 KernelCheckOf(std::span<const std::uint8_t>(data, size)), data[1]);
    return 0;
}
