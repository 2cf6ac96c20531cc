#pragma once
// The oracle: what users rely on, each invariant a short function over the plan and the world's
// records, with a message a person can act on.

#include <cstdint>
#include <string>
#include <vector>

#include "simulation/plan.h"

namespace simulation {

class World;

enum class Invariant : uint32_t {
    SetUp,               // the devices get set up at all
    WriteDoneHeld,       // a write reported done: the device held that value when it answered
    AnswerShowsOwn,      // an answer shows what its own writes left on the device
    ReadShowsHeld,       // a read in the quiet phase shows a value the device held
    QuietBound,          // in the quiet phase every request completes or fails within a few rounds
    OneSendInQuiet,      // in the strict quiet span every request goes through with one send
    OneFaultOneRound,    // with one frame lost in a run, only the request it hit is sent again, once
    StreamThrough,       // in the strict quiet span every vehicle over the ready pair gets its speed on both
    EndFree,             // at the end the engine's slots, late and owed entries and places past the queue are free
    SpeedOfItsVehicle,   // every speed written or filed is that of the vehicle it belongs to
    DetectionFiledOnce,  // a detection taken is filed once
    DetectionShares,     // a detection is filed with its tube shares
    SensorsGetReady,     // a sensor that answers its clock-stamp reads gets ready, whatever the others do
    PacedPolling,        // a device that is not ready is read no faster than every 100 ms
    FinalHoldsLastDone,  // at the end a parameter holds the newest value reported done, or one asked after it
    ValueOrder,          // no value reaches a device after a newer value of the same parameter
    MeasuresAgain,       // after a restart or a stall the pair measures again within 10 s, in continuous traffic
    OldCounterWindow,    // a signature with the counter before an adjustment passes only within its window
    Count,
};
constexpr uint32_t INVARIANTS = static_cast<uint32_t>(Invariant::Count);

const char* name(Invariant invariant);

struct Finding {
    Invariant invariant = Invariant::SetUp;
    uint32_t atMs = 0;  // run time it shows at
    std::string message;
};

// Every finding of the run, in invariant order.
std::vector<Finding> check(const Plan& plan, const World& world);

}  // namespace simulation
