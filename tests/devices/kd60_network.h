#pragma once
// KD 60 sensors as scripted devices on the simulated network, with the server's KD 60 proxies and the
// strip-sensor supervisor on the network's simulated time, and the signed messages a sensor sends.

#include <cstdint>
#include <memory>
#include <vector>

#include "device_network.h"
#include "devices/kd60.h"
#include "devices/strip_sensor_supervisor.h"
#include "protocol/time.h"

namespace device_test {

constexpr uint32_t SYNC_TIME = 0x0A000005;
constexpr uint32_t TIME_STAMP = 0x29000006;
constexpr uint32_t DYNAMIC_LOAD = 0x29000004;
constexpr uint32_t TUBE_DISTRIBUTION = 0x29000008;
constexpr uint32_t SPEED = 0x29000007;
constexpr uint32_t CURVE_COUNTER = 0x0A000004;
constexpr uint32_t SIGNATURE_TIME = 0x0C000003;
constexpr uint32_t OPERATION_STATE = 0x0A000003;

constexpr uint32_t kd60Mvuid(uint16_t serial)
{
    return 0xC9010000u | serial;
}

class Kd60Network {
public:
    static constexpr uint32_t ADJUSTMENT_COUNTER = 7;
    static constexpr uint32_t DIVISION = 20;
    static constexpr uint16_t CHECKSUM = 0xBEEF;
    static constexpr uint32_t ADJUSTMENT_COUNTER_ID = 0x0F000000;
    static constexpr uint32_t DIVISION_ID = 0x14000000;

    Kd60Network() : Kd60Network((nowMicros() / 1'000'000 - 1) * 1'000'000) {}
    // On a host clock that starts at `base` (us since 1970, a whole second): a run that must repeat
    // exactly does not look at the wall clock.
    explicit Kd60Network(uint64_t base) : base(base)
    {
        StripSensorSupervisor::instance().resetForTest();
        StripSensorSupervisor::instance().setClock([this] { return clock(); });
        StripSensorSupervisor::instance().setSteadyClock([this] { return steadyClock(); });
    }
    ~Kd60Network() { StripSensorSupervisor::instance().resetForTest(); }

    // Host time on the network's simulated clock, as the server's wall clock shows it: set back or
    // forward by `wallStepUs` (its steady clock, the stack's, runs on).
    uint64_t clock() const { return unsteppedClock() + static_cast<uint64_t>(wallStepUs); }
    // The wall clock as it would stand had it never been set.
    uint64_t unsteppedClock() const { return base + static_cast<uint64_t>(net.now) * 1000; }
    // The steady clock, which no step moves: the network's simulated time (as steadyMicros gives it in
    // the simulation).
    uint64_t steadyClock() const { return static_cast<uint64_t>(net.now) * 1000; }

    // A sensor that answers the initial sequence and reports itself operational (or not).
    ScriptedDevice& addSensor(uint16_t serial, bool operational = true)
    {
        auto device = std::make_unique<ScriptedDevice>(kd60Mvuid(serial));
        fillPcInterfaceValues(*device);
        device->values[ADJUSTMENT_COUNTER_ID] = le32(ADJUSTMENT_COUNTER);
        device->values[0x0F000001] = {static_cast<uint8_t>(CHECKSUM), static_cast<uint8_t>(CHECKSUM >> 8)};
        device->values[DIVISION_ID] = le32(DIVISION);
        device->values[0x0B000000] = le32(0x01020003);
        device->values[0x0B000001] = le32(0x02000000);
        device->values[0x14000001] = {3};
        device->values[OPERATION_STATE] = {static_cast<uint8_t>(operational ? 1 : 0)};
        device->engine.groupMembershipMask = 1;
        // Like a real sensor it counts the detections it holds: one more for each it makes, one less
        // for each speed it is given (its oldest takes it), none once told to drop them or restarted.
        device->values[CURVE_COUNTER] = {0};
        ScriptedDevice* counting = device.get();
        device->onTaken = [counting](uint32_t id) {
            uint8_t& held = counting->values[CURVE_COUNTER].at(0);
            if (id == SPEED && held > 0) --held;
        };
        device->onRestart = [counting] { counting->values[CURVE_COUNTER] = {0}; };
        sensors.push_back(std::move(device));
        ScriptedDevice& added = *sensors.back();
        net.link(added);
        net.runUntil([&] { return net.registry().findKd60(added.mvuid) != nullptr; });
        proxy(added).setClock([this] { return clock(); });
        proxy(added).setSteadyClock([this] { return steadyClock(); });
        return added;
    }

    Kd60& proxy(const ScriptedDevice& device) { return *net.registry().findKd60(device.mvuid); }

    // Runs until the proxy has worked through its initial sequence.
    bool settle(const ScriptedDevice& device)
    {
        return net.runUntil([&] { return proxy(device).getState() == Kd60::READY && proxy(device).getRequests().empty(); });
    }

