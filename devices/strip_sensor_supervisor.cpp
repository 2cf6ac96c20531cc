#include "devices/strip_sensor_supervisor.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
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

// Sensor microseconds between the two latched stamps; the sensor clock may have wrapped in between.
uint64_t stampSpan(const Kd60& sensor)
{
    const uint64_t current = sensor.getCurrentSyncStamp();
    const uint64_t previous = sensor.getPreviousSyncStamp();
    return current >= previous ? current - previous : current + KD60_CLOCK_WRAP_US - previous;
}

}  // namespace

StripSensorSupervisor& StripSensorSupervisor::instance()
{
    static StripSensorSupervisor supervisor;
    return supervisor;
}

StripSensorSupervisor::StripSensorSupervisor() : registry(&DeviceRegistry::instance()), clock(nowMicros) {}

void StripSensorSupervisor::setClock(Clock newClock)
{
    clock = std::move(newClock);
}

void StripSensorSupervisor::resetForTest()
{
    groups.clear();
    enabled = true;
    defaultDistance = DEFAULT_DISTANCE_MM;
    previousReference = currentReference = lastSyncSent = 0;
    syncRoundOpen = false;
    lastChangeCount = registry->getChangeCounter() - 1;  // regroup on the next update
    clock = nowMicros;
}

void StripSensorSupervisor::update()
{
    if (enabled && registry->getChangeCounter() != lastChangeCount) {
        regroup();
    }
    for (const SensorGroup& group : groups) {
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
        const bool kept = std::any_of(previous.begin(), previous.end(),
                                      [&group](const SensorGroup& old) { return old.mvuids == group.mvuids; });
        if (!kept) {
            for (size_t k = i; k < i + group.mvuids.size(); ++k) {
                sensors[k]->fileUnpairedDetections();
            }
        }
        groups.push_back(std::move(group));
    }
}

void StripSensorSupervisor::processGroup(const SensorGroup& group)
{
    if (group.mvuids.size() != 2) {
        return;
    }
    // While grouping is off the groups are not rebuilt, so a sensor of a group may be gone.
    Kd60* first = registry->findKd60(group.mvuids[0]);
    Kd60* second = registry->findKd60(group.mvuids[1]);
    if (first != nullptr && second != nullptr) {
        measurePair(*first, *second, group.distance);
    }
}

uint64_t StripSensorSupervisor::detectionTimeDifference(uint64_t first, uint64_t second)
{
    return first > second ? first - second : second - first;
}

void StripSensorSupervisor::measurePair(Kd60& a, Kd60& b, uint32_t distance)
{
    // A sensor whose clock is not known yet drops its detections, so the other's have no partner:
    // kept, they would be paired with an unrelated vehicle's once it is known.
    if (!a.isReady() || !b.isReady()) {
        for (Kd60* sensor : {&a, &b}) {
            if (sensor->isReady()) {
                sensor->fileUnpairedDetections();
            }
        }
        return;
    }
    if (!a.hasTubeDistribution() || !b.hasTubeDistribution()) {
        return;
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
    const uint64_t now = clock();
    const bool roundOver = !syncRoundOpen || lastSyncSent + kSyncRoundUs < now;
    if (lastSyncSent + period < now && roundOver) {
        for (Kd60* sensor : sensors) {
            sensor->openSyncRound();
        }
        sensors.front()->sendSync();
        lastSyncSent = now;
        syncRoundOpen = true;
    }
    if (!syncRoundOpen) {
        return;
    }
    bool allAnswered = true;
    bool allStamped = true;
    for (const Kd60* sensor : sensors) {
        allAnswered = allAnswered && sensor->hasSyncAnswer();
        allStamped = allStamped && sensor->hasNewSyncStamp();
    }
    if (!allStamped) {
        // A sensor that answered without a stamp that passes ends the round: it is skipped.
        syncRoundOpen = !allAnswered;
        return;
    }
    syncRoundOpen = false;
    previousReference = currentReference;
    currentReference = lastSyncSent;
    for (Kd60* sensor : sensors) {
        sensor->latchSyncStamp();
        sensor->setSyncReference(previousReference);
    }
    // A sensor new or restarted has no span yet (its older stamp is not its own, or of its old
    // clock): it keeps the ratio it had. While the first one has none, every sensor keeps its own.
    if (!sensors.front()->hasSyncSpan()) {
        return;
    }
    // Equal stamps give no rate: the sensor keeps the ratio it had.
    const double firstSpan = static_cast<double>(stampSpan(*sensors.front()));
    for (Kd60* sensor : sensors) {
        if (!sensor->hasSyncSpan()) {
            continue;
        }
        const double span = static_cast<double>(stampSpan(*sensor));
        const double ratio = firstSpan / span;
        if (span != 0.0 && std::isfinite(ratio) && ratio > 0.0) {
            sensor->setDrift(ratio);
        }
    }
}
