/*
 * Drives one KD 28 scale over its MVP connection: it fills the parameter lists, runs a set-up
 * sequence, takes the loads the scale pushes and checks each load's signature. Control runs
 * through a state machine. The constructor enters INIT, which queues the set-up. Writing the send
 * mode ends the set-up and leads to WAIT_UNTIL_READY, which reads the zero indication until it is
 * answered and then moves to WAIT_FOR_DATA. Every load taken there or later moves to IN_RANGE, and
 * step, called from process, lets a silent scale fall to INTERRUPTION and then GONE. The askings
 * counter and the setUpWaiting flag stop callbacks of an older asking or set-up from acting.
 */
#include "devices/kd28.h"

#include <iostream>
#include <span>
#include <utility>

#include "devices/kd28_coefficients.h"
#include "devices/mvuid.h"
#include "protocol/console_log.h"
#include "protocol/morvik_com.h"
#include "protocol/pm_exception.h"
#include "protocol/time.h"

// --- lists -------------------------------------------------------------------------------------------

mvp::ParameterBase* Kd28ParameterList::find(uint32_t id) const
{
    // A linear search that returns the first parameter with the id; null tells getParameter to try
    // the next list.
    for (mvp::ParameterBase* parameter : parameters) {
        if (parameter->getId() == id) {
            return parameter;
        }
    }
    return nullptr;
}

Kd28AdjustmentList::Kd28AdjustmentList() : V0(0x15000000, "V0")
{
    // The parameters list keeps V0 at its place among the float coefficients: the first
    // KD28_FLOAT_COEFFICIENTS_BEFORE_V0 entries, then V0, then the remaining ones.
    const std::span<const Kd28CoefficientId> coefficients{KD28_FLOAT_COEFFICIENTS};
    for (const Kd28CoefficientId& entry : coefficients.first(KD28_FLOAT_COEFFICIENTS_BEFORE_V0)) {
        parameters.push_back(&floats.emplace_back(entry.id, entry.name));
    }
    parameters.push_back(&V0);
    for (const Kd28CoefficientId& entry : coefficients.subspan(KD28_FLOAT_COEFFICIENTS_BEFORE_V0)) {
        parameters.push_back(&floats.emplace_back(entry.id, entry.name));
    }
}

mvp::Parameter<float>* Kd28AdjustmentList::findFloat(uint32_t id)
{
    // Only the float coefficients are searched, so V0 is never found here.
    for (mvp::Parameter<float>& parameter : floats) {
        if (parameter.getId() == id) {
            return &parameter;
        }
    }
    return nullptr;
}

Kd28ServiceList::Kd28ServiceList()
    : temperature(0x29000000, "Temperature"),
      initialZero(0x29000001, "Initial Zero"),
      zero(0x29000002, "Zero"),
      unroundedLoad(0x29000003, "Unrounded Load"),
      supplyVoltage(0x28000001, "Suppy Voltage"),
      thermometerVoltage(0x28000003, "Thermometer Voltage"),
      bridgeVoltage(0x28000005, "Bridge Voltage"),
      referenceVoltage(0x28000007, "Reference Voltage"),
      batteryVoltage(0x0A000009, "batteryVoltage"),
      externalVoltage(0x0A00000A, "externalVoltage")
{
    parameters = {&temperature,   &initialZero,        &zero,          &unroundedLoad,    &supplyVoltage,
                  &thermometerVoltage, &bridgeVoltage, &referenceVoltage, &batteryVoltage, &externalVoltage};
}

Kd28StatisticList::Kd28StatisticList()
    : operatingTime(0x1E000000, "Operating Time"),
      minTemperature(0x1E000001, "Min Temperatur"),
      maxTemperature(0x1E000002, "Max Temperatur"),
      maxLoad(0x1E000003, "Max Load"),
      weighings0To25(0x1E000004, "Weighings in 0% - 25% Fullscale"),
      weighings25To50(0x1E000005, "Weighings in 25% - 50% Fullscale"),
      weighings50To75(0x1E000006, "Weighings in 50% - 75% Fullscale"),
      weighings75To100(0x1E000007, "Weighings in 75% - 100% Fullscale"),
      weighingsOver100(0x1E000008, "Weighings over 100% Fullscale")
{
    parameters = {&operatingTime,   &minTemperature,  &maxTemperature,   &maxLoad,         &weighings0To25,
                  &weighings25To50, &weighings50To75, &weighings75To100, &weighingsOver100};
}

