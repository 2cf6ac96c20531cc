#pragma once
// GET /api/devices/<MVUID> and /api/devices/<MVUID>/gps of a PM 75 controller: a status or a GPS
// batch read, answered once the batch is through with the values the proxy then holds.

#include <cstdint>
#include <string>

#include "server/resources/device_resource.h"

class Pm75Resource : public DeviceResource {
public:
    Pm75Resource(std::string path, uint32_t mvuid);

    // Starts the status read (a read that runs already is waited for, not started again).
    int onGet(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
};

class Pm75GpsResource : public DeviceResource {
public:
    Pm75GpsResource(std::string path, uint32_t mvuid);

    // Starts the GPS read (a read that runs already is waited for, not started again).
    int onGet(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
};
