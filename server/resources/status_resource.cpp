#include "server/resources/status_resource.h"

#include <rapidjson/document.h>

#include <cstdint>
#include <string>
#include <utility>

#include "devices/json_helpers.h"
#include "devices/kd25_ftdi.h"
#include "devices/mvuid.h"
#include "server/config.h"
#include "server/console.h"
#include "server/run_state.h"
#include "server/signed_json.h"

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string getMvpVersion() { return versionToString(1, 5, 0); }

StatusRessource::StatusRessource(std::string path) : ApplicationResource(std::move(path)) {}

int StatusRessource::onGet(const std::string&) { return 200; }

int StatusRessource::onPut(const std::string& body) {
    rapidjson::Document document;
    if (parseJson(document, body).IsError() || !document.IsObject()) {
        return 200;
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
    if (const auto member = document.FindMember("autoOffTimeout");
        member != document.MemberEnd() && member->value.IsNumber()) {
        Config::settings().autoOffTimeout = jsonLow32Bits(member->value);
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
