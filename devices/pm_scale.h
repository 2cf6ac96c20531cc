#pragma once
// What the resources, the registry and the strip-sensor supervisor know of a scale. A scale that is
// also an MVP device derives from its scale interface first and from MvpDevice second; the serial
// KD 25 only from PmStaticScale.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/mvp_request.h"
#include "devices/user_specific_data.h"

class MvpDevice;

// Unit codes; a scale knows no other.
constexpr uint32_t PM_UNIT_KILOGRAM = 0;
constexpr uint32_t PM_UNIT_POUND = 1;

class PmScale {
public:
    virtual ~PmScale() = default;

    virtual uint32_t getError() const = 0;
    virtual uint32_t getMvuid() const = 0;
    virtual std::string getMvuidText() const = 0;
    // Model family: "KD 25", "KD 28", "KD 60".
    virtual std::string getClassName() const = 0;
    // Capacity or size of the model.
    virtual std::string getModelName() const = 0;
    virtual bool hasAdjustmentCounter() const { return true; }
    virtual uint32_t getAdjustmentCounter() const = 0;
    // The counter an adjustment may carry: the scale's next one, or 0 on a scale never adjusted. The
    // next one counts the adjustments still being written that are to count (each whose counter
    // follows the one before), so two documents with one counter are not both taken. An adjustment
    // stops being counted so in the very step its counter goes out (the scale's counter is then its
    // own), one of its writes fails or it is withdrawn: the right next counter is taken at every turn.
    bool acceptsAdjustmentCounter(uint32_t counter) const;
    // An adjustment's writes are queued and not all through yet.
    bool isAdjusting() const { return adjustmentsQueued != 0; }
    virtual bool hasChecksum() const { return true; }
    // Firmware checksum, a 16-bit value.
    virtual uint32_t getChecksum() const = 0;
    virtual uint32_t getDivision() const = 0;
    virtual uint32_t getUnit() const = 0;
    // "kg", "lb", or empty for a unit code the interface does not know.
    std::string getUnitText() const;
    // "°C" for kilogram scales, "°F" for pound scales, or empty.
    std::string getTemperatureUnitText() const;
    virtual bool isInitialized() const = 0;
    virtual bool isReady() const = 0;
    virtual void reset() = 0;
    // Fixed per model (true for KD 28 only); nothing asks it.
    virtual bool reservedFlag() const = 0;
    virtual uint16_t getSerialNumber() const = 0;
    // 25, 28 or 60.
    virtual uint32_t getModelNumber() const = 0;
    virtual bool hasStateOfCharge() const { return false; }
    virtual uint8_t getStateOfCharge() const { return 0; }
    // The measurement record of the current measurement; empty when the scale holds none it can vouch
    // for. The caller's value is kept in the record as it is.
    virtual std::unique_ptr<UserSpecificData> createUsd(uint32_t callerValue) = 0;

protected:
    PmScale() = default;
    PmScale(const PmScale&) = default;
    PmScale& operator=(const PmScale&) = default;

    // What one adjustment writes, in this order: each of `settings` that is asked for, the whole `list`
    // (the values asked for, the others as the scale holds them when they go out), and, once all of
    // them went through, the counter. Without a counter nothing waits for the adjustments ahead. Its
    // answer shows the `shown` parameters as its writes left them.
    struct AdjustmentWrites {
        std::vector<mvp::ParameterBase*> settings;
        const std::vector<mvp::ParameterBase*>* list = nullptr;
        bool* listBusy = nullptr;
        mvp::Parameter<uint32_t>* counterParameter = nullptr;
        std::optional<uint32_t> counter;
        bool resetOnFailure = false;  // a failed write resets the scale (its counter is not written)
        std::vector<const mvp::ParameterBase*> shown;
    };
    // Queues one adjustment on `device`, the scale itself. At its turn a counter that no longer follows
    // the one that stands (an adjustment ahead failed) withdraws it: nothing of it is written, and it is
    // answered with the failure ahead. The outcome is done when its counter is out (without a counter,
    // when its writes are through); it then keeps the `shown` values as they stand.
    MvpOutcome queueAdjustment(MvpDevice& device, const AdjustmentWrites& writes, const MvpAskedValues& asked);

