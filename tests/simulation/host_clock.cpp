#include "simulation/host_clock.h"

#include <cstdint>

namespace {

// The run's clock while a world plays (one at a time in a process: seeds never share one).
const uint32_t* followedMs = nullptr;
uint64_t followedBaseUs = 0;
const int64_t* followedStepUs = nullptr;

uint64_t simulatedMicros()
{
    return followedBaseUs + static_cast<uint64_t>(*followedMs) * 1000 + static_cast<uint64_t>(*followedStepUs);
}

}  // namespace

namespace simulation {

void HostClock::follow(const uint32_t* networkMs, uint64_t baseUs, const int64_t* wallStepUs)
{
    followedMs = networkMs;
    followedBaseUs = baseUs;
    followedStepUs = wallStepUs;
}

void HostClock::release()
{
    followedMs = nullptr;
}

}  // namespace simulation

// The linker sends every call of the three clocks here (their mangled names); the host's are __real_.
extern "C" {
uint64_t __real__Z9nowMicrosv();
uint64_t __real__Z9nowMillisv();
uint64_t __real__Z12steadyMicrosv();

uint64_t __wrap__Z9nowMicrosv()
{
    return followedMs != nullptr ? simulatedMicros() : __real__Z9nowMicrosv();
}

uint64_t __wrap__Z9nowMillisv()
{
    return followedMs != nullptr ? simulatedMicros() / 1000 : __real__Z9nowMillisv();
}

uint64_t __wrap__Z12steadyMicrosv()
{
    return followedMs != nullptr ? static_cast<uint64_t>(*followedMs) * 1000 : __real__Z12steadyMicrosv();
}
}
