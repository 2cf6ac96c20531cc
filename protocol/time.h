#pragma once
// Wall-clock time as the rest of the system holds it: unsigned microseconds (or milliseconds) since
// 1970-01-01T00:00:00 UTC on the system clock, and its two text forms.

#include <cstdint>
#include <iosfwd>
#include <string>

uint64_t nowMicros();
uint64_t nowMillis();

// Milliseconds of a steady clock, wrapping at 2^32: the tick count from which the server's engine and
// the USB manager take their elapsed time. Only differences of two readings mean anything.
uint32_t tickCountMs();

// Microseconds of the same steady clock, from an arbitrary start: for periods and time-outs that must
// not follow a wall clock set back or forward. Only differences of two readings mean anything.
uint64_t steadyMicros();

// UTC, "%FT%TZ" with six fractional digits, e.g. 2026-12-06T02:28:17.123456Z.
std::ostream& writeIsoTime(std::ostream& os, uint64_t micros);

// For file names (no ':'): UTC, rounded to the nearest second (a tie goes to the even second),
// e.g. 2026-12-06--02-28-17.
std::string fileTimeStamp(uint64_t micros);
