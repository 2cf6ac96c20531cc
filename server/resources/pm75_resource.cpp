/*
 * Serves status and GPS reads of a PM 75 controller. onGet starts the read on the controller
 * through the registry, isDone polls that read's busy flag, and getContent then builds a
 * pretty-printed JSON object of the identity members followed by the status or GPS members.
 */
#include "server/resources/pm75_resource.h"

#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "devices/device_registry.h"
#include "devices/json_helpers.h"
#include "devices/pm75.h"

namespace {

constexpr int kOk = 200;

Pm75& controllerOf(uint32_t mvuid) { return DeviceRegistry::instance().getPm75(mvuid); }

// Null when the controller is gone.
const Pm75* findController(uint32_t mvuid) {
    // The dynamic_cast yields null both when the MVUID is no longer registered and when it names a
    // device that is not a Pm75, so isDone stops waiting in either case.
    return dynamic_cast<const Pm75*>(DeviceRegistry::instance().findDevice(mvuid));
}

// The identity members, then those the controller adds.
template <typename AddMembers>
std::string controllerDocument(const Pm75& controller, AddMembers addMembers) {
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    addMvuidMember(document, controller.getMvuid());
    // This rapidjson Value constructor copies the text into the document's allocator, so the
    // document does not depend on the lifetime of the string getClassName returned.
    document.AddMember("className", rapidjson::Value(controller.getClassName().c_str(), allocator), allocator);
    document.AddMember("modelName", rapidjson::Value(controller.getModelName().c_str(), allocator), allocator);
    document.AddMember("serial", controller.getSerialNumber(), allocator);
    // Runs after the identity members are added, so they come first in the output.
    addMembers(document);
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return buffer.GetString();
}

}  // namespace

Pm75Resource::Pm75Resource(std::string path, uint32_t mvuid) : DeviceResource(std::move(path), mvuid) {}

int Pm75Resource::onGet(const std::string&) {
    controllerOf(mvuid_).readStatus();
    return kOk;
}

std::string Pm75Resource::getContent() {
    const Pm75& controller = controllerOf(mvuid_);
    return controllerDocument(controller, [&controller](rapidjson::Document& d) { controller.statusToJson(d); });
}

bool Pm75Resource::isDone() {
    const Pm75* controller = findController(mvuid_);
    // Done when the controller is gone, so a vanished device does not hold the answer forever.
    return controller == nullptr || !controller->isStatusBusy();
}

Pm75GpsResource::Pm75GpsResource(std::string path, uint32_t mvuid) : DeviceResource(std::move(path), mvuid) {}

int Pm75GpsResource::onGet(const std::string&) {
    controllerOf(mvuid_).readGps();
    return kOk;
}

std::string Pm75GpsResource::getContent() {
    const Pm75& controller = controllerOf(mvuid_);
    return controllerDocument(controller, [&controller](rapidjson::Document& d) { controller.gpsToJson(d); });
}

bool Pm75GpsResource::isDone() {
    const Pm75* controller = findController(mvuid_);
    return controller == nullptr || !controller->isGpsBusy();
}
