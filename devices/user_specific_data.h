#pragma once
// One weighing handed to whoever keeps it. The server adds the moment it wrote it and a file name, so
// that two weighings of one scale never share a name and a folder listing sorts them by time.

#include <cstdint>
#include <string>

class UserSpecificData {
public:
    // Throws a const char* with the reason when the text is refused. A client's text must not bring
    // its own time or signature members: anyone reading the record trusts those as the server's.
    UserSpecificData(const std::string& jsonText, uint32_t callerValue);

    uint32_t getCallerValue() const { return callerValue; }
    // Date and time first, then the device, so that names sort in time order (2031-07-14--17-42-03--202-004-6).
    const std::string& getIdentification() const { return identification; }
    // One line with no spaces: it goes into a file or a response as it stands.
    const std::string& getJson() const { return json; }

private:
    uint32_t callerValue;
    std::string identification;
    std::string json;
};

// What a KD 25 weighing is written from.
struct Kd25Record {
    uint32_t mvuid = 0;
    uint32_t scaleNumber = 0;
    int32_t load = 0;
    uint8_t unit = 0;  // kilograms when 0, pounds otherwise
    uint8_t division = 0;
    uint32_t capacity = 0;

    std::string toJson() const;
};

// Kept in the proxy from one call to the next, so that a call with no new vehicle since repeats the last one
// rather than writing zeros.
struct Kd60Record {
    uint32_t mvuid = 0;
    int32_t load = 0;
    float speed = 0.0f;             // m/s
    int64_t timestamp = 0;          // when the vehicle was detected, server clock, us since 1970
    uint32_t overrunTimestamp = 0;  // sensor clock; 0 while the sensor reported no overrun
    uint32_t adjustmentCounter = 0;
    uint8_t unit = 0;  // strips weigh in kilograms only
    uint8_t division = 0;
    uint16_t checksum = 0;
    uint8_t overload = 0;
    uint8_t overflow = 0;
    int64_t lastStored = 0;  // vehicles detected up to here (server clock, us) were handed out already

    // Without "capacity": a strip weighs passing axles and has no weighing range to report.
    std::string toJson() const;
};
