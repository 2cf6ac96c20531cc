/*
 * Serves the adjustment of a KD 28 scale, both as a whole and as four single settings. A
 * whole-adjustment PUT is first located in the body, either keyed by MVUID text or plain, signed
 * or not. Its numbers are then read and range-checked into BodyFields, and only a body with no
 * refusal is written. A signed document sets everything when its counter is accepted; otherwise
 * each setting needs its own access right. The write returns an outcome kept in outcome_, which
 * isDone, getStatus and getContent consult in place of the scale's current state.
 */
#include "server/resources/kd28_adjustment_resource.h"

#include <cmath>
#include <limits>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "devices/json_helpers.h"
#include "devices/kd28.h"
#include "server/access_rights.h"
#include "server/resources/body_fields.h"
#include "server/resources/static_scale_resource.h"
#include "server/resources/value_text.h"
#include "server/signed_json.h"

namespace {

constexpr int kOk = 200;
constexpr int kAccepted = 202;
constexpr int kInternalError = 500;

// The adjustment stamp counts from program start, not from the first request.
[[maybe_unused]] const bool stampedAtLoad = (Kd28AdjustmentResource::lastAdjustmentCall(), true);

// A non-object gives null too, so callers can pass any value, such as a "data" member of another
// type.
const rapidjson::Value* findMember(const rapidjson::Value& object, const char* name)
{
    if (!object.IsObject()) {
        return nullptr;
    }
    const auto member = object.FindMember(name);
    return member == object.MemberEnd() ? nullptr : &member->value;
}

// A member of any other type counts as absent, so "imperialUnits": 1 changes nothing.
const rapidjson::Value* findBool(const rapidjson::Value& object, const char* name)
{
    const rapidjson::Value* value = findMember(object, name);
    return value != nullptr && value->IsBool() ? value : nullptr;
}

// Takes a pointer to one bool member of AccessEntry, so one lookup serves all four rights. An
// MVUID without a table entry holds none of them.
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

// The name is copied into the document's allocator because callers pass short-lived strings such
// as getName() results.
void addMember(rapidjson::Document& document, const std::string& name, rapidjson::Value value)
{
    auto& allocator = document.GetAllocator();
    document.AddMember(rapidjson::Value(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator),
                       value, allocator);
}

// A division of 0 is no step at all: the scale would stop rounding.
constexpr uint8_t kLowestDivision = 1;

// Only the low bound is given, so division accepts 1 up to the uint8_t maximum; a body with 0 is
// refused with a message naming division.
std::optional<uint8_t> takeDivision(BodyFields& fields, const rapidjson::Value& object)
{
    return fields.number<uint8_t>(object, "division", kLowestDivision);
}

// No bounds are given, so the range is the full span of float.
std::optional<float> takeSensitivityFactor(BodyFields& fields, const rapidjson::Value& object)
{
    return fields.number<float>(object, "sensitivityFactor");
}

std::optional<uint32_t> takeCapacity(BodyFields& fields, const rapidjson::Value& object)
{
    return fields.number<uint32_t>(object, "capacity");
}

// Everything a signed document sets, read before anything is written.
struct SignedAdjustment {
    std::optional<uint32_t> counter;
    std::optional<uint8_t> division;
    std::optional<uint32_t> capacity;
    std::optional<uint16_t> v0;
    // Pairs each float coefficient's parameter with the value from the body. Only members present
    // as numbers appear, in the list's own order.
    std::vector<std::pair<mvp::Parameter<float>*, float>> coefficients;
};

// Reads every member even after a refusal, and fields keeps only the first refusal. The counter,
// division and capacity come first, then the adjustment list's parameters under their own names.
SignedAdjustment readSigned(Kd28& scale, const rapidjson::Value& data, BodyFields& fields)
{
    SignedAdjustment adjustment;
    adjustment.counter = fields.number<uint32_t>(data, "adjustmentCounter");
    adjustment.division = takeDivision(fields, data);
    adjustment.capacity = fields.number<uint32_t>(data, "capacity");
    Kd28AdjustmentList& list = scale.adjustmentList;
    for (mvp::ParameterBase* parameter : list.getParameters()) {
        const std::string name = parameter->getName();
        // V0 is the only integral list parameter; every other one is read as a float.
        if (parameter == &list.V0) {
            adjustment.v0 = fields.numberThroughFloat<uint16_t>(data, name);  // "V0" is cut toward zero
        } else if (const std::optional<float> value = fields.number<float>(data, name)) {
            // The parameter is looked up again by id as a float parameter to get the typed pointer
            // that asked.set needs.
            adjustment.coefficients.emplace_back(list.findFloat(parameter->getId()), *value);
        }
    }
    return adjustment;
}

// The signed path: every setting and coefficient of the document, when it carries the scale's next
// adjustment counter. Null when nothing is written.
MvpOutcome applySigned(Kd28& scale, const rapidjson::Value& data, const std::string& mvuidText,
                       const SignedAdjustment& adjustment)
{
    // The document must name this scale's MVUID text exactly and carry a counter. A signature for
    // another scale, or one without a counter, writes nothing.
    const rapidjson::Value* mvuid = findMember(data, "mvuid");
    if (mvuid == nullptr || !mvuid->IsString() || mvuidText != mvuid->GetString() || !adjustment.counter) {
        return nullptr;
    }
    const uint32_t n = *adjustment.counter;
    // Only a counter the scale accepts opens the write; otherwise none of the document's values
    // are written.
    if (!scale.acceptsAdjustmentCounter(n)) {
        return nullptr;
    }
    // All values are gathered first and handed over in one finishAdjustment call together with the
    // counter.
    MvpAskedValues asked;
    if (adjustment.division) {
        asked.set(scale.division, *adjustment.division);
    }
    if (adjustment.capacity) {
        asked.set(scale.capacity, *adjustment.capacity);
    }
    if (const rapidjson::Value* imperial = findBool(data, "imperialUnits")) {
        asked.set(scale.unit, static_cast<uint8_t>(imperial->GetBool() ? 1 : 0));
    }
    for (const auto& [parameter, value] : adjustment.coefficients) {
        asked.set(*parameter, value);
    }
    if (adjustment.v0) {
        asked.set(scale.adjustmentList.V0, *adjustment.v0);
    }
    return scale.finishAdjustment(asked, n);
}

// What a body outside a valid signature may set, each under its access right.
struct RightsAdjustment {
    std::optional<float> sensitivityFactor;
    std::optional<uint8_t> division;
    std::optional<uint32_t> capacity;
    std::optional<uint32_t> counter;
};

// The members are read in this order. With two out-of-range numbers the refusal names the earlier
// one, for example sensitivityFactor before capacity.
RightsAdjustment readByRights(const rapidjson::Value& request, BodyFields& fields)
{
    return {takeSensitivityFactor(fields, request), takeDivision(fields, request),
            takeCapacity(fields, request), fields.number<uint32_t>(request, "adjustmentCounter")};
}

// The rights path: each setting its access right allows, and the counter under any right. Null when
// nothing is written.
MvpOutcome applyByRights(Kd28& scale, const rapidjson::Value& request, uint32_t mvuid,
                         const RightsAdjustment& adjustment)
{
    MvpAskedValues asked;
    // Each setting is added only under its own right. A value without the right is dropped without
    // notice, and the request still answers 200.
    if (adjustment.sensitivityFactor && hasRight(mvuid, &AccessEntry::sensitivity)) {
        asked.set(scale.adjustmentList.f3(), *adjustment.sensitivityFactor);
    }
    if (adjustment.division && hasRight(mvuid, &AccessEntry::division)) {
        asked.set(scale.division, *adjustment.division);
    }
    if (adjustment.capacity && hasRight(mvuid, &AccessEntry::capacity)) {
        asked.set(scale.capacity, *adjustment.capacity);
    }
    if (const rapidjson::Value* imperial = findBool(request, "imperialUnits");
        imperial != nullptr && hasRight(mvuid, &AccessEntry::unit)) {
        asked.set(scale.unit, static_cast<uint8_t>(imperial->GetBool() ? 1 : 0));
    }
    std::optional<uint32_t> counter;
    // The counter needs only isGranted for this MVUID and a number the scale accepts, not one of
    // the four setting rights.
    if (adjustment.counter && AccessRights::instance().isGranted(mvuid) &&
        scale.acceptsAdjustmentCounter(*adjustment.counter)) {
        counter = adjustment.counter;
    }
    // With nothing asked and no counter the outcome is null, so isDone falls back to the scale's
    // busy state.
    if (asked.empty() && !counter) {
        return nullptr;
    }
    return scale.adjustByRights(asked, counter);
}

// The part of an adjustment body that applies to this scale: the member under its MVUID text when that
// is an object, else the document. That part is signed when it is a signed document itself: the
// signature of the rest of a keyed body opens nothing. Signed, its "data" (again possibly under the
// MVUID text) is applied. Null when the body does not parse or that part is no object.
struct AdjustmentRequest {
    const rapidjson::Value* request = nullptr;  // null: Bad Request
    const rapidjson::Value* data = nullptr;     // signed: the document to apply; null when it has none
    bool isSigned = false;
};

// A body of the form {"<mvuid text>":{...}} yields the inner object. If the member under that key
// is a number, the whole document is used instead. A parse error or a non-object leaves request
// null.
AdjustmentRequest locateRequest(rapidjson::Document& document, const std::string& body, const std::string& mvuidText)
{
    AdjustmentRequest located;
    if (parseJson(document, body).IsError()) {
        return located;
    }
    const rapidjson::Value* keyed = findMember(document, mvuidText.c_str());
    const rapidjson::Value& request = keyed != nullptr && keyed->IsObject() ? *keyed : document;
    if (!request.IsObject()) {
        return located;
    }
    located.request = &request;
    located.isSigned = isSignedDocument(request);
    if (located.isSigned) {
        // A signed document without "data" keeps data null; onPut then writes nothing and still
        // answers 200.
        if (const rapidjson::Value* data = findMember(request, "data")) {
            const rapidjson::Value* keyedData = findMember(*data, mvuidText.c_str());
            located.data = keyedData != nullptr && keyedData->IsObject() ? keyedData : data;
        }
    }
    return located;
}

// Reads the numbers of the path the body takes; the refusal, if any, is left in `fields`.
void checkAdjustment(Kd28& scale, const AdjustmentRequest& located, BodyFields& fields)
{
    // A body that could not be located gives no refusal here; onPut answers such a body with 400
    // itself.
    if (located.request == nullptr) {
        return;
    }
    if (!located.isSigned) {
        readByRights(*located.request, fields);
    } else if (located.data != nullptr) {
        readSigned(scale, *located.data, fields);
    }
}

}  // namespace

