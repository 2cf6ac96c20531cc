#pragma once
// Which resource answers a request URI: the routes under /api in a fixed order, the device URIs below
// /api/devices and the sub-paths each device type offers. No resource means: serve a static file.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "server/resource.h"

class DeviceRegistry;

std::unique_ptr<MvRessource> createResource(DeviceRegistry& registry, const std::string& uri);

// `sub` is the text behind "/api/devices". "/ddd-ddd-d+" (plus a sub-path) names one connected device;
// any other text is asked of every device and answered as one combination (possibly "{}").
std::unique_ptr<MvRessource> createDevicesResource(DeviceRegistry& registry, const std::string& sub);

// The resource that a device of the MVUID's type offers for the sub-path ("" and "/" for the main one).
std::unique_ptr<MvRessource> createDeviceResource(uint32_t mvuid, const std::string& sub);

// A device URI whose serial number does not fit an int names no device there can be.
class DeviceUriOutOfRange : public std::out_of_range {
public:
    DeviceUriOutOfRange() : std::out_of_range("stoi argument out of range") {}
};
