#pragma once
// The measurement record: one measurement of a scale as a JSON object, checked and completed with a
// time stamp and an identification text. Every scale model makes its own through PmScale::createUsd.

#include <cstdint>
#include <string>

class UserSpecificData {
public:
    // Takes the model's JSON object and appends "timestamp" and "identification". Throws, as a
    // const char*: "JSON ERROR" (no JSON text), "USD needs a JSON Object!", "NO MVUID in data to store"
    // (also for an "mvuid" that is no string), and "\"<name>\" is reserved and may be added only by
    // the backend" for "signature", "timestamp" and "identification", checked in that order.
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

// What a KD 25 record holds (taken from the scale's interface).
struct Kd25Record {
    uint32_t mvuid = 0;
    uint32_t scaleNumber = 0;
    int32_t load = 0;
    uint8_t unit = 0;  // 0 kg, otherwise lb
    uint8_t division = 0;
    uint32_t capacity = 0;

    // "mvuid", "scaleNumber", "unit", "division", "capacity", "load", compact.
    std::string toJson() const;
};

// The KD 60's measurement record, kept in the scale and refilled by each createUsd.
struct Kd60Record {
    uint32_t mvuid = 0;
    int32_t load = 0;
    float speed = 0.0f;             // m/s
    int64_t timestamp = 0;          // host time of the measurement, us since 1970
    uint32_t overrunTimestamp = 0;  // sensor time of an overrun; 0: none
    uint32_t adjustmentCounter = 0;
    uint8_t unit = 0;  // always kg
    uint8_t division = 0;
    uint16_t checksum = 0;
    uint8_t overload = 0;
    uint8_t overflow = 0;
    int64_t lastStored = 0;  // us since 1970: measurements up to here went into an earlier record

    // "mvuid", "adjustmentCounter", "unit", "division", "checksum", "load", "speed",
    // "timestampOfOverrun", "overflowIndication", "overloadIndication", compact.
    std::string toJson() const;
};