// --- record ------------------------------------------------------------------------------------------

bool Kd28Record::checkCrc(const Kd28Record& record, uint64_t nowMs)
{
    // A record without a signature or with the error flag never validates, so no hashing is done
    // for it.
    if (record.signature == 0 || record.error != 0) {
        return false;
    }
    Kd28SignedFields fields;
    fields.mvuid = record.mvuid;
    fields.adjustmentCounter = record.adjustmentCounter;
    fields.unit = record.unit;
    fields.division = record.division;
    fields.capacity = record.capacity;
    fields.checksum = record.checksum;
    // The signed load enters the signature as its two's-complement bits.
    fields.loadOrError = static_cast<uint32_t>(record.load);
    fields.zero = record.zero;
    fields.motion = record.motion;
    fields.error = record.error;
    fields.overload = record.overload;
    fields.underload = record.underload;
    fields.minload = record.minload;
    // The PC's second and its two neighbours are tried, allowing one second of drift each way:
    // with t = 1000 the tries are 1000, 1001 and 999; with t = 0, t - 1 wraps to 0xFFFFFFFF in
    // unsigned arithmetic.
    const uint32_t t = kd28SignatureTime(nowMs);
    for (const uint32_t seconds : {t, t + 1u, t - 1u}) {
        fields.timeSeconds = seconds;
        if (kd28Signature(fields) == record.signature) {
            return true;
        }
    }
    return false;
}

// --- construction ------------------------------------------------------------------------------------

Kd28::Kd28(uint32_t mvuid, MorvikComCpp& engine)
    : MvpDevice(mvuid, engine),
      adjustmentCounter(0x0F000000, "Adjustment Counter"),
      capacity(0x16000001, "Capacity"),
      loadPeriodically(0x29000008, "Load Periodically", [this](Kd28LoadValue& value) { takeLoad(value, nowMillis()); }),
      checksum(0x0F000001, "Checksum"),
      unit(0x16000000, "Unit"),
      division(0x16000002, "Division"),
      firmwareVersionLegalyRelevant(0x0B000000, "Firmware Version Legaly Relevant"),
      firmwareVersionLegalyNotRelevant(0x0B000001, "Firmware Version Legaly Not Relevant"),
      hardwareVersion(0x0B000002, "Hardware Version"),
      unicastId(0x0C000001, "Unicast ID (Send Mode)"),
      sendMode(0x0C000000, "Send Mode"),
      signatureTime(0x0C000003, "Signature Time"),
      zeroIndication(0x29000005, "Zero Indication"),
      softwareReset(0x0A000000, "softwareReset"),
      stateOfCharge(0x0A000005, "stateOfCharge")
{
    initLogging();
    // The top byte of the MVUID is the device type; any other type throws before a set-up is
    // queued.
    if (mvuid >> 24 != DEVICE_TYPE) {
        throw PmException("This MVUID is not a KD 28 ");
    }
    // Entering INIT queues the set-up sequence at once.
    enterState(State::INIT, nowMillis());
}

// --- PmScale -----------------------------------------------------------------------------------------

uint32_t Kd28::getError() const { return error.value; }
uint32_t Kd28::getMvuid() const { return MvpDevice::getMvuid(); }
std::string Kd28::getMvuidText() const { return MvpDevice::getMvuidText(); }
std::string Kd28::getClassName() const { return "KD 28"; }

std::string Kd28::getModelName() const
{
    const bool pounds = getUnit() == PM_UNIT_POUND;
    // The upper 16 bits are the type byte and the variant byte: 0xC8030012 gives 0xC803, the "10
    // t" model; an unknown variant falls back to the base name.
    switch (getMvuid() >> 16) {
    case 0xC801: return pounds ? "5000 lb" : "2 t";
    case 0xC802: return pounds ? "7500 lb" : "3 t";
    case 0xC803: return pounds ? "20000 lb" : "10 t";
    case 0xC804: return pounds ? "30000 lb" : "15 t";
    default: return MvpDevice::getModelName();
    }
}

