/*
 * Serves the access-rights table. GET answers 200 at once, and PUT hands the body to the shared
 * rights table. The reply lists each entry's four rights as booleans in one JSON object keyed by
 * MVUID text. One spacing object for the whole class gates isDone and is stamped each time a body
 * is built, so replies of every instance wait on one another.
 */
#include "server/resources/access_resource.h"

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
    std::string body = "{";
    for (const AccessEntry& entry : AccessRights::instance().entries()) {
        // A size above one means an entry already follows the opening brace, so a comma goes
        // first.
        if (body.size() > 1) {
            body += ',';
        }
        body.append("\"").append(formatMvuid(entry.mvuid)).append("\":{");
        body.append("\"division\":").append(boolText(entry.division));
        body.append(",\"unit\":").append(boolText(entry.unit));
        body.append(",\"capacity\":").append(boolText(entry.capacity));
        body.append(",\"sensitivity\":").append(boolText(entry.sensitivity)).append("}");
    }
    body += '}';
    return body;
}

bool AccessResource::isDone() { return replySpacing().isDue(); }


bool AccessResource::allowsPut() const { return true; }