// --- Kd28AdjustmentResource --------------------------------------------------------------------------

ReplySpacing& Kd28AdjustmentResource::lastAdjustmentCall()
{
    // One spacing for every instance of the class, shared by the whole-adjustment resources of all
    // scales.
    static ReplySpacing spacing;
    return spacing;
}

Kd28AdjustmentResource::Kd28AdjustmentResource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid)
{
}

// GET only asks the scale to read its adjustment and answers 202; the body follows once isDone
// holds.
int Kd28AdjustmentResource::onGet(const std::string&)
{
    getKd28(mvuid_).readAdjustment();
    return kAccepted;
}

// Works in two passes. The numbers are first read into a struct while the refusal is collected,
// and any refusal returns 400 before anything is written.
int Kd28AdjustmentResource::onPut(const std::string& body)
{
    Kd28& scale = getKd28(mvuid_);
    const std::string mvuidText = scale.getMvuidText();
    rapidjson::Document document;
    const AdjustmentRequest located = locateRequest(document, body, mvuidText);
    if (located.request == nullptr) {
        return kBadRequest;
    }
    BodyFields fields;
    if (!located.isSigned) {
        const RightsAdjustment adjustment = readByRights(*located.request, fields);
        if (fields.refused()) {
            return kBadRequest;
        }
        outcome_ = applyByRights(scale, *located.request, mvuid_, adjustment);
    } else if (located.data != nullptr) {
        const SignedAdjustment adjustment = readSigned(scale, *located.data, fields);
        if (fields.refused()) {
            return kBadRequest;
        }
        outcome_ = applySigned(scale, *located.data, mvuidText, adjustment);
    }
    // Answers 200 also when nothing was written, such as for a signed document without data or
    // with a counter the scale does not accept.
    return kOk;
}

