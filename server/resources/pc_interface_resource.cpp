/*
 * Answers a PC-interface device without queuing any device work: GET and PUT both return 202 and
 * change nothing, isDone is true at once, and getContent builds the JSON by hand from identity and
 * version values the registry's PcInterface object already holds.
 */
#include "server/resources/pc_interface_resource.h"

#include <sstream>
#include <utility>

#include "devices/device_registry.h"
#include "devices/mvuid.h"
#include "devices/pc_interface.h"

namespace {
constexpr int kAccepted = 202;
}

PcInterfaceRessource::PcInterfaceRessource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid) {}

int PcInterfaceRessource::onGet(const std::string&) { return kAccepted; }

int PcInterfaceRessource::onPut(const std::string&) { return kAccepted; }

// True at once because neither handler starts a read or write, so there is nothing to wait for.
bool PcInterfaceRessource::isDone() { return true; }

bool PcInterfaceRessource::allowsPut() const { return true; }

std::string PcInterfaceRessource::getContent() {
    PcInterface& device = DeviceRegistry::instance().getPcInterface(mvuid_);
    std::ostringstream body;
    // The serial is written unquoted as a JSON number; the firmware and hardware versions are
    // unpacked into text by packedVersionToString.
    body << "{\"mvuid\":\"" << device.getMvuidText() << "\",\"className\":\"" << device.getClassName()
         << "\",\"modelName\":\"" << device.getModelName() << "\",\"serial\":" << device.getSerialNumber()
         << ",\"versions\":{\"firmware\":\"" << packedVersionToString(device.firmwareVersion.value)
         << "\",\"hardware\":\"" << packedVersionToString(device.hardwareVersion.value) << "\",\"mvp\":\""
         << device.getStackVersionText() << "\"}}";
    return body.str();
}
