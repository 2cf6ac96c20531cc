#include "server/resource.h"

#include <utility>

int MvRessource::onPut(const std::string&) { return kMethodNotAllowed; }
std::string MvRessource::refusePut(const std::string&) { return {}; }
int MvRessource::onPost(const std::string&) { return kMethodNotAllowed; }
int MvRessource::onDelete(const std::string&) { return kMethodNotAllowed; }
int MvRessource::getStatus() const { return 200; }
bool MvRessource::allowsPut() const { return false; }
bool MvRessource::allowsPost() const { return false; }
bool MvRessource::allowsDelete() const { return false; }

MvRessourceCombination::MvRessourceCombination(std::string path) : path_(std::move(path)) {}

void MvRessourceCombination::add(std::string key, std::unique_ptr<MvRessource> resource) {
    if (resource) {
        entries_.push_back({std::move(key), std::move(resource)});
    }
}

// The members' own results are not reported: a device that cannot serve the request simply stays
// busy or drops out of the body once it is no longer valid.
int MvRessourceCombination::onGet(const std::string& body) {
    for (auto& entry : entries_) {
        entry.resource->onGet(body);
    }
    return 200;
}

int MvRessourceCombination::onPut(const std::string& body) {
    if (!refusePut(body).empty()) {
        return kBadRequest;
    }
    for (auto& entry : entries_) {
        entry.resource->onPut(body);
    }
    return 200;
}

// A body keyed by MVUID text holds one part per device: one refused part refuses the whole body.
std::string MvRessourceCombination::refusePut(const std::string& body) {
    for (auto& entry : entries_) {
        if (std::string reason = entry.resource->refusePut(body); !reason.empty()) {
            return reason;
        }
    }
    return {};
}

std::string MvRessourceCombination::getContent() {
    std::string content = "{";
    bool first = true;
    for (auto& entry : entries_) {
        if (!entry.resource->isValid()) {
            continue;
        }
        if (!first) {
            content += ',';
        }
        first = false;
        content += '"';
        content += entry.key;
        content += "\":";
        content += entry.resource->getContent();
    }
    content += '}';
    return content;
}

// A device that went away must not hold up the answer for the others.
bool MvRessourceCombination::isDone() {
    for (auto& entry : entries_) {
        if (entry.resource->isValid() && !entry.resource->isDone()) {
            return false;
        }
    }
    return true;
}

bool MvRessourceCombination::isValid() const { return true; }

const std::string& MvRessourceCombination::getPath() const { return path_; }

bool MvRessourceCombination::allowsPut() const {
    for (const auto& entry : entries_) {
        if (entry.resource->allowsPut()) {
            return true;
        }
    }
    return false;
}
