#pragma once
// One run of the fault simulation: a plan drawn from a seed (or from a fuzzer's input bytes), played by
// a world, judged by the oracle. The same run comes from the plain test suite, scripts/simulate and the
// fuzz target.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "simulation/oracle.h"

namespace simulation {

struct RunOptions {
    bool verbose = false;  // every trace line to standard error as it comes
    uint32_t keepTraceUntilMs = UINT32_MAX;
    // Play the fixed mix every seed played before mixes were drawn (the kept seeds of that time).
    bool fixedMix = false;
};

struct RunResult {
    uint64_t seed = 0;
    bool fromBytes = false;  // a fuzzer's input, not a seed, made the plan
    bool fixedMix = false;
    std::string plan;  // described
    std::string mix;   // the mix it drew, described
    std::vector<Finding> findings;
    std::deque<std::string> trace;  // its last lines
};

RunResult runSeed(uint64_t seed, const RunOptions& options = {});
RunResult runBytes(const uint8_t* data, size_t size, const RunOptions& options = {});

// The command that plays the seed again, with its trace.
std::string replayLine(uint64_t seed, bool fixedMix = false);
// The replay line, the findings and the trace's last lines up to the first finding's time and a little beyond.
std::string report(const RunResult& result);

}  // namespace simulation
