/*
 * Keeps the first range refusal of a body and finds number members by name for the templated
 * readers.
 */
#include "server/resources/body_fields.h"

void BodyFields::refuse(std::string_view name, const std::string& range)
{
    // A later refusal never replaces the first, so the message names the earliest member that was
    // read out of range.
    if (refusal_.empty()) {
        refusal_.append(name).append(": ").append(range);
    }
}

const rapidjson::Value* BodyFields::numberMember(const rapidjson::Value& object, std::string_view name)
{
    if (!object.IsObject()) {
        return nullptr;
    }
    const auto member =
        object.FindMember(rapidjson::Value(rapidjson::StringRef(name.data(), static_cast<rapidjson::SizeType>(name.size()))));
    return member != object.MemberEnd() && member->value.IsNumber() ? &member->value : nullptr;
}
