#pragma once
// Test plumbing for the device layer.
// - ScriptedDevice: a device as the network sees it: a real engine (not master) that answers reads
//   from a table of parameter values, takes writes into the table, and can be told to answer a
//   parameter with an error code or to leave some of its requests unanswered.
// - SimulatedNetwork: the server's MvpStack on simulated time, joined in memory to scripted devices
//   the way the TCP server joins its clients: every frame the stack sends on port 8 reaches every
//   device, every frame a device sends reaches the stack, within the same turn.

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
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

    uint32_t onWriteRequest(const MvpWriteRequestInfo& info) override;
    uint32_t onReadRequest(const MvpReadRequestInfo& info) override;

private:
    // True when this request is to be left unanswered (or, from `counts`, lost).
    static bool takeOne(std::map<uint32_t, int>& counts, uint32_t id);
};

// What a PC interface without radio answers: stack 1.5.0, 250 kbit/s, no radio, hardware 2.0.0,
// firmware 1.2.3.
void fillPcInterfaceValues(ScriptedDevice& device);

class SimulatedNetwork {
public:
    static constexpr uint32_t STEP_MS = 10;

    SimulatedNetwork();

    void link(ScriptedDevice& device);
    // The device's frames stop reaching the stack right after its next address confirmation has
    // gone through (so it was last heard at a known point of a management round).
    void muteAfterNextConfirmation(ScriptedDevice& device);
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
    MvpStack stack;

private:
    struct DelayedAnswer {
        uint32_t due;
        MvpFrame frame;
    };

    std::vector<ScriptedDevice*> devices;
    std::map<const ScriptedDevice*, std::deque<DelayedAnswer>> delayed;
    std::set<const ScriptedDevice*> muted;
    std::set<const ScriptedDevice*> muteAfterConfirmation;
};

// The in-memory link's port on both sides: the one TCP uses.
constexpr uint8_t LINK_PORT = MVP_TCP_PORT;

inline bool isAddressConfirmation(const MvpFrame& frame)
{
    return frame.type == MVP_T_MANAGEMENT && frame.group == 3;
}

}  // namespace device_test
