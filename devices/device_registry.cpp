/*
 * Holds the connected devices: MVP proxies, built through a table of factories keyed by the
 * MVUID's top byte, and KD 25 scales, which are added separately. addDevice inserts each new proxy
 * at its sorted place, so getKd60List and getMvuids return MVUID order without sorting. The typed
 * getters look a device up, check its type byte and then cast; getScale and getStaticScale fall
 * back to the KD 25 list when no MVP device has the MVUID. The change counter rises on every add
 * or remove call and for each KD 25 that process drops, but not on clear.
 */
#include "devices/device_registry.h"

#include <algorithm>
#include <array>
#include <utility>

#include "devices/kd28.h"
#include "devices/kd60.h"
#include "devices/pc_interface.h"
#include "devices/pm75.h"
#include "devices/pm_scale.h"

namespace {

// The device type is the MVUID's top byte.
constexpr uint8_t deviceType(uint32_t mvuid)
{
    // Example: MVUID 0xC8123456 shifted right by 24 gives 0xC8, which is 200, TYPE_KD28.
    return static_cast<uint8_t>(mvuid >> 24);
}

constexpr uint8_t TYPE_KD28 = 200;
constexpr uint8_t TYPE_KD60 = 201;

template <typename Device>
std::unique_ptr<MvpDevice> make(uint32_t mvuid, MorvikComCpp& engine)
{
    return std::make_unique<Device>(mvuid, engine);
}

// create is a plain function pointer to an instance of make, which lets the table be constexpr.
struct DeviceModel {
    uint8_t type;
    std::unique_ptr<MvpDevice> (*create)(uint32_t mvuid, MorvikComCpp& engine);
};

// One line per device model the server has a proxy for.
constexpr std::array deviceModels{
    DeviceModel{Pm75::DEVICE_TYPE, make<Pm75>},
    DeviceModel{PcInterface::DEVICE_TYPE, make<PcInterface>},
    DeviceModel{Kd28::DEVICE_TYPE, make<Kd28>},
    DeviceModel{Kd60::DEVICE_TYPE, make<Kd60>},
};

}  // namespace

DeviceRegistry& DeviceRegistry::instance()
{
    static DeviceRegistry registry;
    return registry;
}

void DeviceRegistry::addDevice(uint32_t mvuid, MorvikComCpp& engine)
{
    // Counted before any check, so a repeated report or an unknown type still moves the counter.
    ++changeCounter;
    // A node given a new address while its old entry still lives is reported again: one proxy is
    // enough, and the one that exists keeps its state and its queue.
    if (isConnected(mvuid)) {
        return;
    }
    // A type with no table entry gets no proxy and is ignored, so isConnected stays false for it.
    const auto model = std::find_if(deviceModels.begin(), deviceModels.end(),
                                    [&](const DeviceModel& entry) { return entry.type == deviceType(mvuid); });
    if (model == deviceModels.end()) {
        return;
    }
    auto device = model->create(mvuid, engine);
    // upper_bound finds the first entry with a larger MVUID: with 3, 7 and 9 listed, 8 goes in
    // before 9. The isConnected check above keeps duplicates out.
    const auto position = std::upper_bound(devices.begin(), devices.end(), mvuid,
                                           [](uint32_t id, const auto& listed) { return id < listed->getMvuid(); });
    devices.insert(position, std::move(device));
}

void DeviceRegistry::removeDevice(uint32_t mvuid)
{
    ++changeCounter;
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [mvuid](const auto& device) { return device->getMvuid() == mvuid; });
    if (found != devices.end()) {
        devices.erase(found);
    }
}

void DeviceRegistry::clear()
{
    devices.clear();
}

void DeviceRegistry::process()
{
    for (const auto& device : devices) {
        device->process();
    }
    // erase_if returns how many scales it removed, so each drop adds one to the counter; dropped
    // scales are destroyed here, so references from getKd25 must not be held across process.
    changeCounter += static_cast<uint32_t>(
        std::erase_if(scales, [](const auto& scale) { return !scale->isLoadValid(); }));
}

std::optional<uint64_t> DeviceRegistry::msUntilNextStep() const
{
    std::optional<uint64_t> soonest;
    for (const auto& device : devices) {
        // Devices with an empty value are skipped: values of none, 40 and 5 give 5, and an empty
        // result means no device has a step coming.
        if (const std::optional<uint64_t> next = device->msUntilNextStep(); next && (!soonest || *next < *soonest)) {
            soonest = next;
        }
    }
    return soonest;
}

void DeviceRegistry::addKd25(uint32_t scaleNumber, Kd25Clock clock)
{
    // No duplicate check is made, so a second call for the same number adds a second scale, and
    // look-ups then find the first one.
    scales.push_back(std::make_unique<Kd25>(scaleNumber, std::move(clock)));
    ++changeCounter;
}

Kd25* DeviceRegistry::findKd25(uint32_t mvuid) const
{
    const auto found = std::find_if(scales.begin(), scales.end(),
                                    [mvuid](const auto& scale) { return scale->getMvuid() == mvuid; });
    return found == scales.end() ? nullptr : found->get();
}

