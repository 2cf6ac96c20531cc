#pragma once
// The measuring half of the KD 60 strip sensor: the records a passage goes through on its way from
// detection to measurement, the value types of the sensor's signed messages and the block whose
// CRC-16 signs them. A passage arrives as a signed time stamp, then the share of each tube, and
// after the server has written the speed, as a signed dynamic load.

#include <array>
#include <cstdint>
#include <functional>
#include <ostream>
#include <type_traits>
#include <vector>

#include "protocol/parameter.h"

// The sensor's microsecond clock runs from 0 to this value and starts again.
constexpr uint64_t KD60_CLOCK_WRAP_US = 3'600'000'000;

// Flags of a signed value's seventh byte: bit 0 error, bit 1 overload, bit 2 overflow.
struct Kd60Flags {
    bool error = false;
    bool overload = false;
    bool overflow = false;

    uint8_t toByte() const;
    static Kd60Flags fromByte(uint8_t byte);
};

// A sensor time in microseconds with its signature ("syncTime", "timeStampOfMeasurement").
struct Kd60TimeParamUs {
    uint32_t time = 0;
    uint16_t signature = 0;
    Kd60Flags flags;
};

// A dynamic load with its signature ("dynamicLoad").
struct Kd60DynamicLoadWithSignature {
    int32_t load = 0;
    uint16_t signature = 0;
    Kd60Flags flags;
};

namespace kd60_detail {
// Both signed values: 32-bit value, 16-bit signature, flags byte; 7 bytes, least significant first.
template <typename Value, typename Field>
struct SignedValueTraits {
    static constexpr uint8_t size = 7;
    static void encode(const Value& v, uint8_t* out)
    {
        mvp::storeLittleEndian(static_cast<Field>(fieldOf(v)), out);
        mvp::storeLittleEndian(v.signature, out + 4);
        out[6] = v.flags.toByte();
    }
    static void decode(const uint8_t* in, Value& v)
    {
        fieldOf(v) = mvp::loadLittleEndian<Field>(in);
        v.signature = mvp::loadLittleEndian<uint16_t>(in + 4);
        v.flags = Kd60Flags::fromByte(in[6]);
    }
    static void writeText(std::ostream& os, const Value& v)
    {
        os << fieldOf(v) << "us " << v.signature << " Flags: [" << (v.flags.error ? "error " : "")
           << (v.flags.overload ? "overload " : "") << (v.flags.overflow ? "overflow" : "") << "]";
    }
    static Field& fieldOf(Value& v)
    {
        if constexpr (std::is_same_v<Value, Kd60TimeParamUs>) return v.time; else return v.load;
    }
    static const Field& fieldOf(const Value& v)
    {
        if constexpr (std::is_same_v<Value, Kd60TimeParamUs>) return v.time; else return v.load;
    }
};
}  // namespace kd60_detail

template <>
struct mvp::ParameterTraits<Kd60TimeParamUs> : kd60_detail::SignedValueTraits<Kd60TimeParamUs, uint32_t> {};
template <>
struct mvp::ParameterTraits<Kd60DynamicLoadWithSignature>
    : kd60_detail::SignedValueTraits<Kd60DynamicLoadWithSignature, int32_t> {};

// A detection waiting for its partner's: the sensor time, and the tube shares once they arrived.
struct TubeDistribution {
    uint64_t deviceTime = 0;
    std::vector<uint8_t> distribution;
    uint64_t receivedAt = 0;  // steady time of arrival, us
    // It came late, signed as it was made: its time is its own, however far from its arrival.
    bool late = false;
};

// A detection whose speed has been written to the sensor, waiting for the signed load.
struct Kd60WaitingRecord {
    float speed = 0.0f;      // m/s
    uint64_t deviceTime = 0;
    uint64_t timestamp = 0;  // host time of the detection, us since 1970
    uint64_t createdAt = 0;  // steady time the record was queued, us
    std::vector<uint8_t> distribution;
    // Filed without a speed (its pair could not measure it): no load comes, it waits only for its
    // tube shares.
    bool alone = false;
    uint64_t detectedAt = 0;  // steady time of the detection, us
    // Its tube shares did not come before a later frame of the sensor (it sends in order): they never will.
    bool sharesGone = false;
    uint64_t sharesAt = 0;  // steady time its shares came late, or showed they would not; 0 when on time
};

// What the sensor signs: the 33-byte packed block, little-endian.
struct Kd60SignatureBlock {
    uint32_t mvuid = 0;
    uint32_t adjustmentCounter = 0;
    uint32_t division = 0;
    uint16_t firmwareChecksum = 0;
    uint32_t seconds = 0;     // signature time in seconds
    int32_t value = 0;        // the load; 0 for time stamps
    float speed = 0.0f;       // the speed the load was measured at; 0 for time stamps
    uint32_t timeStamp = 0;   // sensor time of the detection (low 32 bits)
    Kd60Flags flags;

    static constexpr uint32_t SIZE = 33;
    // Note the flag order of the block: error, overflow, overload.
    std::array<uint8_t, SIZE> pack() const;
    // The record signature of the packed block (a CRC of 0 is sent as 0xE40B).
    uint16_t sign() const;
};

// Host time source of the passage flow, in us since 1970.
using Kd60Clock = std::function<uint64_t()>;