uint32_t Kd28::getAdjustmentCounter() const { return adjustmentCounter.value; }
uint32_t Kd28::getChecksum() const { return checksum.value; }
uint32_t Kd28::getDivision() const { return division.value; }
// Any nonzero unit value counts as pounds.
uint32_t Kd28::getUnit() const { return unit.value != 0 ? PM_UNIT_POUND : PM_UNIT_KILOGRAM; }
// INIT is the only state reported as not initialized, including when retryInitialization sets it
// directly.
bool Kd28::isInitialized() const { return state != State::INIT; }

// GONE follows loads lost for good: nothing that waits on a load may count on the next one there.
bool Kd28::isReady() const
{
    // WAIT_FOR_DATA is not ready either: the scale has answered, but no load has come yet.
    return state == State::IN_RANGE || state == State::INTERRUPTION;
}

void Kd28::reset() { sendWrite(softwareReset, nullptr, true); }
bool Kd28::reservedFlag() const { return true; }
// The low 16 bits of the MVUID: 0xC8030012 gives 18.
uint16_t Kd28::getSerialNumber() const { return static_cast<uint16_t>(getMvuid() & 0xFFFFu); }
uint32_t Kd28::getModelNumber() const { return 28; }
bool Kd28::hasStateOfCharge() const { return true; }
uint8_t Kd28::getStateOfCharge() const { return stateOfCharge.value; }

// --- PmStaticScale -----------------------------------------------------------------------------------

bool Kd28::isLoadValid() const { return loadValid; }
bool Kd28::isZero() const { return record.zero != 0; }
bool Kd28::isSteady() const { return record.motion == 0; }
bool Kd28::isOverload() const { return record.overload != 0; }
bool Kd28::isUnderload() const { return record.underload != 0; }
bool Kd28::isBelowMinLoad() const { return record.minload != 0; }
// After an error record this is still the load of the last record without error, because takeLoad
// returns before storing a load.
int32_t Kd28::getLoad() const { return record.load; }
uint32_t Kd28::getCapacity() const { return capacity.value; }

bool Kd28::isNearZero() const
{
    // The motion flag as received, not a derived steadiness.
    const int64_t band = 3 * static_cast<int64_t>(division.value);
    // The band is three divisions each side, inclusive: a division of 5 accepts -15 to 15; 64 bits
    // keep 3 x division from overflowing.
    return record.motion == 0 && record.load >= -band && record.load <= band;
}

void Kd28::setZero()
{
    // Only one zero write at a time: a request that comes while one is under way is dropped.
    if (zeroBusy) {
        return;
    }
    zeroBusy = true;
    queueWrite(
        zeroIndication, 0,
        [this] {
            zeroBusy = false;
            // With its loads lost the scale may send none: the acknowledgement is all there is to wait for.
            zeroAwaitingLoad = state != State::GONE;
        },
        // A refused zero must not park every later zero request for good: the answer then shows the
        // scale's indication as it stands.
        [this](mvp_error_t) { zeroBusy = false; });
}

// Done only when the write is acknowledged and, unless the scale is GONE, a load has followed it.
bool Kd28::isZeroSetDone() const { return !zeroBusy && !zeroAwaitingLoad; }
std::string Kd28::getMvpVersionText() const { return getStackVersionText(); }

std::string Kd28::getLegallyRelevantFirmwareVersionText() const
{
    return packedVersionToString(firmwareVersionLegalyRelevant.value);
}

std::string Kd28::getLegallyNotRelevantFirmwareVersionText() const
{
    return packedVersionToString(firmwareVersionLegalyNotRelevant.value);
}

std::string Kd28::getHardwareVersionText() const { return packedVersionToString(hardwareVersion.value); }

// --- MvpDevice ---------------------------------------------------------------------------------------

mvp::ParameterBase& Kd28::getParameter(uint32_t id)
{
    // The scale's own parameters come first, then the three lists, then the base class, so an id
    // found twice resolves to the earlier one.
    for (mvp::ParameterBase* own : std::initializer_list<mvp::ParameterBase*>{
             &adjustmentCounter, &capacity, &loadPeriodically, &checksum, &unit, &division,
             &firmwareVersionLegalyRelevant, &firmwareVersionLegalyNotRelevant, &hardwareVersion, &unicastId,
             &sendMode, &signatureTime, &zeroIndication, &softwareReset, &stateOfCharge}) {
        if (own->getId() == id) {
            return *own;
        }
    }
    for (const Kd28ParameterList* list : std::initializer_list<const Kd28ParameterList*>{
             &adjustmentList, &serviceList, &statisticList}) {
        if (mvp::ParameterBase* listed = list->find(id)) {
            return *listed;
        }
    }
    return MvpDevice::getParameter(id);
}

