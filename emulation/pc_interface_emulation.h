#pragma once
// The emulated PC-interface dongle (MVUID type byte 100): the common parameters and its two versions.
// The chip's unique id of a real dongle is not emulated; requests for it are answered as unknown.

#include <cstdint>

#include "emulation/mvp_device_emulation.h"

class PcInterfaceEmulation : public MvpDeviceEmulation {
public:
    PcInterfaceEmulation(uint32_t mvuid, uint16_t socketPort);
    // Stops the worker before the version parameters go: a pass may be answering from them.
    ~PcInterfaceEmulation() override;

    // "hardwareVersion" and "firmwareVersion", else the common parameters.
    mvp::ParameterBase* getParameter(uint32_t id) override;

    mvp::Parameter<uint32_t> firmwareVersion;  // packed version; 0 until written
    mvp::Parameter<uint32_t> hardwareVersion;  // packed version; 0 until written
};
