#pragma once
// The REST resources of a KD 60 strip sensor (device type 201) and the layout of the strip-sensor
// pairs: the device body with its newest measurements, the measurement list (a PUT empties it), the
// service values, the signed adjustment and its two right-based parts, and /api/layout.

#include <cstdint>
#include <deque>
#include <string>

#include "devices/pm_scale.h"

#include "server/resources/application_resource.h"
#include "server/resources/device_resource.h"
#include "server/resources/reply_spacing.h"
#include "server/resources/setting_resource.h"

class StripSensorSupervisor;

// The measurement list as a JSON array in the order given (newest first); members that are 0 or
// empty are left out, and a speed that is no number is written as null.
std::string kd60MeasurementsText(const std::deque<Kd60Measurement>& measurements);
// The newest measurement with a load as "1500 kg, 36 km/h"; empty when no measurement has one.
std::string kd60IndicationText(const std::deque<Kd60Measurement>& measurements, const std::string& unitText);

// GET and PUT: the device body once the sensor is initialised; nothing is started or changed.
class StripSensorRessource : public DeviceResource {
public:
    StripSensorRessource(std::string path, uint32_t mvuid);
    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};

// "/measurements": the list, newest first; a PUT empties it whatever its body.
class StripSensorMeasurementsRessource : public DeviceResource {
public:
    StripSensorMeasurementsRessource(std::string path, uint32_t mvuid);
    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};

// "/service": reads ga, go and the service values, then shows them.
class Kd60ServiceResource : public DeviceResource {
public:
    Kd60ServiceResource(std::string path, uint32_t mvuid);
    int onGet(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
};

// "/adjustment": the signed adjustment body, at most one per 5 s for all KD 60; a signed PUT writes
// the whole adjustment, an unsigned one what the device's access rights allow. A number outside its
// member's range refuses the whole body (400, nothing written).
class Kd60AdjustmentResource : public DeviceResource {
public:
    Kd60AdjustmentResource(std::string path, uint32_t mvuid);
    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    int getStatus() const override;
    bool allowsPut() const override;

    static ReplySpacing& replySpacing();

private:
    MvpOutcome outcome_;  // of a PUT's writes; null when it writes nothing
};

// "/adjustment/sensitivity-factor": PUT allowed with the device's "sensitivity" right; it answers with the
// value its write left, or with its "error".
class Kd60AdjustmentSensitivityFactorResource : public SettingResource {
public:
    Kd60AdjustmentSensitivityFactorResource(std::string path, uint32_t mvuid);
    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};

// "/adjustment/division": PUT allowed with the device's "division" right; answered as the sensitivity factor.
class Kd60AdjustmentDivisionResource : public SettingResource {
public:
    Kd60AdjustmentDivisionResource(std::string path, uint32_t mvuid);
    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};

// /api/layout: the supervisor's pairs and settings; a PUT switches grouping on or sets the distance.
class StripSensorSupervisorRessource : public ApplicationResource {
public:
    explicit StripSensorSupervisorRessource(std::string path);
    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;

private:
    StripSensorSupervisor& supervisor;
};
