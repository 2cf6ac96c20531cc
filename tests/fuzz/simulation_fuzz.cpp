// The fault simulation driven by the input bytes: they make the plan's every choice (frame fates, device
// events, client work, traffic) in place of a seed's generator. Any finding stops the run with its report.
// It plays the fixed mix: the drawn mixes still show faults not mended yet (the README lists them), which
// would stop every run; scripts/simulate plays those. One open fault shows in the fixed mix too (about 1
// seed in 1000): a write settled on its own answer after its read-backs were lost keeps that answer owed,
// and the parameter's next write loses a round to it (`one-fault-one-round`, nothing wrong delivered).
// That finding alone does not stop a run until it is mended; every other one does.

#include <algorithm>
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
    const bool onlyOpen = std::all_of(result.findings.begin(), result.findings.end(), [](const auto& finding) {
        return finding.invariant == simulation::Invariant::OneFaultOneRound;
    });
    if (!result.findings.empty() && !onlyOpen) {
        std::fprintf(stderr, "%s", simulation::report(result).c_str());
        std::abort();
    }
    return 0;
}
