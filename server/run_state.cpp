#include "server/run_state.h"

#include "server/config.h"

#include <atomic>
#include <chrono>
#include <limits>

namespace {

struct RunState {
    std::atomic<bool> running{true};
    std::atomic<uint64_t> lastRequest{nowMicros()};
};

RunState& state() {
    static RunState runState;
    return runState;
}

// The inactivity clock starts with the program, not with the first question about it.
[[maybe_unused]] const bool startedAtLoad = (state(), true);

}  // namespace

bool isRunning() { return isRunning(nowMicros()); }

bool isRunning(uint64_t now) {
    const int64_t timeout = Config::settings().autoOffTimeout;
    if (timeout != 0) {
        const auto last = static_cast<int64_t>(state().lastRequest.load());
        constexpr int64_t perSecond = 1'000'000;
        // A negative time-out ends before the last request; one too long for 64-bit microseconds never ends.
        if (timeout < 0) {
            return false;
        }
        if (timeout <= (std::numeric_limits<int64_t>::max() - last) / perSecond &&
            last + timeout * perSecond < static_cast<int64_t>(now)) {
            return false;
        }
    }
    return state().running.load();
}

bool runFlag() { return state().running.load(); }

void setRunFlag(bool running) { state().running.store(running); }

uint64_t lastRequestTime() { return state().lastRequest.load(); }

void setLastRequestTime(uint64_t micros) { state().lastRequest.store(micros); }

void touch() { setLastRequestTime(nowMicros()); }
