#include "devices/pm_scale.h"

#include "devices/mvp_device.h"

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

namespace {

// The counter after `current`; 0 stays allowed while no adjustment has counted yet.
bool isNextCounter(uint32_t counter, uint32_t current)
{
    return counter == current + 1 || (counter == 0 && current == 0);
}

}  // namespace

bool PmScale::acceptsAdjustmentCounter(uint32_t counter) const
{
    return isNextCounter(counter, getAdjustmentCounter() + adjustmentsInFlight);
}

bool PmScale::followsAdjustmentCounter(uint32_t counter) const
{
    return isNextCounter(counter, getAdjustmentCounter());
}

MvpOutcome PmScale::queueAdjustment(MvpDevice& device, const AdjustmentWrites& writes, const MvpAskedValues& asked)
{
    auto outcome = std::make_shared<MvpWriteOutcome>();
    const bool withCounter = writes.counter.has_value();
    const bool counted = withCounter && *writes.counter != 0;
    if (withCounter) {
        adjustmentQueued(counted);
        device.queueCall([this, outcome, counter = *writes.counter] {
            if (!followsAdjustmentCounter(counter)) {
                MvpDevice::withdraw(*outcome, adjustmentFailure() != 0 ? adjustmentFailure() : MVP_BAD_ARGUMENT);
            }
        });
    }
    for (mvp::ParameterBase* setting : writes.settings) {
        if (asked.find(*setting) != nullptr) {
            device.queueHeldWrite(*setting, asked, outcome);
        }
    }
    if (writes.list != nullptr) {
        device.queueWriteAll(*writes.list, *writes.listBusy, asked, outcome);
    }
    if (withCounter) {
        device.queueCall([this, outcome, reset = writes.resetOnFailure] {
            if (outcome->error != 0 && !outcome->withdrawn) {
                outcome->withdrawn = true;  // the counter stays where it stands
                adjustmentFailed(outcome->error);
                if (reset) {
                    this->reset();
                }
            }
        });
        device.queueHeldWrite(*writes.counterParameter, *writes.counter, outcome, false);
    }
    device.queueCall([this, outcome, withCounter, counted] {
        if (withCounter) {
            adjustmentThrough(counted);
        }
        outcome->done = true;
    });
    return outcome;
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
