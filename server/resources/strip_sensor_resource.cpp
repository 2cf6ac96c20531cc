/*
 * Serves a KD 60 strip sensor: its device body, the measurement list, service values, the signed
 * adjustment document, the separate sensitivity-factor and division settings, and the sensor-group
 * layout of the supervisor. PUT bodies are read twice with the same readers. refusePut turns
 * out-of-range fields into a refusal text through BodyFields, and onPut parses again, returns 400
 * on a refusal, and otherwise collects the asked values into MvpAskedValues. The write is then
 * started, and the returned outcome is kept in outcome_. isDone waits on that outcome or on the
 * sensor's busy flags, and getContent builds the answer. All KD 60 adjustment resources share one
 * ReplySpacing.
 */
#include "server/resources/strip_sensor_resource.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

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
#include "server/resources/body_fields.h"
#include "server/resources/value_text.h"
#include "server/signed_json.h"

namespace {

constexpr int kOk = 200;
constexpr int kAccepted = 202;
constexpr int kServerError = 500;

// The adjustment bodies of all KD 60 count from program start, not from the first request.
[[maybe_unused]] const bool stampedAtLoad = (Kd60AdjustmentResource::replySpacing(), true);

Kd60& sensorOf(uint32_t mvuid)
{
    // Every resource below resolves its sensor through this call each time, so it keeps no
    // reference to the sensor between calls.
    return DeviceRegistry::instance().getKd60(mvuid);
}

// A division of 0 is no step and a distance of 0 mm no pair: neither is taken.
constexpr uint32_t kLowestDivision = 1;
constexpr uint32_t kShortestDistanceMm = 1;

std::optional<uint32_t> takeDivision(BodyFields& fields, const rapidjson::Value& object)
{
    // kLowestDivision is passed as the lower bound of the "division" field.
    return fields.number<uint32_t>(object, "division", kLowestDivision);
}

std::optional<float> takeSensitivityFactor(BodyFields& fields, const rapidjson::Value& object)
{
    return fields.number<float>(object, "sensitivityFactor");
}

// Everything a signed adjustment document sets, read before anything is written.
struct SignedAdjustment {
    // Each member stays empty when the document does not give that field.
    std::optional<uint32_t> counter;
    std::optional<uint32_t> division;
    std::optional<uint8_t> numberOfTubes;
    // Pairs of a float parameter in the sensor's adjustment list and its new value, kept in the
    // order they were read. They are applied later in that order.
    std::vector<std::pair<mvp::Parameter<float>*, float>> floats;
    // Held apart from floats because it is an int16_t parameter.
    std::optional<int16_t> minMeasurementPoints;
};

SignedAdjustment readSigned(Kd60& sensor, const rapidjson::Value& values, BodyFields& fields)
{
    SignedAdjustment adjustment;
    // The counter is read here but checked against the scale only in onPut.
    adjustment.counter = fields.number<uint32_t>(values, "adjustmentCounter");
    adjustment.division = takeDivision(fields, values);
    adjustment.numberOfTubes = fields.number<uint8_t>(values, "numberOfTubes");
    Kd60AdjustmentList& list = sensor.adjustmentList;
    const auto& all = list.all();
    // Every parameter other than minMeasurementPoints is handled as a float parameter. A member
    // the document does not name adds nothing.
    auto take = [&](mvp::ParameterBase* parameter) {
        const std::string name = parameter->getName();
        if (parameter == &list.minMeasurementPoints) {
            // Read through a float conversion into int16_t, unlike the other parameters, which are
            // read as floats directly.
            adjustment.minMeasurementPoints = fields.numberThroughFloat<int16_t>(values, name);
        } else if (const std::optional<float> value = fields.number<float>(values, name)) {
            adjustment.floats.emplace_back(static_cast<mvp::Parameter<float>*>(parameter), *value);
        }
    };
    // The coefficients first, then the three measurement settings at the head of the list.
    for (size_t i = 3; i < all.size(); ++i) {
        take(all[i]);
    }
    for (size_t i = 0; i < 3; ++i) {
        take(all[i]);
    }
    return adjustment;
}

// What a body outside a valid signature may set, each under its access right.
struct RightsAdjustment {
    std::optional<float> sensitivityFactor;
    std::optional<uint32_t> division;
    std::optional<uint32_t> counter;
};

RightsAdjustment readByRights(const rapidjson::Value& request, BodyFields& fields)
{
    // A braced list is evaluated left to right, so the three fields are read in the order factor,
    // division, counter.
    return {takeSensitivityFactor(fields, request), takeDivision(fields, request),
            fields.number<uint32_t>(request, "adjustmentCounter")};
}

// The member named `key` when it is an object, else the value itself (a body keyed by MVUID text, as
// the device list passes it on).
const rapidjson::Value& unwrapKeyed(const rapidjson::Value& value, const std::string& key)
{
    // Example: with key K, {"K":{"division":2}} yields the inner object, while {"division":2} and
    // {"K":5} both yield the whole value.
    if (value.IsObject()) {
        const auto member = value.FindMember(key.c_str());
        if (member != value.MemberEnd() && member->value.IsObject()) {
            return member->value;
        }
    }
    return value;
}

const AccessEntry* rightsOf(uint32_t mvuid)
{
    return AccessRights::instance().find(mvuid);
}

// A float member; JSON has no NaN or infinity, so those are written as null.
void addFloatMember(rapidjson::Document& document, const mvp::Parameter<float>& parameter)
{
    // A finite value goes through the usual parameter writer. NaN or infinity gives "name":null.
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
    // Example: 0x1A2B gives "1A2Bh" and 0x5 gives "0005h". The stream is set back to decimal,
    // lower case and a space fill, so later numbers in the body print as usual.
    body << std::uppercase << std::hex << std::setw(4) << std::setfill('0') << checksum << std::dec
         << std::nouppercase << std::setfill(' ') << "h";
}

// One measurement object of the list; zero and empty members are left out.
void writeMeasurement(std::ostream& body, const Kd60Measurement& measurement)
{
    body << "{\"timestamp\":\"";
    writeIsoTime(body, measurement.timestamp);
    body << "\"";
    // Zero load, zero speed, zero deltaTime and an empty distribution are left out, so a bare
    // measurement is just {"timestamp":"…"}.
    if (measurement.load != 0) {
        body << ",\"load\":" << measurement.load;
    }
    if (measurement.speed != 0.0f) {
        body << ",\"speed\":";
        if (std::isfinite(measurement.speed)) {
            // A separate stream keeps the speed's formatting independent of any flags set on body.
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
            // Each entry is cast to unsigned, so it prints as a decimal number even when its
            // element type is a character type.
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
    // Measurements are written in deque order, separated by commas. An empty deque gives "[]".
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
    // Measurements with a zero load are skipped, and the first one with a load decides the text.
    for (const Kd60Measurement& measurement : measurements) {
        if (measurement.load == 0) {
            continue;
        }
        // Converts m/s to km/h and rounds to the nearest whole number. For example, a speed of
        // 13.9 gives 50.04, shown as 50 km/h, so a load of 1250 reads "1250 <unit>, 50 km/h".
        const double kmh = static_cast<double>(measurement.speed) * 3.6;
        // A negative, zero or non-finite speed shows as 0 km/h.
        const long long shown = std::isfinite(kmh) && kmh > 0.0 ? std::llround(kmh) : 0;
        std::ostringstream text;
        text << measurement.load << " " << unitText << ", " << shown << " km/h";
        return text.str();
    }
    // An empty result makes the device body leave out "indication" entirely.
    return {};
}

// --- device body -------------------------------------------------------------------------------------

StripSensorRessource::StripSensorRessource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int StripSensorRessource::onGet(const std::string&) { return kAccepted; }

int StripSensorRessource::onPut(const std::string&) { return kAccepted; }

// GET and PUT both only wait here until the sensor reports itself initialized. Neither handler
// starts any work.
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
    // The indication and measurements are written only while the sensor is ready. The units,
    // settings and versions are always written.
    if (sensor.isReady()) {
        const std::string shown = kd60IndicationText(sensor.getMeasurements(), sensor.getUnitText());
        if (!shown.empty()) {
            body << ",\"indication\":\"" << shown << "\"";
        }
        body << ",\"measurements\":" << kd60MeasurementsText(sensor.getMeasurements());
    }
    // Speed and deltaTime have fixed units. Only the load unit comes from the sensor.
    body << ",\"units\":{\"load\":\"" << sensor.getUnitText() << "\",\"speed\":\"m/s\",\"deltaTime\":\"us\"}";
    // The error is written whether or not the sensor is ready. Unlike the KD 28 body, it does not
    // replace any other member.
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
    // Clears the list at once. The body then shows whatever the list holds when it is built, which
    // is normally "[]".
    sensorOf(mvuid_).clearMeasurements();
    return kOk;
}

bool StripSensorMeasurementsRessource::isDone() { return true; }

bool StripSensorMeasurementsRessource::allowsPut() const { return true; }

std::string StripSensorMeasurementsRessource::getContent()
{
    // Shares its formatter with the device body's "measurements" member.
    return kd60MeasurementsText(sensorOf(mvuid_).getMeasurements());
}

// --- service -----------------------------------------------------------------------------------------

Kd60ServiceResource::Kd60ServiceResource(std::string path, uint32_t mvuid) : DeviceResource(std::move(path), mvuid)
{
}

int Kd60ServiceResource::onGet(const std::string&)
{
    DeviceRegistry::instance().getScale(mvuid_);
    // Starts the service read, and isDone waits for serviceList to leave its busy state.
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
    // numberOfTubes is read straight from the sensor's current value, not through toBe.
    const unsigned tubes = sensor.numberOfTubes.value;

    std::ostringstream body;
    body << "{\"mvuid\":\"" << scale.getMvuidText() << "\",\"ready\":" << boolToText(scale.isReady());
    if (scale.getError() != 0) {
        body << ",\"error\":" << scale.getError();
    }
    // staticLoad is written only while the scale is ready. The error above is written
    // independently of readiness.
    if (scale.isReady()) {
        body << ",\"staticLoad\":" << value("staticLoad");
    }
    body << ",\"temperature\":" << value("temperature") << ",\"zero\":" << value("zero")
         << ",\"initialZero\":" << value("initialZero") << ",\"supplyVoltage\":" << value("supplyVoltage")
         << ",\"referenceVoltage\":" << value("referenceVoltage");
    auto tubeArray = [&](const char* key, const char* prefix) {
        body << ",\"" << key << "\":[";
        // Lists at most five tubes. For example, 3 tubes give entries 1 to 3, 7 tubes give 1 to 5,
        // and 0 tubes give [].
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
    // One function-local static is shared by every Kd60AdjustmentResource, whatever the sensor. It
    // is first built at load through stampedAtLoad.
    static ReplySpacing spacing;
    return spacing;
}

Kd60AdjustmentResource::Kd60AdjustmentResource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int Kd60AdjustmentResource::onGet(const std::string&)
{
    // GET refreshes the whole adjustment list, and the body waits until the list is no longer
    // busy.
    sensorOf(mvuid_).readAdjustment();
    return kAccepted;
}

bool Kd60AdjustmentResource::isDone()
{
    // Spacing comes before any other check. For example, if the last adjustment body was stamped
    // at 10 s, no KD 60 adjustment reply is due before just after 15 s.
    if (!replySpacing().isDue()) {
        return false;
    }
    if (outcome_) {
        return outcome_->done;  // its own writes, whatever else is queued behind them
    }
    const Kd60& sensor = sensorOf(mvuid_);
    // Without an outcome, the body waits until no adjustment read and no adjustment run is in
    // progress.
    return !sensor.adjustmentList.busy && !sensor.isAdjusting();
}

int Kd60AdjustmentResource::getStatus() const
{
    // A write that reported a nonzero error answers 500, and its body carries only "mvuid" and
    // "error".
    return outcome_ && outcome_->error != 0 ? kServerError : kOk;
}

bool Kd60AdjustmentResource::allowsPut() const { return true; }

std::string Kd60AdjustmentResource::getContent()
{
    // The stamp is taken when the body is built, error bodies included, so it delays the next
    // adjustment reply of every KD 60.
    replySpacing().stamp();
    const PmScale& scale = DeviceRegistry::instance().getScale(mvuid_);
    Kd60& sensor = sensorOf(mvuid_);
    Kd60AdjustmentList& list = sensor.adjustmentList;

    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    addMvuidMember(document, scale.getMvuid());
    if (outcome_ && outcome_->error != 0) {
        // A failed write shows only the code, with none of the settings.
        document.AddMember("error", outcome_->error, allocator);
    } else {
        // A PUT that wrote shows what its own writes left on the sensor, whatever is queued behind it:
        // a signed document never names values or a counter that may never be written. Anything else
        // shows what the sensor holds, or will hold once the writes still queued are through.
        const auto shown = [&](const auto& parameter) {
            return outcome_ ? outcome_->left.apply(parameter) : sensor.toBe(parameter);
        };
        document.AddMember("adjustmentCounter", shown(sensor.adjustmentCounter).value, allocator);
        document.AddMember("division", shown(sensor.division).value, allocator);
        const float factor = shown(list.sensitivityFactor()).value;
        rapidjson::Value factorValue;
        // A non-finite factor leaves factorValue as its default null, since JSON cannot hold NaN
        // or infinity.
        if (std::isfinite(factor)) {
            factorValue.SetDouble(static_cast<double>(factor));
        }
        document.AddMember("sensitivityFactor", factorValue, allocator);
        // Cast to unsigned so the member is written as a number.
        document.AddMember("numberOfTubes", static_cast<unsigned>(shown(sensor.numberOfTubes).value), allocator);
        // From "sensitivityFactorTube1" on: everything behind the three measurement settings.
        const auto& all = list.all();
        // The coefficients come first and the three measurement settings are written after them by
        // name. This is the same order readSigned reads them.
        for (size_t i = 3; i < all.size(); ++i) {
            addFloatMember(document, shown(static_cast<const mvp::Parameter<float>&>(*all[i])));
        }
        addFloatMember(document, shown(*list.findFloat("startMeasurementOffset")));
        addFloatMember(document, shown(*list.findFloat("endMeasurementOffset")));
        mvp::addParameterMember(document, shown(list.minMeasurementPoints));
    }
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    // The serialized document is passed through signJson before it is returned.
    return signJson(std::string(buffer.GetString(), buffer.GetSize()));
}

namespace {

// The part of an adjustment body for this sensor: the member under its MVUID text when that is an
// object, else the document. That part is signed when it is a signed document itself: the signature
// of the rest of a keyed body opens nothing. Signed, the object in its "data" (again possibly under the
// MVUID text) is applied, or none.
struct AdjustmentRequest {
    const rapidjson::Value* request = nullptr;  // null: Bad Request
    const rapidjson::Value* values = nullptr;   // signed: the object to apply; null when there is none
    bool isSigned = false;
};

AdjustmentRequest locateRequest(rapidjson::Document& document, const std::string& body, const std::string& key)
{
    AdjustmentRequest located;
    (void)parseJson(document, body);
    const rapidjson::Value& request = unwrapKeyed(document, key);
    if (!request.IsObject()) {
        return located;
    }
    located.request = &request;
    // Only this part counts as signed. A signature elsewhere in a keyed body is not looked at.
    located.isSigned = isSignedDocument(request);
    if (located.isSigned) {
        if (const auto data = request.FindMember("data"); data != request.MemberEnd()) {
            // The data may be keyed again, as {"data":{"K":{…}}}. If it is not an object, values
            // stays null.
            const rapidjson::Value& values = unwrapKeyed(data->value, key);
            located.values = values.IsObject() ? &values : nullptr;
        }
    }
    return located;
}

}  // namespace

std::string Kd60AdjustmentResource::refusePut(const std::string& body)
{
    const PmScale& scale = DeviceRegistry::instance().getScale(mvuid_);
    rapidjson::Document document;
    const AdjustmentRequest located = locateRequest(document, body, scale.getMvuidText());
    BodyFields fields;
    // Refusals use the same readers as onPut: the rights fields for an unsigned request and the
    // signed fields for signed values. Signed data without an object refuses nothing.
    if (located.request != nullptr && !located.isSigned) {
        readByRights(*located.request, fields);
    } else if (located.values != nullptr) {
        readSigned(sensorOf(mvuid_), *located.values, fields);
    }
    return fields.refusal();
}

int Kd60AdjustmentResource::onPut(const std::string& body)
{
    const PmScale& scale = DeviceRegistry::instance().getScale(mvuid_);
    Kd60& sensor = sensorOf(mvuid_);
    const std::string key = scale.getMvuidText();
    rapidjson::Document document;
    const AdjustmentRequest located = locateRequest(document, body, key);
    if (located.request == nullptr) {
        return kBadRequest;
    }
    BodyFields fields;

    if (located.isSigned) {
        // Signed, but with no object to apply: the answer is 200 and nothing is written. Without
        // an outcome, the body shows the sensor's values.
        if (located.values == nullptr) {
            return kOk;
        }
        const rapidjson::Value& values = *located.values;
        const SignedAdjustment adjustment = readSigned(sensor, values, fields);
        // Range refusal comes before the signed mvuid and counter checks, so a bad field answers
        // 400 even when the document is meant for another sensor.
        if (fields.refused()) {
            return kBadRequest;
        }
        const auto mvuid = values.FindMember("mvuid");
        // The document must name this sensor's MVUID text exactly and carry a counter that the
        // scale accepts. Otherwise the answer is 200 and nothing is written.
        if (mvuid == values.MemberEnd() || !mvuid->value.IsString() || key != mvuid->value.GetString() ||
            !adjustment.counter || !scale.acceptsAdjustmentCounter(*adjustment.counter)) {
            return kOk;
        }
        MvpAskedValues asked;
        // Values are asked in the order division, number of tubes, floats in read order, then
        // minMeasurementPoints.
        if (adjustment.division) {
            asked.set(sensor.division, *adjustment.division);
        }
        if (adjustment.numberOfTubes) {
            asked.set(sensor.numberOfTubes, *adjustment.numberOfTubes);
        }
        for (const auto& [parameter, value] : adjustment.floats) {
            asked.set(*parameter, value);
        }
        if (adjustment.minMeasurementPoints) {
            asked.set(sensor.adjustmentList.minMeasurementPoints, *adjustment.minMeasurementPoints);
        }
        // The counter and the asked values go in one call, whose outcome the answer then waits
        // for.
        outcome_ = sensor.finishAdjustment(asked, *adjustment.counter);
        return kOk;
    }

    // An unsigned body is refused for a bad range before any rights are checked, so a caller
    // without rights still gets a 400.
    const RightsAdjustment adjustment = readByRights(*located.request, fields);
    if (fields.refused()) {
        return kBadRequest;
    }
    const AccessEntry* rights = rightsOf(mvuid_);
    MvpAskedValues asked;
    // Each setting needs its own right in the access entry. Without an entry, neither is asked.
    if (rights != nullptr && rights->sensitivity && adjustment.sensitivityFactor) {
        asked.set(sensor.adjustmentList.sensitivityFactor(), *adjustment.sensitivityFactor);
    }
    if (rights != nullptr && rights->division && adjustment.division) {
        asked.set(sensor.division, *adjustment.division);
    }
    std::optional<uint32_t> counter;
    // The counter needs the general grant and the scale's acceptance of that counter.
    if (AccessRights::instance().isGranted(mvuid_) && adjustment.counter &&
        scale.acceptsAdjustmentCounter(*adjustment.counter)) {
        counter = adjustment.counter;
    }
    // When nothing was granted, outcome_ stays null. The PUT then answers 200 and the body shows
    // the sensor's values.
    if (!asked.empty() || counter) {
        outcome_ = sensor.adjustByRights(asked, counter);
    }
    return kOk;
}

// --- sensitivity factor and division -----------------------------------------------------------------

Kd60AdjustmentSensitivityFactorResource::Kd60AdjustmentSensitivityFactorResource(std::string path, uint32_t mvuid)
    : SettingResource(std::move(path), mvuid)
{
}

int Kd60AdjustmentSensitivityFactorResource::onGet(const std::string&)
{
    DeviceRegistry::instance().getScale(mvuid_);
    // GET reads the adjustment list, and isDone below waits until it is no longer busy.
    sensorOf(mvuid_).readAdjustment();
    return kAccepted;
}

bool Kd60AdjustmentSensitivityFactorResource::isDone()
{
    if (outcome_) {
        // A write's outcome decides on its own, whatever else is queued behind it.
        return outcome_->done;
    }
    const Kd60& sensor = sensorOf(mvuid_);
    return !sensor.adjustmentList.busy && !sensor.isAdjusting();
}

bool Kd60AdjustmentSensitivityFactorResource::allowsPut() const
{
    const AccessEntry* rights = rightsOf(mvuid_);
    // Only an access entry with the sensitivity right allows the PUT.
    return rights != nullptr && rights->sensitivity;
}

int Kd60AdjustmentSensitivityFactorResource::onPut(const std::string& body)
{
    DeviceRegistry::instance().getScale(mvuid_);
    const auto factor = readSingleSetting(body, takeSensitivityFactor);
    // A body that is not an object, or one that is refused, answers 400 before any rights are
    // checked.
    if (!factor.isObject || !factor.refusal.empty()) {
        return kBadRequest;
    }
    // Without the right or without a factor in the body, the PUT still answers 200 but writes
    // nothing.
    if (allowsPut() && factor.value) {
        outcome_ = sensorOf(mvuid_).setSensitivityFactor(*factor.value);
    }
    return kOk;
}

std::string Kd60AdjustmentSensitivityFactorResource::refusePut(const std::string& body)
{
    return readSingleSetting(body, takeSensitivityFactor).refusal;
}

std::string Kd60AdjustmentSensitivityFactorResource::getContent()
{
    const PmScale& scale = DeviceRegistry::instance().getScale(mvuid_);
    // A failed write returns only the failure body, and getStatus makes the answer 500.
    if (std::string failure = failureBody(scale.getMvuidText()); !failure.empty()) {
        return failure;
    }
    Kd60& sensor = sensorOf(mvuid_);
    std::ostringstream body;
    // Shows the factor this PUT left, or else the sensor's coming value.
    body << "{\"mvuid\":\"" << scale.getMvuidText() << "\",\"sensitivityFactor\":"
         << floatParameterText(shown(sensor, sensor.adjustmentList.sensitivityFactor())) << "}";
    return body.str();
}

Kd60AdjustmentDivisionResource::Kd60AdjustmentDivisionResource(std::string path, uint32_t mvuid)
    : SettingResource(std::move(path), mvuid)
{
}

int Kd60AdjustmentDivisionResource::onGet(const std::string&)
{
    DeviceRegistry::instance().getScale(mvuid_);
    // The division route's GET reads the service parameters, not the adjustment list, and its
    // isDone waits on serviceList.
    sensorOf(mvuid_).readServiceParameters();
    return kAccepted;
}

bool Kd60AdjustmentDivisionResource::isDone()
{
    return outcome_ ? outcome_->done : !sensorOf(mvuid_).serviceList.busy;
}

bool Kd60AdjustmentDivisionResource::allowsPut() const
{
    const AccessEntry* rights = rightsOf(mvuid_);
    // Only an access entry with the division right allows the PUT.
    return rights != nullptr && rights->division;
}

int Kd60AdjustmentDivisionResource::onPut(const std::string& body)
{
    DeviceRegistry::instance().getScale(mvuid_);
    const auto division = readSingleSetting(body, takeDivision);
    // Same order as the factor route: range and object checks come first, then the right.
    if (!division.isObject || !division.refusal.empty()) {
        return kBadRequest;
    }
    if (allowsPut() && division.value) {
        // The 1 lower bound of takeDivision means a division of 0 never reaches setDivision.
        outcome_ = sensorOf(mvuid_).setDivision(*division.value);
    }
    return kOk;
}

std::string Kd60AdjustmentDivisionResource::refusePut(const std::string& body)
{
    return readSingleSetting(body, takeDivision).refusal;
}

std::string Kd60AdjustmentDivisionResource::getContent()
{
    const PmScale& scale = DeviceRegistry::instance().getScale(mvuid_);
    if (std::string failure = failureBody(scale.getMvuidText()); !failure.empty()) {
        return failure;
    }
    std::ostringstream body;
    const Kd60& sensor = sensorOf(mvuid_);
    // The division comes from the same shown() choice between this PUT's outcome and the sensor's
    // coming value.
    body << "{\"mvuid\":\"" << scale.getMvuidText() << "\",\"division\":" << shown(sensor, sensor.division).value << "}";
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
    // Each group is written as a system with its sensors' MVUID texts and its distance, in the
    // order getGroups returns them.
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

namespace {

std::optional<uint32_t> takeDistance(BodyFields& fields, const rapidjson::Value& autoConfig)
{
    return fields.number<uint32_t>(autoConfig, "defaultDistance", kShortestDistanceMm);
}

}  // namespace

std::string StripSensorSupervisorRessource::refusePut(const std::string& body)
{
    rapidjson::Document document;
    BodyFields fields;
    if (!parseJson(document, body).IsError() && document.IsObject()) {
        const auto layout = document.FindMember("kd60");
        if (layout != document.MemberEnd() && layout->value.IsObject()) {
            // Only defaultDistance inside kd60.autoConfig can refuse a body. Every other field is
            // ignored here.
            if (const auto autoConfig = layout->value.FindMember("autoConfig"); autoConfig != layout->value.MemberEnd()) {
                takeDistance(fields, autoConfig->value);
            }
        }
    }
    return fields.refusal();
}

int StripSensorSupervisorRessource::onPut(const std::string& body)
{
    rapidjson::Document document;
    const rapidjson::ParseResult parsed = parseJson(document, body);
    if (parsed.IsError()) {
        // Only a body that does not parse is logged and answered with 400.
        std::cout << "JSON parse error: " << parseErrorMessage(parsed) << "(" << parsed.Offset() << ")";
        return kBadRequest;
    }
    // A JSON value that is not an object, or one without an object under kd60 or without
    // autoConfig, answers 200 and changes nothing.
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
        BodyFields fields;
        const std::optional<uint32_t> distance = takeDistance(fields, settings);
        // A refused distance returns before enable is applied, so no part of the body takes
        // effect.
        if (fields.refused()) {
            return kBadRequest;
        }
        const auto enable = settings.FindMember("enable");
        if (enable != settings.MemberEnd() && enable->value.IsBool()) {
            supervisor.enabled = enable->value.GetBool();
        }
        if (distance) {
            supervisor.setDistance(*distance);
        }
    } else if (settings.IsTrue()) {
        supervisor.enabled = true;
        supervisor.setDistance(StripSensorSupervisor::DEFAULT_DISTANCE_MM);
    }
    return kOk;
}
