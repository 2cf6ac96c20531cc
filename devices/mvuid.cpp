/*
 * Parses and prints the dash-separated MVUID text and packed version numbers. splitMvuidText
 * checks the shape of the text once, and parseMvuid builds the 32-bit value from the three digit
 * runs that it returns.
 */
#include "devices/mvuid.h"

#include <fmt/format.h>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the run of digits at the start of the text.
size_t digitRun(std::string_view text) {
    size_t length = 0;
    while (length < text.size() && isDigit(text[length])) {
        ++length;
    }
    return length;
}

}  // namespace

std::optional<MvuidFields> splitMvuidText(std::string_view text, bool allowPath) {
    // Nine characters is the shortest text that can match, as in 000-000-0. With that length,
    // text[3] and text[7] are in range once the first run has exactly three digits.
    if (text.size() < 9 || digitRun(text) != 3 || text[3] != '-' || digitRun(text.substr(4)) != 3 || text[7] != '-') {
        return std::nullopt;
    }
    const size_t serialLength = digitRun(text.substr(8));
    if (serialLength == 0) {
        return std::nullopt;
    }
    const std::string_view rest = text.substr(8 + serialLength);
    if (!rest.empty() && (!allowPath || rest.front() != '/' || rest.find_first_of("\r\n") != std::string_view::npos)) {
        return std::nullopt;
    }
    return MvuidFields{text.substr(0, 3), text.substr(4, 3), text.substr(8, serialLength)};
}

std::string formatMvuid(uint32_t mvuid) {
    // Type and variant are zero-padded to three digits, but the serial is not: 0xC8010005 gives
    // 200-001-5.
    return fmt::format("{:03}-{:03}-{}", (mvuid >> 24) & 0xFFu, (mvuid >> 16) & 0xFFu, mvuid & 0xFFFFu);
}

uint32_t parseMvuid(const std::string& text) {
    const auto fields = splitMvuidText(text, true);
    if (!fields) {
        return 0;
    }
    // std::stoi keeps the signed 32-bit conversion: an oversized serial throws std::out_of_range.
    const auto type = static_cast<uint32_t>(std::stoi(std::string(fields->type)));
    const auto variant = static_cast<uint32_t>(std::stoi(std::string(fields->variant)));
    const auto serial = static_cast<uint32_t>(std::stoi(std::string(fields->serial)));
    // Type and variant are joined first and then shifted into the top 16 bits: 200-001-5 gives
    // (200 << 8 | 1) << 16 | 5 = 0xC8010005.
    return ((type << 8) | variant) << 16 | serial;
}

std::string versionToString(uint32_t major, uint32_t minor, uint32_t patch) {
    return fmt::format("{}.{}.{}", major, minor, patch);
}

std::string packedVersionToString(uint32_t version) {
    // 0x01020003 gives 1.2.3.
    return versionToString(version >> 24, (version >> 16) & 0xFFu, version & 0xFFFFu);
}
