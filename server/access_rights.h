#pragma once
// Adjustment rights per device, granted by signed access files in the access folder.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

struct AccessEntry {
    uint32_t mvuid = 0;
    bool sensitivity = false;
    bool division = false;
    bool capacity = false;
    bool unit = false;
};

class AccessRights {
public:
    // Entries beyond this many are ignored: the table is sent whole on every GET /api/access.
    static constexpr size_t kMaxEntries = 65'536;

    // The process-wide table, created on first use.
    static AccessRights& instance();

    void clear();
    // Loads every file of the folder (its path ends with a separator); dot files are skipped.
    void loadFolder(const std::string& folder);
    // Adds the rights of one signed access document; anything unverifiable is ignored. New MVUIDs
    // beyond kMaxEntries are dropped with a line on standard output.
    void loadFile(const std::string& text);

    // 0 unless the whole text is ddd-ddd-d+; no path suffix allowed here.
    static uint32_t parseMvuid(const std::string& text);

    // The first entry with that MVUID, nullptr when there is none.
    const AccessEntry* find(uint32_t mvuid) const;
    // The first entry with that MVUID grants at least one right.
    bool isGranted(uint32_t mvuid) const;
    std::vector<uint32_t> getMvuids() const;
    const std::vector<AccessEntry>& entries() const { return entries_; }

private:
    std::vector<AccessEntry> entries_;                 // table order
    std::unordered_map<uint32_t, size_t> positions_;  // MVUID -> its entry in entries_
};

// Names of the folder's entries in name order, without those beginning with "."; nothing when the
// folder cannot be opened.
std::vector<std::string> listFolder(const std::string& folder);
