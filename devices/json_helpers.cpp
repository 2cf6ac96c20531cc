#include "devices/json_helpers.h"

#include <cmath>
#include <limits>

#include <stdexcept>
#include <string>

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
    const auto member = object.FindMember(rapidjson::StringRef(name.c_str(), name.size()));
    if (member != object.MemberEnd() && member->value.IsBool()) {
        parameter.setValue(member->value.GetBool());
    }
}

uint32_t jsonLow32Bits(const rapidjson::Value& number)
{
    if (number.IsInt64()) {
        return static_cast<uint32_t>(number.GetInt64());
    }
    if (number.IsUint64()) {
        return static_cast<uint32_t>(number.GetUint64());
    }
    const double value = number.GetDouble();
    if (std::isnan(value)) {
        return 0;
    }
    if (value >= 9.2e18 || value <= -9.2e18) {
        return static_cast<uint32_t>(value > 0 ? std::numeric_limits<int64_t>::max()
                                               : std::numeric_limits<int64_t>::min());
    }
    return static_cast<uint32_t>(static_cast<int64_t>(value));
}
