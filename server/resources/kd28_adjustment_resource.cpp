#include "server/resources/kd28_adjustment_resource.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "devices/json_helpers.h"
#include "devices/kd28.h"
#include "server/access_rights.h"
#include "server/resources/static_scale_resource.h"
#include "server/resources/value_text.h"
#include "server/signed_json.h"

namespace {

constexpr int kOk = 200;
constexpr int kAccepted = 202;
constexpr int kBadRequest = 400;
constexpr int kInternalError = 500;

// The adjustment stamp counts from program start, not from the first request.
[[maybe_unused]] const bool stampedAtLoad = (Kd28AdjustmentResource::lastAdjustmentCall(), true);

const rapidjson::Value* findMember(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject()) {
        return nullptr;
    }
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

const rapidjson::Value* findNumber(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value* value = findMember(object, name);
    return value != nullptr && value->IsNumber() ? value : nullptr;
}

const rapidjson::Value* findBool(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value* value = findMember(object, name);
    return value != nullptr && value->IsBool() ? value : nullptr;
}

// A JSON number as a float; beyond the float range it becomes the infinity of its sign, as IEEE
// rounding would give, without the undefined conversion.
float narrowToFloat(const rapidjson::Value& number)
{
    const double value = number.GetDouble();
    if (value > std::numeric_limits<float>::max()) {
        return std::numeric_limits<float>::infinity();
    }
    if (value < std::numeric_limits<float>::lowest()) {
        return -std::numeric_limits<float>::infinity();
    }
    return static_cast<float>(value);
}

// "V0": the number narrowed to float, truncated toward zero, kept to 16 bits. What no integer
// holds (an infinity, a float beyond 64 bits) is clamped first.
uint16_t toV0(const rapidjson::Value& number)
{
    const float value = narrowToFloat(number);
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9.2e18f || value <= -9.2e18f) {
        return static_cast<uint16_t>(value > 0 ? std::numeric_limits<int64_t>::max()
                                               : std::numeric_limits<int64_t>::min());
    }
    return static_cast<uint16_t>(static_cast<int64_t>(value));
}

// The counter an adjustment may carry: the scale's next one, or 0 on a scale never adjusted.
bool passesCounterRule(uint32_t n, uint32_t counter)
{
    return n == counter + 1 || (n == 0 && counter == 0);
}

bool hasRight(uint32_t mvuid, bool AccessEntry::*right)
{
    const AccessEntry* entry = AccessRights::instance().find(mvuid);
    return entry != nullptr && entry->*right;
}

// Parses the body; null when it is no JSON object.
bool parseObject(rapidjson::Document& document, const std::string& body)
{
    return !parseJson(document, body).IsError() && document.IsObject();
}

// A float as a JSON number, or null: JSON has no NaN or infinity.
rapidjson::Value floatValue(float value)
{
    return std::isfinite(value) ? rapidjson::Value(static_cast<double>(value)) : rapidjson::Value();
}

void addMember(rapidjson::Document& document, const std::string& name, rapidjson::Value value)
{
    auto& allocator = document.GetAllocator();
    document.AddMember(rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                       value, allocator);
}

// The signed path: every setting and coefficient of the document, when it carries the scale's next
// adjustment counter.
void applySigned(Kd28& scale, const rapidjson::Value& data, const std::string& mvuidText)
{
    const rapidjson::Value* mvuid = findMember(data, "mvuid");
    const rapidjson::Value* counter = findNumber(data, "adjustmentCounter");
    if (mvuid == nullptr || !mvuid->IsString() || mvuidText != mvuid->GetString() || counter == nullptr) {
        return;
    }
    const uint32_t n = jsonLow32Bits(*counter);
    if (!passesCounterRule(n, scale.getAdjustmentCounter())) {
        return;
    }
    if (const rapidjson::Value* division = findNumber(data, "division")) {
        scale.setDivision(static_cast<uint8_t>(jsonLow32Bits(*division)));
    }
    if (const rapidjson::Value* capacity = findNumber(data, "capacity")) {
        scale.setCapacity(jsonLow32Bits(*capacity));
    }
    if (const rapidjson::Value* imperial = findBool(data, "imperialUnits")) {
        scale.setUnit(imperial->GetBool() ? 1 : 0);
    }
    for (mvp::ParameterBase* parameter : scale.adjustmentList.getParameters()) {
        const rapidjson::Value* number = findNumber(data, parameter->getName().c_str());
        if (number == nullptr) {
            continue;
        }
        if (parameter == &scale.adjustmentList.V0) {
            scale.adjustmentList.V0.setValue(toV0(*number));
        } else {
            scale.adjustmentList.findFloat(parameter->getId())->setValue(narrowToFloat(*number));
        }
    }
    scale.finishAdjustment(n != 0);
}

