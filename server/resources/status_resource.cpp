#include "server/resources/status_resource.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "devices/kd25_ftdi.h"
#include "devices/mvuid.h"
#include "server/config.h"
#include "server/console.h"
#include "server/resources/body_fields.h"
#include "server/run_state.h"
#include "server/signed_json.h"

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string getMvpVersion() { return versionToString(1, 5, 0); }

StatusRessource::StatusRessource(std::string path) : ApplicationResource(std::move(path)) {}

int StatusRessource::onGet(const std::string&) { return 200; }

namespace {

// The new time-out of a status body, if it gives one; a number outside 32 bits refuses the body.
std::optional<uint32_t> readTimeout(const rapidjson::Document& document, BodyFields& fields) {
    return fields.number<uint32_t>(document, "autoOffTimeout");
}

}  // namespace

std::string StatusRessource::refusePut(const std::string& body) {
    rapidjson::Document document;
    BodyFields fields;
    if (!parseJson(document, body).IsError()) {
        readTimeout(document, fields);
    }
    return fields.refusal();
}

int StatusRessource::onPut(const std::string& body) {
    rapidjson::Document document;
    if (parseJson(document, body).IsError() || !document.IsObject()) {
        return 200;
    }
    BodyFields fields;
    const std::optional<uint32_t> timeout = readTimeout(document, fields);
    if (fields.refused()) {
        return kBadRequest;  // not even "isRunning" is taken from a refused body
    }
    if (const auto member = document.FindMember("isRunning");
        member != document.MemberEnd() && member->value.IsBool()) {
        // true is no command: a running server keeps running, a stopping one is not held back
        if (!member->value.GetBool()) {
            setRunFlag(false);
        }
    }
    if (const auto member = document.FindMember("consoleVisible");
        member != document.MemberEnd() && member->value.IsBool()) {
        if (member->value.GetBool()) {
            showConsole();
        } else {
            hideConsole();
        }
    }
    if (timeout) {
        Config::settings().autoOffTimeout = *timeout;
    }
    return 200;
}

std::string StatusRessource::getContent() {
    // The texts that never change within a process are built once.
    static const std::string versionPart = ",\"version\":\"" + getVersion() + "\"";
    static const std::string mvpVersionPart = ",\"mvpVersion\":\"" + getMvpVersion() + "\"";
    const Settings& settings = Config::settings();
    std::string body;
    body.reserve(320);
    body.append("{\"isRunning\":").append(boolText(isRunning()));
    body.append(",\"consoleVisible\":").append(boolText(isConsoleVisible()));
    body.append(versionPart);
    body.append(",\"autoOffTimeout\":").append(std::to_string(settings.autoOffTimeout));
    if (settings.disableSocket) {
        body.append(",\"disableMvpSocket\":true");
    } else {
        body.append(",\"disableMvpSocket\":false");
        body.append(",\"mvpSocketPort\":").append(std::to_string(settings.socketPort));
        body.append(",\"mvpSocketServer\":").append(boolText(settings.socketServer));
    }
    body.append(",\"disableUsb\":").append(boolText(settings.disableUsb));
    body.append(mvpVersionPart);
    // The D2XX library is loaded anew with every pass, and the driver is known after the first open.
    body.append(",\"kd25LibraryVersion\":").append(getFtdiLibraryVersion());
    body.append(",\"kd25DriverVersion\":").append(getFtdiDriverVersion()).append("}");
    return body;
}

bool StatusRessource::isDone() { return true; }


bool StatusRessource::allowsPut() const { return true; }
