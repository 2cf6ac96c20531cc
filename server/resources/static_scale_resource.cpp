/*
 * Serves a KD 28's status body and the zero, reset, statistic and service routes of static scales.
 * Each method looks up its device by mvuid_ through the DeviceRegistry singleton when it is
 * called. A handler or constructor starts work on the scale (setZero, reset, readStatistic,
 * readServiceParameters), and isDone polls the scale's flags. getContent then streams JSON by hand
 * from whatever the scale holds at that moment. The statistic read starts in the constructor, but
 * the service read starts in onGet.
 */
#include "server/resources/static_scale_resource.h"

#include <cstdio>
#include <sstream>
#include <utility>

#include <rapidjson/document.h>

#include "devices/device_registry.h"
#include "devices/kd28.h"
#include "devices/pm_scale.h"
#include "server/resources/value_text.h"
#include "server/signed_json.h"

namespace {

constexpr int kOk = 200;
constexpr int kAccepted = 202;

// "1A2Bh": upper-case hexadecimal, at least four digits.
std::string checksumText(uint32_t checksum)
{
    // Sixteen bytes hold the longest text: eight hex digits of a 32-bit value, the H and the
    // terminator.
    char text[16];
    // The literal H only takes up the last place. For example, 0x1A2B gives "1A2BH" and 0x5 gives
    // "0005H".
    std::snprintf(text, sizeof text, "%04XH", static_cast<unsigned>(checksum));
    std::string result(text);
    // Lower-cases the suffix, which turns "1A2BH" into "1A2Bh". The digits are left upper-case.
    result.back() = 'h';
    return result;
}

}  // namespace

Kd28& getKd28(uint32_t mvuid)
{
    // A dynamic_cast to a reference throws std::bad_cast when the scale the registry returns is
    // not a Kd28.
    return dynamic_cast<Kd28&>(DeviceRegistry::instance().getScale(mvuid));
}

// --- ScaleRessource ----------------------------------------------------------------------------------

ScaleRessource::ScaleRessource(std::string path, uint32_t mvuid) : DeviceResource(std::move(path), mvuid) {}

int ScaleRessource::onGet(const std::string&) { return kOk; }

// No read is started here: the body waits only until the static scale reports itself initialized.
bool ScaleRessource::isDone() { return DeviceRegistry::instance().getStaticScale(mvuid_).isInitialized(); }

bool ScaleRessource::allowsPut() const { return true; }

std::string ScaleRessource::getContent()
{
    const PmStaticScale& scale = DeviceRegistry::instance().getStaticScale(mvuid_);
    const MvpDevice& device = DeviceRegistry::instance().getDevice(mvuid_);
    std::ostringstream body;
    body << "{\"mvuid\":\"" << device.getMvuidText() << "\",\"className\":\"" << device.getClassName()
         << "\",\"modelName\":\"" << device.getModelName() << "\",\"serial\":" << device.getSerialNumber()
         << ",\"ready\":" << boolToText(scale.isReady());
    // An error replaces the indication and load block. Identity, readiness, units, settings and
    // versions are still written below.
    if (scale.getError() != 0) {
        body << ",\"error\":" << scale.getError();
    } else if (scale.isReady()) {
        body << ",\"indication\":\"" << indicationText(scale) << '"';
        // Load and its indications appear only while the load is valid. The motion indication is
        // the inverse of isSteady.
        if (scale.isLoadValid()) {
            body << ",\"load\":" << scale.getLoad() << ",\"zeroIndication\":" << boolToText(scale.isZero())
                 << ",\"motionIndication\":" << boolToText(!scale.isSteady())
                 << ",\"overloadIndication\":" << boolToText(scale.isOverload())
                 << ",\"underloadIndication\":" << boolToText(scale.isUnderload())
                 << ",\"minloadIndication\":" << boolToText(scale.isBelowMinLoad());
        }
    }
    // This tail is written in every case, ready or not and with or without an error. The
    // adjustment counter is printed as a signed 32-bit number.
    body << ",\"units\":{\"load\":\"" << scale.getUnitText() << "\",\"temperature\":\""
         << scale.getTemperatureUnitText() << "\"},\"division\":" << scale.getDivision()
         << ",\"capacity\":" << scale.getCapacity()
         << ",\"adjustmentCounter\":" << static_cast<int32_t>(scale.getAdjustmentCounter())
         << ",\"firmwareChecksum\":\"" << checksumText(scale.getChecksum()) << "\",\"versions\":{"
         << "\"legalyRelevantFirmware\":\"" << scale.getLegallyRelevantFirmwareVersionText()
         << "\",\"legalyNotRelevantFirmware\":\"" << scale.getLegallyNotRelevantFirmwareVersionText()
         << "\",\"hardware\":\"" << scale.getHardwareVersionText() << "\",\"mvp\":\""
         << scale.getMvpVersionText() << "\"}}";
    return body.str();
}

