#pragma once
// The numbers of one request body, each taken into its field through the checked conversion. The first
// member whose number lies outside its field's range becomes the refusal ("name: low to high"); a
// resource applies nothing of a body that has one, and the HTTP front answers it with 400.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <rapidjson/document.h>

#include "devices/json_helpers.h"
#include "server/signed_json.h"

class BodyFields {
public:
    // The member `name` of `object` as a T in [low, high]. Empty when the member is absent or no number
    // (the field keeps its value, as for any member of another type) and when it is refused.
    template <typename T>
    std::optional<T> number(const rapidjson::Value& object, std::string_view name,
                            T low = std::numeric_limits<T>::lowest(), T high = std::numeric_limits<T>::max())
    {
        const rapidjson::Value* value = numberMember(object, name);
        if (value == nullptr) {
            return std::nullopt;
        }
        std::optional<T> taken = jsonNumberAs<T>(*value, low, high);
        if (!taken) {
            refuse(name, rangeText(low, high));
        }
        return taken;
    }

    // The same for a field whose value travels through a float first: the number is narrowed to float,
    // then cut toward zero into T.
    template <typename T>
    std::optional<T> numberThroughFloat(const rapidjson::Value& object, std::string_view name,
                                        T low = std::numeric_limits<T>::lowest(),
                                        T high = std::numeric_limits<T>::max())
    {
        const rapidjson::Value* value = numberMember(object, name);
        if (value == nullptr) {
            return std::nullopt;
        }
        std::optional<T> taken;
        if (const std::optional<float> narrowed = jsonNumberAs<float>(*value)) {
            taken = numberAs<T>(static_cast<double>(*narrowed), low, high);
        }
        if (!taken) {
            refuse(name, rangeText(low, high));
        }
        return taken;
    }

    // Records a refusal found by the caller; only the first one is kept.
    void refuse(std::string_view name, const std::string& range);

    bool refused() const { return !refusal_.empty(); }
    const std::string& refusal() const { return refusal_; }

    // The member `name` of `object` when it is a number; null otherwise (also when `object` is no object).
    static const rapidjson::Value* numberMember(const rapidjson::Value& object, std::string_view name);

private:
    std::string refusal_;
};

// The body of a PUT that sets one setting, read the same way by the refusal check and by the write.
template <typename T>
struct SingleSetting {
    bool isObject = false;   // false: the body does not parse or is no JSON object
    std::optional<T> value;  // the member as `take` took it; empty when absent or refused
    std::string refusal;     // the reason when the member does not fit its field
};

// `take` (BodyFields&, const rapidjson::Value& object) -> std::optional<T> reads the member.
template <typename Take>
auto readSingleSetting(const std::string& body, Take take)
    -> SingleSetting<typename std::invoke_result_t<Take, BodyFields&, const rapidjson::Value&>::value_type>
{
    SingleSetting<typename std::invoke_result_t<Take, BodyFields&, const rapidjson::Value&>::value_type> setting;
    rapidjson::Document document;
    if (parseJson(document, body).IsError() || !document.IsObject()) {
        return setting;
    }
    setting.isObject = true;
    BodyFields fields;
    setting.value = take(fields, document);
    setting.refusal = fields.refusal();
    return setting;
}
