#include "server/resources/strip_sensor_resource.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "devices/device_registry.h"
#include "devices/json_helpers.h"
#include "devices/kd60.h"
#include "devices/mvuid.h"
#include "devices/strip_sensor_supervisor.h"
#include "protocol/time.h"
#include "server/access_rights.h"
#include "server/resources/value_text.h"
#include "server/signed_json.h"

namespace {

constexpr int kOk = 200;
constexpr int kAccepted = 202;
constexpr int kBadRequest = 400;
constexpr int kServerError = 500;

// The adjustment bodies of all KD 60 count from program start, not from the first request.
[[maybe_unused]] const bool stampedAtLoad = (Kd60AdjustmentResource::replySpacing(), true);

Kd60& sensorOf(uint32_t mvuid)
{
    return DeviceRegistry::instance().getKd60(mvuid);
}

// A JSON number as a 32-bit integer: integers keep their low 32 bits, fractions are cut toward zero,
// and what no integer can hold (NaN, beyond 64 bits) counts as 0.
uint32_t toUint32(const rapidjson::Value& number)
{
    if (number.IsUint64()) {
        return static_cast<uint32_t>(number.GetUint64());
    }
    if (number.IsInt64()) {
        return static_cast<uint32_t>(number.GetInt64());
    }
    const double value = std::trunc(number.GetDouble());
    if (!std::isfinite(value) || value < -9.2e18 || value > 9.2e18) {
        return 0;
    }
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}

// A JSON number as a float; beyond the float range it is an infinity.
float toFloat(const rapidjson::Value& number)
{
    const double value = number.GetDouble();
    if (std::isfinite(value) && std::fabs(value) > std::numeric_limits<float>::max()) {
        return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// A float cut toward zero into 16 signed bits, held at the ends of the range; NaN counts as 0.
int16_t toInt16(float value)
{
    if (std::isnan(value)) {
        return 0;
    }
    const float limited = std::clamp(std::trunc(value), static_cast<float>(std::numeric_limits<int16_t>::min()),
                                     static_cast<float>(std::numeric_limits<int16_t>::max()));
    return static_cast<int16_t>(limited);
}

bool isNumber(const rapidjson::Value& object, const char* name)
{
    return object.IsObject() && object.HasMember(name) && object[name].IsNumber();
}

// The member named `key` when it is an object, else the value itself (a body keyed by MVUID text, as
// the device list passes it on).
const rapidjson::Value& unwrapKeyed(const rapidjson::Value& value, const std::string& key)
{
    if (value.IsObject()) {
        const auto member = value.FindMember(key.c_str());
        if (member != value.MemberEnd() && member->value.IsObject()) {
            return member->value;
        }
    }
    return value;
}

// The counter rule of an adjustment write: the next counter value, or 0 while the counter is 0.
bool counterFits(uint32_t requested, uint32_t counter)
{
    return requested == counter + 1 || (requested == 0 && counter == 0);
}

const AccessEntry* rightsOf(uint32_t mvuid)
{
    return AccessRights::instance().find(mvuid);
}

// A float member; JSON has no NaN or infinity, so those are written as null.
void addFloatMember(rapidjson::Document& document, const mvp::Parameter<float>& parameter)
{
    if (std::isfinite(parameter.value)) {
        mvp::addParameterMember(document, parameter);
        return;
    }
    auto& allocator = document.GetAllocator();
    const std::string name = parameter.getName();
    document.AddMember(rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                       rapidjson::Value(), allocator);
}

void writeChecksum(std::ostream& body, uint32_t checksum)
{
    body << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << checksum << std::dec
         << std::nouppercase << std::setfill(' ') << "h";
}

// One measurement object of the list; zero and empty members are left out.
void writeMeasurement(std::ostream& body, const Kd60Measurement& measurement)
{
    body << "{\"timestamp\":\"";
    writeIsoTime(body, measurement.timestamp);
    body << "\"";
    if (measurement.load != 0) {
        body << ",\"load\":" << measurement.load;
    }
    if (measurement.speed != 0.0f) {
        body << ",\"speed\":";
        if (std::isfinite(measurement.speed)) {
            std::ostringstream number;  // the stream's default form: at most 6 significant digits
            number << measurement.speed;
            body << number.str();
        } else {
            body << "null";
        }
    }
    if (measurement.deltaTime != 0) {
        body << ",\"deltaTime\":" << measurement.deltaTime;
    }
    if (!measurement.distribution.empty()) {
        body << ",\"distribution\":[";
        for (size_t i = 0; i < measurement.distribution.size(); ++i) {
            body << (i == 0 ? "" : ",") << static_cast<unsigned>(measurement.distribution[i]);
        }
        body << "]";
    }
    body << "}";
}

}  // namespace

std::string kd60MeasurementsText(const std::deque<Kd60Measurement>& measurements)
{
    std::ostringstream body;
    body << "[";
    bool first = true;
    for (const Kd60Measurement& measurement : measurements) {
        body << (first ? "" : ",");
        writeMeasurement(body, measurement);
        first = false;
    }
    body << "]";
    return body.str();
}

std::string kd60IndicationText(const std::deque<Kd60Measurement>& measurements, const std::string& unitText)
{
    for (const Kd60Measurement& measurement : measurements) {
        if (measurement.load == 0) {
            continue;
        }
        const double kmh = static_cast<double>(measurement.speed) * 3.6;
        const long long shown = std::isfinite(kmh) && kmh > 0.0 ? std::llround(kmh) : 0;
        std::ostringstream text;
        text << measurement.load << " " << unitText << ", " << shown << " km/h";
        return text.str();
    }
    return {};
}

// --- device body -------------------------------------------------------------------------------------

StripSensorRessource::StripSensorRessource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int StripSensorRessource::onGet(const std::string&) { return kAccepted; }

int StripSensorRessource::onPut(const std::string&) { return kAccepted; }

bool StripSensorRessource::isDone() { return sensorOf(mvuid_).isInitialized(); }

bool StripSensorRessource::allowsPut() const { return true; }

std::string StripSensorRessource::getContent()
{
    Kd60& sensor = sensorOf(mvuid_);
    const MvpDevice& device = DeviceRegistry::instance().getDevice(mvuid_);
    std::ostringstream body;
    body << "{\"mvuid\":\"" << device.getMvuidText() << "\",\"className\":\"" << device.getClassName()
         << "\",\"modelName\":\"" << device.getModelName() << "\",\"serial\":" << device.getSerialNumber()
         << ",\"ready\":" << boolToText(sensor.isReady());
    if (sensor.isReady()) {
        const std::string shown = kd60IndicationText(sensor.getMeasurements(), sensor.getUnitText());
        if (!shown.empty()) {
            body << ",\"indication\":\"" << shown << "\"";
        }
        body << ",\"measurements\":" << kd60MeasurementsText(sensor.getMeasurements());
    }
    body << ",\"units\":{\"load\":\"" << sensor.getUnitText() << "\",\"speed\":\"m/s\",\"deltaTime\":\"us\"}";
    if (sensor.getError() != 0) {
        body << ",\"error\":" << sensor.getError();
    }
    body << ",\"division\":" << sensor.getDivision()
         << ",\"adjustmentCounter\":" << static_cast<int32_t>(sensor.getAdjustmentCounter())
         << ",\"firmwareChecksum\":\"";
    writeChecksum(body, sensor.getChecksum());
    body << "\",\"versions\":{\"firmware\":\"" << sensor.getFirmwareVersionText() << "\",\"hardware\":\""
         << sensor.getHardwareVersionText() << "\",\"mvp\":\"" << sensor.getMvpVersionText() << "\"}}";
    return body.str();
}

// --- measurements ------------------------------------------------------------------------------------

StripSensorMeasurementsRessource::StripSensorMeasurementsRessource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int StripSensorMeasurementsRessource::onGet(const std::string&) { return kOk; }

int StripSensorMeasurementsRessource::onPut(const std::string&)
{
    sensorOf(mvuid_).clearMeasurements();
    return kOk;
}

bool StripSensorMeasurementsRessource::isDone() { return true; }

bool StripSensorMeasurementsRessource::allowsPut() const { return true; }

std::string StripSensorMeasurementsRessource::getContent()
{
    return kd60MeasurementsText(sensorOf(mvuid_).getMeasurements());
}

// --- service -----------------------------------------------------------------------------------------

Kd60ServiceResource::Kd60ServiceResource(std::string path, uint32_t mvuid) : DeviceResource(std::move(path), mvuid)
{
}

int Kd60ServiceResource::onGet(const std::string&)
{
    DeviceRegistry::instance().getScale(mvuid_);
    sensorOf(mvuid_).readServiceParameters();
    return kAccepted;
}

bool Kd60ServiceResource::isDone() { return !sensorOf(mvuid_).serviceList.busy; }

std::string Kd60ServiceResource::getContent()
{
    const PmScale& scale = DeviceRegistry::instance().getScale(mvuid_);
    Kd60& sensor = sensorOf(mvuid_);
    Kd60ServiceList& service = sensor.serviceList;
    auto value = [&service](const char* name) { return floatParameterText(*service.find(name)); };
    const unsigned tubes = sensor.numberOfTubes.value;

    std::ostringstream body;
    body << "{\"mvuid\":\"" << scale.getMvuidText() << "\",\"ready\":" << boolToText(scale.isReady());
    if (scale.getError() != 0) {
        body << ",\"error\":" << scale.getError();
    }
    if (scale.isReady()) {
        body << ",\"staticLoad\":" << value("staticLoad");
    }
    body << ",\"temperature\":" << value("temperature") << ",\"zero\":" << value("zero")
         << ",\"initialZero\":" << value("initialZero") << ",\"supplyVoltage\":" << value("supplyVoltage")
         << ",\"referenceVoltage\":" << value("referenceVoltage");
    auto tubeArray = [&](const char* key, const char* prefix) {
        body << ",\"" << key << "\":[";
        for (unsigned n = 1; n <= 5 && n <= tubes; ++n) {
            body << (n == 1 ? "" : ",") << value((prefix + std::to_string(n)).c_str());
        }
        body << "]";
    };
    tubeArray("bridgeVoltages", "outputTube");
    tubeArray("bridgeValuesBit", "outputAdTube");
    body << ",\"bridgeVoltageCombined\":" << value("outputAllTubes")
         << ",\"ga\":" << floatParameterText(sensor.adjustmentList.ga())
         << ",\"go\":" << floatParameterText(sensor.adjustmentList.go()) << ",\"units\":{\"load\":\""
         << scale.getUnitText() << "\",\"temperature\":\"" << scale.getTemperatureUnitText() << "\"}}";
    return body.str();
}

// --- signed adjustment -------------------------------------------------------------------------------

ReplySpacing& Kd60AdjustmentResource::replySpacing()
{
    static ReplySpacing spacing;
    return spacing;
}

Kd60AdjustmentResource::Kd60AdjustmentResource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int Kd60AdjustmentResource::onGet(const std::string&)
{
    sensorOf(mvuid_).readAdjustment();
    return kAccepted;
}

bool Kd60AdjustmentResource::isDone()
{
    if (!replySpacing().isDue()) {
        return false;
    }
    const Kd60& sensor = sensorOf(mvuid_);
    return !sensor.adjustmentList.busy && !sensor.adjusting;
}

int Kd60AdjustmentResource::getStatus() const
{
    return sensorOf(mvuid_).adjustmentList.writeError != 0 ? kServerError : kOk;
}

bool Kd60AdjustmentResource::allowsPut() const { return true; }

std::string Kd60AdjustmentResource::getContent()
{
    replySpacing().stamp();
    const PmScale& scale = DeviceRegistry::instance().getScale(mvuid_);
    Kd60& sensor = sensorOf(mvuid_);
    Kd60AdjustmentList& list = sensor.adjustmentList;

    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    addMvuidMember(document, scale.getMvuid());
    if (list.writeError != 0) {
        document.AddMember("error", list.writeError, allocator);
    } else {
        document.AddMember("adjustmentCounter", scale.getAdjustmentCounter(), allocator);
        document.AddMember("division", scale.getDivision(), allocator);
        const float factor = list.sensitivityFactor().value;
        rapidjson::Value factorValue;
        if (std::isfinite(factor)) {
            factorValue.SetDouble(static_cast<double>(factor));
        }
        document.AddMember("sensitivityFactor", factorValue, allocator);
        document.AddMember("numberOfTubes", static_cast<unsigned>(sensor.numberOfTubes.value), allocator);
        // From "sensitivityFactorTube1" on: everything behind the three measurement settings.
        const auto& all = list.all();
        for (size_t i = 3; i < all.size(); ++i) {
            addFloatMember(document, static_cast<const mvp::Parameter<float>&>(*all[i]));
        }
        addFloatMember(document, *list.findFloat("startMeasurementOffset"));
        addFloatMember(document, *list.findFloat("endMeasurementOffset"));
        mvp::addParameterMember(document, list.minMeasurementPoints);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return signJson(std::string(buffer.GetString(), buffer.GetSize()));
}

int Kd60AdjustmentResource::onPut(const std::string& body)
{
    const PmScale& scale = DeviceRegistry::instance().getScale(mvuid_);
    Kd60& sensor = sensorOf(mvuid_);
    const std::string key = scale.getMvuidText();
    rapidjson::Document document;
    (void)parseJson(document, body);
    const rapidjson::Value& request = unwrapKeyed(document, key);
    if (!request.IsObject()) {
        return kBadRequest;
    }

    if (verifySignedJson(body)) {
        const auto data = request.FindMember("data");
        if (data == request.MemberEnd()) {
            return kOk;
        }
        const rapidjson::Value& values = unwrapKeyed(data->value, key);
        if (!values.IsObject()) {
            return kOk;
        }
        const auto mvuid = values.FindMember("mvuid");
        if (mvuid == values.MemberEnd() || !mvuid->value.IsString() || key != mvuid->value.GetString() ||
            !isNumber(values, "adjustmentCounter")) {
            return kOk;
        }
        const uint32_t counter = toUint32(values["adjustmentCounter"]);
        if (!counterFits(counter, scale.getAdjustmentCounter())) {
            return kOk;
        }
        if (isNumber(values, "division")) {
            sensor.setDivision(toUint32(values["division"]));
        }
        if (isNumber(values, "numberOfTubes")) {
            sensor.setNumberOfTubes(static_cast<uint8_t>(toUint32(values["numberOfTubes"])));
        }
        Kd60AdjustmentList& list = sensor.adjustmentList;
        const auto& all = list.all();
        auto take = [&](mvp::ParameterBase* parameter) {
            const std::string name = parameter->getName();
            if (!isNumber(values, name.c_str())) {
                return;
            }
            const auto number = toFloat(values[name.c_str()]);
            if (parameter == &list.minMeasurementPoints) {
                list.minMeasurementPoints.value = toInt16(number);
            } else {
                static_cast<mvp::Parameter<float>*>(parameter)->value = number;
            }
        };
        for (size_t i = 3; i < all.size(); ++i) {
            take(all[i]);
        }
        for (size_t i = 0; i < 3; ++i) {
            take(all[i]);
        }
        sensor.finishAdjustment(counter != 0);
        return kOk;
    }

    const AccessEntry* rights = rightsOf(mvuid_);
    if (rights != nullptr && rights->sensitivity && isNumber(request, "sensitivityFactor")) {
        sensor.setSensitivityFactor(toFloat(request["sensitivityFactor"]));
    }
    if (rights != nullptr && rights->division && isNumber(request, "division")) {
        sensor.setDivision(toUint32(request["division"]));
    }
    if (AccessRights::instance().isGranted(mvuid_) && isNumber(request, "adjustmentCounter")) {
        const uint32_t counter = toUint32(request["adjustmentCounter"]);
        if (counterFits(counter, scale.getAdjustmentCounter())) {
            sensor.setAdjustmentCounter(counter != 0);
        }
    }
    return kOk;
}

// --- sensitivity factor and division -----------------------------------------------------------------

Kd60AdjustmentSensitivityFactorResource::Kd60AdjustmentSensitivityFactorResource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int Kd60AdjustmentSensitivityFactorResource::onGet(const std::string&)
{
    DeviceRegistry::instance().getScale(mvuid_);
    sensorOf(mvuid_).readAdjustment();
    return kAccepted;
}

bool Kd60AdjustmentSensitivityFactorResource::isDone()
{
    const Kd60& sensor = sensorOf(mvuid_);
    return !sensor.adjustmentList.busy && !sensor.adjusting;
}

bool Kd60AdjustmentSensitivityFactorResource::allowsPut() const
{
    const AccessEntry* rights = rightsOf(mvuid_);
    return rights != nullptr && rights->sensitivity;
}

int Kd60AdjustmentSensitivityFactorResource::onPut(const std::string& body)
{
    DeviceRegistry::instance().getScale(mvuid_);
    rapidjson::Document document;
    if (parseJson(document, body).IsError() || !document.IsObject()) {
        return kBadRequest;
    }
    if (allowsPut() && isNumber(document, "sensitivityFactor")) {
        sensorOf(mvuid_).setSensitivityFactor(toFloat(document["sensitivityFactor"]));
    }
    return kOk;
}

std::string Kd60AdjustmentSensitivityFactorResource::getContent()
{
    const PmScale& scale = DeviceRegistry::instance().getScale(mvuid_);
    std::ostringstream body;
    body << "{\"mvuid\":\"" << scale.getMvuidText() << "\",\"sensitivityFactor\":"
         << floatParameterText(sensorOf(mvuid_).adjustmentList.sensitivityFactor()) << "}";
    return body.str();
}

Kd60AdjustmentDivisionResource::Kd60AdjustmentDivisionResource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int Kd60AdjustmentDivisionResource::onGet(const std::string&)
{
    DeviceRegistry::instance().getScale(mvuid_);
    sensorOf(mvuid_).readServiceParameters();
    return kAccepted;
}

bool Kd60AdjustmentDivisionResource::isDone() { return !sensorOf(mvuid_).serviceList.busy; }

bool Kd60AdjustmentDivisionResource::allowsPut() const
{
    const AccessEntry* rights = rightsOf(mvuid_);
    return rights != nullptr && rights->division;
}

int Kd60AdjustmentDivisionResource::onPut(const std::string& body)
{
    DeviceRegistry::instance().getScale(mvuid_);
    rapidjson::Document document;
    if (parseJson(document, body).IsError() || !document.IsObject()) {
        return kBadRequest;
    }
    if (allowsPut() && isNumber(document, "division")) {
        sensorOf(mvuid_).setDivision(toUint32(document["division"]));
    }
    return kOk;
}

std::string Kd60AdjustmentDivisionResource::getContent()
{
    const PmScale& scale = DeviceRegistry::instance().getScale(mvuid_);
    std::ostringstream body;
    body << "{\"mvuid\":\"" << scale.getMvuidText() << "\",\"division\":" << scale.getDivision() << "}";
    return body.str();
}

// --- layout ------------------------------------------------------------------------------------------

StripSensorSupervisorRessource::StripSensorSupervisorRessource(std::string path)
    : ApplicationResource(std::move(path)), supervisor(StripSensorSupervisor::instance())
{
}

int StripSensorSupervisorRessource::onGet(const std::string&) { return kOk; }

bool StripSensorSupervisorRessource::isDone() { return true; }

bool StripSensorSupervisorRessource::allowsPut() const { return true; }

std::string StripSensorSupervisorRessource::getContent()
{
    std::ostringstream body;
    body << "{\"kd60\":{\"autoConfig\":{\"enable\":" << boolToText(supervisor.enabled)
         << ",\"defaultDistance\":" << supervisor.defaultDistance << "},\"systems\":[";
    bool firstGroup = true;
    for (const SensorGroup& group : supervisor.getGroups()) {
        body << (firstGroup ? "" : ",") << "{\"sensors\":[";
        for (size_t i = 0; i < group.mvuids.size(); ++i) {
            body << (i == 0 ? "" : ",") << "\"" << formatMvuid(group.mvuids[i]) << "\"";
        }
        body << "],\"distance\":" << group.distance << "}";
        firstGroup = false;
    }
    body << "]}}";
    return body.str();
}

int StripSensorSupervisorRessource::onPut(const std::string& body)
{
    rapidjson::Document document;
    const rapidjson::ParseResult parsed = parseJson(document, body);
    if (parsed.IsError()) {
        std::cout << "JSON parse error: " << parseErrorMessage(parsed) << "(" << parsed.Offset() << ")";
        return kBadRequest;
    }
    if (!document.IsObject()) {
        return kOk;
    }
    const auto layout = document.FindMember("kd60");
    if (layout == document.MemberEnd() || !layout->value.IsObject()) {
        return kOk;
    }
    const auto autoConfig = layout->value.FindMember("autoConfig");
    if (autoConfig == layout->value.MemberEnd()) {
        return kOk;
    }
    const rapidjson::Value& settings = autoConfig->value;
    if (settings.IsObject()) {
        const auto enable = settings.FindMember("enable");
        if (enable != settings.MemberEnd() && enable->value.IsBool()) {
            supervisor.enabled = enable->value.GetBool();
        }
        if (isNumber(settings, "defaultDistance")) {
            supervisor.setDistance(toUint32(settings["defaultDistance"]));
        }
    } else if (settings.IsTrue()) {
        supervisor.enabled = true;
        supervisor.setDistance(StripSensorSupervisor::DEFAULT_DISTANCE_MM);
    }
    return kOk;
}
