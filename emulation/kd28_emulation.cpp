/*
 * Emulates a KD 28 scale. The constructor gives every parameter its id and default value, and
 * getParameter resolves ids against its own parameters first, then the coefficients, then the
 * base. On each worker pass, process advances "Signature Time" from the 100-ns system clock and
 * then runs the send cycle. When the clock's 100-ms window matches "Send Mode Moment", it builds a
 * signed load message with flags and hands it to the engine for the target the send mode names.
 * The main thread sets and reads the load through setLoad and getLoad under the emulation's lock.
 */
#include "emulation/kd28_emulation.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "devices/kd28_coefficients.h"

namespace {

constexpr uint64_t kClockStepTicks = 50000;  // 5 ms
// emulationClockTicks counts 100-ns ticks, so one millisecond is 10000 ticks; this constant must
// match that clock.
constexpr uint64_t kTicksPerMs = 10000;
// Each send period is cut into 100-ms windows, and sending is tied to a window rather than an
// exact millisecond.
constexpr uint32_t kSendWindowMs = 100;

}  // namespace

std::ostream& operator<<(std::ostream& os, Kd28SendMode mode)
{
    switch (mode) {
    case Kd28SendMode::NONE: return os << "NONE";
    case Kd28SendMode::UNICAST: return os << "UNICAST";
    case Kd28SendMode::MULTICAST: return os << "MULTICAST";
    case Kd28SendMode::BROADCAST: return os << "BROADCAST";
    }
    // Reached for a decoded value outside the enumerators, e.g. 7.
    return os << "UNKNOWN";
}

std::ostream& operator<<(std::ostream& os, Kd28Error error)
{
    // Only 0 has a name, so every real error code prints as UNKNOWN.
    return os << (error == Kd28Error::NONE ? "NONE" : "UNKNOWN");
}

Kd28Emulation::Kd28Emulation(uint32_t mvuid, uint16_t socketPort)
    : MvpDeviceEmulation(mvuid, socketPort),
      errorCode(0x00000000, "Error"),
      adjustmentCounter(0x0F000000, "Adjustment Counter"),
      capacity(0x16000001, "Capacity"),
      loadPeriodically(0x29000008, "Load Periodically"),
      checksum(0x0F000001, "Checksum"),
      unit(0x16000000, "Unit"),
      socBattery(0x0A000005, "SOC (Battery)"),
      division(0x16000002, "Division"),
      firmwareVersionLegalyRelevant(0x0B000000, "Firmware Version Legaly Relevant"),
      firmwareVersionLegalyNotRelevant(0x0B000001, "Firmware Version Legaly Not Relevant"),
      hardwareVersion(0x0B000002, "Hardware Version"),
      unicastId(0x0C000001, "Unicast ID (Send Mode)"),
      groupId(0x0C000002, "Group Id (Send Mode)"),
      sendMode(0x0C000000, "Send Mode"),
      signatureTime(0x0C000003, "Signature Time"),
      // A client's zero write (the proxy's zero set) takes the load to 0.
      zeroIndication(0x29000005, "Zero Indication", [this](uint8_t&) { load.value = 0; }),
      motionIndication(0x29000006, "motion indication"),
      sendModePeriod(0x0C000004, "Send Mode Period"),
      sendModeMoment(0x0C000005, "Send Mode Moment"),
      load(0x29000004, "load"),
      temperature(0x29000000, "Temperature"),
      initialZero(0x29000001, "Initial Zero"),
      zero(0x29000002, "Zero"),
      unroundedLoad(0x29000003, "Unrounded Load"),
      supplyVoltage(0x28000001, "Suppy Voltage"),
      thermometerVoltage(0x28000003, "Thermometer Voltage"),
      bridgeVoltage(0x28000005, "Bridge Voltage"),
      referenceVoltage(0x28000007, "Reference Voltage"),
      V0(0x15000000, "V0"),
      operatingTime(0x1E000000, "Operating Time"),
      minTemperature(0x1E000001, "Min Temperatur"),
      maxTemperature(0x1E000002, "Max Temperatur"),
      maxLoad(0x1E000003, "Max Load"),
      weighings0To25(0x1E000004, "Weighings in 0% - 25% Fullscale"),
      weighings25To50(0x1E000005, "Weighings in 25% - 50% Fullscale"),
      weighings50To75(0x1E000006, "Weighings in 50% - 75% Fullscale"),
      weighings75To100(0x1E000007, "Weighings in 75% - 100% Fullscale"),
      weighingsOver100(0x1E000008, "Weighings over 100% Fullscale"),
      lastClockTicks(emulationClockTicks())
{
    // Coefficients are appended in table order; their values stay at the Parameter defaults.
    for (const Kd28CoefficientId& entry : KD28_FLOAT_COEFFICIENTS) {
        coefficients.emplace_back(entry.id, entry.name);
    }
    errorCode.value = Error::NONE;
    adjustmentCounter.value = 1;
    capacity.value = 10000;
    loadPeriodically.value = {};
    checksum.value = 0x1234;
    unit.value = 0;
    socBattery.value = 77;
    // With capacity 10000 and division 50, minload holds below 500 and overload above 10450 (10000
    // + 9 * 50), which equals the maxLoad default.
    division.value = 50;
    firmwareVersionLegalyRelevant.value = 0x01000000;
    firmwareVersionLegalyNotRelevant.value = 0x01010010;
    hardwareVersion.value = 0x01000001;
    unicastId.value = 0;
    sendMode.value = SendMode::NONE;
    signatureTime.value = 0;
    zeroIndication.value = 1;
    motionIndication.value = 0;
    // A 500-ms period with moment 0 sends in window 0 of every 500 ms of signature time.
    sendModePeriod.value = 500;
    sendModeMoment.value = 0;
    load.value = 0;
    unroundedLoad.value = 0.0f;
    operatingTime.value = 0;
    minTemperature.value = 17.0f;
    maxTemperature.value = 25.0f;
    maxLoad.value = 10450;
    weighings0To25.value = 7;
    weighings25To50.value = 13;
    weighings50To75.value = 3;
    weighings75To100.value = 9;
    weighingsOver100.value = 1;
}

