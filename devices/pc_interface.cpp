/*
 * Proxy of the PC-interface dongle. The constructor rejects other MVUID types and queues the two
 * version reads, and setUpAgain repeats them after the base set-up. getParameter maps the version
 * group's ids to members and falls back to MvpDevice for any other id.
 */
#include "devices/pc_interface.h"

#include "protocol/pm_exception.h"

namespace {

// This is constexpr so that its ids can serve as case labels in getParameter.
constexpr uint32_t versionsId(uint32_t index)
{
    return mvp::makeParameterId(0x0A, index);
}

}  // namespace

PcInterface::PcInterface(uint32_t mvuid, MorvikComCpp& engine)
    : MvpDevice(mvuid, engine),
      firmwareVersion(versionsId(0x03), "firmwareVersion"),
      hardwareVersion(versionsId(0x02), "hardwareVersion"),
      stUniqueIdLsb(versionsId(0x04), "stUniqueIdLsb"),
      stUniqueId(versionsId(0x05), "stUniqueId"),
      stUniqueIdMsb(versionsId(0x06), "stUniqueIdMsb")
{
    // The check runs only after the base and the parameter members are built, so a wrong type
    // constructs them and then destroys them while unwinding.
    if (mvuid >> 24 != DEVICE_TYPE) {
        throw PmException("This MVUID is not a PC Interface ");
    }
    queueVersionReads();
}

void PcInterface::setUpAgain()
{
    MvpDevice::setUpAgain();
    queueVersionReads();
}

void PcInterface::queueVersionReads()
{
    queueRead(hardwareVersion);
    queueRead(firmwareVersion);
}

mvp::ParameterBase& PcInterface::getParameter(uint32_t id)
{
    switch (id) {
    case versionsId(0x02):
        return hardwareVersion;
    case versionsId(0x03):
        return firmwareVersion;
    case versionsId(0x04):
        return stUniqueIdLsb;
    case versionsId(0x05):
        return stUniqueId;
    case versionsId(0x06):
        return stUniqueIdMsb;
    default:
        return MvpDevice::getParameter(id);
    }
}

std::string PcInterface::getModelName() const
{
    // The top 16 bits hold type and variant. Type 100 is 0x64, so 0x6401 to 0x6403 are variants 1
    // to 3.
    switch (getMvuid() >> 16) {
    case 0x6401:
        return "USB-Cable";
    case 0x6402:
        return "USB-Cable-Radio";
    case 0x6403:
        return "USB-Radio";
    default:
        return MvpDevice::getModelName();
    }
}

std::string PcInterface::getClassName() const
{
    return "PC Interface";
}

uint16_t PcInterface::getSerialNumber() const
{
    return static_cast<uint16_t>(getMvuid() & 0xFFFFu);
}
