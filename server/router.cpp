#include "server/router.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "devices/device_registry.h"
#include "devices/mvuid.h"
#include "server/resources/access_resource.h"
#include "server/resources/api_resource.h"
#include "server/resources/kd25_resource.h"
#include "server/resources/kd28_adjustment_resource.h"
#include "server/resources/pc_interface_resource.h"
#include "server/resources/pm75_resource.h"
#include "server/resources/radio_resource.h"
#include "server/resources/signature_resource.h"
#include "server/resources/simulation_resource.h"
#include "server/resources/static_scale_resource.h"
#include "server/resources/status_resource.h"
#include "server/resources/strip_sensor_resource.h"

// The patterns are matched by hand, exactly as the regular expressions
//   ^/api/?$   ^/api/status(.*)$   ^/api/devices(.*)$   ^/api/simulation(.*)$   ^/api/signature/?$
//   ^/api/access/?$   ^/api/layout(.*)$   and, below /api/devices, ^/(\d\d\d)-(\d\d\d)-(\d+)(/.*)?$
// match them against the whole text ("." matches anything but a line break).

namespace {

// ---- Routes under /api -------------------------------------------------------------------------

enum class Tail {
    OptionalSlash,  // "/?": the prefix alone or followed by one "/"
    AnyLine,        // "(.*)": anything without a line break
};

using RouteMaker = std::unique_ptr<MvRessource> (*)(DeviceRegistry& registry, const std::string& uri,
                                                    const std::string& tail);

struct Route {
    std::string_view prefix;
    Tail tail;
    RouteMaker make;
};

template <class Resource>
std::unique_ptr<MvRessource> application(DeviceRegistry&, const std::string& uri, const std::string&) {
    return std::make_unique<Resource>(uri);
}

std::unique_ptr<MvRessource> devices(DeviceRegistry& registry, const std::string&, const std::string& tail) {
    return createDevicesResource(registry, tail);
}

// Tried in this order; the first route that matches decides, even when it yields no resource.
constexpr Route kRoutes[] = {
    {"/api", Tail::OptionalSlash, application<ApiRessource>},
    {"/api/status", Tail::AnyLine, application<StatusRessource>},
    {"/api/devices", Tail::AnyLine, devices},
    {"/api/simulation", Tail::AnyLine, application<SimulationResource>},
    {"/api/signature", Tail::OptionalSlash, application<SignatureResource>},
    {"/api/access", Tail::OptionalSlash, application<AccessResource>},
    {"/api/layout", Tail::AnyLine, application<StripSensorSupervisorRessource>},
};

bool hasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

bool matches(const Route& route, std::string_view uri) {
    if (!uri.starts_with(route.prefix)) {
        return false;
    }
    const std::string_view tail = uri.substr(route.prefix.size());
    if (route.tail == Tail::OptionalSlash) {
        return tail.empty() || tail == "/";
    }
    return !hasLineBreak(tail);
}

// ---- Sub-paths of one device -------------------------------------------------------------------

enum DeviceType : uint32_t {
    kAnyType = 0x100,  // beyond every type byte: the entry holds for all MVP devices
    kPm75 = 80,
    kPcInterface = 100,
    kKd28 = 200,
    kKd60 = 201,
    kKd25 = 203,
};

using DeviceMaker = std::unique_ptr<MvRessource> (*)(const std::string& sub, uint32_t mvuid);

struct DeviceRoute {
    uint32_t type;
    std::string_view sub;
    DeviceMaker make;
};

template <class Resource>
std::unique_ptr<MvRessource> device(const std::string& sub, uint32_t mvuid) {
    return std::make_unique<Resource>(sub, mvuid);
}

// One line per device resource class: the entries for every type first, then those of each type, e.g.
//   {kAnyType, "/radio", device<RadioResource>},
//   {kKd28, "/zero", device<ZeroResource>},
const std::vector<DeviceRoute>& deviceRoutes() {
    static const std::vector<DeviceRoute> routes = {
        {kAnyType, "/interface", device<InterfaceRessource>},
        {kAnyType, "/radio", device<RadioResource>},
        {kAnyType, "/radio/configuration", device<RadioConfigurationResource>},
        {kAnyType, "/radio/diagnostic", device<RadioDiagnosticResource>},
        {kAnyType, "/radio/status", device<RadioStatusResource>},
        {kAnyType, "/radio/driver", device<RadioDriverResource>},
        {kAnyType, "/radio/strength", device<RadioStrengthResource>},
        {kPm75, "", device<Pm75Resource>},
        {kPm75, "/gps", device<Pm75GpsResource>},
        {kPcInterface, "", device<PcInterfaceRessource>},
        {kKd28, "", device<ScaleRessource>},
        {kKd28, "/zero", device<ZeroResource>},
        {kKd28, "/state", device<StateResource>},
        {kKd60, "/state", device<StateResource>},
        {kKd28, "/statistic", device<Kd28StatisticRessource>},
        {kKd28, "/service", device<Kd28ServiceResource>},
        {kKd28, "/service/load", device<Kd28ServiceResource>},
        {kKd28, "/adjustment", device<Kd28AdjustmentResource>},
        {kKd28, "/adjustment/sensitivity-factor", device<Kd28AdjustmentSensitivityResource>},
        {kKd28, "/adjustment/division", device<Kd28AdjustmentDivisionResource>},
        {kKd28, "/adjustment/unit", device<Kd28AdjustmentUnitResource>},
        {kKd28, "/adjustment/capacity", device<Kd28AdjustmentCapacityResource>},
        {kKd25, "", device<Kd25Resource>},
        {kKd25, "/zero", device<ZeroResource>},
        {kKd60, "", device<StripSensorRessource>},
        {kKd60, "/measurements", device<StripSensorMeasurementsRessource>},
        {kKd60, "/service", device<Kd60ServiceResource>},
        {kKd60, "/adjustment", device<Kd60AdjustmentResource>},
        {kKd60, "/adjustment/sensitivity-factor", device<Kd60AdjustmentSensitivityFactorResource>},
        {kKd60, "/adjustment/division", device<Kd60AdjustmentDivisionResource>},
    };
    return routes;
}

// The KD 25 is no MVP device: it has no interface or radio settings for the entries of every type.
bool appliesTo(uint32_t entryType, uint32_t deviceType) {
    return entryType == deviceType || (entryType == kAnyType && deviceType != kKd25);
}

// The entry's text exactly, or followed by one "/".
bool subMatches(std::string_view entry, std::string_view sub) {
    return sub == entry || (sub.size() == entry.size() + 1 && sub.starts_with(entry) && sub.back() == '/');
}

// A decimal digit run as an int; beyond the int range the URI names no device.
uint32_t digitsValue(std::string_view digits) {
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) {
        throw DeviceUriOutOfRange();
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

std::unique_ptr<MvRessource> createResource(DeviceRegistry& registry, const std::string& uri) {
    for (const Route& route : kRoutes) {
        if (matches(route, uri)) {
            return route.make(registry, uri, uri.substr(route.prefix.size()));
        }
    }
    return nullptr;
}

std::unique_ptr<MvRessource> createDevicesResource(DeviceRegistry& registry, const std::string& sub) {
    const std::string_view text = sub;
    if (text.starts_with('/')) {
        if (const auto fields = splitMvuidText(text.substr(1), true)) {
            // Plain OR as in formatMvuid's inverse: a wide serial spills into the upper fields.
            const uint32_t mvuid =
                ((digitsValue(fields->type) << 8 | digitsValue(fields->variant)) << 16) | digitsValue(fields->serial);
            const size_t pathStart = std::string_view("/ddd-ddd-").size() + fields->serial.size();
            if (!registry.isConnected(mvuid)) {
                return nullptr;
            }
            return createDeviceResource(mvuid, sub.substr(pathStart));
        }
    }
    auto combination = std::make_unique<MvRessourceCombination>("/api/devices" + sub);
    for (const uint32_t mvuid : registry.getMvuids()) {
        combination->add(formatMvuid(mvuid), createDeviceResource(mvuid, sub));
    }
    return combination;
}

std::unique_ptr<MvRessource> createDeviceResource(uint32_t mvuid, const std::string& sub) {
    const uint32_t type = mvuid >> 24;
    for (const DeviceRoute& route : deviceRoutes()) {
        if (appliesTo(route.type, type) && subMatches(route.sub, sub)) {
            return route.make(sub, mvuid);
        }
    }
    return nullptr;
}
