#pragma once
// The two console lines printed when an MVP device comes or goes, and the log line pattern.

#include <string>

// "MVP\tMorvik Device Connected (MVUID: <mvuidText>)" on standard output, coloured only when
// standard output is a terminal.
void logDeviceConnected(std::string mvuidText);
void logDeviceDisconnected(std::string mvuidText);

// Sets the spdlog pattern; does so once per process however often it is called.
void initLogging();