// Runs the same locate-and-read as onPut, on its own document and fields, so it finds the same
// refusal onPut would; nothing is written.
std::string Kd28AdjustmentResource::refusePut(const std::string& body)
{
    Kd28& scale = getKd28(mvuid_);
    rapidjson::Document document;
    BodyFields fields;
    checkAdjustment(scale, locateRequest(document, body, scale.getMvuidText()), fields);
    return fields.refusal();
}

bool Kd28AdjustmentResource::isDone()
{
    // The spacing is checked first: no reply is sent before it is due, even if the writes are
    // already done.
    if (!lastAdjustmentCall().isDue()) {
        return false;
    }
    if (outcome_) {
        return outcome_->done;  // its own writes, whatever else is queued behind them
    }
    // Without an outcome (a GET, or a PUT that wrote nothing), done means neither the adjustment
    // list nor an adjustment is busy.
    const Kd28& scale = getKd28(mvuid_);
    return !scale.adjustmentList.busy && !scale.isAdjusting();
}

bool Kd28AdjustmentResource::allowsPut() const { return true; }

int Kd28AdjustmentResource::getStatus() const
{
    // Answers 500 only when this request's own outcome carries an error; otherwise 200, including
    // for a GET.
    return outcome_ && outcome_->error != 0 ? kInternalError : kOk;
}