// The rights path: each setting its access right allows, and the counter under any right.
void applyByRights(Kd28& scale, const rapidjson::Value& request, uint32_t mvuid)
{
    if (const rapidjson::Value* factor = findNumber(request, "sensitivityFactor");
        factor != nullptr && hasRight(mvuid, &AccessEntry::sensitivity)) {
        scale.setSensitivityFactor(narrowToFloat(*factor));
    }
    if (const rapidjson::Value* division = findNumber(request, "division");
        division != nullptr && hasRight(mvuid, &AccessEntry::division)) {
        scale.setDivision(static_cast<uint8_t>(jsonLow32Bits(*division)));
    }
    if (const rapidjson::Value* capacity = findNumber(request, "capacity");
        capacity != nullptr && hasRight(mvuid, &AccessEntry::capacity)) {
        scale.setCapacity(jsonLow32Bits(*capacity));
    }
    if (const rapidjson::Value* imperial = findBool(request, "imperialUnits");
        imperial != nullptr && hasRight(mvuid, &AccessEntry::unit)) {
        scale.setUnit(imperial->GetBool() ? 1 : 0);
    }
    if (const rapidjson::Value* counter = findNumber(request, "adjustmentCounter");
        counter != nullptr && AccessRights::instance().isGranted(mvuid)) {
        const uint32_t n = jsonLow32Bits(*counter);
        if (passesCounterRule(n, scale.getAdjustmentCounter())) {
            scale.setAdjustmentCounter(n != 0);
        }
    }
}

}  // namespace

// --- Kd28AdjustmentResource --------------------------------------------------------------------------

ReplySpacing& Kd28AdjustmentResource::lastAdjustmentCall()
{
    static ReplySpacing spacing;
    return spacing;
}

Kd28AdjustmentResource::Kd28AdjustmentResource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int Kd28AdjustmentResource::onGet(const std::string&)
{
    getKd28(mvuid_).readAdjustment();
    return kAccepted;
}

int Kd28AdjustmentResource::onPut(const std::string& body)
{
    Kd28& scale = getKd28(mvuid_);
    rapidjson::Document document;
    if (parseJson(document, body).IsError()) {
        return kBadRequest;
    }
    const std::string mvuidText = scale.getMvuidText();
    const rapidjson::Value* keyed = findMember(document, mvuidText.c_str());
    const rapidjson::Value& request = keyed != nullptr && keyed->IsObject() ? *keyed : document;
    if (!request.IsObject()) {
        return kBadRequest;
    }
    if (verifySignedJson(body)) {
        if (const rapidjson::Value* data = findMember(request, "data")) {
            const rapidjson::Value* keyedData = findMember(*data, mvuidText.c_str());
            applySigned(scale, keyedData != nullptr && keyedData->IsObject() ? *keyedData : *data, mvuidText);
        }
    } else {
        applyByRights(scale, request, mvuid_);
    }
    return kOk;
}

bool Kd28AdjustmentResource::isDone()
{
    const Kd28& scale = getKd28(mvuid_);
    return lastAdjustmentCall().isDue() && !scale.adjustmentList.busy && !scale.adjustmentBusy;
}

bool Kd28AdjustmentResource::allowsPut() const { return true; }

int Kd28AdjustmentResource::getStatus() const
{
    return getKd28(mvuid_).adjustmentList.writeError != 0 ? kInternalError : kOk;
}

std::string Kd28AdjustmentResource::getContent()
{
    lastAdjustmentCall().stamp();
    Kd28& scale = getKd28(mvuid_);
    Kd28AdjustmentList& list = scale.adjustmentList;
    rapidjson::Document document;
    document.SetObject();
    addMvuidMember(document, mvuid_);
    if (list.writeError != 0) {
        addMember(document, "error", rapidjson::Value(static_cast<uint64_t>(list.writeError)));
    } else {
        addMember(document, "adjustmentCounter", rapidjson::Value(scale.getAdjustmentCounter()));
        addMember(document, "division", rapidjson::Value(scale.getDivision()));
        addMember(document, "capacity", rapidjson::Value(scale.getCapacity()));
        addMember(document, "sensitivityFactor", floatValue(list.f3().value));
        addMember(document, "imperialUnits", rapidjson::Value(scale.getUnit() == PM_UNIT_POUND));
        for (mvp::ParameterBase* parameter : list.getParameters()) {
            if (parameter == &list.V0) {
                addMember(document, parameter->getName(), rapidjson::Value(static_cast<unsigned>(list.V0.value)));
            } else {
                addMember(document, parameter->getName(), floatValue(list.findFloat(parameter->getId())->value));
            }
        }
    }
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    document.Accept(writer);
    return signJson(buffer.GetString());
}

// --- single settings ---------------------------------------------------------------------------------

namespace {

std::string mvuidHead(const Kd28& scale) { return "{\"mvuid\":\"" + scale.getMvuidText() + "\","; }

}  // namespace

