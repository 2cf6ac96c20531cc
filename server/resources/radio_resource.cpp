#include "server/resources/radio_resource.h"

#include <array>
#include <optional>
#include <sstream>
#include <utility>

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include "devices/device_registry.h"
#include "devices/json_helpers.h"
#include "devices/mvp_device.h"
#include "server/resources/body_fields.h"
#include "protocol/time.h"
#include "server/signed_json.h"

namespace {

constexpr int kAccepted = 202;
constexpr int kBadRequest = 400;
constexpr uint32_t kKeyTextLength = 40;  // four groups of 10 characters
constexpr uint32_t kKeyGroupLength = 10;
constexpr uint32_t kKeyWordDigits = 8;  // the hexadecimal word at the start of each group

// Set once, when the program starts.
const uint64_t interfaceStartStamp = nowMicros();

MvpDevice& deviceOf(uint32_t mvuid) { return DeviceRegistry::instance().getDevice(mvuid); }

// A configuration value travels through a float (16777217 becomes 16777216) and is then cut toward
// zero into 32 bits; the largest float below 2^32 is the largest value that arrives whole.
constexpr uint32_t kLargestConfigurationValue = 4294967040u;

using InterfaceSettings = MvpDevice::InterfaceSettings;

// The settings the members of the body's top level ask for; absent members and members of another type
// ask for none. A number outside its field leaves the refusal in `fields`.
InterfaceSettings takeSettings(const rapidjson::Value& object, bool withCanBitrate, BodyFields& fields) {
    InterfaceSettings settings;
    if (withCanBitrate) {
        settings.canBitrate = fields.number<uint32_t>(object, "canBitrate");
    }
    if (const auto member = object.FindMember("radioOn"); member != object.MemberEnd() && member->value.IsBool()) {
        settings.radioOn = member->value.GetBool();
    }
    settings.radioChannel = fields.number<uint32_t>(object, "radioChannel");
    settings.radioNetworkId = fields.number<uint32_t>(object, "radioNetworkId");
    return settings;
}

bool isTrue(const rapidjson::Value& object, const char* name) {
    const auto member = object.FindMember(name);
    return member != object.MemberEnd() && member->value.IsBool() && member->value.GetBool();
}

// The radio commands of a signed body: its "data", or the object under this device's MVUID text in
// it, must name the device in "mvuid".
void runSignedCommands(const std::string& body, const rapidjson::Document& document, MvpDevice& device) {
    if (!verifySignedJson(body)) {
        return;
    }
    const std::string key = device.getMvuidText();
    const rapidjson::Value& data = document["data"];
    const rapidjson::Value* commands = &data;
    if (data.IsObject()) {
        const auto keyed = data.FindMember(key.c_str());
        if (keyed != data.MemberEnd() && keyed->value.IsObject()) {
            commands = &keyed->value;
        }
    }
    if (!commands->IsObject()) {
        return;
    }
    const auto mvuid = commands->FindMember("mvuid");
    if (mvuid == commands->MemberEnd() || !mvuid->value.IsString() || key != mvuid->value.GetString()) {
        return;
    }
    if (isTrue(*commands, "checkRadio")) {
        device.checkRadio();
    }
    if (isTrue(*commands, "setRadioToMvUart")) {
        device.setRadioToMvUart();
    }
}

// The body of an interface or radio-group PUT: a text that is no JSON object changes no setting, and
// the settings as the device holds them are written again; a number outside its field refuses the body,
// and then nothing is written and no signed command runs. A member the body leaves out is written as the
// device holds it when the write goes out: behind the writes of earlier requests, never with the value
// of one that failed. The outcome is left in `outcome`.
int putSettings(const std::string& body, uint32_t mvuid, bool withCanBitrate, bool withSignedCommands,
                MvpOutcome& outcome) {
    MvpDevice& device = deviceOf(mvuid);
    InterfaceSettings settings;
    rapidjson::Document document;
    if (!parseJson(document, body).IsError() && document.IsObject()) {
        BodyFields fields;
        settings = takeSettings(document, withCanBitrate, fields);
        if (fields.refused()) {
            return kBadRequest;
        }
        if (withSignedCommands) {
            runSignedCommands(body, document, device);
        }
    }
    outcome = device.setInterface(settings);
    return kAccepted;
}

std::string refuseSettings(const std::string& body, bool withCanBitrate) {
    rapidjson::Document document;
    if (parseJson(document, body).IsError() || !document.IsObject()) {
        return {};
    }
    BodyFields fields;
    takeSettings(document, withCanBitrate, fields);
    return fields.refusal();
}

// Each group of 8 hexadecimal digits as one word; nothing when any group holds another character.
bool parseKeyWords(const rapidjson::Value& text, std::array<uint32_t, 4>& words) {
    if (!text.IsString() || text.GetStringLength() != kKeyTextLength) {
        return false;
    }
    const char* characters = text.GetString();
    for (uint32_t word = 0; word < words.size(); ++word) {
        uint32_t value = 0;
        for (uint32_t digit = 0; digit < kKeyWordDigits; ++digit) {
            const char c = characters[word * kKeyGroupLength + digit];
            uint32_t nibble = 0;
            if (c >= '0' && c <= '9') {
                nibble = static_cast<uint32_t>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                nibble = static_cast<uint32_t>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                nibble = static_cast<uint32_t>(c - 'A' + 10);
            } else {
                return false;
            }
            value = value << 4 | nibble;
        }
        words[word] = value;
    }
    return true;
}

// The twelve configuration values of the radio block, in the order of the body.
std::array<mvp::Parameter<uint32_t>*, 12> configurationValues(RadioParameterBlock& radio) {
    return {&radio.radioChannel,       &radio.radioNetworkId,       &radio.radioBroadcastMultiTransmit,
            &radio.radioClearChannelAssessmentThreshold, &radio.radioPowerLevel, &radio.radioUnicastMacRetries,
            &radio.radioNodeType,      &radio.radioBroadcastHops,   &radio.radioNetworkHops,
            &radio.radioDigiMeshOptions, &radio.radioNetworkDelaySlots, &radio.radioMeshUnicastRetries};
}

// A parameter as an answer shows it: as the PUT's own writes left it (kept when they were through, so
// that nothing queued behind them shows), else as the device holds it or will hold it.
template <typename P>
P shown(const MvpDevice& device, const MvpOutcome& own, const P& parameter) {
    return own ? own->left.apply(parameter) : device.toBe(parameter);
}

}  // namespace

