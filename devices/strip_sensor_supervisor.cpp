#include "devices/strip_sensor_supervisor.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "devices/device_registry.h"
#include "devices/kd60.h"
#include "protocol/time.h"

namespace {

constexpr uint64_t kSyncPeriodReadyUs = 5'000'000;
constexpr uint64_t kSyncPeriodNotReadyUs = 500'000;
// A round's answers may come until the sensors' answer time-out; the margin lets the engine close
// the read before the next one goes out (it would hold the next one back, and its answers would be
// paired with the wrong send time).
constexpr uint64_t kSyncRoundUs = uint64_t{Kd60::SYNC_ANSWER_TIMEOUT_MS} * 1000 + 100'000;
// A vehicle's two detections lie at most the passage time-out apart: a detection without a partner
// is filed alone after it.
constexpr uint64_t kPassageUs = uint64_t{Kd60::PASSAGE_TIMEOUT_MS} * 1000;
constexpr uint64_t kStampJitterUs = 3'000'000;
// A detection reaches the server this long after it was made, at most.
constexpr uint64_t kArrivalUs = 100'000;

// Sensor microseconds between the two latched stamps; the sensor clock may have wrapped in between.
uint64_t stampSpan(const Kd60& sensor)
{
    const uint64_t current = sensor.getCurrentSyncStamp();
    const uint64_t previous = sensor.getPreviousSyncStamp();
    return current >= previous ? current - previous : current + KD60_CLOCK_WRAP_US - previous;
}

// Whether the sensor's stamp of the open round could follow on from its latched one: a clock that
// started anew gives one that lies far beyond the host time between their reads (it wraps back to
// the end of the sensor's hour). Late answers and the clocks' rates make the two spans differ by far
// less.
bool followsOn(const Kd60& sensor, uint64_t steadyReference)
{
    const uint64_t latched = sensor.getCurrentSyncStamp();
    const uint64_t stamp = sensor.getRoundStamp();
    const uint64_t sensorSpan = stamp >= latched ? stamp - latched : stamp + KD60_CLOCK_WRAP_US - latched;
    const uint64_t since = sensor.getStampSteadyReference();
    const uint64_t hostSpan = steadyReference > since ? steadyReference - since : 0;
    return sensorSpan <= 2 * hostSpan + kStampJitterUs;
}

// The older passage's partner may have been missed: the other sensor was off then (it restarted, or
// was not there yet), and a vehicle at the slowest speed measured would have crossed it then. Vehicles
// do not overlap on their way from one sensor to the other, which settles some cases: with a passage of
// the other's own between its oldest and the older's next one, the older's next is not the other's
// oldest's partner, so the older's partner was not missed. For the same reason a partner missed before
// the other was heard from again leaves no room for a passage the pair is through with (`gone`) between
// then and the older one: that vehicle would have passed in the middle of this one's way. Where the
// older's next passage could be the other's oldest's partner (no further from it than the slowest
// vehicle takes), both histories fit: a slow vehicle over both, or a missed one and the next going the
// other way. The pair cannot tell. Until that next one could no longer come, the pair waits.
enum class MissedPartner { no, mayStillTell, cannotTell };

MissedPartner judgeMissedPartner(const Kd60& older, const Kd60& other, uint64_t gone, uint64_t youngerTime,
                                 uint64_t slowest, uint64_t now)
{
    const uint64_t olderTime = older.getPassageTime();
    // The other's passage was made by its clock before the present one, no earlier than the older one:
    // it ran and was heard past the moment the older's vehicle could have crossed it, and a vehicle it
    // missed as it restarted came later, which would have overtaken or met the other's vehicle.
    const std::optional<uint64_t> otherStart = other.getClockStart();
    if (otherStart && youngerTime < *otherStart) {
        return MissedPartner::no;
    }
    // A sensor whose set-up counted what it made unheard has those vehicles in its passages: it can
    // have missed only one that reached it as it restarted, before its clock ran (a vehicle that passed
    // the older's sensor at most the slowest passage before). Until that moment is known, the pair waits.
    uint64_t missedUntil = other.getHeardSince();
    if (!other.mayHaveCrossedUnplaced() && olderTime < other.getHeardSince()) {
        const std::optional<uint64_t> clockStart = other.getClockStart();
        if (!clockStart) {
            return MissedPartner::mayStillTell;
        }
        if (olderTime > *clockStart || olderTime + slowest <= *clockStart) {
            return MissedPartner::no;
        }
        missedUntil = *clockStart;
    } else if (!other.mayHaveCrossedUnplaced()) {
        return MissedPartner::no;
    }
    const bool throughSince = gone >= missedUntil && gone < olderTime;
    if (olderTime >= missedUntil + slowest || throughSince) {
        return MissedPartner::no;
    }
    const std::optional<uint64_t> next = older.getNextPassageTime();
    const std::optional<uint64_t> otherNext = other.getNextPassageTime();
    if (next && otherNext && *otherNext < *next) {
        return MissedPartner::no;
    }
    if (next && (*next <= youngerTime || *next - youngerTime <= slowest)) {
        // The other's detection of a vehicle between may still be on its way.
        return now < *next + kArrivalUs ? MissedPartner::mayStillTell : MissedPartner::cannotTell;
    }
    if (!next && now < youngerTime + slowest + kArrivalUs) {
        return MissedPartner::mayStillTell;
    }
    return MissedPartner::no;
}

}  // namespace

