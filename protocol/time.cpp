#include "protocol/time.h"

#include <chrono>
#include <ostream>

#include <date/date.h>

namespace {

using Micros = std::chrono::microseconds;

date::sys_time<Micros> toTimePoint(uint64_t micros)
{
    return date::sys_time<Micros>{Micros{static_cast<Micros::rep>(micros)}};
}

Micros sinceEpoch()
{
    // floor: a time stamp never lies in the future
    return std::chrono::floor<Micros>(std::chrono::system_clock::now().time_since_epoch());
}

}  // namespace

uint64_t nowMicros()
{
    return static_cast<uint64_t>(sinceEpoch().count());
}

uint64_t nowMillis()
{
    return static_cast<uint64_t>(std::chrono::floor<std::chrono::milliseconds>(sinceEpoch()).count());
}

uint32_t tickCountMs()
{
    // The wall clock may jump; elapsed times must not.
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint32_t>(std::chrono::floor<std::chrono::milliseconds>(sinceStart).count());
}

uint64_t steadyMicros()
{
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<uint64_t>(std::chrono::floor<Micros>(sinceStart).count());
}

std::ostream& writeIsoTime(std::ostream& os, uint64_t micros)
{
    // The precision of the time point (microseconds) gives %T its six fractional digits.
    return os << date::format("%FT%TZ", toTimePoint(micros));
}

std::string fileTimeStamp(uint64_t micros)
{
    // std::chrono::round sends a tie to the even count.
    const auto seconds = std::chrono::round<std::chrono::seconds>(toTimePoint(micros));
    return date::format("%Y-%m-%d--%H-%M-%S", seconds);
}
