#pragma once
// Proxy of a KD 60 strip-sensor scale (MVUID type 201). It sets the sensor up to send its detections
// and loads to this server, polls it (at most ten times a second) until it reports itself operational,
// keeps its signature time fresh, holds its parameters, adjustment and service values, and runs the
// passage flow: detections wait for the speed that the StripSensorSupervisor computes from a pair of
// sensors, then for their signed load, and end up in the measurement list (newest first).

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "devices/kd60_passage.h"
#include "devices/mvp_device.h"
#include "devices/pm_scale.h"
#include "protocol/parameter.h"

// The 70 adjustment values, in the order in which they are read and written.
class Kd60AdjustmentList {
public:
    explicit Kd60AdjustmentList(MvpDevice& device);
    Kd60AdjustmentList(const Kd60AdjustmentList&) = delete;
    Kd60AdjustmentList& operator=(const Kd60AdjustmentList&) = delete;

    static constexpr size_t SIZE = 70;

    // Null when the id (or name) is not in the list.
    mvp::ParameterBase* find(uint32_t id);
    mvp::ParameterBase* find(const std::string& name);
    mvp::Parameter<float>* findFloat(const std::string& name);
    // All 70 in list order.
    const std::vector<mvp::ParameterBase*>& all() const { return order; }

    // Queue reads of all (nothing while busy); busy until they are through.
    void readAll();

    mvp::Parameter<float>& sensitivityFactor() { return *sensitivity; }
    mvp::Parameter<float>& ga() { return *gravityA; }
    mvp::Parameter<float>& go() { return *gravityO; }
    mvp::Parameter<int16_t> minMeasurementPoints;

    bool busy = false;

private:
    MvpDevice& device;
    std::deque<mvp::Parameter<float>> floats;  // a deque keeps the addresses stable
    std::vector<mvp::ParameterBase*> order;
    mvp::Parameter<float>* sensitivity = nullptr;
    mvp::Parameter<float>* gravityA = nullptr;
    mvp::Parameter<float>* gravityO = nullptr;
};

// The 17 service values.
class Kd60ServiceList {
public:
    explicit Kd60ServiceList(MvpDevice& device);
    Kd60ServiceList(const Kd60ServiceList&) = delete;
    Kd60ServiceList& operator=(const Kd60ServiceList&) = delete;

    static constexpr size_t SIZE = 17;

    mvp::Parameter<float>* find(uint32_t id);
    mvp::Parameter<float>* find(const std::string& name);
    void readAll();

    bool busy = false;

private:
    MvpDevice& device;
    std::deque<mvp::Parameter<float>> values;
};

class Kd60 : public PmStripSensor, public MvpDevice {
public:
    static constexpr uint8_t DEVICE_TYPE = 201;

    enum State : uint32_t { INIT = 0, WAIT_OPERATIONAL = 1, READY = 2 };

    // Bounds of the passage lists, so that a sensor whose detections or loads lose their partner
    // cannot grow the server's memory: beyond them the oldest entry goes.
    static constexpr size_t MAX_PENDING = 64;
    static constexpr size_t MAX_MEASUREMENTS = 10000;
    // A detection without a partner, and a speed without a load, wait this long.
    static constexpr uint32_t PASSAGE_TIMEOUT_MS = 3000;
    // The values signed with before an adjustment pass this long after its counter went out, on the
    // steady clock: a signature made up to a second after the change's second, checked a second slow,
    // is checked within it. Then they are forgotten.
    static constexpr uint64_t SIGNING_BEFORE_WINDOW_MS = 3000;
    // How long the group read of the clock stamps waits for its answers.
    static constexpr uint32_t SYNC_ANSWER_TIMEOUT_MS = 3000;
    // A sensor that gives no stamp that passes in this many rounds in a row is left out of the rounds
    // (so that it no longer holds back the others') until it gives one again.
    static constexpr uint32_t SYNC_ROUNDS_MISSED_TO_LEAVE_OUT = 3;