std::string radioPartText(const MvpDevice& device, const MvpOutcome& own) {
    if (shown(device, own, device.radioPlugged).value != MvpDevice::RADIO_PLUGGED) {
        return "";
    }
    if (shown(device, own, device.radioState).value != 1) {
        return "\"radioOn\":false";
    }
    std::ostringstream text;
    text << "\"radioOn\":true,\"radioChannel\":" << shown(device, own, device.radio.radioChannel).value
         << ",\"radioNetworkId\":" << shown(device, own, device.radio.radioNetworkId).value;
    return text.str();
}

// ---- /interface ----------------------------------------------------------------------------------

uint64_t InterfaceRessource::startStamp() { return interfaceStartStamp; }

InterfaceRessource::InterfaceRessource(std::string path, uint32_t mvuid) : DeviceResource(std::move(path), mvuid) {}

int InterfaceRessource::onGet(const std::string&) {
    deviceOf(mvuid_).readRadioState();
    return kAccepted;
}

int InterfaceRessource::onPut(const std::string& body) { return putSettings(body, mvuid_, true, true, outcome_); }

std::string InterfaceRessource::refusePut(const std::string& body) { return refuseSettings(body, true); }

std::string InterfaceRessource::getContent() {
    const MvpDevice& device = deviceOf(mvuid_);
    std::ostringstream body;
    body << "{\"canBitrate\":" << shown(device, outcome_, device.canBitrate).value;
    if (const std::string radio = radioPartText(device, outcome_); !radio.empty()) {
        body << ',' << radio;
    }
    body << '}';
    return body.str();
}

bool InterfaceRessource::isDone() { return isDoneAt(nowMicros()); }

bool InterfaceRessource::isDoneAt(uint64_t now) const {
    if (now < interfaceStartStamp + kStartHoldMicros) {
        return false;
    }
    if (outcome_) {
        return outcome_->done;  // its own writes and the read-back behind them
    }
    const MvpDevice* device = DeviceRegistry::instance().findDevice(mvuid_);
    return device == nullptr || (device->radioBusy == 0 && device->interfaceBusy == 0);
}

bool InterfaceRessource::allowsPut() const { return true; }

// ---- /radio and its groups -------------------------------------------------------------------------

RadioResource::RadioResource(std::string path, uint32_t mvuid) : RadioResource(std::move(path), mvuid, Group::radio) {}

RadioResource::RadioResource(std::string path, uint32_t mvuid, Group group)
    : DeviceResource(std::move(path), mvuid), group_(group) {}

bool* RadioResource::pendingFlag() const {
    MvpDevice* device = DeviceRegistry::instance().findDevice(mvuid_);
    if (device == nullptr) {
        return nullptr;
    }
    RadioParameterBlock& radio = device->radio;
    switch (group_) {
    case Group::radio:
        return &radio.radioPending;
    case Group::diagnostic:
        return &radio.diagnosticPending;
    case Group::status:
        return &radio.statusPending;
    case Group::driver:
        return &radio.driverPending;
    case Group::strength:
        return &radio.strengthPending;
    }
    return nullptr;
}

int RadioResource::onGet(const std::string&) {
    MvpDevice& device = deviceOf(mvuid_);
    bool& pending = *pendingFlag();
    // Nothing of the group is read: the flag drops once everything queued before it has completed.
    if (!pending) {
        pending = true;
        device.queueCall(RadioParameterBlock::clearWhenDone(pending));
    }
    return kAccepted;
}

int RadioResource::onPut(const std::string& body) { return putSettings(body, mvuid_, false, false, outcome_); }

std::string RadioResource::refusePut(const std::string& body) { return refuseSettings(body, false); }

