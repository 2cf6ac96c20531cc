#pragma once
// The world that plays a plan: the server's real engine, stack, proxies, request queues and strip-sensor
// supervisor on the simulated network of the device tests, with scripted devices at the edge (a PC
// interface, a KD 28 whose clock may go off, KD 60 sensors whose clocks run from their own start,
// vehicles crossing the pair). The proxies' own clocks follow the simulated one (host_clock.h). It applies
// the plan's frame fates, device events and client work turn by turn, and keeps the records the oracle
// reads: each client request and when it went out and ended, each detection a sensor sent and whether
// its proxy was ready, each speed a sensor got, and what the engine and the proxies hold at the end.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/kd60_network.h"
#include "devices/mvp_request.h"
#include "simulation/plan.h"
#include "simulation/trace.h"

namespace simulation {

constexpr uint32_t NEVER = UINT32_MAX;
constexpr uint32_t PC_INTERFACE_MVUID = 0x64010007;  // 100-001-7
constexpr uint32_t KD28_MVUID = 0xC8010005;          // 200-001-5
constexpr uint32_t KD28_ZERO_INDICATION = 0x29000005;
constexpr uint32_t KD28_LOAD = 0x29000008;
// An interface PUT asks canBitrate = v, radioChannel and radioNetworkId = v plus these: every value a
// run asks for is its own.
constexpr uint32_t PUT_CHANNEL_OFFSET = 500'000'000;
constexpr uint32_t PUT_NETWORK_OFFSET = 1'000'000'000;

struct ClientRecord {
    size_t action = 0;  // in plan.client
    const device_test::ScriptedDevice* device = nullptr;
    uint32_t id = 0;                   // the parameter written or read
    device_test::Bytes value;          // writes: the bytes asked for; reads: the bytes the proxy then held
    uint32_t queuedAtMs = 0;
    uint32_t firstSentAtMs = NEVER;    // plain writes: as their first send goes out
    uint32_t endedAtMs = NEVER;
    bool done = false;
    mvp_error_t code = 0;
    bool proxyGone = false;            // the proxy that held it was deleted (its queue with it)
    MvpOutcome outcome;                // requests with an outcome of their own
    // Outcomes that show values: per parameter, the bytes it shows and the device's at that moment.
    struct Shown {
        uint32_t id = 0;
        device_test::Bytes shown;
        device_test::Bytes device;
    };
    std::vector<Shown> shown;
};

struct Detection {
    size_t vehicle = 0;
    uint32_t sensor = 0;
    uint32_t deviceTime = 0;
    uint32_t sentAtMs = 0;
    bool readyWhenSent = false;  // the proxy's clock of the sensor was known as it went out
    // The sensor had restarted and its proxy did not know yet: no one can tell its time then.
    bool clockUnknowable = false;
    bool readyAfter = false;     // and still two turns later, when the proxy had taken it
    bool sharesSent = false;
    std::vector<uint8_t> shares;
    bool speedGiven = false;
    uint32_t heldBackMs = 0;     // its frame was held back this long on its way (a stalled link)
    // Its frame, or its shares' frame, waited behind a late answer and was still on its way when the
    // sensor restarted: the restart took it with it, and the server never heard it.
    uint32_t arrivesAtMs = 0;
    uint32_t sharesArriveAtMs = 0;
    bool lostOnTheWay = false;
    bool sharesLostOnTheWay = false;
    // Signed with the adjustment counter the sensor held before its last change, taken at this run time.
    bool staleCounter = false;
    uint32_t counterTakenAtMs = 0;
};

// A measurement as the sensor's proxy filed it, and when.
struct FiledMeasurement {
    Kd60Measurement measurement;
    uint32_t atMs = 0;
};

struct SpeedWrite {
    uint32_t sensor = 0;
    uint32_t atMs = 0;
    float speed = 0;
    std::optional<size_t> detection;  // the sensor's oldest detection still without a speed
};

// A frame fate other than delivered, as it was applied.
struct AppliedFault {
    uint32_t atMs = 0;
    const device_test::ScriptedDevice* device = nullptr;
    Fate::Kind kind = Fate::Lost;
    bool request = false;  // a request lost on its way (else an answer's fate)
    // The write it cost a round: the request lost, or the one the answer belonged to (empty for a read).
    uint32_t id = 0;
    device_test::Bytes value;
    // A late answer: when it arrived (the device's later answers were held back until then).
    uint32_t arrivedAtMs = 0;
};

struct EndState {
    uint32_t slotsInUse = 0;
    uint32_t lateAnswerSlots = 0;
    uint32_t owedAnswerSlots = 0;
    uint32_t requestsInFlight = 0;  // queue heads sent and waiting
    size_t directWrites = 0;        // writes past the queue waiting for their outcome, all proxies
    size_t queued = 0;              // requests still queued, all proxies
};

struct Records {
    std::vector<ClientRecord> clients;
    std::vector<Detection> detections;
    std::vector<SpeedWrite> speedWrites;
    std::vector<std::deque<FiledMeasurement>> measurements;  // per sensor, all filed in the run, newest first
    std::vector<std::pair<uint32_t, uint32_t>> lostSpeedWrites;  // sensor, run time
    std::vector<AppliedFault> faults;
    // Loads of the KD 28 that cannot pass (its clock off), sent while its proxy took loads: run times.
    std::vector<uint32_t> kd28LoadsTaken;
    std::vector<uint32_t> kd28Restarts;
    std::vector<bool> readyInStrictSpan;  // per sensor: its clock known as the strict span began
    std::vector<std::vector<std::pair<uint32_t, bool>>> readyChanges;  // per sensor: run time, ready
    std::vector<uint32_t> leftAtMs;       // per sensor: when it left for good (NEVER: it stays)
    bool interfaceLeft = false;
    bool kd28Left = false;
    EndState end;
    bool setUp = false;
};

class World {
public:

