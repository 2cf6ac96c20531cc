#include "devices/kd60.h"

#include <cstdlib>
#include <utility>

#include "devices/mvuid.h"
#include "protocol/morvik_com.h"
#include "protocol/pm_exception.h"
#include "protocol/time.h"

namespace {

constexpr uint32_t id(uint8_t group, uint32_t index)
{
    return mvp::makeParameterId(group, index);
}

constexpr uint64_t kSignatureTimeRefreshUs = 5'000'000;
// After a signature time write went unanswered: the engine waits one more answer time-out for its late
// answer before another write of the time goes out.
constexpr uint64_t kSignatureTimeAgainUs = uint64_t{MvpDevice::ANSWER_TIMEOUT_MS} * 1000 + 100'000;
// The sensor counts its signature time on by itself and a signature passes one second off: a wall clock
// set back or forward by more than this since the last write puts the sensor's seconds off the server's.
constexpr int64_t kWallClockStepUs = 500'000;

// Values below 1 arrive in tenths of the gravity constant's unit.
void onGravityReceived(float& value)
{
    if (value < 1.0f) {
        value = static_cast<float>(static_cast<double>(value) * 10.0);
    }
}

}  // namespace

// --- adjustment and service lists --------------------------------------------------------------------

Kd60AdjustmentList::Kd60AdjustmentList(MvpDevice& device)
    : minMeasurementPoints(id(0x14, 0x04), "minMeasurementPoints"), device(device)
{
    auto addFloat = [this](uint32_t parameterId, std::string name, mvp::Parameter<float>::Callback onChange = {}) {
        floats.emplace_back(parameterId, std::move(name), std::move(onChange));
        order.push_back(&floats.back());
        return &floats.back();
    };
    addFloat(id(0x14, 0x02), "startMeasurementOffset");
    addFloat(id(0x14, 0x03), "endMeasurementOffset");
    order.push_back(&minMeasurementPoints);

    const char* group15[] = {"sensitivityFactorTube1", "sensitivityFactorTube2", "sensitivityFactorTube3",
                             "sensitivityFactorTube4", "sensitivityFactorTube5", "sensitivityFactor",
                             "ga", "go", "v0", "v1", "v2", "v3"};
    for (uint32_t position = 0; position < std::size(group15); ++position) {
        const std::string name = group15[position];
        const bool gravity = name == "ga" || name == "go";
        auto* parameter = addFloat(id(0x15, position), name, gravity ? onGravityReceived : nullptr);
        if (name == "sensitivityFactor") sensitivity = parameter;
        if (name == "ga") gravityA = parameter;
        if (name == "go") gravityO = parameter;
    }
    for (uint32_t r = 0; r < 4; ++r) {
        for (uint32_t c = 0; c < 4; ++c) {
            addFloat(id(0x16, 4 * r + c), "staticS" + std::to_string(r) + std::to_string(c));
        }
    }
    for (uint32_t c = 0; c < 2; ++c) {  // column by column
        for (uint32_t r = 0; r < 4; ++r) {
            addFloat(id(0x17, 4 * c + r), "dynamicS" + std::to_string(r) + std::to_string(c));
        }
    }
    for (uint32_t n = 1; n <= 5; ++n) {
        for (uint32_t r = 0; r < 2; ++r) {
            for (uint32_t c = 0; c < 2; ++c) {
                addFloat(id(0x19, 4 * (n - 1) + 2 * r + c),
                         "tube" + std::to_string(n) + "E" + std::to_string(r) + std::to_string(c));
            }
        }
    }
    for (uint32_t position = 0; position <= 10; ++position) {
        addFloat(id(0x18, position), "sensitivityInDrivingDirectionPos" + std::to_string(position));
    }
}

mvp::ParameterBase* Kd60AdjustmentList::find(uint32_t parameterId)
{
    for (mvp::ParameterBase* parameter : order) {
        if (parameter->getId() == parameterId) {
            return parameter;
        }
    }
    return nullptr;
}

mvp::ParameterBase* Kd60AdjustmentList::find(const std::string& name)
{
    for (mvp::ParameterBase* parameter : order) {
        if (parameter->getName() == name) {
            return parameter;
        }
    }
    return nullptr;
}

