#pragma once
// The emulated KD 28 static scale (MVUID type 200): the scale's settings, service values, statistics
// and adjustment coefficients as parameters, and the periodic signed load message sent to the target
// its send mode names, signed exactly as the real scale signs it.

#include <deque>
#include <cstdint>
#include <ostream>

#include "devices/kd28_load_message.h"
#include "emulation/mvp_device_emulation.h"
#include "protocol/parameter.h"

enum class Kd28SendMode : uint32_t { NONE = 0, UNICAST = 1, MULTICAST = 2, BROADCAST = 3 };
// 0 is no error; any other value is the scale's error code.
enum class Kd28Error : uint32_t { NONE = 0 };

std::ostream& operator<<(std::ostream& os, Kd28SendMode mode);
std::ostream& operator<<(std::ostream& os, Kd28Error error);

template <>
struct mvp::ParameterTraits<Kd28SendMode> {
    static constexpr uint8_t size = 4;
    static void encode(const Kd28SendMode& value, uint8_t* out) { storeLittleEndian(static_cast<uint32_t>(value), out); }
    static void decode(const uint8_t* in, Kd28SendMode& value)
    {
        value = static_cast<Kd28SendMode>(loadLittleEndian<uint32_t>(in));
    }
    static void writeText(std::ostream& os, const Kd28SendMode& value) { os << value; }
};

template <>
struct mvp::ParameterTraits<Kd28Error> {
    static constexpr uint8_t size = 4;
    static void encode(const Kd28Error& value, uint8_t* out) { storeLittleEndian(static_cast<uint32_t>(value), out); }
    static void decode(const uint8_t* in, Kd28Error& value) { value = static_cast<Kd28Error>(loadLittleEndian<uint32_t>(in)); }
    static void writeText(std::ostream& os, const Kd28Error& value) { os << value; }
};

class Kd28Emulation : public MvpDeviceEmulation {
public:
    using SendMode = Kd28SendMode;
    using Error = Kd28Error;

    Kd28Emulation(uint32_t mvuid, uint16_t socketPort);
    // Stops the worker before the parameters go: a pass may be using them.
    ~Kd28Emulation() override;

    // Every own parameter ("Error" before the base's id 0), else the common ones.
    mvp::ParameterBase* getParameter(uint32_t id) override;
    // The signature clock, the send cycle, then the engine (worker thread, under the lock).
    void process() override;
    // While a send mode is on: until the send window opens, or, inside it, until it closes (a pass
    // outside the window arms the next send).
    uint32_t msUntilOwnWork() const override;

    // Main thread: rounds the load to the division (halves away from zero) and stores it with the
    // unrounded value, under the emulation's lock.
    void setLoad(int32_t value);
    // Main thread: the "load" value, read under the emulation's lock.
    int32_t getLoad() const;

    // The rounded load setLoad stores for this value and division. A division of 0 keeps the value.
    static int32_t roundLoad(int32_t value, uint8_t division);

    // True at most once per "Send Mode Period": when the 100-ms window of the clock's position in the
    // period reaches the window of "Send Mode Moment". Never with a period of 0.
    bool isSendDue();
    // Sends the load message to the send mode's target when it is due.
    void sendModeStep(Error errorCode);
    uint16_t computeSignature(Error errorCode);
    // The flag byte of the load message for the current values.
    uint8_t computeFlags(Error errorCode) const;
    // Adds the whole milliseconds since the last step to "Signature Time" once at least 5 ms have
    // passed; the part below a millisecond is carried into the next step, so the clock keeps time.
    void advanceSignatureTime(uint64_t nowTicks);

    mvp::Parameter<Error> errorCode;
    mvp::Parameter<uint32_t> adjustmentCounter;
    mvp::Parameter<uint32_t> capacity;
    mvp::Parameter<Kd28LoadValue> loadPeriodically;
    mvp::Parameter<uint16_t> checksum;
    mvp::Parameter<uint8_t> unit;
    mvp::Parameter<uint8_t> socBattery;
    mvp::Parameter<uint8_t> division;
    mvp::Parameter<uint32_t> firmwareVersionLegalyRelevant;
    mvp::Parameter<uint32_t> firmwareVersionLegalyNotRelevant;
    mvp::Parameter<uint32_t> hardwareVersion;
    mvp::Parameter<uint32_t> unicastId;
    mvp::Parameter<uint16_t> groupId;
    mvp::Parameter<SendMode> sendMode;
    mvp::Parameter<uint32_t> signatureTime;
    mvp::Parameter<uint8_t> zeroIndication;
    mvp::Parameter<uint8_t> motionIndication;
    mvp::Parameter<uint32_t> sendModePeriod;
    mvp::Parameter<uint32_t> sendModeMoment;
    mvp::Parameter<int32_t> load;
    mvp::Parameter<float> temperature;
    mvp::Parameter<float> initialZero;
    mvp::Parameter<float> zero;
    mvp::Parameter<float> unroundedLoad;
    mvp::Parameter<float> supplyVoltage;
    mvp::Parameter<float> thermometerVoltage;
    mvp::Parameter<float> bridgeVoltage;
    mvp::Parameter<float> referenceVoltage;
    // The adjustment coefficients but "V0", in their id order ("f1" .. "go", then "RNi0" .. "f23").
    std::deque<mvp::Parameter<float>> coefficients;  // a deque keeps them in place
    mvp::Parameter<uint16_t> V0;
    mvp::Parameter<uint32_t> operatingTime;
    mvp::Parameter<float> minTemperature;
    mvp::Parameter<float> maxTemperature;
    mvp::Parameter<int32_t> maxLoad;
    mvp::Parameter<uint32_t> weighings0To25;
    mvp::Parameter<uint32_t> weighings25To50;
    mvp::Parameter<uint32_t> weighings50To75;
    mvp::Parameter<uint32_t> weighings75To100;
    mvp::Parameter<uint32_t> weighingsOver100;

private:
    uint64_t lastClockTicks;
    bool sendArmed = true;
};

