#include "devices/mvuid.h"

#include <fmt/format.h>

#include <regex>

std::string formatMvuid(uint32_t mvuid) {
    return fmt::format("{:03}-{:03}-{}", (mvuid >> 24) & 0xFFu, (mvuid >> 16) & 0xFFu, mvuid & 0xFFFFu);
}

uint32_t parseMvuid(const std::string& text) {
    static const std::regex pattern(R"(^(\d\d\d)-(\d\d\d)-(\d+)(/.*)?$)");
    std::smatch match;
    if (!std::regex_match(text, match, pattern)) {
        return 0;
    }
    // std::stoi keeps the signed 32-bit conversion: an oversized serial throws std::out_of_range.
    const auto type = static_cast<uint32_t>(std::stoi(match[1].str()));
    const auto variant = static_cast<uint32_t>(std::stoi(match[2].str()));
    const auto serial = static_cast<uint32_t>(std::stoi(match[3].str()));
    return ((type << 8) | variant) << 16 | serial;
}

std::string versionToString(uint32_t major, uint32_t minor, uint32_t patch) {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

std::string packedVersionToString(uint32_t version) {
    return versionToString(version >> 24, (version >> 16) & 0xFFu, version & 0xFFFFu);
}
