#include "server/resources/status_resource.h"

#include <rapidjson/document.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <sstream>
#include <utility>

#include "devices/kd25_ftdi.h"
#include "devices/mvuid.h"
#include "server/config.h"
#include "server/console.h"
#include "server/run_state.h"
#include "server/signed_json.h"

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// The low 32 bits of a JSON number's integral part. A fraction is cut off; a double beyond the
// 64-bit range is clamped first, so no conversion is undefined.
uint32_t low32Bits(const rapidjson::Value& number) {
    if (number.IsInt64()) {
        return static_cast<uint32_t>(number.GetInt64());
    }
    if (number.IsUint64()) {
        return static_cast<uint32_t>(number.GetUint64());
    }
    const double value = number.GetDouble();
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9.2e18 || value <= -9.2e18) {
        return static_cast<uint32_t>(value > 0 ? std::numeric_limits<int64_t>::max()
                                               : std::numeric_limits<int64_t>::min());
    }
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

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
        Config::settings().autoOffTimeout = low32Bits(member->value);
    }
    return 200;
}

std::string StatusRessource::getContent() {
    const Settings& settings = Config::settings();
    std::ostringstream body;
    body << "{\"isRunning\":" << boolText(isRunning())
         << ",\"consoleVisible\":" << boolText(isConsoleVisible())
         << ",\"version\":\"" << getVersion() << "\""
         << ",\"autoOffTimeout\":" << settings.autoOffTimeout;
    if (settings.disableSocket) {
        body << ",\"disableMvpSocket\":true";
    } else {
        body << ",\"disableMvpSocket\":false"
             << ",\"mvpSocketPort\":" << settings.socketPort
             << ",\"mvpSocketServer\":" << boolText(settings.socketServer);
    }
    body << ",\"disableUsb\":" << boolText(settings.disableUsb)
         << ",\"mvpVersion\":\"" << getMvpVersion() << "\""
         << ",\"kd25LibraryVersion\":" << getFtdiLibraryVersion()
         << ",\"kd25DriverVersion\":" << getFtdiDriverVersion() << "}";
    return body.str();
}

bool StatusRessource::isDone() { return true; }


bool StatusRessource::allowsPut() const { return true; }