mvp::Parameter<float>* Kd60AdjustmentList::findFloat(const std::string& name)
{
    for (auto& parameter : floats) {
        if (parameter.getName() == name) {
            return &parameter;
        }
    }
    return nullptr;
}

void Kd60AdjustmentList::readAll()
{
    device.queueReadAll(order, busy);
}

Kd60ServiceList::Kd60ServiceList(MvpDevice& device) : device(device)
{
    values.emplace_back(id(0x29, 0x00), "temperature");
    values.emplace_back(id(0x29, 0x01), "initialZero");
    values.emplace_back(id(0x29, 0x02), "zero");
    values.emplace_back(id(0x29, 0x03), "staticLoad");
    values.emplace_back(id(0x28, 0x01), "supplyVoltage");
    for (uint32_t n = 1; n <= 5; ++n) {
        values.emplace_back(id(0x28, 0x04 + 3 * (n - 1)), "outputTube" + std::to_string(n));
    }
    values.emplace_back(id(0x28, 0x13), "outputAllTubes");
    for (uint32_t n = 1; n <= 5; ++n) {
        values.emplace_back(id(0x28, 0x02 + 3 * (n - 1)), "outputAdTube" + std::to_string(n));
    }
    values.emplace_back(id(0x28, 0x12), "referenceVoltage");
}

mvp::Parameter<float>* Kd60ServiceList::find(uint32_t parameterId)
{
    for (auto& parameter : values) {
        if (parameter.getId() == parameterId) {
            return &parameter;
        }
    }
    return nullptr;
}

mvp::Parameter<float>* Kd60ServiceList::find(const std::string& name)
{
    for (auto& parameter : values) {
        if (parameter.getName() == name) {
            return &parameter;
        }
    }
    return nullptr;
}

void Kd60ServiceList::readAll()
{
    if (busy) {
        return;
    }
    busy = true;
    for (auto& parameter : values) {
        device.queueRead(parameter);
    }
    device.queueCall([this] { busy = false; });
}

// --- Kd60 --------------------------------------------------------------------------------------------

Kd60::Kd60(uint32_t mvuid, MorvikComCpp& engine)
    : MvpDevice(mvuid, engine),
      clock(nowMicros),
      steadyClock(steadyMicros),
      adjustmentCounter(id(0x0F, 0x00), "adjustmentCounter"),
      firmwareChecksum(id(0x0F, 0x01), "firmware Checksum"),
      division(id(0x14, 0x00), "division"),
      firmwareVersion(id(0x0B, 0x00), "firmwareVersion"),
      hardwareVersion(id(0x0B, 0x01), "hardwareVersion"),
      unicastId(id(0x0C, 0x01), "unicastId"),
      sendMode(id(0x0C, 0x00), "sendMode"),
      signatureTime(id(0x0C, 0x03), "signatureTime"),
      curveCounter(id(0x0A, 0x04), "curveCounter"),
      speed(id(0x29, 0x07), "speed"),
      operationState(id(0x0A, 0x03), "operationState"),
      zeroIndication(id(0x29, 0x05), "zeroIndication"),
      syncTime(id(0x0A, 0x05), "syncTime", [this](Kd60TimeParamUs& value) { onSyncTimeReceived(value); }),
      timeStampOfMeasurement(id(0x29, 0x06), "timeStampOfMeasurement",
                             [this](Kd60TimeParamUs& value) { onTimeStampReceived(value); }),
      dynamicLoad(id(0x29, 0x04), "dynamicLoad",
                  [this](Kd60DynamicLoadWithSignature& value) { onDynamicLoadReceived(value); }),
      sendTubeDistribution(id(0x0A, 0x06), "sendTubeDistribution"),
      tubeDistribution(id(0x29, 0x08), "tubedistribution",
                       [this](std::array<uint8_t, 5>& value) { onTubeDistributionReceived(value); }),
      numberOfTubes(id(0x14, 0x01), "numberOfTubes"),
      softwareReset(id(0x0A, 0x00), "softwareReset"),
      serviceList(*this),
      adjustmentList(*this)
{
    if (mvuid >> 24 != DEVICE_TYPE) {
        throw PmException("This MVUID is not a KD 60");
    }
    enterState(INIT);
}