std::string Kd28AdjustmentResource::getContent()
{
    // Stamped as the body is built, so the next whole-adjustment reply, for any scale, is timed
    // from now.
    lastAdjustmentCall().stamp();
    Kd28& scale = getKd28(mvuid_);
    Kd28AdjustmentList& list = scale.adjustmentList;
    rapidjson::Document document;
    document.SetObject();
    addMvuidMember(document, mvuid_);
    // An error outcome gives a body of the MVUID and the error code alone, and getStatus answers
    // it with 500.
    if (outcome_ && outcome_->error != 0) {
        addMember(document, "error", rapidjson::Value(static_cast<uint64_t>(outcome_->error)));
    } else {
        // A PUT that wrote shows what its own writes left on the scale, whatever is queued behind it:
        // a signed document never names values or a counter that may never be written. Anything else
        // shows what the scale holds, or will hold once the writes still queued are through.
        const auto shown = [&](const auto& parameter) {
            return outcome_ ? outcome_->left.apply(parameter) : scale.toBe(parameter);
        };
        addMember(document, "adjustmentCounter", rapidjson::Value(shown(scale.adjustmentCounter).value));
        addMember(document, "division", rapidjson::Value(static_cast<unsigned>(shown(scale.division).value)));
        addMember(document, "capacity", rapidjson::Value(shown(scale.capacity).value));
        addMember(document, "sensitivityFactor", floatValue(shown(list.f3()).value));
        // The unit is stored as 1 or 0 and shown as the bool imperialUnits.
        addMember(document, "imperialUnits", rapidjson::Value(shown(scale.unit).value != 0));
        // Members follow the adjustment list's order. V0 is shown as an unsigned number, and the
        // rest as floats, or null when not finite.
        for (mvp::ParameterBase* parameter : list.getParameters()) {
            if (parameter == &list.V0) {
                addMember(document, parameter->getName(), rapidjson::Value(static_cast<unsigned>(shown(list.V0).value)));
            } else {
                addMember(document, parameter->getName(), floatValue(shown(*list.findFloat(parameter->getId())).value));
            }
        }
    }
    // The body is pretty-printed with a four-space indent, and signJson receives exactly this
    // text.
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    document.Accept(writer);
    return signJson(buffer.GetString());
}

