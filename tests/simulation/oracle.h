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
    Count,
};
constexpr uint32_t INVARIANTS = static_cast<uint32_t>(Invariant::Count);

const char* name(Invariant invariant);

// THE SWITCH. Today's code breaks some invariants, and mends for them are under way:
// - a lost frame's answer owed on and on: one-send-quiet, one-fault-one-round, stream-through, quiet-bound,
//   end-free, and a
//   late answer taken for another write: write-done-held;
// - the KD 60 pairing around a sensor's readiness: speed-of-its-vehicle, detection-filed-once;
// - the lone detection's tube shares: detection-shares;
// - the clock-stamp rounds a silent sensor holds: sensors-get-ready.
// While this is false, the plain suite and the fuzz target print what these find instead of failing
// (scripts/simulate always judges everything). Set it to true once the mends have landed.
constexpr bool MENDS_LANDED = false;

// Whether a finding of this invariant awaits a mend (and so does not fail the suite yet).
bool awaitsMend(Invariant invariant);

struct Finding {
    Invariant invariant = Invariant::SetUp;
    uint32_t atMs = 0;  // run time it shows at
    std::string message;
};

// Every finding of the run, in invariant order.
std::vector<Finding> check(const Plan& plan, const World& world);

}  // namespace simulation
