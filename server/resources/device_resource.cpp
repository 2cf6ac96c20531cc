/*
 * Keeps the MVUID and the path. Validity is asked of the registry on every call, so it follows a
 * disconnect.
 */
#include "server/resources/device_resource.h"

#include <utility>

#include "devices/device_registry.h"

DeviceResource::DeviceResource(std::string path, uint32_t mvuid) : mvuid_(mvuid), path_(std::move(path)) {}

bool DeviceResource::isValid() const { return DeviceRegistry::instance().isConnected(mvuid_); }

const std::string& DeviceResource::getPath() const { return path_; }
