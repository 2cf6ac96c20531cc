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
    // The counter as it will stand once the adjustments still to come are through: each whose counter
    // follows the one before counts; one that does not will be withdrawn at its turn, and one with a
    // failed write will not write its counter.
    uint32_t expected = getAdjustmentCounter();
    for (const auto& [order, toCome] : countersToCome) {
        if (toCome.outcome->standing() && isNextCounter(toCome.counter, expected)) {
            expected = toCome.counter;
        }
    }
    return isNextCounter(counter, expected);
}

bool PmScale::followsAdjustmentCounter(uint32_t counter) const
{
    return isNextCounter(counter, getAdjustmentCounter());
}

MvpOutcome PmScale::queueAdjustment(MvpDevice& device, const AdjustmentWrites& writes, const MvpAskedValues& asked)
{
    auto outcome = std::make_shared<MvpWriteOutcome>();
    device.endWithProxy(outcome);
    const bool withCounter = writes.counter.has_value();
    const uint64_t order = adjustmentsOrdered++;
    if (withCounter) {
        adjustmentsQueued += 1;
        if (*writes.counter != 0) {
            countersToCome.emplace(order, CounterToCome{*writes.counter, outcome});
        }
        device.queueCall([this, outcome, order, counter = *writes.counter] {
            if (!followsAdjustmentCounter(counter)) {
                MvpDevice::withdraw(*outcome, adjustmentFailure() != 0 ? adjustmentFailure() : MVP_BAD_ARGUMENT);
                adjustmentSettled(order);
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
        device.queueCall([this, outcome, order, reset = writes.resetOnFailure] {
            if (outcome->error != 0 && !outcome->withdrawn) {
                outcome->withdrawn = true;  // the counter stays where it stands
                adjustmentSettled(order);
                adjustmentFailed(outcome->error);
                if (reset) {
                    this->reset();
                }
            }
        });
        // Settled in the step that sends it: from then on the mirror holds the new counter.
        const auto settled = [this, order] { adjustmentSettled(order); };
        device.queueHeldWrite(*writes.counterParameter, *writes.counter, outcome, false, settled,
                              [settled](mvp_error_t) { settled(); });
    }
    device.queueCall([this, outcome, withCounter, order, shown = writes.shown] {
        if (withCounter) {
            adjustmentsQueued -= 1;
            adjustmentSettled(order);
        }
        // What its own writes left: those queued behind it have not gone out yet.
        for (const mvp::ParameterBase* parameter : shown) {
            outcome->left.take(*parameter);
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