// --- ZeroResource ------------------------------------------------------------------------------------

ZeroResource::ZeroResource(std::string path, uint32_t mvuid) : DeviceResource(std::move(path), mvuid) {}

int ZeroResource::onGet(const std::string&) { return kAccepted; }

int ZeroResource::onPut(const std::string&)
{
    // Only asks the scale to zero. The answer is held by isDone until the zero setting is reported
    // done.
    DeviceRegistry::instance().getStaticScale(mvuid_).setZero();
    return kAccepted;
}

bool ZeroResource::isDone()
{
    const PmStaticScale& scale = DeviceRegistry::instance().getStaticScale(mvuid_);
    // Both flags must hold: the zero setting has finished and the scale is initialized again. Then
    // the body shows a load taken after zeroing.
    return scale.isZeroSetDone() && scale.isInitialized();
}

bool ZeroResource::allowsPut() const { return true; }

std::string ZeroResource::getContent()
{
    return std::string("{\"zeroIndication\":") + boolToText(DeviceRegistry::instance().getStaticScale(mvuid_).isZero()) +
           "}";
}

// --- StateResource -----------------------------------------------------------------------------------

StateResource::StateResource(std::string path, uint32_t mvuid) : DeviceResource(std::move(path), mvuid) {}

int StateResource::onGet(const std::string&) { return kAccepted; }

int StateResource::onPut(const std::string& body)
{
    // The scale is looked up before the body is parsed, so every PUT goes through the registry
    // look-up, whatever its body.
    PmScale& scale = DeviceRegistry::instance().getScale(mvuid_);
    rapidjson::Document document;
    if (parseJson(document, body).IsError() || !document.IsObject()) {
        return kBadRequest;
    }
    const auto reset = document.FindMember("reset");
    // Only a boolean true triggers the reset. A missing "reset", false, or a non-boolean value
    // still answers 200 without a reset.
    if (reset != document.MemberEnd() && reset->value.IsBool() && reset->value.GetBool()) {
        scale.reset();
        // Records only this request's reset. A GET, or a PUT without a reset, reports false.
        resetSent_ = true;
    }
    return kOk;
}

bool StateResource::isDone() { return true; }

bool StateResource::allowsPut() const { return true; }

// resetSent_ is false unless this same request's PUT sent the reset.
std::string StateResource::getContent() { return std::string("{\"reset\":") + boolToText(resetSent_) + "}"; }

// --- Kd28StatisticRessource --------------------------------------------------------------------------

Kd28StatisticRessource::Kd28StatisticRessource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
    // The read starts when the resource is created, before any handler runs. That way every
    // request that creates it, whatever its method, refreshes the list.
    getKd28(mvuid_).readStatistic();
}

int Kd28StatisticRessource::onGet(const std::string&) { return kAccepted; }

