#pragma once
// The plan of one simulated run, drawn from a seed (or a fuzzer's bytes) before anything runs: what
// becomes of the frames, what the devices do, and what the clients ask. Times are milliseconds from the
// moment every device is set up. A fault phase comes first; a quiet phase follows in which every frame
// arrives and is answered at once: first a settling span (late answers of the fault phase may still
// come), then the strict span in which the oracle expects every request to go through in one send.

#include <cstdint>
#include <string>
#include <vector>

namespace simulation {

class Draws;

enum class Scenario : uint32_t {
    Queue,     // a PC interface under client writes, reads and interface PUTs, its frames at risk; a KD 28
    Kd60Pair,  // a KD 60 pair under traffic, sensors restarting, not operational, silent on stamps
    Mixed,     // both on one network
};

// What becomes of one frame of a device whose frames are at risk, in the order they occur. A request
// can only be lost; an answer can be lost, late or doubled.
struct Fate {
    enum Kind : uint32_t { Delivered, Lost, Delayed, Duplicated } kind = Delivered;
    uint32_t delayMs = 0;
    // A doubled answer: its two copies arrive together `delayMs` late, or (when set) the second copy
    // comes this long after the first (a link's repeat: within 100 ms).
    uint32_t secondCopyAfterMs = 0;
};

// What a seed plays at all, and how often: drawn first, so that combinations rare under one fixed mix
// come often in some seeds. The fixed mix is the one every seed played before mixes were drawn: a seed
// played with it draws exactly what it drew then (the kept seeds of that time replay with it).
struct Mix {
    bool fixed = true;
    // Frame faults of the devices at risk, per thousand frames in the fault phase (none: single fault).
    bool singleFault = false;
    uint32_t lossPermille = 0, latePermille = 0, doublePermille = 0;
    uint32_t lateMaxMs = 16'000;
    uint32_t lateDoublePercent = 0;   // of the doubles: both copies late, or the second one late
    bool lossySpeeds = false;         // KD 60 speed writes and KD 28 signature times at risk too
    uint32_t slowEpisodes = 0;        // a device's every answer late by the same 4 to 12 s, for 2 to 6 s
    uint32_t stalls = 0;              // a KD 60's frames held back 2 to 5 s, in order, without a restart
    uint32_t traps = 0;               // writes of one parameter back to back, a fault aimed behind a late answer
    uint32_t readErrorPermille = 0;   // reads answered with an error (readiness reads and read-backs too)
    bool deafParameter = false;       // one parameter of the PC interface whose reads are never answered
    uint32_t departures = 0;          // devices that leave for good with client requests queued on them
    bool drift = false;               // sensor clocks 20 to 200 ppm off the host's, anew after a restart
    uint32_t wallSteps = 0;           // the server's wall clock set back or forward
    bool tickWrap = false;            // the 32-bit millisecond counts wrap within the run
    uint32_t sensorEvents = 0;        // restarts, not operational, silent stamps: at most this many
    enum Traffic : uint32_t { Sparse, Dense, Close } traffic = Sparse;
    bool bothWays = true;
    bool threeSensors = false;
    uint32_t adjustments = 0;
    bool staleSigner = false;         // a sensor signs a detection with its counter before an adjustment
    bool restartAfterLostSpeed = false;  // a sensor whose speed write was lost restarts 0.5 to 3 s later
    // Drawn after everything else (the seeds drawn before keep their plans), never in a seed that plays
    // one kind alone or has sensor events: a sensor away past its node lifetime and back, some of its
    // set-up reads refused.
    bool alone = false;               // the seed plays one kind alone
    bool sensorAway = false;
};

// The parameters of the PC interface the clients write; they overlap with the interface PUT.
enum class QueueParameter : uint32_t { CanBitrate, RadioChannel, RadioNetworkId, FlashCounter };
constexpr uint32_t QUEUE_PARAMETERS = 4;

struct ClientAction {
    enum Kind : uint32_t {
        Write,           // a queued write of a new value
        Read,            // a queued read
        InterfacePut,    // canBitrate and radioChannel asked together, then the radio state read back
        Sensitivity,     // KD 60: one setting, as a request of its own
        AdjustSigned,    // KD 60: a signed adjustment (list values, then the counter)
        AdjustByRights,  // KD 60: the sensitivity factor as the access rights allow
    } kind = Write;
    uint32_t atMs = 0;
    QueueParameter parameter = QueueParameter::CanBitrate;
    uint32_t value = 0;  // unique within a run
    uint32_t sensor = 0; // KD 60 actions: 0 or 1
};

struct DeviceEvent {
    enum Kind : uint32_t {
        RestartInterface,  // the PC interface restarts (asks for an address anew), maybe on another port
        RefuseValue,       // the PC interface refuses the value of client action `target`
        RestartSensor,     // a KD 60 restarts: its clock starts anew; maybe on another port
        NotOperational,    // a KD 60 restarts and reports itself not operational for `durationMs`
        SilentStamps,      // a KD 60 leaves its clock-stamp reads unanswered for `durationMs` (0: for good)
        Kd28NotReady,      // the KD 28 restarts and answers its zero indication "not ready" for `durationMs`
        Kd28ClockOff,      // the KD 28's clock jumps: its loads do not pass until the server sends it the time
        SlowLink,          // every answer of device `target` (see DeviceRef) late by `delayMs` for `durationMs`
        Stall,             // KD 60 `target`'s frames held back `delayMs` for `durationMs`, in order
        Leave,             // device `target` (see DeviceRef) falls silent for good
        WallStep,          // the server's wall clock jumps by `stepMs` (signed)
        StaleSignature,    // KD 60 `target` signs its next detection with the counter it held before
        // KD 60 `target` falls silent for `durationMs`, past its node lifetime (its proxy is deleted), and
        // comes back restarted (maybe on another port): the set-up reads `setUpReadErrors` names are
        // answered with an error the first time, so a new proxy holds none of those values until it asks again.
        Away,
    } kind = RestartInterface;
    uint32_t atMs = 0;
    uint32_t target = 0;  // sensor index, or client action index
    uint32_t durationMs = 0;
    uint8_t port = 0;     // restarts: the stack's port it comes back on (0: the one it was on)
    uint32_t delayMs = 0;
    int64_t stepMs = 0;
    int32_t ratePpm = 0;  // a KD 60 restart: its clock's new rate error
    // Away: a bit per set-up read refused once after the return (SETUP_READ_IDS, in order).
    uint32_t setUpReadErrors = 0;
};

// The KD 60 set-up reads a proxy made anew needs: the adjustment counter, the firmware checksum, the
// division (all three sign every message) and the number of tubes (what it keeps of the tube shares).
constexpr uint32_t SETUP_READ_IDS[] = {0x0F000000, 0x0F000001, 0x14000000, 0x14000001};

// Which device an event names, for the events that take any device.
enum DeviceRef : uint32_t { REF_INTERFACE = 100, REF_KD28 = 101 };  // else a sensor's index

// A fault aimed at the first transmission of one value: (id of the queue parameter, value).
struct AimedFault {
    QueueParameter parameter = QueueParameter::CanBitrate;
    uint32_t value = 0;
    enum Kind : uint32_t {
        RequestLost, AnswerLost, AnswerLate, AnswerLateTwice, AnswerTwiceSecondLate, Refused,
        AnswersSlow,  // every transmission's answer late by `delayMs` (a link slow for a while)
    } kind = RequestLost;
    uint32_t delayMs = 0;
};

// A vehicle over the KD 60 pair, 1 m between the sensors.
struct Vehicle {
    uint32_t atMs = 0;           // at the first sensor it crosses
    uint32_t speedMmPerS = 0;    // its speed
    bool firstSensorFirst = true;
    uint8_t shares[3] = {};      // per tube, as the sensors send them
    uint32_t sharesAfterTurns = 1;  // the shares follow the time stamp this many turns later
};

struct Plan {
    uint64_t seed = 0;
    Mix mix;
    // The host's wall clock at the start (us since 1970, a whole second), and the engine's millisecond
    // count then: a run may see either wrap at 2^32 ms.
    uint64_t hostBaseUs = 2'000'000'000'000'000;
    uint32_t tickOffsetMs = 0;
    Scenario scenario = Scenario::Queue;
    uint32_t faultEndMs = 0;   // end of the fault phase
    uint32_t strictFromMs = 0; // start of the strict quiet span
    uint32_t strictToMs = 0;   // its end; client work and traffic stop here
    uint32_t endMs = 0;        // the run ends (the oracle's final look)