    World(const Plan& plan, Trace& trace);
    ~World();
    World(const World&) = delete;
    World& operator=(const World&) = delete;

    // Sets the devices up (the sensors until their clocks are known); false when that fails.
    bool setUp();
    // Plays the plan to its end.
    void run();

    const Records& records() const { return recorded; }
    const device_test::ScriptedDevice* interfaceDevice() const { return interface.get(); }
    const device_test::ScriptedDevice* scaleDevice() const { return kd28.get(); }
    const device_test::ScriptedDevice& sensorDevice(uint32_t sensor) const { return *sensors[sensor].device; }
    // The run's time: milliseconds since the devices were set up.
    uint32_t time() const { return kd60.net.now - startNow; }
    uint32_t toRunTime(uint32_t networkMs) const { return networkMs - startNow; }
    uint32_t toNetworkTime(uint32_t runMs) const { return runMs + startNow; }
    uint32_t sensorCount() const { return static_cast<uint32_t>(sensors.size()); }
    // Whether the sensor leaves its clock-stamp reads unanswered at the end, and when it last restarted.
    bool silentAtEnd(uint32_t sensor) const { return sensors[sensor].silent; }
    const std::vector<uint32_t>& restartsOf(uint32_t sensor) const { return sensors[sensor].restarts; }
    // When its proxy saw each restart (it started its set-up anew).
    const std::vector<uint32_t>& restartsHeardOf(uint32_t sensor) const { return sensors[sensor].restartsHeard; }
    const std::vector<uint32_t>& proxyChangesOf(uint32_t sensor) const { return sensors[sensor].proxyChanges; }
    // When it fell silent (it left for good, or went away for a while).
    const std::vector<uint32_t>& silencesOf(uint32_t sensor) const { return sensors[sensor].silences; }
    // Whether the plan restarts this device.
    bool restarts(const device_test::ScriptedDevice& device) const;
    // Whether the plan lets this device leave for good.
    bool leaves(const device_test::ScriptedDevice& device) const;

private:
    struct Outgoing {
        uint32_t atMs = 0;  // run time
        enum Kind : uint32_t { Stamp, Shares, Load } kind = Stamp;
        size_t detection = 0;   // the vehicle of a stamp, else the detection
        float speed = 0;        // of a load
        uint64_t crossingUs = 0;  // of a stamp: host time the vehicle crossed
    };
    struct Sensor {
        device_test::ScriptedDevice* device = nullptr;
        uint64_t clockStartUs = 0;
        uint64_t clockOffsetUs = 0;
        uint32_t silentUntilMs = 0;  // NEVER: for good
        bool silent = false;
        uint32_t notOperationalUntilMs = 0;
        std::deque<size_t> pending;  // detections waiting for a speed, oldest first
        std::vector<Outgoing> outgoing;
        size_t seenScanned = 0;
        // What the trace last said of its proxy.
        uint32_t state = UINT32_MAX;
        bool ready = false;
        uint32_t syncCount = UINT32_MAX;
        size_t filed = 0;
        std::vector<uint32_t> restarts;  // run times
        std::vector<uint32_t> restartsHeard;
        Kd60* proxy = nullptr;  // as last seen in the registry
        std::vector<uint32_t> proxyChanges;  // run times its proxy was deleted or made anew
        std::vector<uint32_t> silences;      // run times it left or went away
        // Restarted, and its proxy has not seen it yet: it still takes the new clock's times for the old.
        bool restartUnnoticed = false;
        int32_t ratePpm = 0;  // its clock against the host's
        // Its own count of the signature time: the server's time (ms, low 32 bits) last written, and
        // the network time it took it.
        bool signatureKnown = false;
        uint32_t signatureMs = 0;
        uint32_t signatureSetAtMs = 0;
        bool left = false;
        // Away past its node lifetime until then (0: here); it comes back restarted.
        uint32_t awayUntilMs = 0;
        const DeviceEvent* away = nullptr;
        // Set-up reads answered with an error the next time they come (after its return).
        std::vector<uint32_t> refusedSetUpReads;
        uint32_t counterBefore = 0;    // the adjustment counter it held before the last change
        uint32_t counterTakenAtMs = NEVER;
        bool staleNext = false;        // it signs its next detection with `counterBefore`
        uint32_t counterNow = 0;
    };