Kd28Emulation::~Kd28Emulation()
{
    stop();
}

mvp::ParameterBase* Kd28Emulation::getParameter(uint32_t id)
{
    // Own parameters are searched first, so id 0 resolves to errorCode and never to the base's
    // error.
    for (mvp::ParameterBase* own : std::initializer_list<mvp::ParameterBase*>{
             &errorCode, &adjustmentCounter, &capacity, &loadPeriodically, &checksum, &unit, &socBattery, &division,
             &firmwareVersionLegalyRelevant, &firmwareVersionLegalyNotRelevant, &hardwareVersion, &unicastId,
             &groupId, &sendMode, &signatureTime, &zeroIndication, &motionIndication, &sendModePeriod,
             &sendModeMoment, &load, &temperature, &initialZero, &zero, &unroundedLoad, &supplyVoltage,
             &thermometerVoltage, &bridgeVoltage, &referenceVoltage, &V0, &operatingTime, &minTemperature,
             &maxTemperature, &maxLoad, &weighings0To25, &weighings25To50, &weighings50To75, &weighings75To100,
             &weighingsOver100}) {
        if (own->getId() == id) {
            return own;
        }
    }
    for (mvp::Parameter<float>& coefficient : coefficients) {
        if (coefficient.getId() == id) {
            return &coefficient;
        }
    }
    // Any id found neither here nor in the coefficients goes to the base, which throws "Parameter
    // Unknown" for ids it lacks.
    return MvpDeviceEmulation::getParameter(id);
}

void Kd28Emulation::process()
{
    // The clock is advanced first, so isSendDue judges the window by the current time.
    advanceSignatureTime(emulationClockTicks());
    sendModeStep(errorCode.value);
    MvpDeviceEmulation::process();
}

