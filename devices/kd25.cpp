#include "devices/kd25.h"

#include <algorithm>
#include <array>
#include <ostream>
#include <utility>

#include "protocol/time.h"

namespace {

// Division by mode code; 0 where the code names no division.
constexpr std::array<uint32_t, 16> kDivisionByMode{4, 2, 10, 5, 20, 10, 0, 0, 50, 20, 0, 0, 100, 50, 200, 100};

struct CapacityRow {
    const char* kilogramName;
    const char* poundName;
    uint32_t kilograms;
    uint32_t pounds;
};

constexpr std::array<CapacityRow, 6> kCapacities{{
    {"2 t", "5000 lb", 2000, 5000},
    {"3 t", "7500 lb", 3000, 7500},
    {"2/3 t", "5000/7500 lb", 2000, 5000},
    {"10/15 t", "20000/30000 lb", 10000, 20000},
    {"10 t", "20000 lb", 10000, 20000},
    {"15 t", "30000 lb", 15000, 30000},
}};

constexpr uint32_t kInitialCapacityCode = 3;  // "10/15 t": the guess until a weight tells otherwise
constexpr uint32_t kSmallCapacityCode = 2;    // "2/3 t"
constexpr size_t kSteadySamples = 7;

}  // namespace

std::ostream& operator<<(std::ostream& os, const Kd25Reading& reading)
{
    return os << reading.weight << " kg. \t\t\tmode:" << unsigned{reading.mode}
              << ", overload:" << unsigned{reading.overload} << ", underload:" << unsigned{reading.underload}
              << ", scale number: " << unsigned{reading.number} << ", error: " << unsigned{reading.error}
              << ", transmissionError: " << unsigned{reading.transmissionError};
}

std::ostream& printTransmissionError(std::ostream& os, uint8_t transmissionError)
{
    switch (transmissionError) {
    case 0: return os << "none";
    case 4: return os << "interruption";
    case 8: return os << "parity";
    case 12: return os << "checksum";
    case 16: return os << "overrun";
    case 24: return os << "overrun and parity";
    case 32: return os << "framing";
    case 40: return os << "framing and parity";
    case 48: return os << "framing and overrun";
    case 56: return os << "framing, overrun and parity";
    default: return os;
    }
}

Kd25::Kd25(uint32_t number, Kd25Clock clock)
    : number(static_cast<uint8_t>(number)), clock(clock ? std::move(clock) : Kd25Clock{steadyMicros})
{
}

void Kd25::update(const Kd25Reading& reading)
{
    if (reading.number != number) {
        throw "KD 25 Number missmatch";
    }
    lastReadingUs = clock();
    mode = reading.mode;
    overload = reading.overload;
    underload = reading.underload;
    transmissionError = reading.transmissionError;
    error = reading.error;
    weight = reading.weight;

    window.push_back(weight);
    while (window.size() > WINDOW_SIZE) {
        window.pop_front();
    }

    // A weight off the coarse grid of the big model tells a small one. A mode without a division
    // tells nothing (and must not be divided by).
    const uint32_t division = getDivision();
    if (capacityCode == kInitialCapacityCode && division != 0 &&
        static_cast<uint32_t>(int32_t{weight}) % division != 0) {
        capacityCode = kSmallCapacityCode;
    }
}

std::string Kd25::getMvuidText() const
{
    return "203-001-" + std::to_string(number);
}

std::string Kd25::getModelName() const
{
    const CapacityRow& row = kCapacities[capacityCode];
    return getUnit() == PM_UNIT_POUND ? row.poundName : row.kilogramName;
}

uint32_t Kd25::getDivision() const
{
    return kDivisionByMode[mode & 0x0F];
}

uint32_t Kd25::getUnit() const
{
    return (mode & 1) == 0 ? PM_UNIT_POUND : PM_UNIT_KILOGRAM;
}

bool Kd25::isLoadValid() const
{
    // Every reading leaves its weight in the window: an empty one means nothing was heard yet (a
    // steady clock may be younger than 3 s).
    return !window.empty() &&
           static_cast<int64_t>(clock()) < static_cast<int64_t>(lastReadingUs + READING_LIFETIME_US);
}

bool Kd25::isSteady() const
{
    if (window.size() < kSteadySamples) {
        return false;
    }
    // The search starts from +-30000, so weights beyond that range are seen as +-30000.
    int32_t largest = -30000;
    int32_t smallest = 30000;
    for (const int16_t sample : window) {
        largest = std::max<int32_t>(largest, sample);
        smallest = std::min<int32_t>(smallest, sample);
    }
    return static_cast<int64_t>(largest) - smallest <= static_cast<int64_t>(getDivision());
}

bool Kd25::isBelowMinLoad() const
{
    return static_cast<uint32_t>(int32_t{weight}) < 10 * getDivision();
}

uint32_t Kd25::getCapacity() const
{
    const CapacityRow& row = kCapacities[capacityCode];
    return getUnit() == PM_UNIT_POUND ? row.pounds : row.kilograms;
}
