#pragma once
// /api/simulation: the in-process device emulations. GET lists them; PUT describes the whole set:
// emulations not named are destroyed, named ones are created when missing.

#include <string>

#include "emulation/mvp_device_emulation.h"
#include "server/resources/application_resource.h"

class SimulationResource : public ApplicationResource {
public:
    explicit SimulationResource(std::string path);

    int onGet(const std::string& body) override;
    // 200, or 400 (Bad Request) when the body is not a JSON object or would leave more than 125
    // emulations (the network's node addresses); then nothing changes.
    int onPut(const std::string& body) override;
    // A KD 28 "load" outside 32 signed bits refuses the whole body: no emulation is made or dropped.
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;

private:
    EmulationList& emulations_;
};
