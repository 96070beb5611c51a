// An owned, zero-filled array obtained from the host. A request that cannot
// be met raises "Out of memory"; sizes that do not fit size_t raise the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "platform/error.h"
#include "platform/host.h"

namespace dravix::platform {

struct MemoryRelease {
    void operator()(void* block) const noexcept { ReleaseMemory(block); }
};

template <typename T>
class ZeroedArray {
public:
    ZeroedArray() = default;
    explicit ZeroedArray(std::uint64_t count) : count_(static_cast<std::size_t>(count)) {
        if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) RaiseOutOfMemory();
        data_.reset(static_cast<T*>(AllocateZeroed(static_cast<std::size_t>(count) * sizeof(T))));
    }

    T* data() const { return data_.get(); }
    std::size_t size() const { return count_; }
    T& operator[](std::size_t i) const { return data_.get()[i]; }

private:
    std::unique_ptr<T, MemoryRelease> data_;
    std::size_t count_ = 0;
};

}  // namespace dravix::platform
