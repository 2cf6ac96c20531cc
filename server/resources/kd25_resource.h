#pragma once
// GET /api/devices/203-001-<n>: a KD 25 scale of the serial link as its last record shows it. Nothing is
// asked of the scale for it (it reports on its own); PUT is announced but not offered.

#include <cstdint>
#include <string>

#include "server/resources/device_resource.h"

class Kd25Resource : public DeviceResource {
public:
    Kd25Resource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};