Kd60::~Kd60() = default;

void Kd60::setClock(Kd60Clock newClock)
{
    clock = std::move(newClock);
}

void Kd60::setSteadyClock(Kd60Clock newClock)
{
    steadyClock = std::move(newClock);
    // What was timed on the clock replaced counts from its own start: it is timed anew.
    heardSince = 0;
    lastDropSent = 0;
    lastSignatureTimeWrite = steadyNow();
    signatureTimeWritten = now();
}

mvp::ParameterBase& Kd60::getParameter(uint32_t parameterId)
{
    mvp::ParameterBase* own[] = {&adjustmentCounter, &firmwareChecksum, &division, &firmwareVersion,
                                 &hardwareVersion, &unicastId, &sendMode, &signatureTime, &curveCounter,
                                 &speed, &operationState, &zeroIndication, &syncTime, &timeStampOfMeasurement,
                                 &dynamicLoad, &sendTubeDistribution, &tubeDistribution, &numberOfTubes,
                                 &softwareReset};
    for (mvp::ParameterBase* parameter : own) {
        if (parameter->getId() == parameterId) {
            return *parameter;
        }
    }
    if (mvp::ParameterBase* parameter = adjustmentList.find(parameterId)) {
        return *parameter;
    }
    if (mvp::ParameterBase* parameter = serviceList.find(parameterId)) {
        return *parameter;
    }
    return MvpDevice::getParameter(parameterId);
}

void Kd60::enterState(State next)
{
    switch (next) {
    case INIT:
        initializeParameters();
        break;
    case WAIT_OPERATIONAL:
        askWhetherOperational(setUps, false);
        break;
    case READY:
        clearTubeDistributions();
        break;
    }
    state = next;
}

void Kd60::initializeParameters()
{
    const uint32_t setUp = ++setUps;
    dropQueuedReads(operationState);  // an older wait's: it is over
    queueWrite(multicastGroup, 1);
    readUntilAnswered(adjustmentCounter, setUp, false);
    readUntilAnswered(firmwareChecksum, setUp, false);
    readUntilAnswered(division, setUp, false);
    queueRead(stackVersion);
    queueRead(firmwareVersion);
    queueRead(hardwareVersion);
    readUntilAnswered(numberOfTubes, setUp, false);
    queueWrite(unicastId, engine.getOwnMvuid());
    queueWrite(sendMode, 1);
    queueWrite(sendTubeDistribution, 1);
    // From here on the sensor sends what it detects. What it holds beyond what it sent here since its
    // clock started was made unheard: the count is read before anything clears it.
    beginCounting();
    queueCountRead(setUp);
    queueSignatureTime([this, setUp] { onSetUpDone(setUp); });
}

void Kd60::beginCounting()
{
    // The vehicles counted take their place in the order of its passages: after those of its old clock,
    // before those heard from now on. A drop would clear the count: it waits for the read.
    if (unheard != Unheard::Counting) {
        noteUncounted();
        stampsWhileCounting = 0;
        loadsWhileCounting = 0;
    }
    unheard = Unheard::Counting;
}

void Kd60::queueCountRead(uint32_t setUp)
{
    queueRead(curveCounter, [this, setUp] { onDetectionCountRead(setUp, true); },
              [this, setUp](mvp_error_t) { onDetectionCountRead(setUp, false); });
}

void Kd60::onDetectionCountRead(uint32_t setUp, bool read)
{
    if (setUp != setUps) {
        return;  // a newer set-up reads it again
    }
    // A speed that reached it meanwhile (sent before its restart was seen) took its oldest detection:
    // that vehicle crossed it all the same.
    const uint32_t made = (read ? curveCounter.value : 0) + loadsWhileCounting;
    const uint32_t unsent = made > stampsWhileCounting ? made - stampsWhileCounting : 0;
    unheard = read ? Unheard::Counted : Unheard::Unknown;
    placeUncounted(read ? unsent : 0);
    if (dropOwed) {
        dropOwed = false;
        clearTubeDistributions();
    }
}

