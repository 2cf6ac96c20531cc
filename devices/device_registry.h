#pragma once
// The process-wide list of connected devices that the resources consult: one proxy per MVP device,
// kept in ascending MVUID order, and a change counter that every add and remove call raises so that
// a reader can notice that the list changed.

#include <cstdint>
#include <memory>
#include <vector>

#include "devices/mvp_device.h"

class MorvikComCpp;
class PcInterface;
class Pm75;
class PmScale;
class PmStaticScale;

class DeviceRegistry {
public:
    static DeviceRegistry& instance();

    DeviceRegistry(const DeviceRegistry&) = delete;
    DeviceRegistry& operator=(const DeviceRegistry&) = delete;

    // Creates the proxy for the MVUID's type byte; other types create nothing. An MVUID that is
    // already listed keeps its one proxy. Counts a change in every case.
    void addDevice(uint32_t mvuid, MorvikComCpp& engine);
    // Deletes the proxy of the MVUID, if any. Counts a change in every case.
    void removeDevice(uint32_t mvuid);
    // Deletes every MVP device; the change counter is left as it is.
    void clear();
    // One queue step of every device, in list order.
    void process();

    // Null when the MVUID is not listed.
    MvpDevice* findDevice(uint32_t mvuid) const;
    // Throw "MVUID not connected" when the MVUID is not listed, and the type's own message when the
    // device is of another type.
    MvpDevice& getDevice(uint32_t mvuid) const;
    PcInterface& getPcInterface(uint32_t mvuid) const;
    Pm75& getPm75(uint32_t mvuid) const;
    PmStaticScale& getStaticScale(uint32_t mvuid) const;
    PmScale& getScale(uint32_t mvuid) const;

    // Ascending.
    std::vector<uint32_t> getMvuids() const;
    bool isConnected(uint32_t mvuid) const;
    // Devices whose "multicastGroup" value equals the group.
    uint32_t countInGroup(uint16_t group) const;
    uint32_t getChangeCounter() const { return changeCounter; }

private:
    DeviceRegistry() = default;

    // The device of the MVUID if its type byte is `type`; the look-up messages otherwise.
    template <typename Device>
    Device& getTyped(uint32_t mvuid, uint8_t type, const char* wrongType) const;

    std::vector<std::unique_ptr<MvpDevice>> devices;
    uint32_t changeCounter = 0;
};
