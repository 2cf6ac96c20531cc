#pragma once
// The process-wide list of connected devices that the resources consult: one proxy per MVP device,
// kept in ascending MVUID order, the KD 25 scales of the serial link in order of creation, and a
// change counter that every add and remove call raises so that a reader can notice that the list
// changed.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "devices/kd25.h"
#include "devices/mvp_device.h"

class Kd60;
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
    // One queue step of every device, in list order; then drops the KD 25 scales that have sent
    // nothing for 3 s (each drop counts a change).
    void process();
    // Some device's queue has a step to take now (see MvpDevice::hasWorkNow).
    bool hasWorkNow() const { return msUntilNextStep() == 0; }
    // The soonest of the devices' next queue steps, in ms (see MvpDevice::msUntilNextStep); none when
    // no queue has a step to come without an answer.
    std::optional<uint64_t> msUntilNextStep() const;

    // A new KD 25 scale for the number (the serial link heard it first), timed on the link's clock
    // (the steady clock when none is given). Counts a change.
    void addKd25(uint32_t scaleNumber, Kd25Clock clock = {});
    bool hasKd25(uint32_t scaleNumber) const;
    // Throw "KD 25 not connected".
    Kd25& getKd25(uint32_t scaleNumber) const;
    Kd25& getKd25ByMvuid(uint32_t mvuid) const;
    // In order of creation.
    const std::vector<std::unique_ptr<Kd25>>& getKd25List() const { return scales; }

    // Null when the MVUID is not listed.
    MvpDevice* findDevice(uint32_t mvuid) const;
    // Throw "MVUID not connected" when the MVUID is not listed, and the type's own message when the
    // device is of another type.
    MvpDevice& getDevice(uint32_t mvuid) const;
    PcInterface& getPcInterface(uint32_t mvuid) const;
    Kd60& getKd60(uint32_t mvuid) const;
    Pm75& getPm75(uint32_t mvuid) const;
    // A KD 28 or a KD 25 ("NOT Static Scale" otherwise).
    PmStaticScale& getStaticScale(uint32_t mvuid) const;
    // A KD 28, KD 60 or KD 25 ("Device is not a Scale" otherwise).
    PmScale& getScale(uint32_t mvuid) const;

    // Null when the MVUID is not listed or is no KD 60.
    Kd60* findKd60(uint32_t mvuid) const;
    // The KD 60 devices in MVUID order.
    std::vector<Kd60*> getKd60List() const;

    // The MVP devices ascending, then the KD 25 scales in order of creation.
    std::vector<uint32_t> getMvuids() const;
    // An MVP device or a KD 25 scale.
    bool isConnected(uint32_t mvuid) const;
    // Devices whose "multicastGroup" value equals the group.
    uint32_t countInGroup(uint16_t group) const;
    uint32_t getChangeCounter() const { return changeCounter; }

private:
    DeviceRegistry() = default;

    // The device of the MVUID if its type byte is `type`; the look-up messages otherwise.
    template <typename Device>
    Device& getTyped(uint32_t mvuid, uint8_t type, const char* wrongType) const;

    Kd25* findKd25(uint32_t mvuid) const;

    std::vector<std::unique_ptr<MvpDevice>> devices;
    std::vector<std::unique_ptr<Kd25>> scales;
    uint32_t changeCounter = 0;
};