// Waits for the list's busy flag, which the read started in the constructor is expected to clear.
bool Kd28StatisticRessource::isDone() { return !getKd28(mvuid_).statisticList.busy; }

std::string Kd28StatisticRessource::getContent()
{
    const Kd28StatisticList& list = getKd28(mvuid_).statisticList;
    std::ostringstream body;
    // operatingTime is written as the seconds field of its value. The temperatures go through
    // floatParameterText and the counters are written as their raw values.
    body << "{\"operatingTime\":" << list.operatingTime.value.seconds
         << ",\"minTemperatur\":" << floatParameterText(list.minTemperature)
         << ",\"maxTemperatur\":" << floatParameterText(list.maxTemperature) << ",\"maxLoad\":" << list.maxLoad.value
         << ",\"weighingsIn_0_25_FS\":" << list.weighings0To25.value
         << ",\"weighingsIn_25_50_FS\":" << list.weighings25To50.value
         << ",\"weighingsIn_50_75_FS\":" << list.weighings50To75.value
         << ",\"weighingsIn_75_100_FS\":" << list.weighings75To100.value
         << ",\"weighingsOver100FS\":" << list.weighingsOver100.value << '}';
    return body.str();
}

// --- Kd28ServiceResource -----------------------------------------------------------------------------

Kd28ServiceResource::Kd28ServiceResource(std::string path, uint32_t mvuid) : DeviceResource(std::move(path), mvuid)
{
}

int Kd28ServiceResource::onGet(const std::string&)
{
    // The service read starts on GET only, and isDone then waits for serviceList to leave its busy
    // state.
    getKd28(mvuid_).readServiceParameters();
    return kAccepted;
}

bool Kd28ServiceResource::isDone() { return !getKd28(mvuid_).serviceList.busy; }

std::string Kd28ServiceResource::getContent()
{
    Kd28& scale = getKd28(mvuid_);
    const Kd28ServiceList& service = scale.serviceList;
    std::ostringstream body;
    body << "{\"mvuid\":\"" << scale.getMvuidText() << "\",\"ready\":" << boolToText(scale.isReady());
    // Without readiness, only the MVUID, readiness, ga, go and units are written.
    if (scale.isReady()) {
        // With an error, the rounded and unrounded load, temperature and zero give way to "error".
        // The voltages and the initial zero follow in both cases.
        if (scale.getError() == 0) {
            // The rounded load appears only while the scale marks it valid. The unrounded value
            // below is written regardless.
            if (scale.isLoadValid()) {
                body << ",\"roundedLoad\":" << scale.getLoad();
            }
            body << ",\"unroundedLoad\":" << floatParameterText(service.unroundedLoad)
                 << ",\"temperature\":" << floatParameterText(service.temperature)
                 << ",\"zero\":" << floatParameterText(service.zero);
        } else {
            body << ",\"error\":" << scale.getError();
        }
        body << ",\"initialZero\":" << floatParameterText(service.initialZero)
             << ",\"supplyVoltage\":" << floatParameterText(service.supplyVoltage)
             << ",\"thermometerVoltage\":" << floatParameterText(service.thermometerVoltage)
             << ",\"bridgeVoltage\":" << floatParameterText(service.bridgeVoltage)
             << ",\"referenceVoltage\":" << floatParameterText(service.referenceVoltage)
             << ",\"batteryVoltage\":" << floatParameterText(service.batteryVoltage)
             << ",\"externalVoltage\":" << floatParameterText(service.externalVoltage);
    }
    // ga and go come from the adjustment list rather than the service list, and are written
    // whether or not the scale is ready.
    body << ",\"ga\":" << floatParameterText(scale.adjustmentList.ga())
         << ",\"go\":" << floatParameterText(scale.adjustmentList.go()) << ",\"units\":{\"load\":\""
         << scale.getUnitText() << "\",\"temperature\":\"" << scale.getTemperatureUnitText() << "\"}}";
    return body.str();
}
