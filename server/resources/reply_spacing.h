#pragma once
// A process-wide reply stamp: a resource class that owns one answers at most once per 5 s, and not in
// the first 5 s after the program started.

#include <cstdint>

#include "protocol/time.h"

class ReplySpacing {
public:
    static constexpr uint64_t kIntervalMicros = 5'000'000;

    // The stamp starts at the time the object is made: program start for the static instances.
    ReplySpacing() = default;

    // Strictly more than the interval has passed since the last reply.
    bool isDue(uint64_t now = nowMicros()) const { return last_ + kIntervalMicros < now; }
    // Called when a body is built.
    void stamp(uint64_t now = nowMicros()) { last_ = now; }
    uint64_t last() const { return last_; }

private:
    uint64_t last_ = nowMicros();
};
