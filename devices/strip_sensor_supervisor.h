#pragma once
// Turns single KD 60 strip sensors into speed-measuring pairs and keeps their clocks in step. Sensors
// are paired in registry order (1 and 2, 3 and 4, ...); the speed of a pair is its distance divided by
// the time between the two oldest detections, and goes to both sensors. A pair measures only while both
// sensors are ready (their clocks known): until then the other sensor's detections are filed alone. A
// vehicle's two detections are both paired or both filed alone: the pair matches the two sensors'
// passages in their order, and one that left the pair unpaired (filed alone, or dropped while its
// sensor was not ready) leaves an orphan in its place, so that the other sensor's detection that meets
// it is filed alone too (a vehicle on its way from one sensor to the other as a sensor becomes ready,
// or restarts). With an orphan among them, two passages further apart than a vehicle at
// MIN_SPEED_MM_PER_S takes are not one vehicle's. Where the other sensor may have missed the vehicle
// (it restarted or joined just before) and the times fit both a missed vehicle and none, the pair
// cannot tell which passages are one vehicle's: it files them alone, giving no speed, until it can
// match in order again.
// When the pairs change (a sensor joins or leaves), the detections still waiting in a changed pair are
// filed alone. Every KD 60 is asked for its clock stamp by one group read, every 500 ms while any is
// not ready and every 5 s once all are; when all sensors taking part have answered that read, the
// stamps are latched and each sensor gets the host reference time of its previous stamp and its clock
// rate relative to the first sensor, taken only from spans between two stamps each latched itself over
// the same rounds (a sensor new or restarted has none in its first round, and while the first sensor
// has none, every sensor keeps its rate). A stamp counts only for the read it answers: a round in which
// some sensor taking part gave no stamp that passes is skipped, and the sensors keep the references
// and ratios they had. A sensor without such a stamp for three rounds in a row is left out of the
// rounds until it gives one again, and its clock then counts as new. The next read goes out only once
// the round is over (all answered, or their time-out passed), so that no answer to one round is taken
// for the next.

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

class DeviceRegistry;
class Kd60;

struct SensorGroup {
    std::vector<uint32_t> mvuids;  // one or two
    uint32_t distance = 0;         // mm
    DeviceRegistry* registry = nullptr;
    // The pair could not tell which of its passages are one vehicle's (a sensor may have missed a
    // vehicle): it files them alone until only one history still fits the times (every vehicle no slower
    // than the slowest measured), or both have been quiet for as long as the slowest vehicle takes from
    // one to the other.
    bool inDoubt = false;
    // When each sensor's passages filed alone since the doubt began were made (earliest and latest
    // steady time: a vehicle crossed unheard is known only to lie between its sensor's restart and its
    // count): the histories that still fit them.
    struct Span {
        uint64_t from = 0;
        uint64_t to = 0;
    };
    std::array<std::vector<Span>, 2> filedInDoubt;
};

class StripSensorSupervisor {
public:
    static constexpr uint32_t DEFAULT_DISTANCE_MM = 1000;
    // The slowest vehicle a pair measures reliably around a sensor's restart (3.6 km/h).
    static constexpr uint32_t MIN_SPEED_MM_PER_S = 1000;

    // Host time in us since 1970.
    using Clock = std::function<uint64_t()>;

    static StripSensorSupervisor& instance();

    StripSensorSupervisor(const StripSensorSupervisor&) = delete;
    StripSensorSupervisor& operator=(const StripSensorSupervisor&) = delete;

    // One main-loop turn: regroup after registry changes, speeds, clock synchronisation.
    void update();
    // The distance of every group, now and for groups made later.
    void setDistance(uint32_t distance);
    const std::vector<SensorGroup>& getGroups() const { return groups; }

    // Replaces the host clock (tests run it on simulated time).
    void setClock(Clock newClock);
    // Replaces the steady clock of the periods and time-outs (us from an arbitrary start).
    void setSteadyClock(Clock newClock);
    // Back to the state of a new supervisor (tests).
    void resetForTest();

    // The time between two detections in us.
    static uint64_t detectionTimeDifference(uint64_t first, uint64_t second);

    bool enabled = true;
    uint32_t defaultDistance = DEFAULT_DISTANCE_MM;
    uint64_t previousReference = 0;
    uint64_t currentReference = 0;
    uint64_t lastSyncSent = 0;

private:
    StripSensorSupervisor();

    void regroup();
    void processGroup(SensorGroup& group);
    void measurePair(Kd60& a, Kd60& b, SensorGroup& group);
    // Files the pair's passages alone while it is in doubt; true once it can match in order again.
    bool endDoubt(Kd60& a, Kd60& b, SensorGroup& group, uint64_t slowest, uint64_t now);
    void synchronise();

    std::vector<SensorGroup> groups;
    DeviceRegistry* registry;
    uint64_t syncSentAt = 0;        // steady time of the last sync request
    bool syncRoundOpen = false;     // a group read whose answers may still come
    bool syncRoundSettled = false;  // its stamps latched, or the round skipped
    uint32_t lastChangeCount = 0;
    Clock clock;
    Clock steadyClock;
};
