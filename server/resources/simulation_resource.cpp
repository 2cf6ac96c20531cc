#include "server/resources/simulation_resource.h"

#include <algorithm>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "devices/mvuid.h"
#include "emulation/kd28_emulation.h"
#include "emulation/pc_interface_emulation.h"
#include "server/config.h"
#include "server/resources/body_fields.h"
#include "server/signed_json.h"

namespace {

constexpr int kOk = 200;
constexpr uint32_t kPcInterfaceType = 100;
constexpr uint32_t kKd28Type = 200;
// The network hands out 125 node addresses; every emulation is a node, and each one holds a thread
// and a connection, so a PUT may not ask for more.
constexpr size_t kMaxEmulations = 125;

// A member name that is no MVUID text names no emulation; a serial too wide for the conversion neither.
uint32_t emulatedMvuid(const std::string& name) {
    try {
        return parseMvuid(name);
    } catch (const std::out_of_range&) {
        return 0;
    }
}

// Device types with an emulation.
bool isEmulated(uint32_t mvuid) { return mvuid >> 24 == kPcInterfaceType || mvuid >> 24 == kKd28Type; }

EmulationPtr<> createEmulation(uint32_t mvuid, uint16_t socketPort) {
    switch (mvuid >> 24) {
    case kPcInterfaceType:
        return makeEmulation<PcInterfaceEmulation>(mvuid, socketPort);
    case kKd28Type:
        return makeEmulation<Kd28Emulation>(mvuid, socketPort);
    default:
        return nullptr;  // no emulation of this device type
    }
}

// Whether the document names an emulation: the exact MVUID text is a member name.
bool isNamed(const rapidjson::Document& document, uint32_t mvuid) {
    return document.HasMember(formatMvuid(mvuid).c_str());
}

// How many emulations the list would hold after the PUT: the named ones it keeps, and one for every
// other emulated MVUID the document names (an MVUID counted once, however often and however spelt).
size_t countAfterPut(const EmulationList& list, const rapidjson::Document& document) {
    size_t kept = 0;
    std::set<uint32_t> present;
    for (const EmulationPtr<>& emulation : list) {
        if (isNamed(document, emulation->mvuid)) {
            ++kept;
            present.insert(emulation->mvuid);
        }
    }
    std::set<uint32_t> created;
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        const uint32_t mvuid = emulatedMvuid(std::string(member->name.GetString(), member->name.GetStringLength()));
        if (mvuid != 0 && isEmulated(mvuid) && !present.contains(mvuid)) {
            created.insert(mvuid);
        }
    }
    return kept + created.size();
}

// The emulated KD 28 of the MVUID; null for any other kind.
Kd28Emulation* findKd28(const EmulationList& list, uint32_t mvuid) {
    if (mvuid >> 24 != kKd28Type) {
        return nullptr;
    }
    return dynamic_cast<Kd28Emulation*>(findEmulation(list, mvuid));
}

bool hasEmulation(const EmulationList& list, uint32_t mvuid) {
    return std::any_of(list.begin(), list.end(), [mvuid](const EmulationPtr<>& e) { return e->mvuid == mvuid; });
}

// The "load" of each member of the body, in member order: given for a KD 28 MVUID whose value is an
// object with a number "load"; a load beyond 32 signed bits refuses the body.
std::vector<std::optional<int32_t>> readLoads(const rapidjson::Document& document, BodyFields& fields) {
    std::vector<std::optional<int32_t>> loads;
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        const uint32_t mvuid = emulatedMvuid(std::string(member->name.GetString(), member->name.GetStringLength()));
        loads.push_back(mvuid >> 24 == kKd28Type ? fields.number<int32_t>(member->value, "load") : std::nullopt);
    }
    return loads;
}

}  // namespace

SimulationResource::SimulationResource(std::string path) : ApplicationResource(std::move(path)), emulations_(getEmulations()) {}

int SimulationResource::onGet(const std::string&) { return kOk; }

int SimulationResource::onPut(const std::string& body) {
    rapidjson::Document document;
    if (parseJson(document, body).IsError() || !document.IsObject()) {
        return kBadRequest;
    }
    if (countAfterPut(emulations_, document) > kMaxEmulations) {
        return kBadRequest;
    }
    BodyFields fields;
    const std::vector<std::optional<int32_t>> loads = readLoads(document, fields);
    if (fields.refused()) {
        return kBadRequest;  // no emulation is made, dropped or given a load
    }

    // Every worker to go is told to stop before the first is joined.
    removeEmulations(emulations_, [&document](const MvpDeviceEmulation& e) { return !isNamed(document, e.mvuid); });

    const uint16_t socketPort = Config::settings().socketPort;
    size_t index = 0;
    for (auto member = document.MemberBegin(); member != document.MemberEnd(); ++member) {
        const std::optional<int32_t>& load = loads[index++];
        const uint32_t mvuid = emulatedMvuid(std::string(member->name.GetString(), member->name.GetStringLength()));
        if (mvuid == 0) {
            continue;
        }
        if (!hasEmulation(emulations_, mvuid)) {
            if (EmulationPtr<> emulation = createEmulation(mvuid, socketPort)) {
                emulations_.push_back(std::move(emulation));
            }
        }
        if (Kd28Emulation* scale = findKd28(emulations_, mvuid); scale != nullptr && load) {
            scale->setLoad(*load);
        }
    }
    return kOk;
}

std::string SimulationResource::refusePut(const std::string& body) {
    rapidjson::Document document;
    BodyFields fields;
    if (!parseJson(document, body).IsError() && document.IsObject()) {
        readLoads(document, fields);
    }
    return fields.refusal();
}

std::string SimulationResource::getContent() {
    std::ostringstream body;
    body << '{';
    bool first = true;
    for (const EmulationPtr<>& emulation : emulations_) {
        body << (first ? "" : ",") << '"' << formatMvuid(emulation->mvuid) << "\":{";
        if (const Kd28Emulation* scale = findKd28(emulations_, emulation->mvuid)) {
            body << "\"load\":" << scale->getLoad();
        }
        body << '}';
        first = false;
    }
    body << '}';
    return body.str();
}

bool SimulationResource::isDone() { return true; }


bool SimulationResource::allowsPut() const { return true; }