    // Throws PmException "This MVUID is not a KD 60" for another type byte. Queues the initial
    // sequence behind the common reads.
    Kd60(uint32_t mvuid, MorvikComCpp& engine);
    ~Kd60() override;

    // Replaces the host clock (us since 1970) of the passage flow and of the signature checks.
    void setClock(Kd60Clock newClock);
    // Replaces the steady clock (us from an arbitrary start) of its periods and time-outs (tests run it
    // on simulated time), before the sensor's passages start.
    void setSteadyClock(Kd60Clock newClock);

    // MvpDevice
    mvp::ParameterBase& getParameter(uint32_t id) override;
    // The common reads again, then the initial sequence from INIT. The sensor's clock started anew:
    // its latched stamps and a stamp of the open round belong to the old one, so it counts as new.
    void setUpAgain() override;
    void process() override;
    // Also notes an answer to the group read of the clock stamp, whatever it carried.
    void onReadResponse(const MvpResponseInfo& info) override;
    // Also ends the speed it answers: the next one held back goes.
    void onWriteResponse(const MvpResponseInfo& info) override;
    std::string getModelName() const override;
    std::string getClassName() const override;
    uint16_t getSerialNumber() const override;

    // PmScale
    uint32_t getError() const override;
    uint32_t getMvuid() const override;
    std::string getMvuidText() const override;
    uint32_t getAdjustmentCounter() const override;
    uint32_t getChecksum() const override;
    uint32_t getDivision() const override;
    uint32_t getUnit() const override;
    bool isInitialized() const override;
    // READY and at least four clock stamps latched since the proxy was made or the sensor restarted:
    // its present clock is known. Only then are its detections taken.
    bool isReady() const override;
    // Sends "softwareReset" straight to the engine.
    void reset() override;
    bool reservedFlag() const override;
    uint32_t getModelNumber() const override;
    // The newest measurement not yet stored (or the previous record's values when there is none).
    std::unique_ptr<UserSpecificData> createUsd(uint32_t callerValue) override;