bool DeviceRegistry::hasKd25(uint32_t scaleNumber) const
{
    // A scale's MVUID is MVUID_BASE plus its scale number.
    return findKd25(Kd25::MVUID_BASE + scaleNumber) != nullptr;
}

Kd25& DeviceRegistry::getKd25(uint32_t scaleNumber) const
{
    return getKd25ByMvuid(Kd25::MVUID_BASE + scaleNumber);
}

Kd25& DeviceRegistry::getKd25ByMvuid(uint32_t mvuid) const
{
    Kd25* scale = findKd25(mvuid);
    if (scale == nullptr) {
        // Thrown as a const char*, like every look-up failure here, so callers must catch that
        // type.
        throw "KD 25 not connected";
    }
    return *scale;
}

MvpDevice* DeviceRegistry::findDevice(uint32_t mvuid) const
{
    const auto found = std::find_if(devices.begin(), devices.end(),
                                    [mvuid](const auto& device) { return device->getMvuid() == mvuid; });
    return found == devices.end() ? nullptr : found->get();
}

MvpDevice& DeviceRegistry::getDevice(uint32_t mvuid) const
{
    MvpDevice* device = findDevice(mvuid);
    if (device == nullptr) {
        throw "MVUID not connected";
    }
    return *device;
}

template <typename Device>
Device& DeviceRegistry::getTyped(uint32_t mvuid, uint8_t type, const char* wrongType) const
{
    MvpDevice& device = getDevice(mvuid);
    // The type comes from the MVUID, and addDevice built the object from that same type byte
    // through the table, which is why a static_cast is enough.
    if (deviceType(mvuid) != type) {
        throw wrongType;
    }
    return static_cast<Device&>(device);
}

PcInterface& DeviceRegistry::getPcInterface(uint32_t mvuid) const
{
    return getTyped<PcInterface>(mvuid, PcInterface::DEVICE_TYPE, "NOT PC Interface");
}

Kd60& DeviceRegistry::getKd60(uint32_t mvuid) const
{
    return getTyped<Kd60>(mvuid, Kd60::DEVICE_TYPE, "NOT KD 60");
}

Kd60* DeviceRegistry::findKd60(uint32_t mvuid) const
{
    MvpDevice* device = findDevice(mvuid);
    return device != nullptr && deviceType(mvuid) == Kd60::DEVICE_TYPE ? static_cast<Kd60*>(device) : nullptr;
}

std::vector<Kd60*> DeviceRegistry::getKd60List() const
{
    std::vector<Kd60*> sensors;
    for (const auto& device : devices) {
        if (deviceType(device->getMvuid()) == Kd60::DEVICE_TYPE) {
            sensors.push_back(static_cast<Kd60*>(device.get()));
        }
    }
    return sensors;
}

Pm75& DeviceRegistry::getPm75(uint32_t mvuid) const
{
    return getTyped<Pm75>(mvuid, Pm75::DEVICE_TYPE, "NOT PM 75");
}

PmStaticScale& DeviceRegistry::getStaticScale(uint32_t mvuid) const
{
    // A KD 25 is returned only when no MVP device has the MVUID; otherwise the MVP device is used.
    if (findDevice(mvuid) == nullptr) {
        if (Kd25* scale = findKd25(mvuid)) {
            return *scale;
        }
    }
    MvpDevice& device = getDevice(mvuid);
    // The type byte lets only a KD 28 reach the cast; dynamic_cast then checks that the object
    // derives from PmStaticScale and gives null otherwise.
    auto* scale = deviceType(mvuid) == TYPE_KD28 ? dynamic_cast<PmStaticScale*>(&device) : nullptr;
    if (scale == nullptr) {
        throw "NOT Static Scale";
    }
    return *scale;
}

PmScale& DeviceRegistry::getScale(uint32_t mvuid) const
{
    if (findDevice(mvuid) == nullptr) {
        if (Kd25* scale = findKd25(mvuid)) {
            return *scale;
        }
    }
    MvpDevice& device = getDevice(mvuid);
    const uint8_t type = deviceType(mvuid);
    auto* scale = type == TYPE_KD28 || type == TYPE_KD60 ? dynamic_cast<PmScale*>(&device) : nullptr;
    if (scale == nullptr) {
        throw "Device is not a Scale";
    }
    return *scale;
}

std::vector<uint32_t> DeviceRegistry::getMvuids() const
{
    std::vector<uint32_t> mvuids;
    // Reserved for both lists, so neither loop reallocates.
    mvuids.reserve(devices.size() + scales.size());
    for (const auto& device : devices) {
        mvuids.push_back(device->getMvuid());
    }
    for (const auto& scale : scales) {
        mvuids.push_back(scale->getMvuid());
    }
    return mvuids;
}

bool DeviceRegistry::isConnected(uint32_t mvuid) const
{
    return findDevice(mvuid) != nullptr || findKd25(mvuid) != nullptr;
}

uint32_t DeviceRegistry::countInGroup(uint16_t group) const
{
    // Only MVP devices are counted; KD 25 scales are not part of any group.
    return static_cast<uint32_t>(std::count_if(devices.begin(), devices.end(), [group](const auto& device) {
        return device->multicastGroup.value == group;
    }));
}
