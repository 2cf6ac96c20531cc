#pragma once
// JSON members shared by the device resources: the device's MVUID text, signed parameters as integer
// members, a boolean parameter taken from a request body, and the checked conversion of the numbers
// that request bodies set.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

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

// The one conversion of a number that a request body sets into a device or server field of type T
// (uint8_t, uint16_t, uint32_t, int8_t, int16_t, int32_t or float). Integer fields take the number's
// integral part (a fraction is cut toward zero); a float field takes the number rounded to float.
// Empty when the value is no number, is not finite, or lies outside [low, high] (for an integer field
// the integral part is compared; for a float field the number itself): nothing is wrapped or clamped.
template <typename T>
std::optional<T> jsonNumberAs(const rapidjson::Value& value, T low = std::numeric_limits<T>::lowest(),
                              T high = std::numeric_limits<T>::max());
// The same for a number already taken out of the document.
template <typename T>
std::optional<T> numberAs(double value, T low = std::numeric_limits<T>::lowest(),
                          T high = std::numeric_limits<T>::max());

// "low to high" as a refusal names the range of a field: integers in decimal, floats in the shortest
// form that reads back as the same float.
template <typename T>
std::string rangeText(T low, T high);
