#pragma once
// Test plumbing for the device layer.
// - ScriptedDevice: a device as the network sees it: a real engine (not master) that answers reads
//   from a table of parameter values, takes writes into the table, and can be told to answer a
//   parameter with an error code or to leave some of its requests unanswered.
// - SimulatedNetwork: the server's MvpStack on simulated time, joined in memory to scripted devices
//   the way the TCP server joins its clients: every frame the stack sends on port 8 reaches every
//   device, every frame a device sends reaches the stack, within the same turn. A test may decide the
//   fate of each frame (a request the device never sees, an answer lost, late or twice) and read from
//   a device's history which value it held when.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "devices/device_registry.h"
#include "devices/mvp_stack.h"
#include "protocol/morvik_com.h"
#include "protocol/mvp_frame.h"

namespace device_test {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t SERVER_MVUID = 0x01010064;  // 001-001-100: a type no proxy exists for

// Parameters every proxy holds, and the PC interface's versions.
constexpr uint32_t STACK_VERSION = 0x00000002;
constexpr uint32_t CAN_BITRATE = 0x00000003;
constexpr uint32_t RADIO_PLUGGED = 0x00000004;
constexpr uint32_t RADIO_STATE = 0x00000005;
constexpr uint32_t FLASH_COUNTER = 0x09000000;
constexpr uint32_t RADIO_CHANNEL = 0x02000001;
constexpr uint32_t RADIO_NETWORK_ID = 0x02000002;
constexpr uint32_t RADIO_POWER_LEVEL = 0x02000005;
constexpr uint32_t HARDWARE_VERSION = 0x0A000002;
constexpr uint32_t FIRMWARE_VERSION = 0x0A000003;

inline Bytes le32(uint32_t value)
{
    return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24)};
}

struct SeenRequest {
    bool write = false;
    uint32_t id = 0;
    Bytes data;  // value bytes of a write
    bool operator==(const SeenRequest&) const = default;
};

// A value a device took from a write, and when (the network's simulated milliseconds).
struct HeldValue {
    uint32_t atMs = 0;
    uint32_t id = 0;
    Bytes value;
};

class ScriptedDevice final : public MvpQuietCallback {
public:
    explicit ScriptedDevice(uint32_t mvuid);
    ScriptedDevice(const ScriptedDevice&) = delete;
    ScriptedDevice& operator=(const ScriptedDevice&) = delete;

    // Ids of the requests seen so far, in arrival order.
    std::vector<uint32_t> seenIds() const;
    std::vector<SeenRequest> seenFor(uint32_t id) const;
    // Sends an unsolicited value to the master.
    uint32_t sendData(uint32_t id, const Bytes& value);

    MorvikComCpp engine;
    const uint32_t mvuid;
    std::map<uint32_t, Bytes> values;        // a read of an id not listed is answered with error 10
    std::map<uint32_t, mvp_error_t> errors;  // answered with this code instead
    // A write of these bytes to the id is answered with the code: the device refuses that value.
    std::map<std::pair<uint32_t, Bytes>, mvp_error_t> refusedWrites;
    std::map<uint32_t, int> unanswered;      // this many further requests of the id get no answer
    std::map<uint32_t, int> lost;            // this many further requests of the id never reach it
    uint32_t answerDelayMs = 0;              // its answers reach the stack this long after they leave
    std::vector<SeenRequest> seen;
    std::vector<uint32_t> seenAtMs;  // when each of `seen` arrived
    std::vector<HeldValue> history;  // every value taken from a write, oldest first
    // When set and true for a request, the request is lost on its way: the device never sees it.
    std::function<bool(const ScriptedDevice&, const SeenRequest&)> loseRequest;
    // When set, decides how a read it took is answered: READ_ANSWERED as usual, READ_UNANSWERED not at
    // all, any other value with that error code.
    static constexpr uint32_t READ_ANSWERED = 0;
    static constexpr uint32_t READ_UNANSWERED = UINT32_MAX;
    std::function<uint32_t(const ScriptedDevice&, uint32_t id)> readFate;
    const uint32_t* clock = nullptr;  // the network's time, once linked
    // Called after the device took a written value, and when it restarts (what it held is gone).
    std::function<void(uint32_t id)> onTaken;
    std::function<void()> onRestart;

    // Whether the device held `value` for `id` at some moment from `fromMs` to `toMs`, by its history.
    bool held(uint32_t id, const Bytes& value, uint32_t fromMs, uint32_t toMs) const;

    uint32_t onWriteRequest(const MvpWriteRequestInfo& info) override;
    uint32_t onReadRequest(const MvpReadRequestInfo& info) override;

private:
    // True when this request is to be left unanswered (or, from `counts`, lost).
    static bool takeOne(std::map<uint32_t, int>& counts, uint32_t id);
    // Records a request as seen; false when it is lost on its way instead.
    bool see(SeenRequest request);
    void take(uint32_t id, const Bytes& value);
};