uint32_t Kd28Emulation::msUntilOwnWork() const
{
    const uint32_t period = sendModePeriod.value;
    // Modes above BROADCAST never send, so for them nothing is due either.
    if (period == 0 || sendMode.value == SendMode::NONE || sendMode.value > SendMode::BROADCAST) {
        return MorvikComCpp::NOTHING_DUE;  // nothing to send
    }
    // The moment is capped at the period here without touching the stored value. For example,
    // period 500 and moment 250 give window 2, which covers positions 200 to 299.
    const uint32_t window = std::min(sendModeMoment.value, period) / kSendWindowMs;
    const uint32_t position = signatureTime.value % period;
    if (position / kSendWindowMs == window) {
        // Inside the window, the wait is until the window closes: position 230 gives 300 - 230 =
        // 70 ms.
        return (window + 1) * kSendWindowMs - position;
    }
    const uint32_t start = window * kSendWindowMs;
    // Outside the window, the wait is until its start, wrapping into the next period: position 120
    // waits 80 ms, and position 400 waits 200 + 500 - 400 = 300 ms.
    return start > position ? start - position : start + period - position;
}

void Kd28Emulation::advanceSignatureTime(uint64_t nowTicks)
{
    // lastClockTicks is only moved back here; the signature time is kept.
    if (nowTicks < lastClockTicks) {
        lastClockTicks = nowTicks;  // the clock went back: run on from here
        return;
    }
    // The test is strict, so more than 5 ms must have passed before any time is added.
    if (nowTicks > lastClockTicks + kClockStepTicks) {
        // For example, 73456 ticks give 7 whole ms; lastClockTicks then moves 70000 ticks, and the
        // 3456 left over count in the next step.
        const uint64_t wholeMs = (nowTicks - lastClockTicks) / kTicksPerMs;
        signatureTime.value += static_cast<uint32_t>(wholeMs);
        lastClockTicks += wholeMs * kTicksPerMs;
    }
}

bool Kd28Emulation::isSendDue()
{
    // The stored moment is clamped to the period and written back to the parameter.
    if (sendModeMoment.value > sendModePeriod.value) {
        sendModeMoment.value = sendModePeriod.value;
    }
    if (sendModePeriod.value == 0) {
        return false;  // no period, no message
    }
    // Period 500 with signatureTime 12345 gives 12345 % 500 = 345, which is window 3.
    const uint32_t position = (signatureTime.value % sendModePeriod.value) / kSendWindowMs;
    const uint32_t moment = sendModeMoment.value / kSendWindowMs;
    // Any pass outside the moment's window arms the next send. Inside the window, only the first
    // pass sends and then disarms, so staying in the window sends once.
    if (position != moment) {
        sendArmed = true;
        return false;
    }
    if (sendArmed) {
        sendArmed = false;
        return true;
    }
    return false;
}

uint8_t Kd28Emulation::computeFlags(Error error) const
{
    // Widening to 64 bits keeps capacity + 9 * division from overflowing.
    const int64_t value = load.value;
    const int64_t step = division.value;
    uint8_t flags = 0;
    if (motionIndication.value != 0) flags |= KD28_FLAG_MOTION;
    if (value == 0) flags |= KD28_FLAG_ZERO;
    if (error != Error::NONE) flags |= KD28_FLAG_ERROR;
    // With the defaults, a load of 10451 is overload and 10450 is not.
    if (value > static_cast<int64_t>(capacity.value) + 9 * step) flags |= KD28_FLAG_OVERLOAD;
    if (value < 0) flags |= KD28_FLAG_UNDERLOAD;
    // A negative load sets both underload and minload; 499 with division 50 sets only minload.
    if (value < 10 * step) flags |= KD28_FLAG_MINLOAD;
    return flags;
}

