#include "protocol/console_log.h"

#include <cstdio>
#include <iostream>

#include <unistd.h>

#include <rang.hpp>
#include <spdlog/spdlog.h>

namespace {

// rang's automatic mode also looks at TERM and remembers the first answer for the whole process;
// deciding here, on every line, keeps the rule plain: a terminal gets colours, a pipe or file none.
void followStdoutForColours()
{
    rang::setControlMode(isatty(fileno(stdout)) != 0 ? rang::control::Force : rang::control::Off);
}

void writeDeviceLine(const char* event, const std::string& mvuidText)
{
    followStdoutForColours();
    std::cout << rang::fg::cyan << rang::style::bold << "MVP\t" << rang::style::reset << event
              << rang::fg::cyan << rang::style::bold << "(MVUID: " << mvuidText << ")"
              << rang::style::reset << std::endl;
}

}  // namespace

void logDeviceConnected(std::string mvuidText)
{
    writeDeviceLine("Morvik Device Connected ", mvuidText);
}

void logDeviceDisconnected(std::string mvuidText)
{
    writeDeviceLine("Morvik Device Disconnected ", mvuidText);
}

void initLogging()
{
    static const bool patternSet = [] {
        spdlog::set_pattern("%Y-%m-%d\t%H:%M:%S:%e\t[%n]\t %^[%l]%$ \t%v");
        return true;
    }();
    (void)patternSet;
}