    // At an adjustment's turn, when those ahead of it are through: whether its counter still follows
    // the one that stands (an adjustment ahead that failed did not count).
    bool followsAdjustmentCounter(uint32_t counter) const;
    // A failed adjustment's code, which those queued behind it whose counter no longer follows get too.
    void adjustmentFailed(uint32_t code) { lastAdjustmentFailure = code; }
    uint32_t adjustmentFailure() const { return lastAdjustmentFailure; }

private:
    // A counted adjustment's counter went out, or it was withdrawn: it is no longer to come. Later
    // calls change nothing.
    void adjustmentSettled(uint64_t order) { countersToCome.erase(order); }

    struct CounterToCome {
        uint32_t counter = 0;
        MvpOutcome outcome;  // once it no longer stands (a write failed), the counter is not to come
    };
    uint32_t adjustmentsQueued = 0;  // adjustments with a counter, queued and not yet through
    // The counted adjustments queued whose counter has not gone out yet, in queue order.
    std::map<uint64_t, CounterToCome> countersToCome;
    uint64_t adjustmentsOrdered = 0;
    uint32_t lastAdjustmentFailure = 0;
};

class PmStaticScale : public PmScale {
public:
    // The held load is current and trustworthy.
    virtual bool isLoadValid() const = 0;
    virtual bool isZero() const = 0;
    // No motion.
    virtual bool isSteady() const = 0;
    virtual bool isOverload() const = 0;
    virtual bool isUnderload() const = 0;
    virtual bool isBelowMinLoad() const = 0;
    // In the scale's unit.
    virtual int32_t getLoad() const = 0;
    virtual uint32_t getCapacity() const = 0;
    // Asks the scale to set zero.
    virtual void setZero() = 0;
    // Steady, and the load lies within three divisions either side of zero (inclusive).
    virtual bool isNearZero() const;
    // No zero request is pending.
    virtual bool isZeroSetDone() const = 0;
    virtual std::string getMvpVersionText() const = 0;
    virtual std::string getLegallyRelevantFirmwareVersionText() const = 0;
    virtual std::string getLegallyNotRelevantFirmwareVersionText() const = 0;
    virtual std::string getHardwareVersionText() const = 0;
};

class PmDynamicScale : public PmScale {};

// One filed passage of a strip sensor.
struct Kd60Measurement {
    int32_t load = 0;
    float speed = 0.0f;       // m/s
    uint64_t timestamp = 0;   // host time of the detection, us since 1970
    int64_t deltaTime = 0;    // us since the previous measurement's detection; 0 when unknown
    uint64_t deviceTime = 0;  // sensor time of the detection
    std::vector<uint8_t> distribution;
};

class PmStripSensor : public PmDynamicScale {
public:
    // Newest first.
    virtual const std::deque<Kd60Measurement>& getMeasurements() const = 0;
    virtual void clearMeasurements() = 0;
    virtual std::string getFirmwareVersionText() const = 0;
    virtual std::string getHardwareVersionText() const = 0;
    virtual std::string getMvpVersionText() const = 0;
    virtual bool hasTubeDistribution() const = 0;
    // Host time of the oldest pending detection; 0 when there is none.
    virtual uint64_t getTubeDistributionTime() const = 0;
    virtual void setSpeed(float metresPerSecond) = 0;
    virtual void clearTubeDistributions() = 0;
    virtual uint64_t getPreviousSyncStamp() const = 0;
    virtual uint64_t getCurrentSyncStamp() const = 0;
    virtual void latchSyncStamp() = 0;
    virtual bool hasNewSyncStamp() const = 0;
    virtual void setDrift(double rateRatio) = 0;
    virtual void setSyncReference(uint64_t hostTime) = 0;
    virtual void sendSync() = 0;
};
