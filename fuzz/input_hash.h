// SPDX-License-Identifier: MIT
// The gate of the decode targets' costly comparisons (another transform
// kernel, the worker threads): they run only on inputs whose hash (FNV-1a
// of every byte) is a multiple of 4, as well as the mode byte asking for
// them.
//
// Why a hash and not the mode byte alone: an input that runs a comparison
// executes more code, so the fuzzer kept such inputs for their new
// features, and their mutations kept the mode byte; after three minutes
// two inputs in five of a growing corpus compared kernels or threads (one
// in five the threads, at nine times a plain input's cost), and the
// executions per second fell to a third. A mutation changes the hash, so
// at most a quarter of the mutations of such an input compare again,
// whatever the corpus holds. The seed corpus picks a free byte of its
// seeds so that the ones meant to compare pass the gate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

inline std::uint32_t InputHash(std::span<const std::uint8_t> input) {
    std::uint32_t hash = 2166136261u;
    for (const std::uint8_t byte : input) hash = (hash ^ byte) * 16777619u;
    return hash;
}

inline bool PassesComparisonGate(std::span<const std::uint8_t> input) { return InputHash(input) % 4 == 0; }

}  // namespace