    // The signature the sensor sends, made `skew` seconds off the server's second. It signs with the
    // adjustment counter and division it holds at that moment: a sensor that took an adjustment signs
    // with its new values from then on.
    uint16_t sign(const ScriptedDevice& device, int32_t value, float speed, uint32_t timeStamp, int skew = 0,
                  Kd60Flags flags = {}) const
    {
        Kd60SignatureBlock block;
        block.mvuid = device.mvuid;
        block.adjustmentCounter = heldU32(device, ADJUSTMENT_COUNTER_ID, ADJUSTMENT_COUNTER);
        block.division = heldU32(device, DIVISION_ID, DIVISION);
        block.firmwareChecksum = CHECKSUM;
        block.seconds = static_cast<uint32_t>(clock() / 1000) / 1000 + static_cast<uint32_t>(skew);
        block.value = value;
        block.speed = speed;
        block.timeStamp = timeStamp;
        block.flags = flags;
        return block.sign();
    }

    // A 32-bit value the device holds (`otherwise` where it holds none of that size).
    static uint32_t heldU32(const ScriptedDevice& device, uint32_t id, uint32_t otherwise)
    {
        const auto held = device.values.find(id);
        if (held == device.values.end() || held->second.size() != 4) {
            return otherwise;
        }
        const Bytes& bytes = held->second;
        return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
               static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
    }

    static Bytes timeValue(uint32_t time, uint16_t signature, uint8_t flags = 0)
    {
        Bytes bytes = le32(time);
        bytes.push_back(static_cast<uint8_t>(signature));
        bytes.push_back(static_cast<uint8_t>(signature >> 8));
        bytes.push_back(flags);
        return bytes;
    }

    // The sensor's answer to the next group read of its clock stamp.
    void setSyncStamp(ScriptedDevice& device, uint32_t time)
    {
        device.values[SYNC_TIME] = timeValue(time, sign(device, 0, 0.0f, time));
    }

    // One completed synchronisation with these stamps (one per sensor, in order). The stamps are
    // signed anew every turn, as a sensor signs when it answers.
    bool syncRound(const std::vector<uint32_t>& stamps)
    {
        std::vector<uint32_t> counts;
        for (size_t i = 0; i < sensors.size(); ++i) {
            counts.push_back(proxy(*sensors[i]).getSyncCount());
        }
        return net.runUntil([&] {
            bool all = true;
            for (size_t i = 0; i < sensors.size(); ++i) {
                setSyncStamp(*sensors[i], stamps[i]);
                all = all && proxy(*sensors[i]).getSyncCount() != counts[i];
            }
            return all;
        });
    }

    // The sensor time now of a sensor whose last latched stamp was `stamp`.
    uint32_t sensorNow(uint32_t stamp) const
    {
        return stamp + static_cast<uint32_t>(clock() - StripSensorSupervisor::instance().currentReference);
    }

    // Four synchronisations 500 ms apart on sensor clocks that start at the given offsets.
    bool makeReady(const std::vector<uint32_t>& offsets)
    {
        for (uint32_t round = 0; round < 4; ++round) {
            std::vector<uint32_t> stamps;
            for (const uint32_t offset : offsets) stamps.push_back(offset + round * 500000);
            if (!syncRound(stamps)) return false;
        }
        return true;
    }

    // The sensor detects a vehicle: it holds the detection and sends its time stamp (which may not
    // reach the server).
    void sendTimeStamp(ScriptedDevice& device, uint32_t time, int skew = 0)
    {
        countDetection(device);
        device.sendData(TIME_STAMP, timeValue(time, sign(device, 0, 0.0f, time, skew)));
        // On its way at once, as the sensor sends it: an answer it gives after counting the detection
        // must not overtake it.
        device.engine.process(0);
    }

    static void countDetection(ScriptedDevice& device)
    {
        Bytes& held = device.values[CURVE_COUNTER];
        if (held.size() != 1) held = {0};
        if (held[0] < 0xFF) ++held[0];
    }

    void sendLoad(ScriptedDevice& device, int32_t load, float speed, uint32_t timeStamp, int skew = 0)
    {
        device.sendData(DYNAMIC_LOAD, timeValue(static_cast<uint32_t>(load), sign(device, load, speed, timeStamp, skew)));
    }

    // Turns until what the sensors sent has reached the proxies (and the proxies' answers went out).
    void deliver() { net.runFor(3 * SimulatedNetwork::STEP_MS); }

    // The speeds the server wrote to the sensor.
    static std::vector<float> speedsWritten(const ScriptedDevice& device)
    {
        std::vector<float> speeds;
        for (const SeenRequest& request : device.seenFor(SPEED)) {
            if (!request.write) {
                continue;  // a read-back after a write that was sent again
            }
            float value = 0;
            mvp::ParameterTraits<float>::decode(request.data.data(), value);
            speeds.push_back(value);
        }
        return speeds;
    }

    SimulatedNetwork net;
    // A whole second of the host clock: where the simulated run crosses a second is then the same in every
    // run, so a signature made a whole number of seconds off stays that many seconds off when checked.
    const uint64_t base;
    // The wall clock set back or forward by this much (the network's own time runs on).
    int64_t wallStepUs = 0;
    std::vector<std::unique_ptr<ScriptedDevice>> sensors;
};

}  // namespace device_test
