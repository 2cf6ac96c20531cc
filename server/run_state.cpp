#include "server/run_state.h"

#include "server/config.h"

#include <csignal>

#include <atomic>
#include <chrono>
#include <limits>

namespace {

struct RunState {
    static_assert(std::atomic<bool>::is_always_lock_free, "the run flag is cleared from a signal handler");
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

namespace {

extern "C" void onTerminationSignal(int) { state().running.store(false); }

}  // namespace

void stopOnTerminationSignals() {
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_RESETHAND;  // a second signal ends the process at once
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}