// --- single settings ---------------------------------------------------------------------------------

namespace {

// Opens the object with the MVUID and a trailing comma; each caller appends its one member and the
// closing brace.
std::string mvuidHead(const Kd28& scale) { return "{\"mvuid\":\"" + scale.getMvuidText() + "\","; }

}  // namespace

Kd28AdjustmentSensitivityResource::Kd28AdjustmentSensitivityResource(std::string path, uint32_t mvuid)
    : SettingResource(std::move(path), mvuid)
{
}

// Reads the adjustment list, where the sensitivity factor lives; the other three single settings
// read the service parameters instead.
int Kd28AdjustmentSensitivityResource::onGet(const std::string&)
{
    getKd28(mvuid_).readAdjustment();
    return kAccepted;
}

int Kd28AdjustmentSensitivityResource::onPut(const std::string& body)
{
    Kd28& scale = getKd28(mvuid_);
    // Uses the same reader as refusePut, so a refused factor answers 400 here as well.
    const auto factor = readSingleSetting(body, takeSensitivityFactor);
    if (!factor.isObject || !factor.refusal.empty()) {
        return kBadRequest;
    }
    // Without the sensitivity right nothing is written, and the answer is still 200.
    if (factor.value && allowsPut()) {
        outcome_ = scale.setSensitivityFactor(*factor.value);
    }
    return kOk;
}

std::string Kd28AdjustmentSensitivityResource::refusePut(const std::string& body)
{
    return readSingleSetting(body, takeSensitivityFactor).refusal;
}

// Unlike the whole adjustment, no spacing gates this reply.
bool Kd28AdjustmentSensitivityResource::isDone()
{
    if (outcome_) {
        return outcome_->done;
    }
    const Kd28& scale = getKd28(mvuid_);
    return !scale.adjustmentList.busy && !scale.isAdjusting();
}

// The right is looked up in the access table on every call, so a change of the table shows on the
// next request.
bool Kd28AdjustmentSensitivityResource::allowsPut() const { return hasRight(mvuid_, &AccessEntry::sensitivity); }

std::string Kd28AdjustmentSensitivityResource::getContent()
{
    Kd28& scale = getKd28(mvuid_);
    // A non-empty failure text replaces the normal body.
    if (std::string failure = failureBody(scale.getMvuidText()); !failure.empty()) {
        return failure;
    }
    return mvuidHead(scale) + "\"sensitivityFactor\":" + floatParameterText(shown(scale, scale.adjustmentList.f3())) +
           "}";
}

Kd28AdjustmentDivisionResource::Kd28AdjustmentDivisionResource(std::string path, uint32_t mvuid)
    : SettingResource(std::move(path), mvuid)
{
}

// Division, unit and capacity live in the service parameters, so their GET reads those and then
// waits on serviceList.
int Kd28AdjustmentDivisionResource::onGet(const std::string&)
{
    getKd28(mvuid_).readServiceParameters();
    return kAccepted;
}

int Kd28AdjustmentDivisionResource::onPut(const std::string& body)
{
    Kd28& scale = getKd28(mvuid_);
    const auto division = readSingleSetting(body, takeDivision);
    if (!division.isObject || !division.refusal.empty()) {
        return kBadRequest;
    }
    // A missing right or an absent division member writes nothing and still answers 200.
    if (division.value && allowsPut()) {
        outcome_ = scale.setDivision(*division.value);
    }
    return kOk;
}

