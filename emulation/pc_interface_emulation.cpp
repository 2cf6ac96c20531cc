/*
 * Gives the emulated dongle its two version parameters on top of the common ones, and looks up
 * their ids first, handing every other id to the base lookup.
 */
#include "emulation/pc_interface_emulation.h"

PcInterfaceEmulation::PcInterfaceEmulation(uint32_t mvuid, uint16_t socketPort)
    : MvpDeviceEmulation(mvuid, socketPort),
      firmwareVersion(0x0A000003, "firmwareVersion"),
      hardwareVersion(0x0A000002, "hardwareVersion")
{
}

PcInterfaceEmulation::~PcInterfaceEmulation()
{
    stop();
}

mvp::ParameterBase* PcInterfaceEmulation::getParameter(uint32_t id)
{
    switch (id) {
    case 0x0A000002: return &hardwareVersion;
    case 0x0A000003: return &firmwareVersion;
    default: return MvpDeviceEmulation::getParameter(id);
    }
}