StripSensorSupervisor& StripSensorSupervisor::instance()
{
    static StripSensorSupervisor supervisor;
    return supervisor;
}

StripSensorSupervisor::StripSensorSupervisor()
    : registry(&DeviceRegistry::instance()), clock(nowMicros), steadyClock(steadyMicros)
{
}

void StripSensorSupervisor::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

void StripSensorSupervisor::setSteadyClock(Clock newClock)
{
    steadyClock = std::move(newClock);
}

void StripSensorSupervisor::resetForTest()
{
    groups.clear();
    enabled = true;
    defaultDistance = DEFAULT_DISTANCE_MM;
    previousReference = currentReference = lastSyncSent = 0;
    syncSentAt = 0;
    syncRoundOpen = false;
    syncRoundSettled = false;
    lastChangeCount = registry->getChangeCounter() - 1;  // regroup on the next update
    clock = nowMicros;
    steadyClock = steadyMicros;
}

void StripSensorSupervisor::update()
{
    if (enabled && registry->getChangeCounter() != lastChangeCount) {
        regroup();
    }
    for (SensorGroup& group : groups) {
        processGroup(group);
    }
    synchronise();
}

void StripSensorSupervisor::setDistance(uint32_t distance)
{
    defaultDistance = distance;
    for (SensorGroup& group : groups) {
        group.distance = distance;
    }
}

void StripSensorSupervisor::regroup()
{
    lastChangeCount = registry->getChangeCounter();
    std::vector<SensorGroup> previous = std::move(groups);
    groups.clear();
    const std::vector<Kd60*> sensors = registry->getKd60List();
    for (size_t i = 0; i < sensors.size(); i += 2) {
        SensorGroup group;
        group.mvuids.push_back(sensors[i]->getMvuid());
        if (i + 1 < sensors.size()) {
            group.mvuids.push_back(sensors[i + 1]->getMvuid());
        }
        group.distance = defaultDistance;
        group.registry = registry;
        // A sensor with a new partner (or none) must not pair a detection made before with one of
        // the new partner's, an unrelated vehicle's.
        const auto kept = std::find_if(previous.begin(), previous.end(),
                                       [&group](const SensorGroup& old) { return old.mvuids == group.mvuids; });
        if (kept != previous.end()) {
            group.inDoubt = kept->inDoubt;
            group.filedInDoubt = kept->filedInDoubt;
        } else {
            for (size_t k = i; k < i + group.mvuids.size(); ++k) {
                sensors[k]->fileUnpairedDetections();
                sensors[k]->forgetOrphans();
            }
        }
        groups.push_back(std::move(group));
    }
}

void StripSensorSupervisor::processGroup(SensorGroup& group)
{
    if (group.mvuids.size() != 2) {
        return;
    }
    // While grouping is off the groups are not rebuilt, so a sensor of a group may be gone.
    Kd60* first = registry->findKd60(group.mvuids[0]);
    Kd60* second = registry->findKd60(group.mvuids[1]);
    if (first != nullptr && second != nullptr) {
        measurePair(*first, *second, group);
    }
}

uint64_t StripSensorSupervisor::detectionTimeDifference(uint64_t first, uint64_t second)
{
    return first > second ? first - second : second - first;
}

