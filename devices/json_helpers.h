#pragma once
// JSON members shared by the device resources: the device's MVUID text, signed parameters as integer
// members, and a boolean parameter taken from a request body.

#include <cstdint>

#include <rapidjson/fwd.h>

#include "protocol/parameter.h"

// Adds "mvuid": "TTT-VVV-S" to the document's root object (throws std::invalid_argument when the root
// is not an object).
void addMvuidMember(rapidjson::Document& document, uint32_t mvuid);

namespace mvp {

// The signed members of the addParameterMember family: the parameter's name, its value as a JSON
// integer. Same rules as the unsigned ones (the root must be an object; members are added, never
// replaced).
void addParameterMember(rapidjson::Document& document, const Parameter<int16_t>& parameter);
void addParameterMember(rapidjson::Document& document, const Parameter<int32_t>& parameter);
void addParameterMember(rapidjson::Document& document, const Parameter<int64_t>& parameter);

}  // namespace mvp

// Takes the member named like the parameter when it is a JSON boolean; a missing member, a value of
// another type (1, "true") or an object that is no JSON object leave the parameter as it is.
void setBoolParameterFromJson(const rapidjson::Value& object, mvp::ParameterBool32& parameter);

// The low 32 bits of a JSON number's integral part: a fraction is cut off, NaN gives 0, and a double
// beyond the 64-bit range is clamped first, so no conversion is undefined. The number must be one.
uint32_t jsonLow32Bits(const rapidjson::Value& number);
