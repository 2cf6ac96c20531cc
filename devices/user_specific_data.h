#pragma once
// One measurement of a scale as JSON, stamped by the server with the moment it was made and a name
// to file it under. Every scale model makes one in its createUsd.

#include <cstdint>
#include <string>

class UserSpecificData {
public:
    // Stamps the model's object with "timestamp" and "identification". Throws a const char* when the
    // text is not a JSON object carrying an "mvuid" string, or when it already holds a member that
    // the server alone may write: a record must never carry a stamp it did not get from us.
    UserSpecificData(const std::string& jsonText, uint32_t callerValue);

    uint32_t getCallerValue() const { return callerValue; }
    // For example 2024-05-01--12-34-56--200-001-5: sorts by time, then names the device.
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

    std::string toJson() const;
};

// Lives in the KD 60 proxy so that a createUsd with no new passage repeats the last one.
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

    // No "capacity": a strip sensor has none.
    std::string toJson() const;
};