std::string RadioResource::getContent() { return '{' + radioPartText(deviceOf(mvuid_), outcome_) + '}'; }

bool RadioResource::isDone() {
    if (outcome_) {
        return outcome_->done;
    }
    const bool* pending = pendingFlag();
    return pending == nullptr || !*pending;
}

bool RadioResource::allowsPut() const { return true; }

RadioDiagnosticResource::RadioDiagnosticResource(std::string path, uint32_t mvuid)
    : RadioResource(std::move(path), mvuid, Group::diagnostic) {}

RadioStatusResource::RadioStatusResource(std::string path, uint32_t mvuid)
    : RadioResource(std::move(path), mvuid, Group::status) {}

RadioDriverResource::RadioDriverResource(std::string path, uint32_t mvuid)
    : RadioResource(std::move(path), mvuid, Group::driver) {}

RadioStrengthResource::RadioStrengthResource(std::string path, uint32_t mvuid)
    : RadioResource(std::move(path), mvuid, Group::strength) {}

// ---- /radio/configuration ----------------------------------------------------------------------------

RadioConfigurationResource::RadioConfigurationResource(std::string path, uint32_t mvuid)
    : DeviceResource(std::move(path), mvuid) {}

int RadioConfigurationResource::onGet(const std::string&) {
    deviceOf(mvuid_).radio.readConfiguration();
    return kAccepted;
}

namespace {

// The configuration values a PUT body gives, in the order of configurationValues.
using ConfigurationValues = std::array<std::optional<uint32_t>, 12>;

ConfigurationValues readConfigurationValues(const rapidjson::Value& document, RadioParameterBlock& radio,
                                            BodyFields& fields) {
    ConfigurationValues values;
    const auto parameters = configurationValues(radio);
    for (size_t i = 0; i < parameters.size(); ++i) {
        values[i] =
            fields.numberThroughFloat<uint32_t>(document, parameters[i]->getName(), 0, kLargestConfigurationValue);
    }
    return values;
}

}  // namespace

std::string RadioConfigurationResource::refusePut(const std::string& body) {
    rapidjson::Document document;
    if (parseJson(document, body).IsError()) {
        return {};
    }
    BodyFields fields;
    readConfigurationValues(document, deviceOf(mvuid_).radio, fields);
    return fields.refusal();
}

int RadioConfigurationResource::onPut(const std::string& body) {
    RadioParameterBlock& radio = deviceOf(mvuid_).radio;
    rapidjson::Document document;
    if (parseJson(document, body).IsError()) {
        document.SetNull();  // no value changes; the configuration as it is to be is written again
    }
    BodyFields fields;
    const ConfigurationValues values = readConfigurationValues(document, radio, fields);
    if (fields.refused()) {
        return kBadRequest;
    }
    MvpAskedValues asked;
    const auto parameters = configurationValues(radio);
    for (size_t i = 0; i < parameters.size(); ++i) {
        if (values[i]) {
            asked.set(*parameters[i], *values[i]);
        }
    }
    if (document.IsObject()) {
        if (const auto enable = document.FindMember("radioEnableEncryption");
            enable != document.MemberEnd() && enable->value.IsBool()) {
            asked.set(radio.radioEnableEncryption, enable->value.GetBool());
        }
        std::array<uint32_t, 4> words{};
        if (const auto key = document.FindMember("radioEncryptionKey");
            key != document.MemberEnd() && parseKeyWords(key->value, words)) {
            for (size_t i = 0; i < words.size(); ++i) {
                asked.set(radio.encryptionKey[i], words[i]);
            }
        }
    }
    // While a batch is being written this one follows it; the answer comes when the batch that
    // carries these values is through, and shows what that batch left on the device.
    outcome_ = radio.writeConfiguration(asked);
    // Its writes go with the queue should the controller's proxy go first: the answer must still come.
    deviceOf(mvuid_).endWithProxy(outcome_);
    return kAccepted;
}

std::string RadioConfigurationResource::getContent() {
    MvpDevice& device = deviceOf(mvuid_);
    rapidjson::Document document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    if (device.radioPlugged.value == MvpDevice::RADIO_PLUGGED) {
        document.AddMember("radioOn", true, allocator);
        for (const mvp::Parameter<uint32_t>* parameter : configurationValues(device.radio)) {
            mvp::addParameterMember(document, shown(device, outcome_, *parameter));
        }
        mvp::addParameterMember(document, shown(device, outcome_, device.radio.radioEnableEncryption));
        document.AddMember("radioEncryptionKey", "writeOnly", allocator);  // the key itself is never shown
    } else {
        document.AddMember("radioOn", false, allocator);
    }
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    document.Accept(writer);
    return buffer.GetString();
}

bool RadioConfigurationResource::isDone() {
    if (outcome_) {
        return outcome_->done;
    }
    const MvpDevice* device = DeviceRegistry::instance().findDevice(mvuid_);
    return device == nullptr || !device->radio.configReadPending;
}

bool RadioConfigurationResource::allowsPut() const { return true; }