Kd28AdjustmentSensitivityResource::Kd28AdjustmentSensitivityResource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int Kd28AdjustmentSensitivityResource::onGet(const std::string&)
{
    getKd28(mvuid_).readAdjustment();
    return kAccepted;
}

int Kd28AdjustmentSensitivityResource::onPut(const std::string& body)
{
    Kd28& scale = getKd28(mvuid_);
    rapidjson::Document document;
    if (!parseObject(document, body)) {
        return kBadRequest;
    }
    if (const rapidjson::Value* factor = findNumber(document, "sensitivityFactor"); factor != nullptr && allowsPut()) {
        scale.setSensitivityFactor(narrowToFloat(*factor));
    }
    return kOk;
}

bool Kd28AdjustmentSensitivityResource::isDone()
{
    const Kd28& scale = getKd28(mvuid_);
    return !scale.adjustmentList.busy && !scale.adjustmentBusy;
}

bool Kd28AdjustmentSensitivityResource::allowsPut() const { return hasRight(mvuid_, &AccessEntry::sensitivity); }

std::string Kd28AdjustmentSensitivityResource::getContent()
{
    Kd28& scale = getKd28(mvuid_);
    return mvuidHead(scale) + "\"sensitivityFactor\":" + floatParameterText(scale.adjustmentList.f3()) + "}";
}

Kd28AdjustmentDivisionResource::Kd28AdjustmentDivisionResource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int Kd28AdjustmentDivisionResource::onGet(const std::string&)
{
    getKd28(mvuid_).readServiceParameters();
    return kAccepted;
}

int Kd28AdjustmentDivisionResource::onPut(const std::string& body)
{
    Kd28& scale = getKd28(mvuid_);
    rapidjson::Document document;
    if (!parseObject(document, body)) {
        return kBadRequest;
    }
    if (const rapidjson::Value* division = findNumber(document, "division"); division != nullptr && allowsPut()) {
        scale.setDivision(static_cast<uint8_t>(jsonLow32Bits(*division)));
    }
    return kOk;
}

bool Kd28AdjustmentDivisionResource::isDone() { return !getKd28(mvuid_).serviceList.busy; }

bool Kd28AdjustmentDivisionResource::allowsPut() const { return hasRight(mvuid_, &AccessEntry::division); }

std::string Kd28AdjustmentDivisionResource::getContent()
{
    const Kd28& scale = getKd28(mvuid_);
    return mvuidHead(scale) + "\"division\":" + std::to_string(scale.getDivision()) + "}";
}

Kd28AdjustmentUnitResource::Kd28AdjustmentUnitResource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int Kd28AdjustmentUnitResource::onGet(const std::string&)
{
    getKd28(mvuid_).readServiceParameters();
    return kAccepted;
}

int Kd28AdjustmentUnitResource::onPut(const std::string& body)
{
    Kd28& scale = getKd28(mvuid_);
    rapidjson::Document document;
    if (!parseObject(document, body)) {
        return kBadRequest;
    }
    if (const rapidjson::Value* imperial = findBool(document, "imperialUnits"); imperial != nullptr && allowsPut()) {
        scale.setUnit(imperial->GetBool() ? 1 : 0);
    }
    return kOk;
}

bool Kd28AdjustmentUnitResource::isDone() { return !getKd28(mvuid_).serviceList.busy; }

bool Kd28AdjustmentUnitResource::allowsPut() const { return hasRight(mvuid_, &AccessEntry::unit); }

std::string Kd28AdjustmentUnitResource::getContent()
{
    const Kd28& scale = getKd28(mvuid_);
    return mvuidHead(scale) + "\"imperialUnits\":" + boolToText(scale.getUnit() == PM_UNIT_POUND) + "}";
}

Kd28AdjustmentCapacityResource::Kd28AdjustmentCapacityResource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

int Kd28AdjustmentCapacityResource::onGet(const std::string&)
{
    getKd28(mvuid_).readServiceParameters();
    return kAccepted;
}

int Kd28AdjustmentCapacityResource::onPut(const std::string& body)
{
    Kd28& scale = getKd28(mvuid_);
    rapidjson::Document document;
    if (!parseObject(document, body)) {
        return kBadRequest;
    }
    if (const rapidjson::Value* capacity = findNumber(document, "capacity"); capacity != nullptr && allowsPut()) {
        scale.setCapacity(jsonLow32Bits(*capacity));
    }
    return kOk;
}

bool Kd28AdjustmentCapacityResource::isDone() { return !getKd28(mvuid_).serviceList.busy; }

bool Kd28AdjustmentCapacityResource::allowsPut() const { return hasRight(mvuid_, &AccessEntry::capacity); }

std::string Kd28AdjustmentCapacityResource::getContent()
{
    const Kd28& scale = getKd28(mvuid_);
    return mvuidHead(scale) + "\"capacity\":" + std::to_string(scale.getCapacity()) + "}";
}