void StripSensorSupervisor::measurePair(Kd60& a, Kd60& b, SensorGroup& group)
{
    const uint32_t distance = group.distance;
    // While a sensor of the pair is not ready, no detection gets a speed: the other's are filed alone
    // at once (a sensor not ready drops its own). Each leaves an orphan, as the partner's detection of
    // that vehicle may still come once both are ready.
    if (!a.isReady() || !b.isReady()) {
        a.fileUnpairedDetections(true);
        b.fileUnpairedDetections(true);
    }
    // The two sensors' passages are matched in their order, oldest with oldest, orphans in the places
    // of the detections they stand for: a vehicle's two detections are both paired or both filed
    // alone, and no place shifts on to the next vehicle. A passage whose partner would lie further
    // than the passage time-out from it has none (the partner's was never heard of). Passages are timed
    // on the steady clock.
    const uint64_t now = steadyClock();
    // Where a detection was dropped or missed (orphans stand for those), a vehicle is taken to pass
    // at the slowest speed measured at least: two passages further apart are not one vehicle's.
    const uint64_t slowest = uint64_t{distance} * 1'000'000 / MIN_SPEED_MM_PER_S;
    if (group.inDoubt && !endDoubt(a, b, group, slowest, now)) {
        return;
    }
    while (a.hasPassage() && b.hasPassage()) {
        // Vehicles a sensor crossed unheard: until their number is read the pair waits; then each goes
        // with the other's next passage in order, which is filed alone, if it could be that vehicle's
        // (no later than the slowest vehicle after the count). Passages dropped before a sensor's clock
        // was known wait for it: their places are their times.
        if (a.oldestPassageIsUncounted() || b.oldestPassageIsUncounted() || a.hasPendingPassage() ||
            b.hasPendingPassage()) {
            break;
        }
        if (a.oldestPassageIsUntimed() || b.oldestPassageIsUntimed()) {
            Kd60& untimed = a.oldestPassageIsUntimed() ? a : b;
            Kd60& partner = &untimed == &a ? b : a;
            // A passage of the partner's from just before the restart may be of a vehicle the sensor
            // missed as it restarted, or of one it made unheard: it cannot tell which.
            // The same when the partner restarted too, just after the unheard vehicle may have passed.
            if (!partner.oldestPassageIsUntimed()) {
                const std::optional<uint64_t> clockStart = untimed.getClockStart();
                const uint64_t partnerTime = partner.getPassageTime();
                if (!clockStart && partnerTime < untimed.getHeardSince()) {
                    break;
                }
                const std::optional<uint64_t> partnerStart = partner.getClockStart();
                if (!partnerStart) {
                    break;
                }
                const bool partnerMayHaveMissed =
                    clockStart && untimed.getUntimedLatest() + slowest > *partnerStart && *clockStart <= *partnerStart;
                if (partnerMayHaveMissed ||
                    (clockStart && partnerTime <= *clockStart && partnerTime + slowest > *clockStart)) {
                    group.inDoubt = true;
                    if (!endDoubt(a, b, group, slowest, now)) {
                        return;
                    }
                    continue;
                }
            }
            if (partner.oldestPassageIsUntimed() || partner.getPassageTime() <= untimed.getUntimedLatest() + slowest) {
                partner.endOldestPassage();
            }
            untimed.endOldestPassage();
            continue;
        }
        const uint64_t at = a.getPassageTime();
        const uint64_t bt = b.getPassageTime();
        Kd60& older = at <= bt ? a : b;
        const Kd60& other = at <= bt ? b : a;
        const uint64_t olderTime = std::min(at, bt);
        const uint64_t youngerTime = std::max(at, bt);
        const uint64_t gap = youngerTime - olderTime;
        const bool orphan = a.oldestPassageIsOrphan() || b.oldestPassageIsOrphan();
        if (gap > (orphan ? std::min(slowest, kPassageUs) : kPassageUs)) {
            older.endOldestPassage();
            continue;
        }
        const MissedPartner missed = judgeMissedPartner(
            older, other, std::max(a.getNewestPassageGone(), b.getNewestPassageGone()), youngerTime, slowest, now);
        if (missed == MissedPartner::mayStillTell) {
            break;
        }
        if (missed == MissedPartner::cannotTell) {
            group.inDoubt = true;
            if (!endDoubt(a, b, group, slowest, now)) {
                return;
            }
            continue;
        }
        if (orphan) {
            a.endOldestPassage();
            b.endOldestPassage();
            continue;
        }
        const uint64_t dt = detectionTimeDifference(a.getTubeDistributionTime(), b.getTubeDistributionTime());
        // Two detections at the same moment give no speed: the pair is filed without one.
        float speed = 0.0f;
        if (dt != 0) {
            speed = static_cast<float>(static_cast<double>(static_cast<float>(distance)) /
                                       (static_cast<double>(static_cast<float>(dt)) / 1000.0));
        }
        a.setSpeed(speed);
        b.setSpeed(speed);
    }
}