void Kd28::setUpAgain()
{
    // The base set-up runs first; INIT then queues this scale's own set-up again.
    MvpDevice::setUpAgain();
    enterState(State::INIT, nowMillis());
}

void Kd28::process()
{
    // Time-outs and charge reads are dealt with before the base class processes.
    step(nowMillis(), steadyMicros());
    MvpDevice::process();
}

void Kd28::step(uint64_t nowMs, uint64_t steadyUs)
{
    // The state of charge is read at most once per CHARGE_READ_INTERVAL_US; the set-up resets the
    // timer because it reads the charge itself.
    if (steadyUs > lastChargeReadUs + CHARGE_READ_INTERVAL_US) {
        lastChargeReadUs = steadyUs;
        queueRead(stateOfCharge);
    }
    const auto now = static_cast<int64_t>(nowMs);
    switch (state) {
    case State::INIT:
        // Counted from the set-up's first write going out: one still waiting in the queue is not
        // queued a second time.
        if (!setUpWaiting && steadyUs > initStartUs + initTimeoutMs * 1000) {
            enterState(State::INIT, nowMs);
        }
        break;
    case State::WAIT_UNTIL_READY:
    case State::WAIT_FOR_DATA:
        break;
    case State::IN_RANGE:
        // With lastLoadMs at 10000, inRangeTimeoutMs at 1000 and goneTimeoutMs at 5000, the scale
        // turns INTERRUPTION after 11000 ms and GONE after 16000 ms; the signed casts compare the
        // times as signed numbers.
        if (now > static_cast<int64_t>(lastLoadMs + inRangeTimeoutMs)) {
            enterState(State::INTERRUPTION, nowMs);
        }
        break;
    case State::INTERRUPTION:
        if (now > static_cast<int64_t>(lastLoadMs + inRangeTimeoutMs + goneTimeoutMs)) {
            enterState(State::GONE, nowMs);
        }
        break;
    case State::GONE:
        if (now > static_cast<int64_t>(goneEnteredMs + goneTimeoutMs)) {
            // Re-entering GONE only renews goneEnteredMs and clears the flags again; the state is
            // left only by a load through takeLoad or by setUpAgain.
            enterState(State::GONE, nowMs);
        }
        break;
    }
}

// --- state -------------------------------------------------------------------------------------------

void Kd28::enterState(State next, uint64_t nowMs)
{
    switch (next) {
    case State::INIT:
        // Nothing is queued when an earlier set-up's first write is still waiting.
        initializeParameters();
        loadValid = false;
        // takeLoad measures from here the 5 s in which bad signatures are tolerated before INIT is
        // entered again.
        initEnteredMs = nowMs;
        break;
    case State::WAIT_UNTIL_READY:
        // A new asking starts, ending any earlier one.
        askWhetherReady(false);
        break;
    case State::WAIT_FOR_DATA:
    case State::IN_RANGE:
        break;
    case State::INTERRUPTION:
        loadValid = false;
        break;
    case State::GONE:
        loadValid = false;
        zeroAwaitingLoad = false;  // the load it waits for is not coming
        goneEnteredMs = nowMs;
        break;
    }
    state = next;
}

void Kd28::askWhetherReady(bool again)
{
    // One asking at a time: a set-up that ends starts a new one, and the one before it ends (two set-ups
    // under way would otherwise ask twice a pace, each on its own).
    if (!again) {
        endAsking();
    }
    // Each asking captures the counter; once endAsking raises it, the callbacks of older askings
    // do nothing.
    const uint32_t asking = askings;
    MvpRequest::Done ready = [this, asking] {
        if (asking == askings) {
            enterState(State::WAIT_FOR_DATA, nowMillis());
        }
    };
    MvpRequest::Failed notReady = [this, asking](mvp_error_t code) {
        if (asking != askings) {
            return;
        }
        // Only a "not ready" answer is asked again at the slow pace, and only while the scale
        // still waits in WAIT_UNTIL_READY.
        if (code != ZERO_READ_NOT_READY) {
            retryInitialization();  // any other refusal would leave the scale waiting for good
        } else if (state == State::WAIT_UNTIL_READY) {  // else its set-up runs again and asks anew
            askWhetherReady(true);
        }
    };
    if (again) {
        // A scale that is not ready is asked again at its pace, not at the pace its link answers.
        queueReadPaced(zeroIndication, std::move(ready), std::move(notReady));
    } else {
        queueRead(zeroIndication, std::move(ready), std::move(notReady));
    }
}

