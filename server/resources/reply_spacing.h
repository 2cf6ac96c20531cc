#pragma once
// A process-wide reply stamp: a resource class that owns one answers at most once per 5 s, and not in
// the first 5 s after the program started.

#include <chrono>
#include <cstdint>

class ReplySpacing {
public:
    static constexpr uint64_t kIntervalMicros = 5'000'000;

    // Microseconds of the steady clock: a step of the wall clock neither parks replies nor frees them.
    static uint64_t now() {
        return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }

    // The stamp starts at the time the object is made: program start for the static instances.
    ReplySpacing() = default;

    // Strictly more than the interval has passed since the last reply.
    bool isDue(uint64_t now = ReplySpacing::now()) const { return last_ + kIntervalMicros < now; }
    // Called when a body is built.
    void stamp(uint64_t now = ReplySpacing::now()) { last_ = now; }
    uint64_t last() const { return last_; }

private:
    uint64_t last_ = now();
};
