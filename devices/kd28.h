#pragma once
// Proxy of a KD 28 static scale (MVUID type 200). It sets the scale up to send its signed load to
// this server, checks every load message against the scale's settings and the server's clock, follows
// whether loads keep arriving, and offers the scale's zeroing, adjustment, service values and
// statistics through its request queue.

#include <cstdint>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "devices/kd28_load_message.h"
#include "devices/mvp_device.h"
#include "devices/pm_scale.h"
#include "protocol/parameter.h"

namespace KD28_StatisticParameter {
// Seconds the scale has been switched on.
struct OperatingTime {
    uint32_t seconds = 0;
};
}  // namespace KD28_StatisticParameter

template <>
struct mvp::ParameterTraits<KD28_StatisticParameter::OperatingTime> {
    static constexpr uint8_t size = 4;
    static void encode(const KD28_StatisticParameter::OperatingTime& value, uint8_t* out)
    {
        storeLittleEndian(value.seconds, out);
    }
    static void decode(const uint8_t* in, KD28_StatisticParameter::OperatingTime& value)
    {
        value.seconds = loadLittleEndian<uint32_t>(in);
    }
    static void writeText(std::ostream& os, const KD28_StatisticParameter::OperatingTime& value)
    {
        os << value.seconds << " s";
    }
};

// Parameters read or written together, in their table order, with the flag that is set while a
// read or write of the whole list runs.
class Kd28ParameterList {
public:
    Kd28ParameterList() = default;
    Kd28ParameterList(const Kd28ParameterList&) = delete;
    Kd28ParameterList& operator=(const Kd28ParameterList&) = delete;

    // Null when the id is not in the list.
    mvp::ParameterBase* find(uint32_t id) const;
    const std::vector<mvp::ParameterBase*>& getParameters() const { return parameters; }

    bool busy = false;

protected:
    std::vector<mvp::ParameterBase*> parameters;
};

// The 23 adjustment coefficients: floats but "V0".
class Kd28AdjustmentList : public Kd28ParameterList {
public:
    Kd28AdjustmentList();

    // The float coefficient of this id; null for "V0" and ids not in the list.
    mvp::Parameter<float>* findFloat(uint32_t id);

    mvp::Parameter<float>& f3() { return *findFloat(0x15000003); }  // sensitivity factor
    mvp::Parameter<float>& ga() { return *findFloat(0x1400000F); }
    mvp::Parameter<float>& go() { return *findFloat(0x14000010); }

    mvp::Parameter<uint16_t> V0;

private:
    std::deque<mvp::Parameter<float>> floats;  // a deque keeps them in place
};

class Kd28ServiceList : public Kd28ParameterList {
public:
    Kd28ServiceList();

    mvp::Parameter<float> temperature;
    mvp::Parameter<float> initialZero;
    mvp::Parameter<float> zero;
    mvp::Parameter<float> unroundedLoad;
    mvp::Parameter<float> supplyVoltage;
    mvp::Parameter<float> thermometerVoltage;
    mvp::Parameter<float> bridgeVoltage;
    mvp::Parameter<float> referenceVoltage;
    mvp::Parameter<float> batteryVoltage;
    mvp::Parameter<float> externalVoltage;
};

class Kd28StatisticList : public Kd28ParameterList {
public:
    Kd28StatisticList();

    mvp::Parameter<KD28_StatisticParameter::OperatingTime> operatingTime;
    mvp::Parameter<float> minTemperature;
    mvp::Parameter<float> maxTemperature;
    mvp::Parameter<int32_t> maxLoad;
    mvp::Parameter<uint32_t> weighings0To25;
    mvp::Parameter<uint32_t> weighings25To50;
    mvp::Parameter<uint32_t> weighings50To75;
    mvp::Parameter<uint32_t> weighings75To100;
    mvp::Parameter<uint32_t> weighingsOver100;
};

// The held signed load.
struct Kd28Record {
    uint32_t mvuid = 0;
    int32_t load = 0;
    uint32_t adjustmentCounter = 0;
    uint8_t unit = 0;
    uint8_t division = 0;
    uint32_t capacity = 0;
    uint16_t checksum = 0;
    uint8_t zero = 0;
    uint8_t motion = 0;
    uint8_t error = 0;
    uint8_t overload = 0;
    uint8_t underload = 0;
    uint8_t minload = 0;
    uint16_t signature = 0;

    // The signature matches the record signed at the server's second T (of nowMs), or at T - 1 or
    // T + 1: a scale clock up to a second off is accepted. Never for signature 0 or an error record.
    static bool checkCrc(const Kd28Record& record, uint64_t nowMs);
    // The measurement record's members (the error flag and the signature are not written).
    std::string toJson() const;
};

class Kd28 : public PmStaticScale, public MvpDevice {
public:
    static constexpr uint8_t DEVICE_TYPE = 200;
    // The scale's answer to a "Zero Indication" read while it is not ready yet: ask again.
    static constexpr mvp_error_t ZERO_READ_NOT_READY = 80;
    static constexpr uint64_t CHARGE_READ_INTERVAL_US = 17'000'000;

    enum class State { INIT = 0, WAIT_UNTIL_READY = 1, WAIT_FOR_DATA = 2, IN_RANGE = 3, INTERRUPTION = 4, GONE = 5 };

    // Throws PmException "This MVUID is not a KD 28 " for another type byte; otherwise queues the
    // initial read sequence.
    Kd28(uint32_t mvuid, MorvikComCpp& engine);

