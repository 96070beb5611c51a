// SPDX-License-Identifier: MIT
// The conversion buffer written on a thread of its own, one buffer behind
// the decoding: while the file takes one buffer, the next one is decoded
// into a second buffer. The conversion loop waits for each write before it
// reports the buffer (its progress mark) and before it hands over the next,
// so the console, the file and the errors come in the order of one thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>

#include "convert/wav_file.h"

namespace dravix {

class WriteBehind {
public:
    // Starts the thread; raises std::system_error where there is none.
    explicit WriteBehind(WavWriter& wav);
    // Waits for a write still under way (dropping its error) and stops.
    ~WriteBehind();
    WriteBehind(const WriteBehind&) = delete;
    WriteBehind& operator=(const WriteBehind&) = delete;

    // Hands bytes over to be written; returns at once. They must stay as
    // they are until Wait returns.
    void Start(const std::uint8_t* bytes, std::size_t count);
    // Waits for the bytes handed over last; raises what writing them raised.
    void Wait();

private:
    void Run();

    WavWriter& wav_;
    std::mutex mutex_;
    std::condition_variable changed_;
    const std::uint8_t* bytes_ = nullptr;
    std::size_t count_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    std::exception_ptr error_;
    std::thread thread_;  // last: it starts once the rest is ready
};

}  // namespace dravix