    // Fates of the frames at risk in the fault phase, in order: the PC interface's, the KD 28's signature
    // times, and the KD 60 speed writes when `lossySpeeds`.
    std::vector<Fate> fates;
    bool lossySpeeds = false;
    uint32_t sensors = 0;                  // KD 60s: 0, 2 or 3 (the third stands alone)
    // A KD 28 beside the PC interface, and when it sends its signed load. While its clock is off (from its
    // start, a restart or a jump until it gets the server's time) a load does not pass, and each such load
    // makes the server send it its signature time past the queue.
    bool kd28 = false;
    std::vector<uint32_t> kd28LoadsMs;
    std::vector<uint32_t> sensorOffsetsUs; // where each sensor's clock starts
    std::vector<int32_t> sensorRatesPpm;   // how fast each runs against the host's (0: exactly)
    std::vector<AimedFault> aimed;
    // Values a trap writes twice (A, B, A: a very late answer of the first A could pass for the second's).
    std::vector<uint32_t> repeatedValues;
    uint32_t readErrorPermille = 0;
    bool deafFlashCounter = false;         // the PC interface never answers a read of its Flash Counter

    std::vector<ClientAction> client;  // by time
    std::vector<DeviceEvent> events;   // by time
    std::vector<Vehicle> vehicles;     // by time

    bool hasInterface() const { return scenario != Scenario::Kd60Pair; }
    bool hasSensors() const { return sensors != 0; }
};

// `fixedMix`: the mix every seed played before mixes were drawn, instead of one drawn from the seed.
Plan drawPlan(uint64_t seed, Draws& draws, bool fixedMix = false);
// One line: the scenario and how many of each thing it holds.
std::string describe(const Plan& plan);
// One line: the mix the seed drew.
std::string describe(const Mix& mix);
const char* name(QueueParameter parameter);

}  // namespace simulation
