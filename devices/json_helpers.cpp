/*
 * Builds JSON members for the device resources and converts request numbers into typed fields.
 * Every member adder goes through addMember, which copies the name into the document's allocator
 * and refuses a root that is no object. jsonNumberAs first checks the RapidJSON value and compares
 * 64-bit integers exactly for integer fields, then falls back to numberAs on the double. The
 * explicit instantiations at the end give the seven field types their template code, so the header
 * can declare the templates without bodies.
 */
#include "devices/json_helpers.h"

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <rapidjson/document.h>

#include "devices/mvuid.h"

namespace {

void addMember(rapidjson::Document& document, const std::string& name, rapidjson::Value value)
{
    // AddMember on anything but an object is undefined behaviour in RapidJSON's release builds.
    if (!document.IsObject()) {
        throw std::invalid_argument("the JSON document root is not an object");
    }
    auto& allocator = document.GetAllocator();
    // The key is copied into the allocator because name may be a temporary that ends with this
    // call.
    rapidjson::Value key(name.c_str(), static_cast<rapidjson::SizeType>(name.size()), allocator);
    document.AddMember(key, value, allocator);
}

}  // namespace

void addMvuidMember(rapidjson::Document& document, uint32_t mvuid)
{
    const std::string text = formatMvuid(mvuid);
    rapidjson::Value value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), document.GetAllocator());
    addMember(document, "mvuid", std::move(value));
}

namespace mvp {

void addParameterMember(rapidjson::Document& document, const Parameter<int16_t>& parameter)
{
    // Widened to int because RapidJSON has no 16-bit value constructor.
    addMember(document, parameter.getName(), rapidjson::Value(static_cast<int>(parameter.value)));
}

void addParameterMember(rapidjson::Document& document, const Parameter<int32_t>& parameter)
{
    addMember(document, parameter.getName(), rapidjson::Value(parameter.value));
}

void addParameterMember(rapidjson::Document& document, const Parameter<int64_t>& parameter)
{
    addMember(document, parameter.getName(), rapidjson::Value(parameter.value));
}

}  // namespace mvp

void setBoolParameterFromJson(const rapidjson::Value& object, mvp::ParameterBool32& parameter)
{
    if (!object.IsObject()) {
        return;  // HasMember on a non-object would assert
    }
    const std::string name = parameter.getName();
    // StringRef points into name without copying; name outlives the look-up.
    const auto member = object.FindMember(rapidjson::StringRef(name.c_str(), name.size()));
    if (member != object.MemberEnd() && member->value.IsBool()) {
        parameter.setValue(member->value.GetBool());
    }
}

template <typename T>
std::optional<T> numberAs(double value, T low, T high)
{
    if (!std::isfinite(value)) {
        return std::nullopt;
    }
    if constexpr (std::is_floating_point_v<T>) {
        // Compared before narrowing: a double beyond the float range must not round to an infinity.
        if (value < static_cast<double>(low) || value > static_cast<double>(high)) {
            return std::nullopt;
        }
        return static_cast<T>(value);
    } else {
        // Cuts toward zero: 3.9 gives 3 and -3.9 gives -3; for uint8_t, 255.7 passes as 255 while
        // 256.0 is refused.
        const double integral = std::trunc(value);
        if (integral < static_cast<double>(low) || integral > static_cast<double>(high)) {
            return std::nullopt;
        }
        return static_cast<T>(integral);
    }
}

template <typename T>
std::optional<T> jsonNumberAs(const rapidjson::Value& value, T low, T high)
{
    if (!value.IsNumber()) {
        return std::nullopt;
    }
    if constexpr (!std::is_floating_point_v<T>) {
        // 64-bit integers compared as they are: a double would round 2^63 - 1 and its neighbours.
        if (value.IsInt64()) {
            // Example: -5 for a uint8_t field is below 0 and is refused instead of wrapping to
            // 251.
            const int64_t integer = value.GetInt64();
            if (integer < static_cast<int64_t>(low) || integer > static_cast<int64_t>(high)) {
                return std::nullopt;
            }
            return static_cast<T>(integer);
        }
        if (value.IsUint64()) {
            return std::nullopt;  // above the int64 range, so above every field's
        }
    }
    // Reached by float fields and by integer fields whose JSON number carries a fraction, such as
    // 2.5.
    return numberAs<T>(value.GetDouble(), low, high);
}

template <typename T>
std::string rangeText(T low, T high)
{
    if constexpr (std::is_floating_point_v<T>) {
        std::ostringstream text;
        // max_digits10 (9 for float) prints enough digits for the text to read back as the same
        // value.
        text << std::setprecision(std::numeric_limits<T>::max_digits10) << low << " to " << high;
        return text.str();
    } else {
        return std::to_string(low) + " to " + std::to_string(high);
    }
}

// These explicit instantiations are what lets other files link against the templates declared in
// the header.
#define MORVIK_JSON_FIELD_TYPE(T)                                                   \
    template std::optional<T> numberAs<T>(double, T, T);                           \
    template std::optional<T> jsonNumberAs<T>(const rapidjson::Value&, T, T);      \
    template std::string rangeText<T>(T, T);

MORVIK_JSON_FIELD_TYPE(uint8_t)
MORVIK_JSON_FIELD_TYPE(uint16_t)
MORVIK_JSON_FIELD_TYPE(uint32_t)
MORVIK_JSON_FIELD_TYPE(int8_t)
MORVIK_JSON_FIELD_TYPE(int16_t)
MORVIK_JSON_FIELD_TYPE(int32_t)
MORVIK_JSON_FIELD_TYPE(float)

#undef MORVIK_JSON_FIELD_TYPE