    // The physical time, on which the devices' clocks run and vehicles cross: the host's wall clock
    // before any step.
    uint64_t hostNowUs() const { return plan.hostBaseUs + static_cast<uint64_t>(kd60.net.now) * 1000; }
    // How many seconds the sensor's signature clock stands off the server's (fixed mix: none).
    int signatureSkew(const Sensor& sensor) const;
    // Decides the fate of a frame in an episode (slow link, stall) or by an aimed fault; false: none.
    bool episodeFate(const device_test::ScriptedDevice& device, const MvpFrame& frame, device_test::FrameFate& fate);
    uint32_t readFate(const device_test::ScriptedDevice& device, uint32_t id);
    bool isDevice(uint32_t ref, const device_test::ScriptedDevice& device) const;
    std::string refName(uint32_t ref) const;
    uint32_t stalledBy(uint32_t sensor) const;  // how long the sensor's frames are held back now (0: not)
    uint64_t hostAtUs(uint32_t runMs) const;
    uint32_t sensorTime(const Sensor& sensor, uint64_t hostUs) const;
    bool inFaultPhase() const { return started && time() < plan.faultEndMs; }
    Fate nextFate();

    void turn();
    void startDueWork();
    void startClientAction(size_t index);
    void startDeviceEvent(const DeviceEvent& event);
    void restartSensor(Sensor& sensor);
    uint32_t arrivalOfNextFrame(const device_test::ScriptedDevice& device) const;
    void comeBack(Sensor& sensor);
    // A restarting device never sends the answers it was late with.
    void loseLateAnswers(const device_test::ScriptedDevice& device);
    void scheduleVehicle(size_t index);
    void sendDueSensorMessages();
    void afterTurn();
    void watchSensor(uint32_t index);
    void watchClients();
    void watchInterface();
    void takeEndState();
    MvpDevice* interfaceProxy() const;
    Kd60* sensorProxy(const Sensor& sensor) const;
    bool scaleTakesLoads() const;
    void sendDueScaleLoads();
    void watchScale();
    uint64_t scaleClockMs() const;
    mvp::Parameter<uint32_t>& interfaceParameter(MvpDevice& proxy, QueueParameter parameter) const;
    device_test::FrameFate fateOfAnswer(const device_test::ScriptedDevice& device, const MvpFrame& frame);
    device_test::FrameFate drawFateOfAnswer(const device_test::ScriptedDevice& device, const MvpFrame& frame);
    bool loseRequest(const device_test::ScriptedDevice& device, const device_test::SeenRequest& request);
    void note(const std::string& text) { trace.add(started ? time() : 0, text); }

    const Plan& plan;
    Trace& trace;
    device_test::Kd60Network kd60{plan.hostBaseUs};
    std::unique_ptr<device_test::ScriptedDevice> interface;
    std::unique_ptr<device_test::ScriptedDevice> kd28;
    uint32_t kd28ReadyAtMs = 0;  // its zero indication answers "not ready" until then
    size_t nextKd28Load = 0;
    // The scale's clock: the time it was given (ms, low 32 bits), and when; off until it gets one.
    uint32_t kd28ClockGivenMs = 0;
    uint32_t kd28ClockSetAtMs = 0;  // network time
    bool kd28ClockKnown = false;
    size_t kd28SeenScanned = 0;
    std::vector<Sensor> sensors;
    Records recorded;
    uint32_t startNow = 0;
    bool started = false;
    size_t nextClient = 0;
    size_t nextEvent = 0;
    size_t nextVehicle = 0;
    size_t nextFateIndex = 0;
    size_t interfaceSeenScanned = 0;
    MvpDevice* lastInterfaceProxy = nullptr;
    // Per device: the network time its latest answer on the way arrives (none overtakes it).
    std::map<const device_test::ScriptedDevice*, uint32_t> answersDueAt;
    // Aimed faults by (parameter id, value bytes); each strikes the first transmission only.
    std::map<std::pair<uint32_t, device_test::Bytes>, AimedFault> aimed;
    Fate aimedFate;  // the aimed fault an answer of the write last seen carries, if any
    uint32_t aimedId = 0;
    uint64_t readsAnswered = 0;
    std::vector<std::pair<uint32_t, uint32_t>> dueRestarts;  // sensor, run time
    static constexpr uint32_t READ_ERROR = 9;
};

}  // namespace simulation
