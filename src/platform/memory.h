// SPDX-License-Identifier: MIT
// An owned, zero-filled array obtained from the host. A request that cannot
// be met raises "Out of memory"; sizes that do not fit size_t raise the same.
//
// Built with DRAVIX_GUARD_ZONES (the guard tests' copy of the core), every
// array lies between two guard zones of kGuardZoneBytes filled with
// kGuardByte. The zones are checked when the array is released and whenever
// a test asks; an array released with a damaged zone is counted, so that a
// write just outside any buffer of the decoder or the conversion shows up.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/error.h"
#include "platform/host.h"

namespace dravix::platform {

// The bytes of a cache line.
inline constexpr std::size_t kLineBytes = 64;

#if defined(DRAVIX_GUARD_ZONES)
inline constexpr std::size_t kGuardZoneBytes = 256;
inline constexpr unsigned char kGuardByte = 0xA5;

// Arrays released so far with a damaged guard zone.
inline std::size_t& GuardDamageCount() {
    static std::size_t count = 0;
    return count;
}

// The leading zone starts with the array's size in bytes; the rest of it and
// the whole trailing zone hold kGuardByte.
inline bool GuardZonesIntact(const void* data) {
    const auto* base = static_cast<const unsigned char*>(data) - kGuardZoneBytes;
    std::size_t bytes = 0;
    std::memcpy(&bytes, base, sizeof bytes);
    const auto intact = [](const unsigned char* zone, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i) {
            if (zone[i] != kGuardByte) return false;
        }
        return true;
    };
    return intact(base + sizeof bytes, kGuardZoneBytes - sizeof bytes) &&
           intact(base + kGuardZoneBytes + bytes, kGuardZoneBytes);
}

// A block for an array of `bytes` bytes between the zones; where lineOffset
// is below kLineBytes, moved on by slack (< kLineBytes) bytes from the
// block's start so that the array starts lineOffset bytes into a line.
inline void* AllocateGuarded(std::size_t bytes, std::size_t lineOffset, std::size_t& slack) {
    if (bytes > std::numeric_limits<std::size_t>::max() - 2 * kGuardZoneBytes - kLineBytes) RaiseOutOfMemory();
    const std::size_t reserve = lineOffset < kLineBytes ? kLineBytes - 1 : 0;
    auto* block = static_cast<unsigned char*>(AllocateZeroed(bytes + 2 * kGuardZoneBytes + reserve));
    slack = lineOffset < kLineBytes
                ? (lineOffset - reinterpret_cast<std::uintptr_t>(block + kGuardZoneBytes)) & (kLineBytes - 1)
                : 0;
    unsigned char* base = block + slack;
    std::memcpy(base, &bytes, sizeof bytes);
    std::memset(base + sizeof bytes, kGuardByte, kGuardZoneBytes - sizeof bytes);
    std::memset(base + kGuardZoneBytes + bytes, kGuardByte, kGuardZoneBytes);
    return base + kGuardZoneBytes;
}

struct MemoryRelease {
    std::size_t Slack = 0;  // bytes between the block's start and the leading zone
    void operator()(void* block) const noexcept {
        if (!GuardZonesIntact(block)) ++GuardDamageCount();
        ReleaseMemory(static_cast<unsigned char*>(block) - kGuardZoneBytes - Slack);
    }
};
#else
struct MemoryRelease {
    std::size_t Slack = 0;  // bytes between the block's start and the array
    void operator()(void* block) const noexcept { ReleaseMemory(static_cast<unsigned char*>(block) - Slack); }
};
#endif

template <typename T>
class ZeroedArray {
public:
    ZeroedArray() = default;
    explicit ZeroedArray(std::uint64_t count) : ZeroedArray(count, kLineBytes) {}
    // An array whose first element lies lineOffset bytes (less than
    // kLineBytes, a multiple of T's alignment) past the start of a cache
    // line; kLineBytes: anywhere. A buffer whose bytes go to a file is
    // placed so that they lie in their lines as they will in the file's
    // pages, which the kernel copies much faster.
    ZeroedArray(std::uint64_t count, std::size_t lineOffset) : count_(static_cast<std::size_t>(count)) {
        if (count > (std::numeric_limits<std::size_t>::max() - kLineBytes) / sizeof(T)) RaiseOutOfMemory();
        const std::size_t bytes = static_cast<std::size_t>(count) * sizeof(T);
        std::size_t slack = 0;
#if defined(DRAVIX_GUARD_ZONES)
        void* array = AllocateGuarded(bytes, lineOffset, slack);
#else
        const bool placed = lineOffset < kLineBytes;
        auto* block = static_cast<unsigned char*>(AllocateZeroed(bytes + (placed ? kLineBytes - 1 : 0)));
        if (placed) slack = (lineOffset - reinterpret_cast<std::uintptr_t>(block)) & (kLineBytes - 1);
        void* array = block + slack;
#endif
        data_ = std::unique_ptr<T, MemoryRelease>(static_cast<T*>(array), MemoryRelease{slack});
    }

    T* data() const { return data_.get(); }
    std::size_t size() const { return count_; }
    T& operator[](std::size_t i) const { return data_.get()[i]; }

private:
    std::unique_ptr<T, MemoryRelease> data_;
    std::size_t count_ = 0;
};

}  // namespace dravix::platform