// The sensor signs with this time: it is the PC's as the write goes out, not when it was queued (a queue
// that waits would put every signature that much behind), and the refresh runs from then.
void Kd60::queueSignatureTime(MvpRequest::Done done)
{
    lastSignatureTimeWrite = steadyNow();
    signatureTimeWritten = now();
    // A write that goes unanswered is not sent again with its seconds, which would be behind by then:
    // the sensor keeps the time it had, or took this one, and a fresh one goes out as soon as the engine
    // no longer waits for this one's answer. A set-up goes on meanwhile.
    MvpRequest::Failed failed = [this, done](mvp_error_t) {
        // Both clocks alike, or the refresh would take the shift for a step of the wall clock.
        const uint64_t sooner = kSignatureTimeRefreshUs - kSignatureTimeAgainUs;
        lastSignatureTimeWrite = steadyNow() - sooner;
        signatureTimeWritten = now() - sooner;
        if (done) {
            done();
        }
    };
    MvpRequest request = MvpRequest::makeWriteAtSend(
        signatureTime,
        [this] {
            lastSignatureTimeWrite = steadyNow();
            signatureTimeWritten = now();
            return static_cast<uint32_t>(signatureTimeWritten / 1000);
        },
        std::move(done), std::move(failed));
    request.sendAgainOnTimeout = false;
    queueRequest(std::move(request));
}

void Kd60::setUpAgain()
{
    MvpDevice::setUpAgain();
    startClockAnew(true);
    enterState(INIT);
}

void Kd60::onSetUpDone(uint32_t setUp)
{
    // A set-up overtaken by a restart: the newer one, queued behind, starts the wait (one wait, one
    // chain of reads).
    if (setUp == setUps) {
        enterState(WAIT_OPERATIONAL);
    }
}

// Unknown, these would keep every signature of the sensor from passing (it would never become ready)
// or every tube share from being kept: a refused read is asked again at the pace until it is answered.
void Kd60::readUntilAnswered(mvp::ParameterBase& parameter, uint32_t setUp, bool paced)
{
    MvpRequest::Failed again = [this, &parameter, setUp](mvp_error_t) {
        if (setUp == setUps) {  // else a newer set-up reads it itself
            readUntilAnswered(parameter, setUp, true);
        }
    };
    if (paced) {
        queueReadPaced(parameter, {}, std::move(again));
    } else {
        queueRead(parameter, {}, std::move(again));
    }
}

void Kd60::askWhetherOperational(uint32_t setUp, bool paced)
{
    MvpRequest::Done answered = [this, setUp] { onOperationStateRead(setUp); };
    // A read that fails (an error answer, or a send the engine refused) does not end the wait: the
    // sensor is asked again at the same pace as after "not operational", or it would wait for good.
    MvpRequest::Failed failed = [this, setUp](mvp_error_t) {
        if (isWaitOf(setUp)) {
            askWhetherOperational(setUp, true);
        }
    };
    // A sensor out of service is asked again at its pace, not at the pace its link answers.
    if (paced) {
        queueReadPaced(operationState, std::move(answered), std::move(failed));
    } else {
        queueRead(operationState, std::move(answered), std::move(failed));
    }
}

void Kd60::onOperationStateRead(uint32_t setUp)
{
    if (!isWaitOf(setUp)) {
        return;  // the sensor restarted meanwhile: its set-up runs again and asks anew
    }
    if (operationState.value == 1) {
        enterState(READY);
        return;
    }
    askWhetherOperational(setUp, true);
}

void Kd60::process()
{
    // Periods and time-outs run on the steady clock: a wall clock set back or forward moves none of them.
    const uint64_t current = steadyNow();
    if (heardSince == 0) {
        heardSince = current;
    }
    // The sensor counts its signature time on from the value it was given. One that reached it late
    // (sent again after a lost write, or queued behind one, as when it restarts with a write under
    // way) puts all its signatures off, its clock stamps' too: so the refresh runs from the set-up
    // on, not only once the stamps made it ready, or it would never get there.
    // A step of the wall clock puts them off too: the new time goes out at once.
    const auto wallSince = static_cast<int64_t>(now() - signatureTimeWritten);
    const auto steadySince = static_cast<int64_t>(current - lastSignatureTimeWrite);
    const bool wallStepped = std::abs(wallSince - steadySince) > kWallClockStepUs;
    if (state == READY && (lastSignatureTimeWrite + kSignatureTimeRefreshUs < current || wallStepped)) {
        queueSignatureTime({});
    }
    if (isReady()) {
        timeOutTubeDistributions(current);
    }
    // A record waits for a load or its shares on the steady clock, also when the sensor restarted.
    timeOutWaitingRecord(current);
    noteSigningValues();
    MvpDevice::process();
    noteSigningValues();  // a new adjustment's counter goes out in the queue step
}