    // PmStripSensor
    const std::deque<Kd60Measurement>& getMeasurements() const override;
    void clearMeasurements() override;
    std::string getFirmwareVersionText() const override;
    std::string getHardwareVersionText() const override;
    std::string getMvpVersionText() const override;
    bool hasTubeDistribution() const override;
    uint64_t getTubeDistributionTime() const override;
    void setSpeed(float metresPerSecond) override;
    void clearTubeDistributions() override;
    uint64_t getPreviousSyncStamp() const override;
    uint64_t getCurrentSyncStamp() const override;
    void latchSyncStamp() override;
    bool hasNewSyncStamp() const override;
    void setDrift(double rateRatio) override;
    void setSyncReference(uint64_t hostTime) override;
    void sendSync() override;
    // A new group read of the clock stamp goes out: a stamp that came before answered an earlier one
    // and no longer counts. When it leaves the sensor out, its clock counts as new: the stamps it gives
    // on its return do not follow on from the ones it has latched.
    void openSyncRound();
    // Whether the sensor answered the open round at all (a refused stamp or an error answer too).
    bool hasSyncAnswer() const { return syncAnswered; }
    // Whether its stamp is waited for in the open round: not left out, or back with a stamp.
    bool takesPartInSync() const { return roundsWithoutStamp <= SYNC_ROUNDS_MISSED_TO_LEAVE_OUT; }
    // Whether both latched stamps are its own, taken since the proxy was made or the sensor restarted:
    // only then is the time between them a span of its clock.
    bool hasSyncSpan() const { return syncCount >= 2; }
    // The host time of the read that its newest latched stamp answered (and that read's steady time); the
    // supervisor sets it as the stamp is latched, and it becomes the reference of the stamp's times once
    // the next one is.
    uint64_t getStampReference() const { return stampReference; }
    uint64_t getStampSteadyReference() const { return stampSteadyReference; }
    void setStampReference(uint64_t hostTime, uint64_t steadyTime)
    {
        stampReference = hostTime;
        stampSteadyReference = steadyTime;
    }
    // The stamp that answered the open round.
    uint64_t getRoundStamp() const { return roundStamp; }
    // After a restart (seen by the stack, or told by a stamp or detection that does not fit the
    // clock): the detections still waiting were taken with the old clock and are filed alone (their
    // partners' may still come), the clock counts as new, and vehicles may have crossed it unheard.
    // Its speeds and drops past the queue still waiting are not sent again. The clock-stamp rounds it
    // left unanswered before still count towards leaving it out.
    // The sensor is asked for its detection count then, unless a set-up follows that asks for it.
    void startClockAnew(bool setUpFollows = false);
    // The host time that its previous latched stamp stands for.
    uint64_t getSyncReference() const { return syncReference; }
    // The steady time that it stands for: the passages are timed and ordered on the steady clock, which
    // a step of the wall clock leaves as it is.
    void setSyncSteadyReference(uint64_t steadyTime) { syncSteadyReference = steadyTime; }
    // Files the detections still waiting for a partner alone (load 0, once their tube shares are in)
    // and tells the sensor to drop them. After a regroup their partner is another sensor. When
    // `partnerMayCome`, the partner's detection of each vehicle may still come: each leaves an orphan
    // in its place, so that the partner's detection of that vehicle is filed alone too.
    void fileUnpairedDetections(bool partnerMayCome = false);
    // This sensor's passages in the order the pair matches them: first its orphans (detections that
    // left the pair without a partner: filed alone, or dropped while it was not ready), then its
    // detections waiting for a partner. Each passage stands for one vehicle; the pair takes its two
    // oldest as one.
    bool hasPassage() const { return !orphans.empty() || !tubeDistributions.empty(); }
    bool oldestPassageIsOrphan() const { return !orphans.empty(); }
    // The oldest passage stands for vehicles the sensor crossed unheard after its clock started anew,
    // before its set-up had it send its detections here: their number is still being read (the pair
    // waits), or it is known and their times are not (each goes with the other's next passage in order).
    bool oldestPassageIsUncounted() const { return !orphans.empty() && orphans.front().kind == Orphan::Uncounted; }
    bool oldestPassageIsUntimed() const { return !orphans.empty() && orphans.front().kind == Orphan::Untimed; }
    // A passage was dropped before the sensor's present clock was known: where it stands is known once
    // the clock is (a link held it back for seconds perhaps, so its arrival does not tell).
    bool hasPendingPassage() const
    {
        return !getClockStart() && std::any_of(orphans.begin(), orphans.end(),
                                         [](const Orphan& orphan) { return orphan.kind == Orphan::Pending; });
    }
    // The latest steady time an untimed passage's vehicle may have crossed the sensor.
    uint64_t getUntimedLatest() const { return orphans.empty() ? 0 : orphans.front().receivedAt; }
    // Whether the sensor may have crossed vehicles unheard since its clock started anew that the pair
    // cannot place: its detection count could not be read (or its restart was not seen by the stack).
    bool mayHaveCrossedUnplaced() const { return unheard == Unheard::Unknown; }
    // The steady time its present clock started (it restarted then), once two stamps of it are latched.
    std::optional<uint64_t> getClockStart() const
    {
        return syncCount >= 2 ? std::optional<uint64_t>(toSteadyTime(0)) : std::nullopt;
    }
    // The steady time of the oldest passage (of an orphan dropped while the clock was not known, the
    // time it arrived until the clock is known).
    uint64_t getPassageTime() const;
    // The steady time of the passage after the oldest, if there is one.
    std::optional<uint64_t> getNextPassageTime() const;
    // Ends the oldest passage: an orphan goes; a detection is filed alone, and the sensor told to drop
    // the rest, which leave orphans.
    void endOldestPassage();
    size_t getOrphanCount() const { return orphans.size(); }
    // Until this steady time the sensor may have crossed vehicles unheard: its proxy was made, or its
    // clock started anew (it restarted), then.
    uint64_t getHeardSince() const { return heardSince; }
    // The steady time of the newest passage that has left this sensor's list (paired, ended or timed
    // out); 0 while none has.
    uint64_t getNewestPassageGone() const { return newestPassageGone; }
    void forgetOrphans() { orphans.clear(); }
    const std::deque<Kd60WaitingRecord>& getWaitingRecords() const { return waitingRecords; }

