// SPDX-License-Identifier: MIT
#include "convert/write_behind.h"

namespace dravix {

// Passes one buffer at a time to a writing thread through a slot guarded by mutex_: Start fills it
// and sets busy_, Run writes it and clears busy_, and Wait sleeps until then.
WriteBehind::WriteBehind(WavWriter& wav) : wav_(wav), thread_([this] { Run(); }) {}

WriteBehind::~WriteBehind() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void WriteBehind::Start(const std::uint8_t* bytes, std::size_t count) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bytes_ = bytes;
        count_ = count;
        busy_ = true;
    }
    changed_.notify_all();
}

void WriteBehind::Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (error_ != nullptr) {
        const std::exception_ptr error = error_;
        // Cleared so that a later Wait does not raise the same error again.
        error_ = nullptr;
        std::rethrow_exception(error);
    }
}

void WriteBehind::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return busy_ || stop_; });
        // Tests busy_, not stop_, so a buffer handed over just before the destructor is still
        // written.
        if (!busy_) return;  // stopped, with nothing left to write
        const std::uint8_t* bytes = bytes_;
        const std::size_t count = count_;
        // The write runs unlocked, so the destructor can set stop_ meanwhile.
        lock.unlock();
        std::exception_ptr error;
        try {
            wav_.WriteData(bytes, count);
        } catch (...) {
            error = std::current_exception();
        }
        lock.lock();
        error_ = error;
        busy_ = false;
        changed_.notify_all();
    }
}

}  // namespace dravix