std::string Kd60::getModelName() const
{
    switch (getMvuid() >> 16) {
    case 0xC901:
        return "Standard";
    case 0xC902:
        return "Medium";
    case 0xC903:
        return "Large";
    default:
        return MvpDevice::getModelName();
    }
}

std::string Kd60::getClassName() const
{
    return "KD 60";
}

uint16_t Kd60::getSerialNumber() const
{
    return static_cast<uint16_t>(getMvuid() & 0xFFFFu);
}

uint32_t Kd60::getError() const
{
    return error.value;
}

uint32_t Kd60::getMvuid() const
{
    return MvpDevice::getMvuid();
}

std::string Kd60::getMvuidText() const
{
    return MvpDevice::getMvuidText();
}

uint32_t Kd60::getAdjustmentCounter() const
{
    return adjustmentCounter.value;
}

uint32_t Kd60::getChecksum() const
{
    return firmwareChecksum.value;
}

uint32_t Kd60::getDivision() const
{
    return division.value;
}

uint32_t Kd60::getUnit() const
{
    return PM_UNIT_KILOGRAM;
}

bool Kd60::isInitialized() const
{
    return state != INIT;
}

bool Kd60::isReady() const
{
    return state == READY && syncCount >= 4;
}

void Kd60::reset()
{
    sendWrite(softwareReset, nullptr, true);
}

bool Kd60::reservedFlag() const
{
    return false;
}

uint32_t Kd60::getModelNumber() const
{
    return 60;
}

std::string Kd60::getFirmwareVersionText() const
{
    return packedVersionToString(firmwareVersion.value);
}

std::string Kd60::getHardwareVersionText() const
{
    return packedVersionToString(hardwareVersion.value);
}

std::string Kd60::getMvpVersionText() const
{
    return getStackVersionText();
}

void Kd60::readAdjustment()
{
    adjustmentList.readAll();
}

void Kd60::readServiceParameters()
{
    queueRead(adjustmentList.ga());
    queueRead(adjustmentList.go());
    serviceList.readAll();
}

MvpOutcome Kd60::setDivision(uint32_t value)
{
    return writeAsked(division, value);
}

MvpOutcome Kd60::setSensitivityFactor(float value)
{
    return writeAsked(adjustmentList.sensitivityFactor(), value);
}

std::vector<const mvp::ParameterBase*> Kd60::adjustmentShown() const
{
    std::vector<const mvp::ParameterBase*> shown{&adjustmentCounter, &division, &numberOfTubes};
    shown.insert(shown.end(), adjustmentList.all().begin(), adjustmentList.all().end());
    return shown;
}

MvpOutcome Kd60::finishAdjustment(const MvpAskedValues& asked, uint32_t counter)
{
    AdjustmentWrites writes;
    writes.settings = {&division, &numberOfTubes};
    writes.list = &adjustmentList.all();
    writes.listBusy = &adjustmentList.busy;
    writes.counterParameter = &adjustmentCounter;
    writes.counter = counter;
    writes.resetOnFailure = true;
    writes.shown = adjustmentShown();
    return queueAdjustment(*this, writes, asked);
}

MvpOutcome Kd60::adjustByRights(const MvpAskedValues& asked, std::optional<uint32_t> counter)
{
    AdjustmentWrites writes;
    writes.settings = {&adjustmentList.sensitivityFactor(), &division};
    writes.counterParameter = &adjustmentCounter;
    writes.counter = counter;
    writes.shown = adjustmentShown();
    return queueAdjustment(*this, writes, asked);
}
