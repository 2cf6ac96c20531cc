#pragma once
// The run test of the main loop: the run flag, the inactivity time-out and the time of the last HTTP
// request. Process-wide; used from the main thread.

#include <cstdint>

#include "protocol/time.h"

// False once the inactivity time-out (setting autoOffTimeout, seconds, 0 = never) has passed since
// lastRequestTime, otherwise the run flag. At the exact deadline it still runs.
bool isRunning();
bool isRunning(uint64_t nowMicros);

bool runFlag();
void setRunFlag(bool running);

// Starts as the program's start time; renewed by every HTTP request through touch().
uint64_t lastRequestTime();
void setLastRequestTime(uint64_t micros);
void touch();

// SIGTERM and SIGINT clear the run flag, so that the program ends the way a status PUT ends it: the
// pass is torn down and "Server turned off." printed.
void stopOnTerminationSignals();
