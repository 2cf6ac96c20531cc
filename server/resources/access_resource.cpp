#include "server/resources/access_resource.h"

#include <sstream>
#include <utility>

#include "devices/mvuid.h"
#include "server/access_rights.h"

namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

// The spacing counts from program start, not from the first request.
[[maybe_unused]] const bool stampedAtLoad = (AccessResource::replySpacing(), true);

}  // namespace

ReplySpacing& AccessResource::replySpacing() {
    static ReplySpacing spacing;
    return spacing;
}

AccessResource::AccessResource(std::string path) : ApplicationResource(std::move(path)) {}

int AccessResource::onGet(const std::string&) { return 200; }

int AccessResource::onPut(const std::string& body) {
    AccessRights::instance().loadFile(body);
    return 200;
}

std::string AccessResource::getContent() {
    replySpacing().stamp();
    const AccessRights& rights = AccessRights::instance();
    std::ostringstream body;
    body << "{";
    bool first = true;
    for (const uint32_t mvuid : rights.getMvuids()) {
        const AccessEntry* entry = rights.find(mvuid);
        const AccessEntry none{};
        const AccessEntry& granted = entry != nullptr ? *entry : none;
        body << (first ? "" : ",") << "\"" << formatMvuid(mvuid) << "\":{"
             << "\"division\":" << boolText(granted.division) << ","
             << "\"unit\":" << boolText(granted.unit) << ","
             << "\"capacity\":" << boolText(granted.capacity) << ","
             << "\"sensitivity\":" << boolText(granted.sensitivity) << "}";
        first = false;
    }
    body << "}";
    return body.str();
}

bool AccessResource::isDone() { return replySpacing().isDue(); }


bool AccessResource::allowsPut() const { return true; }
