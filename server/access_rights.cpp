/*
 * Builds the process-wide table of adjustment rights from signed access files. loadFolder reads
 * each listed file and passes its text to loadFile, which verifies it, parses the signed data, and
 * adds one entry per valid MVUID key. entries_ keeps entries in order of first appearance, and
 * positions_ maps each MVUID to its index there, so find and isGranted need no scan. clear must
 * empty both containers together, or positions_ would point at missing entries.
 */
#include "server/access_rights.h"

#include "devices/mvuid.h"
#include "server/signed_json.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <iostream>

namespace {

// A right counts only when it is present, boolean and true.
bool grants(const rapidjson::Value& rights, const char* name) {
    const auto member = rights.FindMember(name);
    return member != rights.MemberEnd() && member->value.IsBool() && member->value.GetBool();
}

}  // namespace

AccessRights& AccessRights::instance() {
    static AccessRights table;
    return table;
}

void AccessRights::clear() {
    entries_.clear();
    positions_.clear();
}

void AccessRights::loadFolder(const std::string& folder) {
    for (const auto& name : listFolder(folder)) {
        loadFile(readFile(folder + name));
    }
}

void AccessRights::loadFile(const std::string& text) {
    if (!verifySignedJson(text)) {
        return;
    }
    rapidjson::Document data;
    if (parseJson(data, extractSignedData(text)).IsError() || !data.IsObject()) {
        return;
    }
    // Counts only new MVUIDs refused because the table is full; merges into known entries are
    // never refused.
    size_t dropped = 0;
    for (const auto& member : data.GetObject()) {
        const uint32_t mvuid = parseMvuid(std::string(member.name.GetString(), member.name.GetStringLength()));
        if (mvuid == 0 || !member.value.IsObject()) {
            continue;
        }
        const AccessEntry granted{mvuid, grants(member.value, "sensitivity"), grants(member.value, "division"),
                                  grants(member.value, "capacity"), grants(member.value, "unit")};
        // An MVUID seen again, in this file or an earlier one, has its rights ORed into the entry
        // it already has. So a later file can add rights but never take them away.
        if (const auto known = positions_.find(mvuid); known != positions_.end()) {
            AccessEntry& entry = entries_[known->second];
            entry.sensitivity |= granted.sensitivity;
            entry.division |= granted.division;
            entry.capacity |= granted.capacity;
            entry.unit |= granted.unit;
        } else if (entries_.size() < kMaxEntries) {
            positions_.emplace(mvuid, entries_.size());
            entries_.push_back(granted);
        } else {
            ++dropped;
        }
    }
    if (dropped != 0) {
        std::cout << "error: access table full (" << kMaxEntries << " entries), " << dropped
                  << " devices ignored\n";
    }
}

uint32_t AccessRights::parseMvuid(const std::string& text) {
    const auto groups = splitMvuidText(text, false);
    if (!groups) {
        return 0;
    }
    // Example: "001-002-3" gives fields 1, 2, 3, so the result is (1 << 24) | (2 << 16) | 3 =
    // 0x01020003.
    uint32_t fields[3] = {};
    const std::string_view digits[3] = {groups->type, groups->variant, groups->serial};
    for (int i = 0; i < 3; ++i) {
        const auto [end, error] = std::from_chars(digits[i].data(), digits[i].data() + digits[i].size(), fields[i]);
        if (error != std::errc{}) {
            return 0;  // a serial beyond 32 bits names no device; access files must never raise
        }
    }
    return (fields[0] << 24) | (fields[1] << 16) | fields[2];
}

const AccessEntry* AccessRights::find(uint32_t mvuid) const {
    const auto found = positions_.find(mvuid);
    // The pointer refers into entries_, so it is only valid until the next load or clear changes
    // that vector.
    return found == positions_.end() ? nullptr : &entries_[found->second];
}

bool AccessRights::isGranted(uint32_t mvuid) const {
    const AccessEntry* entry = find(mvuid);
    return entry != nullptr && (entry->sensitivity || entry->division || entry->capacity || entry->unit);
}

std::vector<uint32_t> AccessRights::getMvuids() const {
    std::vector<uint32_t> mvuids;
    mvuids.reserve(entries_.size());
    for (const auto& entry : entries_) {
        mvuids.push_back(entry.mvuid);
    }
    return mvuids;
}

std::vector<std::string> listFolder(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error_code overloads nothing throws; a failure to open or advance ends the loop,
    // keeping the names read so far.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        // Leaves out dot files, which includes "." and "..".
        if (!name.empty() && name.front() != '.') {
            names.push_back(std::move(name));
        }
    }
    // Directory order differs between file systems; name order keeps the table order reproducible.
    std::sort(names.begin(), names.end());
    return names;
}
