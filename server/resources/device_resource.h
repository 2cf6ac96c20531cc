#pragma once
// What every resource of one device shares: the device's MVUID, the sub-path behind it, and that it
// stays valid only while the device is connected.

#include <cstdint>
#include <string>

#include "server/resource.h"

class DeviceResource : public MvRessource {
public:
    DeviceResource(std::string path, uint32_t mvuid);

    bool isValid() const override;
    const std::string& getPath() const override;

protected:
    const uint32_t mvuid_;

private:
    std::string path_;
};
