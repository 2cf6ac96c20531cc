#pragma once
// A scale reading handed out as one JSON object: the model's own members, to which the server adds
// when it was taken and a name to file it under. Each scale model builds it in PmScale::createUsd.

#include <cstdint>
#include <string>

class UserSpecificData {
public:
    // Adds "timestamp" and "identification" to the model's object. A text the server cannot vouch for
    // is refused with a const char* naming the first fault found: not JSON ("JSON ERROR"), not an
    // object ("USD needs a JSON Object!"), no "mvuid" string ("NO MVUID in data to store"), or a
    // member that only the server writes ("signature" before "timestamp" before "identification").
    UserSpecificData(const std::string& jsonText, uint32_t callerValue);

    uint32_t getCallerValue() const { return callerValue; }
    // Date and time of the record, then its device: 2024-05-01--12-34-56--200-001-5.
    const std::string& getIdentification() const { return identification; }
    // The complete record, compact.
    const std::string& getJson() const { return json; }

private:
    uint32_t callerValue;
    std::string identification;
    std::string json;
};

// A KD 25 reading as its record shows it.
struct Kd25Record {
    uint32_t mvuid = 0;
    uint32_t scaleNumber = 0;
    int32_t load = 0;
    uint8_t unit = 0;  // kilograms when 0, pounds otherwise
    uint8_t division = 0;
    uint32_t capacity = 0;

    // "mvuid", "scaleNumber", "unit", "division", "capacity", "load", compact.
    std::string toJson() const;
};

// Kept by each KD 60 proxy and brought up to date by every createUsd call, from the latest passage
// not handed out before.
struct Kd60Record {
    uint32_t mvuid = 0;
    int32_t load = 0;
    float speed = 0.0f;             // m/s
    int64_t timestamp = 0;          // PC clock when the passage was measured (µs, Unix epoch)
    uint32_t overrunTimestamp = 0;  // sensor time of an overrun; 0: none
    uint32_t adjustmentCounter = 0;
    uint8_t unit = 0;  // always kg
    uint8_t division = 0;
    uint16_t checksum = 0;
    uint8_t overload = 0;
    uint8_t overflow = 0;
    int64_t lastStored = 0;  // passages up to this PC time (µs, Unix epoch) were handed out already

    // "mvuid", "adjustmentCounter", "unit", "division", "checksum", "load", "speed",
    // "timestampOfOverrun", "overflowIndication", "overloadIndication", compact.
    std::string toJson() const;
};