namespace {

// The histories that fit the passages a pair filed in doubt differ by a vehicle one sensor missed: the
// first sensor's k-th passage and the second's (k - shift)-th are one vehicle's. A history goes once two
// passages it takes for one vehicle lie further apart than the slowest vehicle takes. The shift of the
// only history left, if it is one.
std::optional<int> onlyFittingShift(const SensorGroup& group, uint64_t slowest)
{
    const std::vector<SensorGroup::Span>& first = group.filedInDoubt[0];
    const std::vector<SensorGroup::Span>& second = group.filedInDoubt[1];
    const auto apart = [](const SensorGroup::Span& x, const SensorGroup::Span& y) -> uint64_t {
        return x.to < y.from ? y.from - x.to : y.to < x.from ? x.from - y.to : 0;
    };
    std::optional<int> fitting;
    int count = 0;
    for (int shift = -1; shift <= 1; ++shift) {
        bool fits = true;
        for (size_t k = 0; k < second.size() && fits; ++k) {
            const auto i = static_cast<std::ptrdiff_t>(k) + shift;
            if (i >= 0 && static_cast<size_t>(i) < first.size()) {
                fits = apart(first[static_cast<size_t>(i)], second[k]) <= slowest;
            }
        }
        if (fits) {
            fitting = shift;
            ++count;
        }
    }
    return count == 1 ? fitting : std::nullopt;
}

void fileInDoubt(Kd60& sensor, size_t index, SensorGroup& group)
{
    if (sensor.oldestPassageIsUntimed()) {
        const uint64_t latest = sensor.getUntimedLatest();
        group.filedInDoubt[index].push_back({std::min(sensor.getClockStart().value_or(0), latest), latest});
    } else {
        group.filedInDoubt[index].push_back({sensor.getPassageTime(), sensor.getPassageTime()});
    }
    sensor.endOldestPassage();
}

void leaveDoubt(SensorGroup& group)
{
    group.inDoubt = false;
    group.filedInDoubt = {};
}

}  // namespace

bool StripSensorSupervisor::endDoubt(Kd60& a, Kd60& b, SensorGroup& group, uint64_t slowest, uint64_t now)
{
    // Until the pair can match in order again, every passage is filed alone, in the order they were
    // made. Vehicles may overlap on their way from one sensor to the other, so no order of detections
    // tells where one vehicle's end. What tells is the times: once only one history fits them, the
    // pair files alone what that history leaves without its partner, and matches in order from there.
    // Passages that wait for the count of what a sensor made unheard keep their place.
    while (true) {
        if (a.oldestPassageIsUncounted() || b.oldestPassageIsUncounted() || a.hasPendingPassage() ||
            b.hasPendingPassage()) {
            return false;
        }
        if (const std::optional<int> shift = onlyFittingShift(group, slowest)) {
            const auto ahead = static_cast<std::ptrdiff_t>(group.filedInDoubt[0].size()) -
                               static_cast<std::ptrdiff_t>(group.filedInDoubt[1].size());
            if (ahead == *shift) {
                leaveDoubt(group);
                return true;
            }
            const bool firstBehind = ahead < *shift;
            Kd60& behind = firstBehind ? a : b;
            if (!behind.hasPassage()) {
                break;
            }
            fileInDoubt(behind, firstBehind ? 0 : 1, group);
            continue;
        }
        if (!a.hasPassage() && !b.hasPassage()) {
            break;
        }
        const bool aFirst = !b.hasPassage() || (a.hasPassage() && a.getPassageTime() <= b.getPassageTime());
        fileInDoubt(aFirst ? a : b, aFirst ? 0 : 1, group);
    }
    // Both sensors quiet for as long as the slowest vehicle takes from one to the other.
    if (now >= std::max(a.getNewestPassageGone(), b.getNewestPassageGone()) + slowest + kArrivalUs) {
        leaveDoubt(group);
        return true;
    }
    return false;
}

