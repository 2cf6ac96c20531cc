#pragma once
// A weighing as a client may keep it: the scale's JSON object, closed with the server's time of
// writing and a name to file it under. The scale proxies build these in createUsd.

#include <cstdint>
#include <string>

class UserSpecificData {
public:
    // Throws a const char* saying why, unless the text is an object with an "mvuid" string and none
    // of the members the server writes itself ("signature", "timestamp", "identification"): what a
    // client hands in never carries a stamp that looks like the server's.
    UserSpecificData(const std::string& jsonText, uint32_t callerValue);

    uint32_t getCallerValue() const { return callerValue; }
    // E.g. 2031-07-14--17-42-03--202-004-6: sorted as text, the names fall in time order, then by device.
    const std::string& getIdentification() const { return identification; }
    // The whole object with the server's two members, on one line with no spaces.
    const std::string& getJson() const { return json; }

private:
    uint32_t callerValue;
    std::string identification;
    std::string json;
};

// The values a KD 25 weighing is written from.
struct Kd25Record {
    uint32_t mvuid = 0;
    uint32_t scaleNumber = 0;
    int32_t load = 0;
    uint8_t unit = 0;  // kilograms when 0, pounds otherwise
    uint8_t division = 0;
    uint32_t capacity = 0;

    std::string toJson() const;
};

// Held by the proxy between calls: asked twice with no new vehicle between, it writes the same one twice.
struct Kd60Record {
    uint32_t mvuid = 0;
    int32_t load = 0;
    float speed = 0.0f;             // m/s
    int64_t timestamp = 0;          // host time of the vehicle's detection, us since 1970
    uint32_t overrunTimestamp = 0;  // sensor time of an overrun; 0: none
    uint32_t adjustmentCounter = 0;
    uint8_t unit = 0;  // always kg
    uint8_t division = 0;
    uint16_t checksum = 0;
    uint8_t overload = 0;
    uint8_t overflow = 0;
    int64_t lastStored = 0;  // host time (us since 1970) up to which vehicles were given out before

    // No "capacity" member: a strip in the road weighs axles as they pass, with no range to state.
    std::string toJson() const;
};
