#pragma once
// A scale's reading as a JSON record, stamped by the server with when it was taken and with a name to
// file it under. Each scale model builds its own in createUsd.

#include <cstdint>
#include <string>

class UserSpecificData {
public:
    // Adds "timestamp" and "identification" to the model's members. Refuses, by throwing its message as
    // a const char*, text that does not parse to an object with an "mvuid" string, and text that already
    // holds a member only the server writes: a stamp in a record must always be ours.
    UserSpecificData(const std::string& jsonText, uint32_t callerValue);

    uint32_t getCallerValue() const { return callerValue; }
    // Like 2025-11-30--08-05-09--201-001-3: file names sort by time, then by device.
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

// Kept with the sensor's proxy: a createUsd with no newer passage repeats the last record.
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
