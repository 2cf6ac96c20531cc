#pragma once
// Proxy of the PC-interface dongle (MVUID type 100): versions and the chip's unique id.

#include <cstdint>
#include <string>

#include "devices/mvp_device.h"
#include "protocol/parameter.h"

class PcInterface : public MvpDevice {
public:
    static constexpr uint8_t DEVICE_TYPE = 100;

    // Throws PmException "This MVUID is not a PC Interface " for another type byte, before anything
    // of its own is queued. Queues reads of "hardwareVersion", then "firmwareVersion".
    PcInterface(uint32_t mvuid, MorvikComCpp& engine);

    mvp::ParameterBase& getParameter(uint32_t id) override;
    // The common reads again, then the two version reads.
    void setUpAgain() override;
    // "USB-Cable", "USB-Cable-Radio", "USB-Radio" by the variant byte.
    std::string getModelName() const override;
    std::string getClassName() const override;
    uint16_t getSerialNumber() const override;

    mvp::Parameter<uint32_t> firmwareVersion;  // packed version
    mvp::Parameter<uint32_t> hardwareVersion;  // packed version
    // The dongle's chip unique id: least significant, middle and most significant word.
    mvp::Parameter<uint32_t> stUniqueIdLsb;
    mvp::Parameter<uint32_t> stUniqueId;
    mvp::Parameter<uint32_t> stUniqueIdMsb;

private:
    void queueVersionReads();
};
