#include "devices/user_specific_data.h"

#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "devices/mvuid.h"
#include "protocol/time.h"

namespace {

// Members only the backend may add.
constexpr const char* kReservedMembers[][2] = {
    {"signature", "\"signature\" is reserved and may be added only by the backend"},
    {"timestamp", "\"timestamp\" is reserved and may be added only by the backend"},
    {"identification", "\"identification\" is reserved and may be added only by the backend"},
};

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void writeKey(Writer& writer, const char* key)
{
    writer.Key(key);
}

void writeString(Writer& writer, const char* key, const std::string& value)
{
    writeKey(writer, key);
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

const char* unitText(uint8_t unit)
{
    return unit == 0 ? "kg" : "lb";
}

}  // namespace

UserSpecificData::UserSpecificData(const std::string& jsonText, uint32_t callerValue) : callerValue(callerValue)
{
    rapidjson::Document document;
    document.Parse(jsonText.c_str(), jsonText.size());
    if (document.HasParseError()) {
        throw "JSON ERROR";
    }
    if (!document.IsObject()) {
        throw "USD needs a JSON Object!";
    }
    const auto mvuid = document.FindMember("mvuid");
    // The identification is built from the text of "mvuid": anything but a string gives none.
    if (mvuid == document.MemberEnd() || !mvuid->value.IsString()) {
        throw "NO MVUID in data to store";
    }
    for (const auto& [name, message] : kReservedMembers) {
        if (document.HasMember(name)) {
            throw message;
        }
    }
    const std::string mvuidText(mvuid->value.GetString(), mvuid->value.GetStringLength());

    const uint64_t now = nowMicros();
    std::ostringstream timestamp;
    writeIsoTime(timestamp, now);
    identification = fileTimeStamp(now) + "--" + mvuidText;

    auto& allocator = document.GetAllocator();
    document.AddMember("timestamp", rapidjson::Value(timestamp.str().c_str(), allocator), allocator);
    document.AddMember("identification", rapidjson::Value(identification.c_str(), allocator), allocator);

    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    document.Accept(writer);
    json.assign(buffer.GetString(), buffer.GetSize());
}

std::string Kd25Record::toJson() const
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writeString(writer, "mvuid", formatMvuid(mvuid));
    writeKey(writer, "scaleNumber");
    writer.Uint(scaleNumber);
    writeString(writer, "unit", unitText(unit));
    writeKey(writer, "division");
    writer.Uint(division);
    writeKey(writer, "capacity");
    writer.Uint(capacity);
    writeKey(writer, "load");
    writer.Int(load);
    writer.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}
