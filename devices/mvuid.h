#pragma once
// Text forms of the 32-bit device identifier (type << 24 | variant << 16 | serial) and of packed
// version numbers (major << 24 | minor << 16 | build).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The three digit groups of an MVUID text: exactly what ^(\d\d\d)-(\d\d\d)-(\d+)(/.*)?$ accepts when
// `allowPath` is set (the suffix holds no line break), and ^(\d\d\d)-(\d\d\d)-(\d+)$ otherwise.
struct MvuidFields {
    std::string_view type;
    std::string_view variant;
    std::string_view serial;
};
std::optional<MvuidFields> splitMvuidText(std::string_view text, bool allowPath);

// "%03d-%03d-%d" of type, variant and serial, e.g. 200-001-5.
std::string formatMvuid(uint32_t mvuid);

// Inverse of formatMvuid; a trailing "/..." path is allowed and ignored. 0 when the text does not
// match. The fields are not range checked: wide fields spill into their neighbours, and a serial
// beyond the signed 32-bit range throws std::out_of_range.
uint32_t parseMvuid(const std::string& text);

// "major.minor.patch" in plain decimal.
std::string versionToString(uint32_t major, uint32_t minor, uint32_t patch);

// versionToString of bits 24-31, 16-23 and 0-15.
std::string packedVersionToString(uint32_t version);
