#pragma once
// What a client stores of one weighing: the device's own JSON members, to which the server adds the
// moment it made the record and a name to keep it under. Every scale proxy makes them in createUsd.

#include <cstdint>
#include <string>

class UserSpecificData {
public:
    // Throws the refusal text (a const char*) for anything other than an object naming its device by
    // an "mvuid" string, and for one that brings its own "signature", "timestamp" or "identification":
    // a client must not be able to pass off a stamp the server never gave.
    UserSpecificData(const std::string& jsonText, uint32_t callerValue);

    uint32_t getCallerValue() const { return callerValue; }
    // E.g. 2025-11-30--08-05-09--201-001-3: names listed in order are in time order, then by device.
    const std::string& getIdentification() const { return identification; }
    // Everything, stamps included, without white space.
    const std::string& getJson() const { return json; }

private:
    uint32_t callerValue;
    std::string identification;
    std::string json;
};

// What a KD 25's record holds.
struct Kd25Record {
    uint32_t mvuid = 0;
    uint32_t scaleNumber = 0;
    int32_t load = 0;
    uint8_t unit = 0;  // kilograms when 0, pounds otherwise
    uint8_t division = 0;
    uint32_t capacity = 0;

    std::string toJson() const;
};

// The proxy keeps one, so that asking again before the next vehicle gives the same vehicle again.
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

    // Unlike a static scale's, without "capacity": a sensor in the road has no weighing range.
    std::string toJson() const;
};