    // Adjustment and service operations: they only queue requests.
    void readAdjustment();
    void readServiceParameters();
    // One setting each, as a request of its own.
    MvpOutcome setDivision(uint32_t value);
    MvpOutcome setSensitivityFactor(float value);
    // A signed adjustment: the division and number of tubes asked for, the whole adjustment list (the
    // values asked for, the others as the sensor holds them when they go out), then the counter; a
    // failed write resets the sensor instead.
    MvpOutcome finishAdjustment(const MvpAskedValues& asked, uint32_t counter);
    // What the access rights allow: the sensitivity factor and division asked for, then the counter
    // when one is given, once they went through.
    MvpOutcome adjustByRights(const MvpAskedValues& asked, std::optional<uint32_t> counter);

    State getState() const { return state; }
    uint32_t getSyncCount() const { return syncCount; }
    float getRateRatio() const { return rateRatio; }
    // The sensor time as host time (us since 1970), through the latched clock stamps.
    uint64_t toHostTime(uint64_t sensorTime) const;
    // The sensor time on the steady clock, through the same stamps.
    uint64_t toSteadyTime(uint64_t sensorTime) const;
    // Sensor microseconds since the newest measurement's detection; 0 when unknown or 20 s old.
    int64_t timeSincePrevious(uint64_t sensorTime) const;
    // Whether the sensor signed these values at the server's second, one before or one after.
    bool checkSignature(uint16_t signature, int32_t value, float speed, uint32_t timeStamp, Kd60Flags flags) const;

private:
    void enterState(State next);
    void initializeParameters();
    // Queues the write of the signature time, taken as it goes out.
    void queueSignatureTime(MvpRequest::Done done);
    // The set-up `setUp` (a count of them) has given the sensor its settings.
    void onSetUpDone(uint32_t setUp);
    // Reads of the set-up that must be answered: asked again at the pace after a failure, while
    // `setUp` is the newest.
    void readUntilAnswered(mvp::ParameterBase& parameter, uint32_t setUp, bool paced);
    // One read of the wait for operational started by set-up `setUp`, at once or at the pace.
    void askWhetherOperational(uint32_t setUp, bool paced);
    // The read of a wait for operational started by set-up `setUp`; one of an older set-up ends there.
    void onOperationStateRead(uint32_t setUp);
    // Whether the wait for operational of set-up `setUp` still runs.
    bool isWaitOf(uint32_t setUp) const { return setUp == setUps && state == WAIT_OPERATIONAL; }
    // The sensor's count of the detections it holds, read in set-up `setUp` before it is cleared: those
    // it holds but never sent here were made unheard. They take the place the set-up marked.
    void onDetectionCountRead(uint32_t setUp, bool read);
    // Whether the detection the sensor sends is signed at the second its own time stands for.
    bool signedWhenMade(const Kd60TimeParamUs& received) const;
    // Whether the load was signed between the moment its speed went out and now.
    bool signedSinceSpeed(const Kd60DynamicLoadWithSignature& received, const Kd60WaitingRecord& waiting) const;
    // The block the sensor signs, with the signing values held now (its second still to be set).
    Kd60SignatureBlock signatureBlock(int32_t value, float speed, uint32_t timeStamp, Kd60Flags flags) const;
    bool signedAround(uint32_t second, uint16_t signature, int32_t value, float speed, uint32_t timeStamp,
                      Kd60Flags flags) const;
    void onTimeStampReceived(const Kd60TimeParamUs& received);
    void onTubeDistributionReceived(const std::array<uint8_t, 5>& received);
    void onDynamicLoadReceived(const Kd60DynamicLoadWithSignature& received);
    void onSyncTimeReceived(const Kd60TimeParamUs& received);
    // The speed past the queue; `mayResend`: once more when its write was lost.
    void sendSpeed(float metresPerSecond, bool mayResend);
    // A speed whose write went unanswered: the sensor is asked at the pace what it holds until it
    // answers, and the speed sent again when it does not hold it. `sent`: its count.
    void askForSpeed(float metresPerSecond, uint64_t sent, uint64_t clockWhenSent);
    // The open speed reached the sensor, or failed for good: the next one held back goes.
    void endSpeed();
    // The sensor no longer holds the detections the speeds not yet through are for (it was told to drop
    // them, or restarted): sent now, it would give them to later ones.
    void forgetSpeeds();
    // Files the oldest pending detection alone: at once when its tube shares are in, else once they come.
    void fileOldestAlone();
    // The sensor is told to drop its detections, once: those waiting here for a partner are filed alone,
    // each leaving an orphan for its partner's detection.
    void dropDetections();
    void noteOrphan(uint64_t hostTime, uint64_t receivedAt);
    // The time its orphan is judged against: its arrival, or for one that came late with the
    // signature of when it was made, that moment.
    uint64_t madeOrArrived(const TubeDistribution& detection) const;
    // From its clock's start until its count is read: marks where the vehicles it crossed unheard stand,
    // counts the time stamps heard meanwhile and holds drops back; then puts that many there.
    void beginCounting();
    void queueCountRead(uint32_t setUp);
    void noteUncounted();
    void placeUncounted(uint32_t count);
    void timeOutTubeDistributions(uint64_t now);
    // A later frame of the sensor came: the `oldest` records (all by default) still without tube shares
    // get none.
    void sharesNotComing(size_t oldest = SIZE_MAX);
    void timeOutWaitingRecord(uint64_t now);
    // `detectedAt`: the steady time of its detection.
    void fileMeasurement(Kd60Measurement measurement, uint64_t detectedAt);
    // Sensor microseconds since the previous latched stamp, at the sensor's rate relative to the first.
    int64_t sinceSyncStamp(uint64_t sensorTime) const;
    // What an adjustment's answer shows: the counter, the division, the number of tubes and the list.
    std::vector<const mvp::ParameterBase*> adjustmentShown() const;
    uint64_t now() const { return clock(); }
    uint64_t steadyNow() const { return steadyClock(); }
    // The adjustment values the sensor signs with.
    struct SigningValues {
        uint32_t adjustmentCounter = 0;
        uint32_t division = 0;
        bool operator==(const SigningValues&) const = default;
    };
    SigningValues signingValues() const { return {adjustmentCounter.value, division.value}; }
    // Notes a change of the signing values (a new adjustment's counter went out) since the last look;
    // forgets those before the change once its window has passed.
    void noteSigningValues();
    uint32_t nowSeconds() const { return static_cast<uint32_t>(now() / 1000) / 1000; }