uint16_t Kd28Emulation::computeSignature(Error error)
{
    const uint8_t flags = computeFlags(error);
    Kd28SignedFields fields;
    fields.mvuid = mvuid;
    fields.adjustmentCounter = adjustmentCounter.value;
    fields.unit = unit.value;
    fields.division = division.value;
    fields.capacity = capacity.value;
    fields.checksum = checksum.value;
    // Milliseconds become whole seconds: 12345 ms signs as 12.
    fields.timeSeconds = signatureTime.value / 1000u;
    // An error code replaces the load in the signed field, just as it does in the sent message.
    fields.loadOrError = error != Error::NONE ? static_cast<uint32_t>(error) : static_cast<uint32_t>(load.value);
    fields.zero = (flags & KD28_FLAG_ZERO) != 0 ? 1 : 0;
    fields.motion = motionIndication.value;  // as stored: a value other than 0 or 1 spoils the signature
    fields.error = (flags & KD28_FLAG_ERROR) != 0 ? 1 : 0;
    fields.overload = (flags & KD28_FLAG_OVERLOAD) != 0 ? 1 : 0;
    fields.underload = (flags & KD28_FLAG_UNDERLOAD) != 0 ? 1 : 0;
    fields.minload = (flags & KD28_FLAG_MINLOAD) != 0 ? 1 : 0;
    return kd28Signature(fields);
}

void Kd28Emulation::sendModeStep(Error error)
{
    // isSendDue is evaluated first on every pass, even with mode NONE, so the arming keeps
    // following the clock.
    if (!isSendDue() || sendMode.value == SendMode::NONE) {
        return;
    }
    MvpWriteArgs args;
    switch (sendMode.value) {
    case SendMode::UNICAST:
        args.targetMvuid = unicastId.value;
        args.targetGroup = 0;
        break;
    case SendMode::MULTICAST:
        args.targetMvuid = 0;
        // Only the low 8 bits of the group id address the group.
        args.targetGroup = static_cast<uint8_t>(groupId.value & 0xFFu);
        break;
    case SendMode::BROADCAST:
        args.targetMvuid = 0;
        args.targetGroup = 0;
        break;
    default:
        return;  // a mode above 3 names no target
    }
    const uint32_t loadOrError =
        error != Error::NONE ? static_cast<uint32_t>(error) : static_cast<uint32_t>(load.value);
    // Signature and flags are both computed from the same error and the current values, so they
    // describe the same load.
    const Kd28LoadValue value = makeKd28LoadValue(loadOrError, computeSignature(error), computeFlags(error));
    // Receivers get the message as a write to the "Load Periodically" parameter's group and index.
    args.group = loadPeriodically.getGroup();
    args.index = loadPeriodically.getIndex();
    args.length = static_cast<uint8_t>(value.size());
    std::copy(value.begin(), value.end(), args.data);
    // A zero timeout with zero answers means the sender waits for no reply.
    args.answerTimeoutMs = 0;
    args.answerCount = 0;
    engine.sendData(&args);
}

int32_t Kd28Emulation::roundLoad(int32_t value, uint8_t division)
{
    if (division == 0) {
        return value;  // no step to round to
    }
    const int64_t d = division;
    // h is half a step with integer division: 25 for 50, and 2 for 5.
    const int64_t h = d / 2;
    const int64_t v = value;
    int64_t rounded = 0;
    // Values within half a step of zero stay 0, e.g. -25 to 25 for a division of 50. Otherwise,
    // with 50, 74 rounds to 50, 75 to 100, and -75 to -100.
    if (2 * v > d) {
        rounded = (v + h) / d * d;
    } else if (2 * v < -d) {
        rounded = (v - h) / d * d;
    }
    // Rounding up at the ends of the range would leave it: take the step inside instead.
    if (rounded > std::numeric_limits<int32_t>::max()) rounded -= d;
    if (rounded < std::numeric_limits<int32_t>::min()) rounded += d;
    return static_cast<int32_t>(rounded);
}

void Kd28Emulation::setLoad(int32_t value)
{
    // The worker reads load during its pass under this same lock, so both fields change together.
    const auto lock = lockValues();
    const int32_t rounded = roundLoad(value, division.value);
    // When both the unrounded and the rounded value are unchanged, the parameters are left
    // untouched.
    if (static_cast<float>(value) == unroundedLoad.value && load.value == rounded) {
        return;
    }
    // As a float, values above 2^24 lose precision: 16777217 is stored as 16777216.
    unroundedLoad.value = static_cast<float>(value);
    load.value = rounded;
}

int32_t Kd28Emulation::getLoad() const
{
    const auto lock = lockValues();
    return load.value;
}