void Kd28::endAsking()
{
    ++askings;
    // Zero-indication reads still in the queue would answer for the old asking, so they are
    // dropped.
    dropQueuedReads(zeroIndication);
}

void Kd28::retryInitialization()
{
    // The state is set without enterState, so no set-up is queued here; the INIT time-out counted
    // from initStartUs then reruns it through enterState.
    state = State::INIT;
    loadValid = false;
    initStartUs = steadyMicros();
}

void Kd28::initializeParameters()
{
    // setUpWaiting stays true from queueing until the signature-time write goes out.
    if (setUpWaiting) {
        return;  // the one queued has not started yet: it sets the scale up as well
    }
    std::cout << "KD 28 " << getMvuidText() << "init parameter" << std::endl;
    // Raising the asking counter also invalidates a zero-indication asking still under way.
    endAsking();  // the set-up asks anew once through
    initStepFailed = false;
    setUpWaiting = true;
    // Every step shares the failure flag; the send-mode answer reads it at the end.
    const auto markFailed = [this](mvp_error_t) { initStepFailed = true; };
    // The scale signs its loads with this time: it is the PC's as the write goes out.
    queueRequest(MvpRequest::makeWriteAtSend(
        signatureTime,
        [this] {
            // The value is produced as the write goes out: the PC's milliseconds cut to 32 bits,
            // and the INIT time-out starts counting from this moment.
            setUpWaiting = false;
            initStartUs = steadyMicros();
            return static_cast<uint32_t>(nowMillis());
        },
        {}, markFailed));
    for (mvp::ParameterBase* parameter : std::initializer_list<mvp::ParameterBase*>{
             &adjustmentCounter, &checksum, &unit, &capacity, &division, &stackVersion, &hardwareVersion,
             &firmwareVersionLegalyRelevant, &firmwareVersionLegalyNotRelevant, &stateOfCharge}) {
        queueRead(*parameter, {}, markFailed);
    }
    // The scale is told to send its loads to this engine's own MVUID.
    queueWrite(unicastId, engine.getOwnMvuid(), {}, markFailed);
    // The send-mode write is queued last, so its answer is where the whole set-up is judged.
    queueWrite(
        sendMode, 1,
        [this] {
            // A refused step leaves settings unknown or the scale not sending to us: stay in INIT,
            // whose time-out runs the sequence again.
            if (initStepFailed) {
                retryInitialization();
            } else {
                enterState(State::WAIT_UNTIL_READY, nowMillis());
            }
        },
        markFailed);
    // Without this reset, step could queue a second charge read right after the one in the set-up.
    lastChargeReadUs = steadyMicros();
}

// --- loads -------------------------------------------------------------------------------------------

