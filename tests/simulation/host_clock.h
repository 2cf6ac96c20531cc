#pragma once
// The host's clocks as the proxies read them (nowMicros, nowMillis, steadyMicros), taken over at link
// time (--wrap, see tests/CMakeLists.txt) in the simulation's programs: while a world runs they follow
// its simulated clock, so that what a proxy does on its own clock (a KD 28's time-outs and signature
// times, a KD 60's first signature time) repeats exactly from run to run. Otherwise they read the host.

#include <cstdint>

namespace simulation {

class HostClock {
public:
    // From now on the clocks read `baseUs` plus the network's simulated milliseconds; the wall clock
    // (nowMicros, nowMillis) also `*wallStepUs`, where the run sets it back or forward.
    static void follow(const uint32_t* networkMs, uint64_t baseUs, const int64_t* wallStepUs);
    static void release();
};

}  // namespace simulation
