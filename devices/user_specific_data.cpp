/*
 * Turns a scale proxy's current reading into a stored record. Each proxy's createUsd fills a
 * record struct, whose toJson writes one compact JSON object through the small writer helpers. The
 * UserSpecificData constructor parses that text and refuses it if it has no string "mvuid" or
 * carries a reserved member. It then appends a server timestamp and an identification built from
 * the same clock reading and the mvuid, and serializes the result again. A Kd28 proxy yields null
 * when its record fails the CRC check, and a Kd60 proxy reuses one record kept from call to call.
 */
#include "devices/user_specific_data.h"

#include <cmath>
#include <sstream>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "devices/kd25.h"
#include "devices/kd28.h"
#include "devices/kd60.h"
#include "devices/mvuid.h"
#include "protocol/time.h"

namespace {

// Members the server fills in itself; checked in this order, so the first one found names the refusal.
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
    // Passing the length makes rapidjson write exactly value.size() bytes, embedded NULs included,
    // without scanning for a terminator.
    writer.String(value.c_str(), static_cast<rapidjson::SizeType>(value.size()));
}

const char* unitText(uint8_t unit)
{
    // Only 0 gives "kg"; every other value, 1 or 7 alike, gives "lb".
    return unit == 0 ? "kg" : "lb";
}

void writeBool(Writer& writer, const char* key, uint8_t flag)
{
    writeKey(writer, key);
    // Any non-zero byte, 2 as well as 1, becomes JSON true.
    writer.Bool(flag != 0);
}

void writeUint(Writer& writer, const char* key, uint32_t value)
{
    writeKey(writer, key);
    writer.Uint(value);
}

void writeInt(Writer& writer, const char* key, int32_t value)
{
    writeKey(writer, key);
    writer.Int(value);
}

