// The fault simulation driven by the input bytes: they make the plan's every choice (frame fates, device
// events, client work, traffic) in place of a seed's generator. Any finding stops the run with its report.
// It plays the fixed mix: the drawn mixes still show faults not mended yet (the README lists them), which
// would stop every run; scripts/simulate plays those.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "simulation/simulation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    simulation::RunOptions options;
    options.fixedMix = true;
    const simulation::RunResult result = simulation::runBytes(data, size, options);
    if (!result.findings.empty()) {
        std::fprintf(stderr, "%s", simulation::report(result).c_str());
        std::abort();
    }
    return 0;
}
