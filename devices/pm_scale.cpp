#include "devices/pm_scale.h"

std::string PmScale::getUnitText() const
{
    switch (getUnit()) {
    case PM_UNIT_KILOGRAM:
        return "kg";
    case PM_UNIT_POUND:
        return "lb";
    default:
        return "";
    }
}

bool PmScale::acceptsAdjustmentCounter(uint32_t counter) const
{
    const uint32_t current = getAdjustmentCounter() + adjustmentsInFlight;
    return counter == current + 1 || (counter == 0 && current == 0);
}

std::string PmScale::getTemperatureUnitText() const
{
    switch (getUnit()) {
    case PM_UNIT_KILOGRAM:
        return "\xC2\xB0" "C";
    case PM_UNIT_POUND:
        return "\xC2\xB0" "F";
    default:
        return "";
    }
}

bool PmStaticScale::isNearZero() const
{
    if (!isSteady()) {
        return false;
    }
    // 64-bit, so that three divisions of a huge division value cannot overflow.
    const int64_t load = getLoad();
    const int64_t band = 3 * static_cast<int64_t>(getDivision());
    return load >= -band && load <= band;
}