// One JSON object on one line; `writeMembers` puts in its members.
template <typename WriteMembers>
std::string compactObject(WriteMembers&& writeMembers)
{
    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    writer.StartObject();
    writeMembers(writer);
    writer.EndObject();
    // The text is copied out with its byte count before the local buffer is destroyed.
    return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace

UserSpecificData::UserSpecificData(const std::string& jsonText, uint32_t callerValue) : callerValue(callerValue)
{
    rapidjson::Document document;
    // The length-taking overload parses exactly jsonText.size() bytes.
    document.Parse(jsonText.c_str(), jsonText.size());
    if (document.HasParseError()) {
        // Each refusal throws a string literal, so callers must catch const char*.
        throw "JSON ERROR";
    }
    if (!document.IsObject()) {
        throw "USD needs a JSON Object!";
    }
    const auto mvuid = document.FindMember("mvuid");
    // The file name is built from it, so it has to be text.
    if (mvuid == document.MemberEnd() || !mvuid->value.IsString()) {
        throw "NO MVUID in data to store";
    }
    // Runs after the mvuid check, so text with neither "mvuid" nor a reserved member is refused
    // for the missing mvuid.
    for (const auto& [name, message] : kReservedMembers) {
        if (document.HasMember(name)) {
            throw message;
        }
    }
    const std::string mvuidText(mvuid->value.GetString(), mvuid->value.GetStringLength());

    // One clock reading feeds both the timestamp and the identification, so the two always agree.
    const uint64_t now = nowMicros();
    std::ostringstream timestamp;
    writeIsoTime(timestamp, now);
    identification = fileTimeStamp(now) + "--" + mvuidText;

    auto& allocator = document.GetAllocator();
    // This Value constructor copies the string into the document's allocator, which is needed
    // because timestamp.str() is a temporary. Both added members follow every member the client
    // sent.
    document.AddMember("timestamp", rapidjson::Value(timestamp.str().c_str(), allocator), allocator);
    document.AddMember("identification", rapidjson::Value(identification.c_str(), allocator), allocator);

    rapidjson::StringBuffer buffer;
    Writer writer(buffer);
    document.Accept(writer);
    json.assign(buffer.GetString(), buffer.GetSize());
}

std::string Kd25Record::toJson() const
{
    return compactObject([this](Writer& writer) {
        writeString(writer, "mvuid", formatMvuid(mvuid));
        writeUint(writer, "scaleNumber", scaleNumber);
        writeString(writer, "unit", unitText(unit));
        writeUint(writer, "division", division);
        writeUint(writer, "capacity", capacity);
        // Written signed, so a negative load stays negative.
        writeInt(writer, "load", load);
    });
}

std::string Kd28Record::toJson() const
{
    return compactObject([this](Writer& writer) {
        writeString(writer, "mvuid", formatMvuid(mvuid));
        writeUint(writer, "adjustmentCounter", adjustmentCounter);
        writeString(writer, "unit", unitText(unit));
        writeUint(writer, "division", division);
        writeUint(writer, "capacity", capacity);
        writeUint(writer, "checksum", checksum);
        writeInt(writer, "load", load);
        // Each indication byte becomes a boolean through writeBool, so any non-zero value reads as
        // true.
        writeBool(writer, "zeroIndication", zero);
        writeBool(writer, "motionIndication", motion);
        writeBool(writer, "overloadIndication", overload);
        writeBool(writer, "underloadIndication", underload);
        writeBool(writer, "minloadIndication", minload);
    });
}

std::string Kd60Record::toJson() const
{
    return compactObject([this](Writer& writer) {
        writeString(writer, "mvuid", formatMvuid(mvuid));
        writeUint(writer, "adjustmentCounter", adjustmentCounter);
        writeString(writer, "unit", unitText(unit));
        writeUint(writer, "division", division);
        writeUint(writer, "checksum", checksum);
        writeInt(writer, "load", load);
        writeKey(writer, "speed");
        // A NaN or infinite speed has no JSON spelling; null keeps the record readable.
        const double widened = speed;
        if (std::isfinite(widened)) {
            writer.Double(widened);
        } else {
            writer.Null();
        }
        // Written as decimal text, e.g. 4000000000 becomes "4000000000"; 0 becomes "0".
        writeString(writer, "timestampOfOverrun", std::to_string(overrunTimestamp));
        writeBool(writer, "overflowIndication", overflow);
        writeBool(writer, "overloadIndication", overload);
    });
}

// ---- records built by the scale proxies -------------------------------------------------------------

std::unique_ptr<UserSpecificData> Kd25::createUsd(uint32_t callerValue)
{
    Kd25Record record;
    record.mvuid = getMvuid();
    // Only the low 16 bits are kept: serial 0x12345 gives 0x2345, that is 9029.
    record.scaleNumber = getSerialNumber() & 0xFFFF;
    record.load = getLoad();
    // Any non-zero unit collapses to 1, which unitText writes as "lb".
    record.unit = getUnit() != 0 ? 1 : 0;
    // The cast keeps the low 8 bits: a division of 300 would become 44.
    record.division = static_cast<uint8_t>(getDivision());
    record.capacity = getCapacity();
    return std::make_unique<UserSpecificData>(record.toJson(), callerValue);
}

std::unique_ptr<UserSpecificData> Kd28::createUsd(uint32_t callerValue)
{
    // The stored record is checked against the current milliseconds. A failing check gives the
    // caller null and no record.
    if (!Kd28Record::checkCrc(record, nowMillis())) {
        return nullptr;
    }
    return std::make_unique<UserSpecificData>(record.toJson(), callerValue);
}

std::unique_ptr<UserSpecificData> Kd60::createUsd(uint32_t callerValue)
{
    // usdRecord outlives the call, so load, speed and timestamp keep the values from the last
    // vehicle picked.
    usdRecord.mvuid = getMvuid();
    usdRecord.adjustmentCounter = adjustmentCounter.value;
    usdRecord.checksum = firmwareChecksum.value;
    usdRecord.division = static_cast<uint8_t>(division.value);
    usdRecord.unit = 0;
    // The list holds the newest first. Nothing new since `lastStored` leaves the last vehicle written.
    for (const Kd60Measurement& measurement : measurements) {
        // The first entry newer than lastStored is the newest one. With lastStored 1000 and
        // timestamps 1500, 1200, 900, the entry at 1500 is taken.
        if (static_cast<int64_t>(measurement.timestamp) > usdRecord.lastStored) {
            usdRecord.load = measurement.load;
            usdRecord.speed = measurement.speed;
            usdRecord.timestamp = static_cast<int64_t>(measurement.timestamp);
            break;
        }
    }
    // Both indications are reset to 0 on every call, whatever the earlier record held.
    usdRecord.overload = 0;
    usdRecord.overflow = 0;
    return std::make_unique<UserSpecificData>(usdRecord.toJson(), callerValue);
}