// What a PC interface without radio answers: stack 1.5.0, 250 kbit/s, no radio, hardware 2.0.0,
// firmware 1.2.3.
void fillPcInterfaceValues(ScriptedDevice& device);

// What becomes of a frame a device sends: how many copies reach the stack, and how late.
struct FrameFate {
    uint32_t copies = 1;
    uint32_t delayMs = 0;
    uint32_t extraCopyAfterMs = 0;  // when set, one more copy arrives this long after the others
};

class SimulatedNetwork {
public:
    static constexpr uint32_t STEP_MS = 10;

    SimulatedNetwork();

    void link(ScriptedDevice& device);
    // The device's frames stop reaching the stack right after its next address confirmation has
    // gone through (so it was last heard at a known point of a management round).
    void muteAfterNextConfirmation(ScriptedDevice& device);
    // From now on the device is reached on this port of the stack's engine (LINK_PORT until moved), as
    // a device that comes back through another link.
    void moveToPort(const ScriptedDevice& device, uint8_t port);
    // The device falls silent for good: nothing it sends reaches the stack any more.
    void silence(const ScriptedDevice& device) { muted.insert(&device); }
    // A device silenced is heard again (as one whose link was cut for a while).
    void hearAgain(const ScriptedDevice& device) { muted.erase(&device); }
    uint8_t portOf(const ScriptedDevice& device) const;
    // The device restarts: the frames it was late with are never sent (it answers one request after the
    // other, and a restart ends what it had not answered yet), and what it held goes. Returns how many
    // frames there were.
    size_t dropLateFrames(const ScriptedDevice& device);
    void turn();
    // Turns until `done` holds; false when it still does not after `maxTurns`.
    bool runUntil(const std::function<bool()>& done, int maxTurns = 3000);
    void runFor(uint32_t ms);
    // Links the device and runs until its proxy exists and has worked through its first reads.
    bool connect(ScriptedDevice& device);

    MvpDevice* proxy(const ScriptedDevice& device) const;
    DeviceRegistry& registry() const { return DeviceRegistry::instance(); }
    bool isMuted(const ScriptedDevice& device) const { return muted.count(&device) != 0; }

    uint32_t now = 1000;
    // The engine's millisecond count runs this far ahead of `now` (it wraps at 2^32 where they differ).
    uint32_t tickOffsetMs = 0;
    MvpStack stack;
    // When set, decides the fate of every frame a device sends other than management frames.
    std::function<FrameFate(const ScriptedDevice&, const MvpFrame&)> fateOf;

private:
    struct DelayedAnswer {
        uint32_t due;
        MvpFrame frame;
        uint8_t port;  // the stack's port it reaches
    };

    std::vector<ScriptedDevice*> devices;
    // Oldest due first; frames due at the same time keep their order.
    std::map<const ScriptedDevice*, std::deque<DelayedAnswer>> delayed;
    std::set<const ScriptedDevice*> muted;
    std::set<const ScriptedDevice*> muteAfterConfirmation;
    std::map<const ScriptedDevice*, uint8_t> ports;  // devices moved off LINK_PORT
};

// From a queue step that hands a request to the engine until its answer has been taken: the engine
// sends it in its next turn, the device answers at once, and the answer is taken in the turn after.
constexpr uint32_t SIMULATED_ROUND_TRIP_MS = 2 * SimulatedNetwork::STEP_MS;
// The longest a device that has become ready waits until its proxy takes it so: the last "not ready"
// answer's way back (one turn), the pace, and the next read's round trip.
constexpr uint32_t NOT_READY_LATENCY_MS =
    SimulatedNetwork::STEP_MS + static_cast<uint32_t>(MvpDevice::READ_PACE_MS) + SIMULATED_ROUND_TRIP_MS;

// How a proxy asks again a device that is not ready, read from the device's side.
struct NotReadyPolling {
    size_t reads = 0;                      // reads of the asked parameter while the device was not ready
    std::optional<uint32_t> shortestGapMs;  // the shortest time between two of them
    std::optional<uint32_t> readyAfterMs;  // from its becoming ready until the proxy took it so
};

// Runs `ms` with the device not ready, counting its reads of `asked`; then, at the worst moment (a read
// has just been answered "not ready"), `becomeReady` makes it ready, and the network runs until `ready`
// holds (for at most 10 s).
NotReadyPolling pollWhileNotReady(SimulatedNetwork& network, const ScriptedDevice& device, uint32_t asked,
                                  uint32_t ms, const std::function<void()>& becomeReady,
                                  const std::function<bool()>& ready);

// The in-memory link's port on both sides: the one TCP uses.
constexpr uint8_t LINK_PORT = MVP_TCP_PORT;

inline bool isAddressConfirmation(const MvpFrame& frame)
{
    return frame.type == MVP_T_MANAGEMENT && frame.group == 3;
}

}  // namespace device_test