void StripSensorSupervisor::synchronise()
{
    const std::vector<Kd60*> sensors = registry->getKd60List();
    if (sensors.empty()) {
        return;
    }
    uint64_t period = kSyncPeriodReadyUs;
    for (const Kd60* sensor : sensors) {
        if (!sensor->isReady()) {
            period = kSyncPeriodNotReadyUs;
        }
    }
    // The period and the round's time-out run on the steady clock: a wall clock set back would hold the
    // rounds back until it caught up again, one set forward would send them at once. The references
    // the sensors are given stay host times.
    const uint64_t now = steadyClock();
    // The read stays open until every sensor has answered or its time-out has passed, also when a
    // sensor left out of the rounds never answers.
    if (syncRoundOpen && syncSentAt + kSyncRoundUs < now) {
        syncRoundOpen = false;
    }
    if (syncSentAt + period < now && !syncRoundOpen) {
        for (Kd60* sensor : sensors) {
            sensor->openSyncRound();
        }
        sensors.front()->sendSync();
        lastSyncSent = clock();
        syncSentAt = now;
        syncRoundOpen = true;
        syncRoundSettled = false;
    }
    if (!syncRoundOpen) {
        return;
    }
    bool allAnswered = true;
    for (const Kd60* sensor : sensors) {
        allAnswered = allAnswered && sensor->hasSyncAnswer();
    }
    syncRoundOpen = !allAnswered;
    if (syncRoundSettled) {
        return;
    }
    // The round waits for the stamps of the sensors taking part: a sensor that gave none for a few
    // rounds no longer holds back the others' until it gives one again.
    std::vector<Kd60*> taking;
    bool allStamped = true;
    bool takingAnswered = true;
    for (Kd60* sensor : sensors) {
        if (sensor->takesPartInSync()) {
            taking.push_back(sensor);
            allStamped = allStamped && sensor->hasNewSyncStamp();
            takingAnswered = takingAnswered && sensor->hasSyncAnswer();
        }
    }
    if (taking.empty()) {
        return;
    }
    if (!allStamped) {
        // A sensor that answered without a stamp that passes ends the round: it is skipped.
        syncRoundSettled = takingAnswered;
        return;
    }
    syncRoundSettled = true;
    previousReference = currentReference;
    currentReference = lastSyncSent;
    // Each sensor's times count from the reference of the read its previous stamp answered: for one
    // back from being left out that is not the round before.
    for (Kd60* sensor : taking) {
        // A stamp that does not follow on from the sensor's last one by about the host time between
        // their reads comes from a clock that started anew (it restarted unnoticed): its times are
        // not known until it has latched four stamps of that clock.
        if (sensor->getSyncCount() > 0 && !followsOn(*sensor, syncSentAt)) {
            sensor->startClockAnew();
        }
        const uint64_t reference = sensor->getStampReference();
        const uint64_t steadyReference = sensor->getStampSteadyReference();
        sensor->latchSyncStamp();
        sensor->setSyncReference(reference);
        sensor->setSyncSteadyReference(steadyReference);
        sensor->setStampReference(currentReference, syncSentAt);
    }
    // A sensor new or restarted has no span yet (its older stamp is not its own, or of its old
    // clock): it keeps the ratio it had. One back from being left out has a span over other rounds
    // than the rest: it keeps its ratio too. While the first one has no span like the others', every
    // sensor keeps its own.
    const Kd60* first = taking.front();
    if (!first->hasSyncSpan()) {
        return;
    }
    // Equal stamps give no rate: the sensor keeps the ratio it had.
    const double firstSpan = static_cast<double>(stampSpan(*first));
    for (Kd60* sensor : taking) {
        if (!sensor->hasSyncSpan() || sensor->getSyncReference() != first->getSyncReference()) {
            continue;
        }
        const double span = static_cast<double>(stampSpan(*sensor));
        const double ratio = firstSpan / span;
        if (span != 0.0 && std::isfinite(ratio) && ratio > 0.0) {
            sensor->setDrift(ratio);
        }
    }
}