std::string Kd28AdjustmentDivisionResource::refusePut(const std::string& body)
{
    return readSingleSetting(body, takeDivision).refusal;
}

// An outcome decides on its own; otherwise the reply is done once the service list is no longer
// busy.
bool Kd28AdjustmentDivisionResource::isDone() { return outcome_ ? outcome_->done : !getKd28(mvuid_).serviceList.busy; }

bool Kd28AdjustmentDivisionResource::allowsPut() const { return hasRight(mvuid_, &AccessEntry::division); }

std::string Kd28AdjustmentDivisionResource::getContent()
{
    const Kd28& scale = getKd28(mvuid_);
    if (std::string failure = failureBody(scale.getMvuidText()); !failure.empty()) {
        return failure;
    }
    return mvuidHead(scale) + "\"division\":" + std::to_string(shown(scale, scale.division).value) + "}";
}

Kd28AdjustmentUnitResource::Kd28AdjustmentUnitResource(std::string path, uint32_t mvuid)
    : SettingResource(std::move(path), mvuid)
{
}

int Kd28AdjustmentUnitResource::onGet(const std::string&)
{
    getKd28(mvuid_).readServiceParameters();
    return kAccepted;
}

// A bool has no range to check; only a body that is no JSON object answers 400.
int Kd28AdjustmentUnitResource::onPut(const std::string& body)
{
    Kd28& scale = getKd28(mvuid_);
    rapidjson::Document document;
    if (!parseObject(document, body)) {
        return kBadRequest;
    }
    // A non-bool imperialUnits, or a missing unit right, writes nothing.
    if (const rapidjson::Value* imperial = findBool(document, "imperialUnits"); imperial != nullptr && allowsPut()) {
        outcome_ = scale.setUnit(imperial->GetBool() ? 1 : 0);
    }
    return kOk;
}

bool Kd28AdjustmentUnitResource::isDone() { return outcome_ ? outcome_->done : !getKd28(mvuid_).serviceList.busy; }

bool Kd28AdjustmentUnitResource::allowsPut() const { return hasRight(mvuid_, &AccessEntry::unit); }

std::string Kd28AdjustmentUnitResource::getContent()
{
    const Kd28& scale = getKd28(mvuid_);
    if (std::string failure = failureBody(scale.getMvuidText()); !failure.empty()) {
        return failure;
    }
    return mvuidHead(scale) + "\"imperialUnits\":" + boolToText(shown(scale, scale.unit).value != 0) + "}";
}

Kd28AdjustmentCapacityResource::Kd28AdjustmentCapacityResource(std::string path, uint32_t mvuid)
    : SettingResource(std::move(path), mvuid)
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
    const auto capacity = readSingleSetting(body, takeCapacity);
    if (!capacity.isObject || !capacity.refusal.empty()) {
        return kBadRequest;
    }
    // A capacity is written only when present and allowed by the capacity right; otherwise the PUT
    // still answers 200.
    if (capacity.value && allowsPut()) {
        outcome_ = scale.setCapacity(*capacity.value);
    }
    return kOk;
}

std::string Kd28AdjustmentCapacityResource::refusePut(const std::string& body)
{
    return readSingleSetting(body, takeCapacity).refusal;
}

// Same rule as division: the outcome of this PUT, or else the busy state of the service list.
bool Kd28AdjustmentCapacityResource::isDone() { return outcome_ ? outcome_->done : !getKd28(mvuid_).serviceList.busy; }

bool Kd28AdjustmentCapacityResource::allowsPut() const { return hasRight(mvuid_, &AccessEntry::capacity); }

std::string Kd28AdjustmentCapacityResource::getContent()
{
    const Kd28& scale = getKd28(mvuid_);
    if (std::string failure = failureBody(scale.getMvuidText()); !failure.empty()) {
        return failure;
    }
    return mvuidHead(scale) + "\"capacity\":" + std::to_string(shown(scale, scale.capacity).value) + "}";
}
