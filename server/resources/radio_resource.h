#pragma once
// The communication settings every MVP device offers below its MVUID: "/interface" (CAN bit rate and
// radio on/off, channel, network id; a signed PUT can also run the radio check or switch the radio
// module to the MV UART), "/radio" and its diagnostic, status, driver and strength groups (the radio
// part of the interface settings), and "/radio/configuration" (the radio module's configuration).
// The handlers queue work on the device and answer 202; isDone tells when that work is through (for a
// PUT: its own writes), and the body is built from the values the proxy then holds, for a PUT from
// those its own writes left.

#include <cstdint>
#include <string>

#include "devices/mvp_request.h"
#include "server/resources/device_resource.h"

class MvpDevice;

// The members of the radio part, without braces: "" when no radio module is fitted,
// "radioOn":false, or "radioOn":true,"radioChannel":C,"radioNetworkId":N. With `own`, a PUT's
// outcome, as its writes and their read-back left them; else as the device holds them or will.
std::string radioPartText(const MvpDevice& device, const MvpOutcome& own);

class InterfaceRessource : public DeviceResource {
public:
    // The interface answer is held back during the first 5 s after the program started.
    static constexpr uint64_t kStartHoldMicros = 5'000'000;
    static uint64_t startStamp();

    InterfaceRessource(std::string path, uint32_t mvuid);

    // Reads the radio state (a chain that runs already is left alone).
    int onGet(const std::string& body) override;
    // Writes the interface settings: those to be (held for an earlier request still writing, else the
    // device's), replaced by "canBitrate", "radioOn", "radioChannel" and "radioNetworkId" of the body
    // where given; answers once they and the radio-state read right behind them are through, with what
    // that read found, whatever is queued behind. A signed body for this device
    // ({"data":{"mvuid":...,"checkRadio":true}} or keyed by the MVUID text) may also run the radio
    // check or the switch to the MV UART first. A number outside its field refuses the whole body.
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool isDoneAt(uint64_t nowMicros) const;
    bool allowsPut() const override;

private:
    MvpOutcome outcome_;  // of a PUT's writes
};

// "/radio", "/radio/diagnostic", "/radio/status", "/radio/driver" and "/radio/strength": a GET waits
// until everything queued on the device before it has completed, and answers the radio part; a PUT
// writes the radio settings of the body (the CAN bit rate stays) as the interface does.
class RadioResource : public DeviceResource {
public:
    RadioResource(std::string path, uint32_t mvuid);

    int onGet(const std::string& body) override;
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;

protected:
    enum class Group { radio, diagnostic, status, driver, strength };
    RadioResource(std::string path, uint32_t mvuid, Group group);

private:
    // The device's pending flag of this group; null when the device is gone.
    bool* pendingFlag() const;

    const Group group_;
    MvpOutcome outcome_;  // of a PUT's writes
};

class RadioDiagnosticResource : public RadioResource {
public:
    RadioDiagnosticResource(std::string path, uint32_t mvuid);
};

class RadioStatusResource : public RadioResource {
public:
    RadioStatusResource(std::string path, uint32_t mvuid);
};

class RadioDriverResource : public RadioResource {
public:
    RadioDriverResource(std::string path, uint32_t mvuid);
};

class RadioStrengthResource : public RadioResource {
public:
    RadioStrengthResource(std::string path, uint32_t mvuid);
};

class RadioConfigurationResource : public DeviceResource {
public:
    RadioConfigurationResource(std::string path, uint32_t mvuid);

    // Reads the configuration back from the device.
    int onGet(const std::string& body) override;
    // Writes the whole configuration: the body's values, the others as they are to be (after the batch
    // that is being written, if any). The answer comes when the batch carrying these values is through
    // and shows what that batch left. A value that does not fit its field refuses the whole body.
    int onPut(const std::string& body) override;
    std::string refusePut(const std::string& body) override;
    std::string getContent() override;
    bool isDone() override;
    bool allowsPut() const override;

private:
    MvpOutcome outcome_;  // of a PUT's writes
};