    // PmScale
    uint32_t getError() const override;
    uint32_t getMvuid() const override;
    std::string getMvuidText() const override;
    std::string getClassName() const override;
    std::string getModelName() const override;
    uint32_t getAdjustmentCounter() const override;
    uint32_t getChecksum() const override;
    uint32_t getDivision() const override;
    uint32_t getUnit() const override;
    bool isInitialized() const override;
    bool isReady() const override;
    // Sends "softwareReset" at once, past the queue.
    void reset() override;
    bool reservedFlag() const override;
    uint16_t getSerialNumber() const override;
    uint32_t getModelNumber() const override;
    bool hasStateOfCharge() const override;
    uint8_t getStateOfCharge() const override;
    // Empty while the held load fails its signature check.
    std::unique_ptr<UserSpecificData> createUsd(uint32_t callerValue) override;

    // PmStaticScale
    bool isLoadValid() const override;
    bool isZero() const override;
    bool isSteady() const override;
    bool isOverload() const override;
    bool isUnderload() const override;
    bool isBelowMinLoad() const override;
    int32_t getLoad() const override;
    uint32_t getCapacity() const override;
    void setZero() override;
    bool isNearZero() const override;
    bool isZeroSetDone() const override;
    std::string getMvpVersionText() const override;
    std::string getLegallyRelevantFirmwareVersionText() const override;
    std::string getLegallyNotRelevantFirmwareVersionText() const override;
    std::string getHardwareVersionText() const override;

    // MvpDevice: the own parameters, then the adjustment, service and statistic lists.
    mvp::ParameterBase& getParameter(uint32_t id) override;
    // The common reads again, then the whole set-up from INIT: the restarted scale sends nothing yet.
    void setUpAgain() override;
    // State time-outs and the charge read, then one queue step.
    void process() override;

    // For the resources: each only queues work.
    void readAdjustment();
    // Only while the scale is ready: "ga", "go", then the service list.
    void readServiceParameters();
    void readStatistic();
    // One setting each, as a request of its own.
    MvpOutcome setDivision(uint8_t value);
    MvpOutcome setCapacity(uint32_t value);
    MvpOutcome setUnit(uint8_t value);
    MvpOutcome setSensitivityFactor(float value);
    // A signed adjustment: the division, capacity and unit asked for, all 23 coefficients (those asked
    // for, the others as the scale holds them when they go out), then the counter; a failed write
    // resets the scale instead.
    MvpOutcome finishAdjustment(const MvpAskedValues& asked, uint32_t counter);
    // What the access rights allow: the settings and sensitivity factor asked for, then the counter
    // when one is given, once they went through.
    MvpOutcome adjustByRights(const MvpAskedValues& asked, std::optional<uint32_t> counter);

    // The time-driven part of process() at the given clocks: the wall clock's milliseconds and the
    // steady clock's microseconds.
    void step(uint64_t nowMs, uint64_t steadyUs);
    // A "Load Periodically" value received at nowMs.
    void takeLoad(const Kd28LoadValue& value, uint64_t nowMs);
    void enterState(State next, uint64_t nowMs);
    State getState() const { return state; }
    const Kd28Record& getRecord() const { return record; }

    mvp::Parameter<uint32_t> adjustmentCounter;
    mvp::Parameter<uint32_t> capacity;
    mvp::Parameter<Kd28LoadValue> loadPeriodically;
    mvp::Parameter<uint16_t> checksum;
    mvp::Parameter<uint8_t> unit;
    mvp::Parameter<uint8_t> division;
    mvp::Parameter<uint32_t> firmwareVersionLegalyRelevant;
    mvp::Parameter<uint32_t> firmwareVersionLegalyNotRelevant;
    mvp::Parameter<uint32_t> hardwareVersion;
    mvp::Parameter<uint32_t> unicastId;
    mvp::Parameter<uint32_t> sendMode;
    mvp::Parameter<uint32_t> signatureTime;
    mvp::Parameter<uint8_t> zeroIndication;
    mvp::Parameter<std::array<uint8_t, 0>> softwareReset;
    mvp::Parameter<uint8_t> stateOfCharge;

    Kd28AdjustmentList adjustmentList;
    Kd28ServiceList serviceList;
    Kd28StatisticList statisticList;

    uint64_t inRangeTimeoutMs = 1100;
    uint64_t goneTimeoutMs = 10000;
    uint64_t initTimeoutMs = 5000;

private:
    void initializeParameters();
    // A step of the set-up failed: back to INIT, whose time-out runs the whole sequence again.
    void retryInitialization();
    // Reads the zero indication until the scale no longer answers it "not ready" (80); every read
    // after the first is paced. `again`: the running asking goes on; else a new one starts.
    void askWhetherReady(bool again);
    // The running asking ends: its answers still to come count no more, its read still waiting goes.
    void endAsking();
    void sendSignatureTime(uint64_t nowMs);
    // What an adjustment's answer shows: the counter, the settings and the 23 coefficients.
    std::vector<const mvp::ParameterBase*> adjustmentShown() const;

    State state = State::INIT;
    uint64_t initEnteredMs = 0;
    uint64_t goneEnteredMs = 0;
    uint64_t lastLoadMs = 0;
    uint64_t lastChargeReadUs = 0;  // steady
    // The set-up sequence is queued and its first write has not gone out; when the running one went
    // out or failed (steady).
    bool setUpWaiting = false;
    uint64_t initStartUs = 0;
    Kd28Record record;
    bool loadValid = false;
    bool zeroBusy = false;
    bool zeroAwaitingLoad = false;
    bool initStepFailed = false;  // a step of the running set-up sequence was refused
    uint32_t askings = 0;  // whether it is ready, asked so far: only the newest asking's answers count
};
