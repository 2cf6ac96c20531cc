/*
 * Builds the JSON record of one KD 25 scale from the registry's last known state. GET asks nothing
 * of the scale, and the answer waits only until the scale reports itself initialised.
 */
#include "server/resources/kd25_resource.h"

#include <sstream>
#include <utility>

#include "devices/device_registry.h"
#include "devices/kd25.h"
#include "server/resources/value_text.h"

Kd25Resource::Kd25Resource(std::string path, uint32_t mvuid) : DeviceResource(std::move(path), mvuid) {}

int Kd25Resource::onGet(const std::string&) { return 200; }

bool Kd25Resource::isDone() { return DeviceRegistry::instance().getKd25ByMvuid(mvuid_).isInitialized(); }

bool Kd25Resource::allowsPut() const { return true; }

std::string Kd25Resource::getContent()
{
    const Kd25& scale = DeviceRegistry::instance().getKd25ByMvuid(mvuid_);
    std::ostringstream body;
    body << "{\"mvuid\":\"" << scale.getMvuidText() << "\",\"className\":\"KD 25\",\"modelName\":\"ALL\""
         << ",\"serial\":" << scale.getSerialNumber();
    // A nonzero transmission error ends the body early. Only the identity, serial, indication and
    // the error text are sent, with no division or capacity.
    if (const int transmissionError = scale.getTransmissionError(); transmissionError != 0) {
        // The line is disturbed: nothing else of the record can be trusted.
        body << ",\"indication\":\"COM: E " << transmissionError << "\",\"comError\":\"";
        printTransmissionError(body, scale.getTransmissionError());
        body << "\"}";
        return body.str();
    }
    body << ",\"indication\":\"" << indicationText(scale) << '"';
    // A scale error replaces the load block. Without an error, the load and the five indications
    // appear only when the load is valid. Division and capacity close every record that gets past
    // the transmission check.
    if (scale.getError() != 0) {
        body << ",\"error\":" << scale.getError();
    } else if (scale.isLoadValid()) {
        body << ",\"load\":" << scale.getLoad() << ",\"units\":{\"load\":\"" << scale.getUnitText() << "\"}"
             << ",\"zeroIndication\":" << boolToText(scale.isZero())
             << ",\"motionIndication\":" << boolToText(!scale.isSteady())
             << ",\"overloadIndication\":" << boolToText(scale.isOverload())
             << ",\"underloadIndication\":" << boolToText(scale.isUnderload())
             << ",\"minloadIndication\":" << boolToText(scale.isBelowMinLoad());
    }
    body << ",\"division\":" << scale.getDivision() << ",\"capacity\":" << scale.getCapacity() << "}";
    return body.str();
}
