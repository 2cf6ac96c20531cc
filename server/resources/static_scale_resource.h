#pragma once
// The static scales' resources: the main body of a KD 28, zeroing (KD 28 and KD 25), the reset switch
// (KD 28 and KD 60), and the KD 28's statistic and service values. A handler only starts work on the
// scale; isDone reports when the scale's flags have cleared, and the body is built from what the
// scale then holds.

#include <cstdint>
#include <string>

#include "server/resources/device_resource.h"

class Kd28;

// The KD 28 behind a type-200 MVUID; the registry's look-up errors otherwise.
Kd28& getKd28(uint32_t mvuid);

// GET /api/devices/<MVUID> of a KD 28: identity, readiness, the load with its indications, settings
// and versions.
class ScaleRessource : public DeviceResource {
public:
    ScaleRessource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    // Reported as allowed, though the PUT itself answers 405.
    bool allowsPut() const override;
};

// "/zero": PUT asks the scale to set zero; the answer waits until the scale has done so and sent a
// load after it. GET waits for a running zero setting and shows the zero indication.
class ZeroResource : public DeviceResource {
public:
    ZeroResource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};

// "/state": PUT {"reset":true} restarts the scale; the body tells whether this request did.
class StateResource : public DeviceResource {
public:
    StateResource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    // 200 for every JSON object; 400 (Bad Request) for anything else.
    int onPut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;

private:
    bool resetSent_ = false;
};

// "/statistic" of a KD 28. Every request that creates it starts a read of the statistic list, so
// that also an OPTIONS request refreshes the values.
class Kd28StatisticRessource : public DeviceResource {
public:
    Kd28StatisticRessource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
};

// "/service" and "/service/load" of a KD 28: the measured values, read anew while the scale is ready.
class Kd28ServiceResource : public DeviceResource {
public:
    Kd28ServiceResource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
};
