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
