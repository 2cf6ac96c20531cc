/*
 * Plays one fault-simulation run from a seed or from fuzzer input bytes, and turns its result into
 * a text report. Both entry points build a Draws source and hand it to play, which draws a plan,
 * plays it in a World that writes to a Trace, and has check judge the world. report sorts the
 * findings by time, shows a few per invariant, then lists the kept trace lines and a replay hint.
 */
#include "simulation/simulation.h"

#include <algorithm>
#include <sstream>

#include "simulation/draws.h"
#include "simulation/plan.h"
#include "simulation/trace.h"
#include "simulation/world.h"

namespace simulation {

namespace {

// Cap on the findings printed per invariant; the rest are only counted.
constexpr size_t SHOWN_PER_INVARIANT = 3;

RunResult play(uint64_t seed, Draws& draws, const RunOptions& options)
{
    const Plan plan = drawPlan(seed, draws, options.fixedMix);
    Trace trace;
    trace.verbose = options.verbose;
    trace.keepUntilMs = options.keepTraceUntilMs;
    RunResult result;
    result.seed = seed;
    result.fixedMix = options.fixedMix;
    result.plan = describe(plan);
    result.mix = describe(plan.mix);
    {
        // The world lives only in this block, so check runs while it exists. The trace is read
        // after the block ends.
        World world(plan, trace);
        if (world.setUp()) {
            world.run();
        }
        result.findings = check(plan, world);
    }
    result.trace = trace.kept();
    return result;
}

}  // namespace

RunResult runSeed(uint64_t seed, const RunOptions& options)
{
    Draws draws(seed);
    return play(seed, draws, options);
}

RunResult runBytes(const uint8_t* data, size_t size, const RunOptions& options)
{
    Draws draws(data, size);
    // The seed passed is 0 here, so fromBytes makes report say "input bytes" instead of a seed
    // number.
    RunResult result = play(0, draws, options);
    result.fromBytes = true;
    return result;
}

std::string replayLine(uint64_t seed, bool fixedMix)
{
    return "scripts/simulate --seed " + std::to_string(seed) + (fixedMix ? " --fixed-mix" : "");
}

std::string report(const RunResult& result)
{
    std::ostringstream out;
    out << (result.fromBytes ? std::string("input bytes") : "seed " + std::to_string(result.seed)) << " (" << result.plan
        << "): " << result.findings.size() << " finding(s)\n";
    // Earliest first, the first few of each invariant: the rest say the same of other requests.
    std::vector<Finding> findings = result.findings;
    // A stable sort keeps findings with equal times in the order check returned them.
    std::stable_sort(findings.begin(), findings.end(),
                     [](const Finding& a, const Finding& b) { return a.atMs < b.atMs; });
    std::vector<size_t> shown(INVARIANTS, 0);
    size_t left = 0;
    for (const Finding& finding : findings) {
        // The post-increment counts every finding of an invariant. For five of one invariant, the
        // first three print and left grows by 2.
        if (shown[static_cast<uint32_t>(finding.invariant)]++ >= SHOWN_PER_INVARIANT) {
            ++left;
            continue;
        }
        out << "  [" << name(finding.invariant) << "] at " << finding.atMs / 1000.0 << " s: " << finding.message << "\n";
    }
    if (left != 0) {
        out << "  ... and " << left << " more of the same invariants\n";
    }
    out << "trace (last " << result.trace.size() << " lines):\n";
    for (const std::string& line : result.trace) {
        out << "  " << line << "\n";
    }
    if (result.fromBytes) {
        out << "replay: simulation_fuzz with the input it kept (scripts/fuzz keeps it in build-fuzz/artifacts/)\n";
    } else {
        out << "replay: " << replayLine(result.seed, result.fixedMix) << "   (" << result.mix << ")\n";
    }
    return out.str();
}

}  // namespace simulation
