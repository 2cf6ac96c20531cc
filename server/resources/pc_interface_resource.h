#pragma once
// GET /api/devices/<MVUID> of a PC-interface dongle: identity and versions from the proxy's mirrored
// parameters. Nothing is read from the device for it; a PUT is accepted and changes nothing.

#include <cstdint>
#include <string>

#include "server/resources/device_resource.h"

class PcInterfaceRessource : public DeviceResource {
public:
    PcInterfaceRessource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};
