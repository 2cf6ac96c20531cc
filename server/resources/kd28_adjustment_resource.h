#pragma once
// The adjustment of a KD 28: "/adjustment" reads all coefficients and settings as a signed document
// and takes them back either signed (with the next adjustment counter) or one by one as the access
// rights allow; its four sub-paths read and write one setting each under its right.

#include <cstdint>
#include <string>

#include "devices/mvp_request.h"
#include "server/resources/device_resource.h"
#include "server/resources/reply_spacing.h"
#include "server/resources/setting_resource.h"

class Kd28AdjustmentResource : public DeviceResource {
public:
    Kd28AdjustmentResource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    // 200 for every JSON object, whatever was written; 400 (Bad Request) for anything else, and for a
    // body with a number outside its member's range (then nothing is written).
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    // Not before 5 s after the last adjustment body of any scale; a PUT that writes once its own
    // writes are through, anything else once the scale no longer reads or writes its coefficients.
    bool isDone() override;
    bool allowsPut() const override;
    // 500 when one of this PUT's own writes failed (its body then shows only the "error").
    int getStatus() const override;

    // The stamp of the last adjustment body, shared by every KD 28; it starts at program start.
    static ReplySpacing& lastAdjustmentCall();

private:
    MvpOutcome outcome_;  // of this PUT's writes; null when it writes nothing
};

// The four single settings. GET reads (the coefficients, or the service values that come with the
// settings' own reads), PUT writes the one key when the access file grants its right and answers once
// that write is through, with the value it left or with its "error".
class Kd28AdjustmentSensitivityResource : public SettingResource {
public:
    Kd28AdjustmentSensitivityResource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};

class Kd28AdjustmentDivisionResource : public SettingResource {
public:
    Kd28AdjustmentDivisionResource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};

class Kd28AdjustmentUnitResource : public SettingResource {
public:
    Kd28AdjustmentUnitResource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};

class Kd28AdjustmentCapacityResource : public SettingResource {
public:
    Kd28AdjustmentCapacityResource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;
};
