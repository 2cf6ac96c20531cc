#pragma once
// The last lines of what happened in a run, for the report of a failing seed; all of them, as they
// come, when a run is watched (verbose).

#include <cstdint>
#include <cstdio>
#include <deque>
#include <sstream>
#include <string>

namespace simulation {

class Trace {
public:
    static constexpr size_t KEPT_LINES = 400;

    bool verbose = false;
    // Lines after this run time are not kept: a replay keeps those that led to a failure.
    uint32_t keepUntilMs = UINT32_MAX;

    // A line stamped with the run's time in seconds.
    void add(uint32_t atMs, const std::string& text)
    {
        std::ostringstream line;
        line << atMs / 1000 << '.' << static_cast<char>('0' + atMs / 100 % 10) << static_cast<char>('0' + atMs / 10 % 10)
             << static_cast<char>('0' + atMs % 10) << "  " << text;
        if (verbose) {
            std::fprintf(stderr, "%s\n", line.str().c_str());
        }
        if (atMs > keepUntilMs) {
            return;
        }
        lines.push_back(line.str());
        if (lines.size() > KEPT_LINES) {
            lines.pop_front();
        }
    }
    const std::deque<std::string>& kept() const { return lines; }

private:
    std::deque<std::string> lines;
};

}  // namespace simulation