    Kd60Clock clock;
    Kd60Clock steadyClock;
    std::deque<Kd60Measurement> measurements;  // newest first
    std::vector<TubeDistribution> tubeDistributions;  // oldest first
    std::deque<Kd60WaitingRecord> waitingRecords;     // oldest first
    struct Orphan {
        // Pending: dropped while the sensor's present clock was not yet known; its time is, once it is.
        enum Kind : uint8_t { Timed, Untimed, Uncounted, Pending } kind = Timed;
        uint64_t detectedAt = 0;  // steady time of the detection (0 when untimed or pending)
        uint64_t receivedAt = 0;  // steady time of arrival; of an untimed one, when its count was read
        uint32_t deviceTime = 0;  // of a pending one
    };
    // The steady time an orphan stands for.
    uint64_t orphanTime(const Orphan& orphan) const;
    // Vehicles a sensor crossed between its clock's start and the moment its set-up had it send here.
    enum class Unheard : uint8_t { Counting, Counted, Unknown };
    std::deque<Orphan> orphans;                        // oldest first
    uint64_t lastSignatureTimeWrite = 0;  // steady time
    uint64_t signatureTimeWritten = 0;    // host time it gave the sensor
    State state = INIT;
    uint32_t setUps = 0;  // set-ups queued so far: only the newest one's completion and reads count
    Kd60Record usdRecord;  // refilled by every createUsd

public:
    mvp::Parameter<uint32_t> adjustmentCounter;
    mvp::Parameter<uint16_t> firmwareChecksum;
    mvp::Parameter<uint32_t> division;
    mvp::Parameter<uint32_t> firmwareVersion;  // packed version
    mvp::Parameter<uint32_t> hardwareVersion;  // packed version
    mvp::Parameter<uint32_t> unicastId;        // MVUID the sensor sends to
    mvp::Parameter<uint32_t> sendMode;         // 1: send to unicastId
    mvp::Parameter<uint32_t> signatureTime;    // ms since 1970, low 32 bits
    mvp::Parameter<uint8_t> curveCounter;
    mvp::Parameter<float> speed;               // m/s
    mvp::Parameter<uint8_t> operationState;    // 1 = operational
    mvp::Parameter<uint8_t> zeroIndication;
    mvp::Parameter<Kd60TimeParamUs> syncTime;
    mvp::Parameter<Kd60TimeParamUs> timeStampOfMeasurement;
    mvp::Parameter<Kd60DynamicLoadWithSignature> dynamicLoad;
    mvp::Parameter<uint8_t> sendTubeDistribution;
    mvp::Parameter<std::array<uint8_t, 5>> tubeDistribution;
    mvp::Parameter<uint8_t> numberOfTubes;
    mvp::Parameter<std::array<uint8_t, 0>> softwareReset;

private:
    bool newSyncStamp = false;
    bool sharesDropped = false;  // the newest time stamp was dropped: the shares that follow it go too
    uint64_t heardSince = 0;     // steady time; 0: not yet set (the first turn sets it)
    uint64_t lastDropSent = 0;   // steady time the sensor was last told to drop its detections
    uint64_t newestPassageGone = 0;
    Unheard unheard = Unheard::Unknown;
    uint32_t stampsWhileCounting = 0;  // time stamps that arrived since its clock started
    uint32_t loadsWhileCounting = 0;   // loads since then: each took a detection out of its count
    bool dropOwed = false;             // a drop held back while the count is read (it would clear it)
    bool syncAnswered = false;
    uint64_t speedsSent = 0;
    std::optional<float> speedOpen;   // sent, its outcome not yet known
    std::deque<float> speedsBehind;   // held back meanwhile, oldest first
    bool speedReadAnswered = false;  // while a read of the speed the sensor answered is handled
    uint32_t roundsWithoutStamp = 0;  // rounds opened since its last stamp that passed, the open one too
    uint64_t stampReference = 0;
    uint64_t stampSteadyReference = 0;
    uint32_t roundStamp = 0;  // the stamp that answered the open round
    uint32_t syncCount = 0;  // stamps latched since the proxy was made or the sensor restarted
    float rateRatio = 1.0f;
    uint64_t syncReference = 0;
    uint64_t syncSteadyReference = 0;
    uint64_t newestMeasurementDetectedAt = 0;  // steady time of the front measurement's detection
    uint64_t previousSyncStamp = 0;
    uint64_t currentSyncStamp = 1;
    // The signing values as last looked at; those before their last change while ready (until its
    // window has passed), and the second of that change and its time on the steady clock.
    SigningValues signingSeen;
    std::optional<SigningValues> signingBefore;
    uint32_t signingChangedSecond = 0;
    uint64_t signingChangedAtMs = 0;

public:
    Kd60ServiceList serviceList;
    Kd60AdjustmentList adjustmentList;
};