void Kd28::takeLoad(const Kd28LoadValue& value, uint64_t nowMs)
{
    // Loads that come before the scale is set up and ready are ignored.
    if (state == State::INIT || state == State::WAIT_UNTIL_READY) {
        return;
    }
    // The load stays invalid until its signature has been checked.
    loadValid = false;
    zeroAwaitingLoad = false;
    // Byte 6 holds the flags; bytes 0-3 hold the load or the error word and bytes 4-5 the
    // signature, both little-endian.
    const uint8_t flags = value[6];
    record.motion = (flags & KD28_FLAG_MOTION) != 0 ? 1 : 0;
    record.zero = (flags & KD28_FLAG_ZERO) != 0 ? 1 : 0;
    record.error = (flags & KD28_FLAG_ERROR) != 0 ? 1 : 0;
    record.overload = (flags & KD28_FLAG_OVERLOAD) != 0 ? 1 : 0;
    record.underload = (flags & KD28_FLAG_UNDERLOAD) != 0 ? 1 : 0;
    record.minload = (flags & KD28_FLAG_MINLOAD) != 0 ? 1 : 0;

    if (record.error != 0) {
        // An error record still counts as a sign of life and keeps the scale IN_RANGE, but its
        // load stays invalid.
        enterState(State::IN_RANGE, nowMs);
        error.setValue(mvp::loadLittleEndian<uint32_t>(value.data()));
        lastLoadMs = nowMs;
        return;
    }
    error.setValue(0);  // the scale recovered: its error word is over
    record.signature = mvp::loadLittleEndian<uint16_t>(value.data() + 4);
    record.load = mvp::loadLittleEndian<int32_t>(value.data());
    // An unsigned load keeps the scale IN_RANGE, but it never becomes valid.
    if (record.signature == 0) {
        enterState(State::IN_RANGE, nowMs);
        lastLoadMs = nowMs;
        return;
    }
    // The signed fields come from the settings read at set-up, so a setting changed since then
    // makes the signature fail.
    record.mvuid = getMvuid();
    record.adjustmentCounter = adjustmentCounter.value;
    record.unit = unit.value;
    record.division = division.value;
    record.capacity = capacity.value;
    record.checksum = checksum.value;
    loadValid = Kd28Record::checkCrc(record, nowMs);
    enterState(State::IN_RANGE, nowMs);
    lastLoadMs = nowMs;
    // On a bad signature the time is sent again; more than 5 s after INIT was entered the set-up
    // reruns: with initEnteredMs at 20000, a bad load at 24000 only resends the time, while one at
    // 25001 also re-enters INIT.
    if (!loadValid) {
        sendSignatureTime(nowMs);
        if (static_cast<int64_t>(nowMs) > static_cast<int64_t>(initEnteredMs + 5000)) {
            enterState(State::INIT, nowMs);
        }
    }
}

// --- direct writes -----------------------------------------------------------------------------------

void Kd28::sendSignatureTime(uint64_t nowMs)
{
    uint8_t bytes[4];
    // Cut to 32 bits, like the time written in the set-up.
    mvp::storeLittleEndian(static_cast<uint32_t>(nowMs), bytes);
    sendWrite(signatureTime, bytes, true);
}

// --- lists, settings, adjustment ---------------------------------------------------------------------

void Kd28::readAdjustment() { queueReadAll(adjustmentList.getParameters(), adjustmentList.busy); }

void Kd28::readServiceParameters()
{
    // Service values are read only while the scale is ready.
    if (!isReady()) {
        return;
    }
    queueRead(adjustmentList.ga());
    queueRead(adjustmentList.go());
    queueReadAll(serviceList.getParameters(), serviceList.busy);
}

void Kd28::readStatistic() { queueReadAll(statisticList.getParameters(), statisticList.busy); }
MvpOutcome Kd28::setDivision(uint8_t value) { return writeAsked(division, value); }
MvpOutcome Kd28::setCapacity(uint32_t value) { return writeAsked(capacity, value); }
MvpOutcome Kd28::setUnit(uint8_t value) { return writeAsked(unit, value); }
MvpOutcome Kd28::setSensitivityFactor(float value) { return writeAsked(adjustmentList.f3(), value); }

std::vector<const mvp::ParameterBase*> Kd28::adjustmentShown() const
{
    // The adjustment view lists the counter and the three settings first, then the whole
    // adjustment list.
    std::vector<const mvp::ParameterBase*> shown{&adjustmentCounter, &division, &capacity, &unit};
    shown.insert(shown.end(), adjustmentList.getParameters().begin(), adjustmentList.getParameters().end());
    return shown;
}

MvpOutcome Kd28::finishAdjustment(const MvpAskedValues& asked, uint32_t counter)
{
    // Writes the settings and the adjustment list with the new counter, and resets on failure.
    AdjustmentWrites writes;
    writes.settings = {&division, &capacity, &unit};
    writes.list = &adjustmentList.getParameters();
    writes.listBusy = &adjustmentList.busy;
    writes.counterParameter = &adjustmentCounter;
    writes.counter = counter;
    writes.resetOnFailure = true;
    writes.shown = adjustmentShown();
    return queueAdjustment(*this, writes, asked);
}

MvpOutcome Kd28::adjustByRights(const MvpAskedValues& asked, std::optional<uint32_t> counter)
{
    AdjustmentWrites writes;
    // Writes only the four settings, not the list; the counter is optional here and no reset is
    // asked on failure.
    writes.settings = {&adjustmentList.f3(), &division, &capacity, &unit};
    writes.counterParameter = &adjustmentCounter;
    writes.counter = counter;
    writes.shown = adjustmentShown();
    return queueAdjustment(*this, writes, asked);
}
