#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <map>
#include <set>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kd60_network.h"

using namespace device_test;

namespace {

class SupervisorTest : public ::testing::Test {
protected:
    StripSensorSupervisor& supervisor = StripSensorSupervisor::instance();
    Kd60Network kd60;

    std::vector<std::vector<uint32_t>> groupMvuids() const
    {
        std::vector<std::vector<uint32_t>> result;
        for (const SensorGroup& group : supervisor.getGroups()) result.push_back(group.mvuids);
        return result;
    }
};

}  // namespace

TEST_F(SupervisorTest, SensorsArePairedInRegistryOrder)
{
    const uint32_t a = kd60Mvuid(1), b = kd60Mvuid(2), c = kd60Mvuid(3), d = kd60Mvuid(4);
    // Added out of order: the registry's order counts, and every change regroups from scratch.
    const struct {
        uint16_t added;
        std::vector<std::vector<uint32_t>> groups;
    } steps[] = {
        {2, {{b}}},
        {1, {{a, b}}},
        {4, {{a, b}, {d}}},
        {3, {{a, b}, {c, d}}},
    };
    for (const auto& step : steps) {
        kd60.addSensor(step.added);
        kd60.deliver();
        EXPECT_EQ(groupMvuids(), step.groups) << "after " << step.added;
        for (const SensorGroup& group : supervisor.getGroups()) EXPECT_EQ(group.distance, 1000u);
    }

    // The distance goes to every group; a registry change regroups with it.
    supervisor.setDistance(2500);
    for (const SensorGroup& group : supervisor.getGroups()) EXPECT_EQ(group.distance, 2500u);

    // Grouping off: a sensor that goes keeps its group, which is then skipped without a failure.
    supervisor.enabled = false;
    kd60.net.registry().removeDevice(c);
    EXPECT_NO_THROW(supervisor.update());
    EXPECT_EQ(groupMvuids().size(), 2u);
    supervisor.enabled = true;
    supervisor.update();
    EXPECT_EQ(groupMvuids(), (std::vector<std::vector<uint32_t>>{{a, b}, {d}}));

    // A new pass of the server empties the registry without counting a change: the groups name
    // sensors that are gone until the next change, and are skipped meanwhile.
    kd60.net.registry().clear();
    EXPECT_NO_THROW(supervisor.update());
}

TEST_F(SupervisorTest, SyncEvery500MsUntilAllAreReadyThenEvery5s)
{
    ScriptedDevice& sensor = kd60.addSensor(1);
    ASSERT_TRUE(kd60.settle(sensor));
    auto syncReads = [&] { return sensor.seenFor(SYNC_TIME).size(); };

    // Not ready, and the sensor's stamps never pass: a group read every 500 ms.
    const size_t before = syncReads();
    kd60.net.runFor(2000);
    EXPECT_NEAR(static_cast<double>(syncReads() - before), 4.0, 1.0);

    ASSERT_TRUE(kd60.makeReady({1000}));
    ASSERT_TRUE(kd60.proxy(sensor).isReady());
    kd60.net.runFor(600);
    const size_t ready = syncReads();
    kd60.net.runFor(4000);
    EXPECT_EQ(syncReads(), ready);
    kd60.net.runFor(1000);
    EXPECT_EQ(syncReads(), ready + 1);
}

TEST_F(SupervisorTest, DetectionsTenthOfASecondApartGiveTenMetresPerSecond)
{
    ScriptedDevice& first = kd60.addSensor(1);
    ScriptedDevice& second = kd60.addSensor(2);
    ASSERT_TRUE(kd60.settle(first));
    ASSERT_TRUE(kd60.settle(second));
    // The clocks stand 7 s apart; the stamps show it, so the host times agree.
    ASSERT_TRUE(kd60.makeReady({1'000'000, 8'000'000}));
    EXPECT_EQ(kd60.proxy(second).getRateRatio(), 1.0f);

    // Only one detection: the pair waits.
    kd60.sendTimeStamp(first, 3'000'000);
    kd60.deliver();
    EXPECT_TRUE(Kd60Network::speedsWritten(first).empty());

    kd60.sendTimeStamp(second, 10'100'000);
    ASSERT_TRUE(kd60.net.runUntil([&] { return !Kd60Network::speedsWritten(second).empty(); }, 20));
    EXPECT_EQ(Kd60Network::speedsWritten(first), std::vector<float>{10.0f});
    EXPECT_EQ(Kd60Network::speedsWritten(second), std::vector<float>{10.0f});

    kd60.sendLoad(first, 1500, 10.0f, 3'000'000);
    kd60.sendLoad(second, 1480, 10.0f, 10'100'000);
    kd60.deliver();
    ASSERT_EQ(kd60.proxy(first).getMeasurements().size(), 1u);
    ASSERT_EQ(kd60.proxy(second).getMeasurements().size(), 1u);
    EXPECT_EQ(kd60.proxy(first).getMeasurements().front().speed, 10.0f);
    EXPECT_EQ(kd60.proxy(second).getMeasurements().front().timestamp -
                  kd60.proxy(first).getMeasurements().front().timestamp,
              100'000u);

    // Equal detection times: no infinite speed, the pair is filed without one.
    kd60.sendTimeStamp(first, 3'500'000);
    kd60.sendTimeStamp(second, 10'500'000);
    ASSERT_TRUE(kd60.net.runUntil([&] { return Kd60Network::speedsWritten(second).size() == 2; }, 20));
    EXPECT_EQ(Kd60Network::speedsWritten(first).back(), 0.0f);
}

TEST_F(SupervisorTest, RateRatiosFollowTheFirstSensorAndSurviveEqualStamps)
{
    ScriptedDevice& first = kd60.addSensor(1);
    ScriptedDevice& second = kd60.addSensor(2);
    ASSERT_TRUE(kd60.settle(first));
    ASSERT_TRUE(kd60.settle(second));
    ASSERT_TRUE(kd60.makeReady({0, 0}));
    // The second clock runs 0.1 % fast.
    ASSERT_TRUE(kd60.syncRound({2'500'000, 2'500'500}));
    EXPECT_EQ(kd60.proxy(first).getRateRatio(), 1.0f);
    EXPECT_FLOAT_EQ(kd60.proxy(second).getRateRatio(), static_cast<float>(1'000'000.0 / 1'000'500.0));
    EXPECT_EQ(kd60.proxy(second).getPreviousSyncStamp(), 1'500'000u);

    // The same stamps again: a span of 0 gives no ratio, the old ones stay.
    ASSERT_TRUE(kd60.syncRound({2'500'000, 2'500'500}));
    EXPECT_EQ(kd60.proxy(first).getRateRatio(), 1.0f);
    EXPECT_FLOAT_EQ(kd60.proxy(second).getRateRatio(), static_cast<float>(1'000'000.0 / 1'000'500.0));
}

TEST_F(SupervisorTest, AStampCountsOnlyForTheRoundItAnswers)
{
    ScriptedDevice& first = kd60.addSensor(1);
    ScriptedDevice& second = kd60.addSensor(2);
    ASSERT_TRUE(kd60.settle(first));
    ASSERT_TRUE(kd60.settle(second));
    ASSERT_TRUE(kd60.makeReady({1'000'000, 8'000'000}));
    // From here the sensor clocks run with the host's, 7 s apart.
    const uint64_t start = kd60.clock();
    auto sensorClock = [&](uint32_t offset) { return static_cast<uint32_t>(offset + (kd60.clock() - start)); };
    // Runs until the next group read has been answered (or not), signing the stamps anew every turn.
    auto nextRound = [&] {
        const size_t reads = second.seenFor(SYNC_TIME).size();
        int turnsSince = 0;
        return kd60.net.runUntil([&] {
            kd60.setSyncStamp(first, sensorClock(11'000'000));
            kd60.setSyncStamp(second, sensorClock(18'000'000));
            turnsSince += second.seenFor(SYNC_TIME).size() > reads ? 1 : 0;
            return turnsSince > 5;
        });
    };
    const uint32_t latched = kd60.proxy(first).getSyncCount();

    // Each sensor misses one of two rounds in a row: no round has both stamps, nothing is latched.
    first.unanswered[SYNC_TIME] = 1;
    ASSERT_TRUE(nextRound());
    second.unanswered[SYNC_TIME] = 1;
    ASSERT_TRUE(nextRound());
    EXPECT_EQ(kd60.proxy(first).getSyncCount(), latched);
    EXPECT_EQ(kd60.proxy(second).getSyncCount(), latched);

    // The next round has both: one moment is one host time on both sensors.
    ASSERT_TRUE(nextRound());
    EXPECT_EQ(kd60.proxy(second).getSyncCount(), latched + 1);
    EXPECT_EQ(kd60.proxy(second).getRateRatio(), 1.0f);
    const auto a = static_cast<double>(kd60.proxy(first).toHostTime(sensorClock(11'000'000)));
    const auto b = static_cast<double>(kd60.proxy(second).toHostTime(sensorClock(18'000'000)));
    EXPECT_NEAR(a, b, 1000.0);
}

// The first sensor comes back with a fresh clock, as a new proxy or as the same one set up again. Its
// first latched stamp has no own stamp before it: that round gives it no span, and no other sensor's
// ratio is taken against one. The other pair keeps measuring 10 m/s, then and after.
enum class Comeback { NewProxy, SameProxyRestarted };

void PrintTo(Comeback comeback, std::ostream* os)
{
    *os << (comeback == Comeback::NewProxy ? "NewProxy" : "SameProxyRestarted");
}

class FirstSensorComesBack : public SupervisorTest, public testing::WithParamInterface<Comeback> {};

TEST_P(FirstSensorComesBack, TheOtherPairKeepsItsSpeed)
{
    std::vector<ScriptedDevice*> devices;
    for (uint16_t serial = 1; serial <= 4; ++serial) devices.push_back(&kd60.addSensor(serial));
    for (ScriptedDevice* device : devices) ASSERT_TRUE(kd60.settle(*device));
    // Sensor clocks on the host's, each from its own offset; the third runs 0.1 % fast.
    std::vector<uint64_t> starts(4, kd60.clock());
    std::vector<uint64_t> offsets = {1'000'000, 8'000'000, 20'000'000, 30'000'000};
    const std::vector<double> rates = {1.0, 1.0, 1.001, 1.0};
    auto sensorTime = [&](size_t i, uint64_t hostTime) {
        return static_cast<uint32_t>(offsets[i] + static_cast<uint64_t>(static_cast<double>(hostTime - starts[i]) * rates[i]));
    };
    // Runs until every sensor has latched one more stamp, each signed from its clock every turn.
    auto latchRound = [&] {
        std::vector<uint32_t> counts;
        for (ScriptedDevice* device : devices) counts.push_back(kd60.proxy(*device).getSyncCount());
        return kd60.net.runUntil([&] {
            bool all = true;
            for (size_t i = 0; i < devices.size(); ++i) {
                kd60.setSyncStamp(*devices[i], sensorTime(i, kd60.clock()));
                all = all && kd60.proxy(*devices[i]).getSyncCount() != counts[i];
            }
            return all;
        });
    };
    // A vehicle over the second pair: 100 ms from the third sensor to the fourth.
    auto secondPairSpeed = [&] {
        const size_t before = Kd60Network::speedsWritten(*devices[3]).size();
        const uint64_t now = kd60.clock();
        kd60.sendTimeStamp(*devices[2], sensorTime(2, now));
        kd60.sendTimeStamp(*devices[3], sensorTime(3, now + 100'000));
        EXPECT_TRUE(kd60.net.runUntil([&] { return Kd60Network::speedsWritten(*devices[3]).size() > before; }, 20));
        return Kd60Network::speedsWritten(*devices[3]).back();
    };
    for (int round = 0; round < 5; ++round) ASSERT_TRUE(latchRound());
    const float thirdRatio = kd60.proxy(*devices[2]).getRateRatio();
    ASSERT_NEAR(thirdRatio, 1.0 / 1.001, 1e-6);
    ASSERT_NEAR(secondPairSpeed(), 10.0, 0.01);

    // The first sensor's clock starts again; it comes back 2 s later.
    starts[0] = kd60.clock();
    offsets[0] = 0;
    kd60.net.runFor(2000);
    if (GetParam() == Comeback::NewProxy) {
        kd60.net.registry().removeDevice(devices[0]->mvuid);
        kd60.net.registry().addDevice(devices[0]->mvuid, kd60.net.stack.getEngine());
        kd60.proxy(*devices[0]).setClock([this] { return kd60.clock(); });
        kd60.proxy(*devices[0]).setSteadyClock([this] { return kd60.steadyClock(); });
    } else {
        devices[0]->engine.setState(MVP_STATE_NO_ADDRESS);
        ASSERT_TRUE(kd60.net.runUntil([&] { return kd60.proxy(*devices[0]).getState() != Kd60::READY; }));
    }
    ASSERT_TRUE(kd60.settle(*devices[0]));
    EXPECT_EQ(kd60.proxy(*devices[0]).getSyncCount(), 0u);

    // Its first round: latched, but no ratio moves.
    ASSERT_TRUE(latchRound());
    EXPECT_FALSE(kd60.proxy(*devices[0]).hasSyncSpan());
    EXPECT_EQ(kd60.proxy(*devices[2]).getRateRatio(), thirdRatio);
    EXPECT_NEAR(secondPairSpeed(), 10.0, 0.01);
    // From its second round on the ratios are taken against its span again.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(latchRound());
        EXPECT_NEAR(kd60.proxy(*devices[2]).getRateRatio(), 1.0 / 1.001, 1e-6);
        EXPECT_NEAR(secondPairSpeed(), 10.0, 0.01);
    }
    EXPECT_TRUE(kd60.proxy(*devices[0]).isReady());
}

INSTANTIATE_TEST_SUITE_P(Comebacks, FirstSensorComesBack,
                         testing::Values(Comeback::NewProxy, Comeback::SameProxyRestarted),
                         [](const testing::TestParamInfo<Comeback>& info) {
                             return testing::PrintToString(info.param);
                         });

// A sensor joins: the pair that changes files the detection waiting in it alone (load 0), before any
// time-out, so that it is never paired with the new partner's; the pair that stays keeps its own.
TEST_F(SupervisorTest, ARegroupFilesTheDetectionsOfAChangedPairAlone)
{
    ScriptedDevice& first = kd60.addSensor(1);
    ScriptedDevice& second = kd60.addSensor(2);
    ScriptedDevice& fourth = kd60.addSensor(4);
    for (ScriptedDevice* device : {&first, &second, &fourth}) ASSERT_TRUE(kd60.settle(*device));
    ASSERT_TRUE(kd60.makeReady({1'000'000, 8'000'000, 15'000'000}));
    ASSERT_EQ(groupMvuids(), (std::vector<std::vector<uint32_t>>{{first.mvuid, second.mvuid}, {fourth.mvuid}}));
    const uint32_t detected = kd60.sensorNow(15'000'000 + 1'500'000);
    kd60.sendTimeStamp(first, kd60.sensorNow(1'000'000 + 1'500'000));
    kd60.sendTimeStamp(fourth, detected);
    fourth.sendData(TUBE_DISTRIBUTION, {40, 35, 25, 0, 0});
    kd60.deliver();
    ASSERT_TRUE(kd60.proxy(first).hasTubeDistribution());
    ASSERT_TRUE(kd60.proxy(fourth).hasTubeDistribution());
    const size_t curveCounterWrites = fourth.seenFor(CURVE_COUNTER).size();

    // The third joins: (1, 2) stays, (4) becomes (3, 4).
    kd60.net.registry().addDevice(kd60Mvuid(3), kd60.net.stack.getEngine());
    supervisor.update();
    EXPECT_EQ(groupMvuids(), (std::vector<std::vector<uint32_t>>{{first.mvuid, second.mvuid},
                                                                 {kd60Mvuid(3), fourth.mvuid}}));
    EXPECT_FALSE(kd60.proxy(fourth).hasTubeDistribution());
    ASSERT_EQ(kd60.proxy(fourth).getMeasurements().size(), 1u);
    const Kd60Measurement& lone = kd60.proxy(fourth).getMeasurements().front();
    EXPECT_EQ(lone.load, 0);
    EXPECT_EQ(lone.speed, 0.0f);
    EXPECT_EQ(lone.deviceTime, detected);
    EXPECT_EQ(lone.distribution, (std::vector<uint8_t>{40, 35, 25}));
    kd60.deliver();
    EXPECT_EQ(fourth.seenFor(CURVE_COUNTER).size(), curveCounterWrites + 1) << "the sensor drops it too";
    EXPECT_TRUE(Kd60Network::speedsWritten(fourth).empty());

    EXPECT_TRUE(kd60.proxy(first).hasTubeDistribution());
    EXPECT_TRUE(kd60.proxy(first).getMeasurements().empty());
}

// KD 60 sensors whose clocks run on the host's, each from its own offset at its own start and at its own
// rate, signing their stamps from it every turn.
class SensorClocksTest : public SupervisorTest {
protected:
    struct Sensor {
        ScriptedDevice* device = nullptr;
        uint64_t start = 0;
        uint64_t offset = 0;
        double rate = 1.0;
        bool stamps = true;  // false: its clock-stamp reads are answered with an error
    };

    // The sensor clocks run on with the network's time: a step of the server's wall clock leaves them as
    // they are. `hostTime` is the wall clock as it would stand unset.
    uint32_t sensorTime(const Sensor& sensor, uint64_t hostTime) const
    {
        const auto elapsed = static_cast<uint64_t>(static_cast<double>(hostTime - sensor.start) * sensor.rate);
        return static_cast<uint32_t>((sensor.offset + elapsed) % KD60_CLOCK_WRAP_US);
    }

    Kd60& proxy(const Sensor& sensor) { return kd60.proxy(*sensor.device); }

    void addSensor(Sensor& sensor, uint16_t serial, uint64_t offset)
    {
        sensor.device = &kd60.addSensor(serial);
        sensor.start = kd60.unsteppedClock();
        sensor.offset = offset;
    }

    // Turns, each sensor present signing its stamp from its clock every turn, until `done` holds.
    bool run(const std::function<bool()>& done, int maxTurns = 3000)
    {
        return kd60.net.runUntil([&] {
            for (const Sensor& sensor : sensors) {
                if (sensor.device != nullptr && sensor.stamps) {
                    kd60.setSyncStamp(*sensor.device, sensorTime(sensor, kd60.unsteppedClock()));
                }
            }
            return done();
        }, maxTurns);
    }

    bool settle(const Sensor& sensor)
    {
        return run([&] { return proxy(sensor).getState() == Kd60::READY && proxy(sensor).getRequests().empty(); });
    }

    bool latchRound(const Sensor& sensor)
    {
        const uint32_t latched = proxy(sensor).getSyncCount();
        return run([&] { return proxy(sensor).getSyncCount() != latched; });
    }

    // The sensor's clock starts again from 0 and it asks for an address again; it gives no stamp until
    // the server has set it up anew, so that its rounds are counted from there. What it held is gone.
    bool restart(Sensor& sensor)
    {
        sensor.stamps = false;
        sensor.start = kd60.unsteppedClock();
        sensor.offset = 0;
        sensor.device->values.erase(SYNC_TIME);
        kd60.net.dropLateFrames(*sensor.device);
        sensor.device->engine.setState(MVP_STATE_NO_ADDRESS);
        return run([&] { return proxy(sensor).getState() != Kd60::READY; });
    }

    // A vehicle crossed the sensor before its set-up had it send its detections here: it holds it
    // unheard.
    void crossUnheard(const Sensor& sensor) { Kd60Network::countDetection(*sensor.device); }

    // A pair measuring (sensors 1 and 2), then its second sensor restarted (crossed by `unheard` vehicles
    // before its set-up) and set up again, answering its stamp reads from then on. With `countUnread`
    // it does not answer the read of its detection count.
    bool startPairThenRestartTheSecond(int unheard = 0, bool countUnread = false)
    {
        addSensor(sensors[0], 1, 1'000'000);
        addSensor(sensors[1], 2, 8'000'000);
        if (!startAll(5) || !restart(sensors[1])) return false;
        for (int k = 0; k < unheard; ++k) crossUnheard(sensors[1]);
        if (countUnread) sensors[1].device->errors[CURVE_COUNTER] = 10;  // unknown parameter
        if (!settle(sensors[1])) return false;
        sensors[1].stamps = true;
        return true;
    }

    // The sensors present set up, then `rounds` stamps latched on all.
    bool startAll(int rounds)
    {
        for (const Sensor& sensor : sensors) {
            if (sensor.device != nullptr && !settle(sensor)) return false;
        }
        for (int round = 0; round < rounds; ++round) {
            if (!latchRound(sensors[0].device != nullptr ? sensors[0] : sensors[1])) return false;
        }
        return true;
    }

    // A crossing at that host time: the time stamp, and a turn later the tube shares, as a sensor sends them.
    void cross(const Sensor& sensor, uint64_t hostTime)
    {
        kd60.sendTimeStamp(*sensor.device, sensorTime(sensor, hostTime));
        run([] { return false; }, 1);
        sensor.device->sendData(TUBE_DISTRIBUTION, {40, 35, 25, 0, 0});
    }

    std::array<Sensor, 4> sensors;
};

// A sensor whose clock starts anew (set up again after a restart, back as a new proxy, or new to the
// server) measures only once the synchronisation knows that clock. A vehicle before then gives no speed:
// its detection is dropped on the sensor, its partner's is filed alone. The same vehicle once it is ready
// gives 10 m/s on both.
enum class Start { Restarted, NewProxy, Joins };

struct ClockStartsAnew {
    const char* name;
    Start start;
    uint16_t serial;         // the sensor whose clock starts anew: 1 or 2 of the pair
    uint32_t roundsLatched;  // stamps of its new clock latched when the vehicle passes
};

void PrintTo(const ClockStartsAnew& c, std::ostream* os)
{
    *os << c.name;
}

class ClockStartsAnewTest : public SensorClocksTest, public testing::WithParamInterface<ClockStartsAnew> {
protected:
    // A vehicle 100 ms from the first sensor of the pair to the second: the speeds written to each.
    std::vector<std::vector<float>> vehicle()
    {
        std::vector<size_t> before;
        for (size_t i = 0; i < 2; ++i) before.push_back(Kd60Network::speedsWritten(*sensors[i].device).size());
        const uint64_t now = kd60.clock();
        for (size_t i = 0; i < 2; ++i) {
            kd60.sendTimeStamp(*sensors[i].device, sensorTime(sensors[i], now + i * 100'000));
            sensors[i].device->sendData(TUBE_DISTRIBUTION, {40, 35, 25, 0, 0});
        }
        run([] { return false; }, 10);
        std::vector<std::vector<float>> written;
        for (size_t i = 0; i < 2; ++i) {
            const std::vector<float> all = Kd60Network::speedsWritten(*sensors[i].device);
            written.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(before[i]), all.end());
        }
        return written;
    }
};

TEST_P(ClockStartsAnewTest, ItMeasuresOnceItsClockIsKnown)
{
    const ClockStartsAnew& c = GetParam();
    Sensor& anew = sensors[c.serial - 1];
    Sensor& partner = sensors[2 - c.serial];
    const uint16_t partnerSerial = c.serial == 1 ? 2 : 1;

    // The clocks stand seconds apart; the pair (or the partner alone) is ready and measuring.
    addSensor(partner, partnerSerial, 8'000'000);
    if (c.start != Start::Joins) addSensor(anew, c.serial, 1'000'000);
    for (const Sensor& sensor : sensors) {
        if (sensor.device != nullptr) {
            ASSERT_TRUE(settle(sensor));
        }
    }
    for (int round = 0; round < 5; ++round) ASSERT_TRUE(latchRound(partner));
    if (c.start != Start::Joins) {
        ASSERT_TRUE(proxy(anew).isReady());
        for (const std::vector<float>& speeds : vehicle()) {
            ASSERT_EQ(speeds.size(), 1u);
            ASSERT_NEAR(speeds[0], 10.0, 0.01);
        }
    }

    // 2 s on, its clock starts again from 0 (or it joins, with a clock of its own). It gives no stamp
    // until it is set up, so that its rounds are counted from there.
    run([] { return false; }, 200);
    anew.stamps = false;
    switch (c.start) {
    case Start::Restarted:
        ASSERT_TRUE(restart(anew));
        break;
    case Start::NewProxy:
        anew.start = kd60.clock();
        anew.offset = 0;
        anew.device->values.erase(SYNC_TIME);
        kd60.net.registry().removeDevice(anew.device->mvuid);
        kd60.net.registry().addDevice(anew.device->mvuid, kd60.net.stack.getEngine());
        proxy(anew).setClock([this] { return kd60.clock(); });
        proxy(anew).setSteadyClock([this] { return kd60.steadyClock(); });
        break;
    case Start::Joins:
        addSensor(anew, c.serial, 500'000'000);
        break;
    }
    ASSERT_TRUE(settle(anew));
    ASSERT_EQ(proxy(anew).getSyncCount(), 0u);
    anew.stamps = true;
    for (uint32_t round = 0; round < c.roundsLatched; ++round) ASSERT_TRUE(latchRound(anew));
    ASSERT_EQ(proxy(anew).getSyncCount(), c.roundsLatched);
    ASSERT_FALSE(proxy(anew).isReady());

    // A vehicle now: no speed on either; the sensor drops its detection, the partner files its alone.
    // (What the sensor held before it restarted was filed once its 3 s were over.)
    ASSERT_TRUE(run([&] { return proxy(anew).getWaitingRecords().empty(); }));
    const size_t anewFiled = proxy(anew).getMeasurements().size();
    const size_t partnerFiled = proxy(partner).getMeasurements().size();
    const size_t curveCounterWrites = anew.device->seenFor(CURVE_COUNTER).size();
    const auto early = vehicle();
    EXPECT_TRUE(early[0].empty());
    EXPECT_TRUE(early[1].empty());
    EXPECT_FALSE(proxy(anew).hasTubeDistribution());
    EXPECT_EQ(proxy(anew).getMeasurements().size(), anewFiled);
    EXPECT_GT(anew.device->seenFor(CURVE_COUNTER).size(), curveCounterWrites) << "told to drop it";
    EXPECT_FALSE(proxy(partner).hasTubeDistribution());
    ASSERT_EQ(proxy(partner).getMeasurements().size(), partnerFiled + 1);
    EXPECT_EQ(proxy(partner).getMeasurements().front().load, 0);
    EXPECT_EQ(proxy(partner).getMeasurements().front().speed, 0.0f);

    // Once its clock is known, the same vehicle: 10 m/s on both.
    ASSERT_TRUE(run([&] { return proxy(anew).isReady(); }));
    const auto known = vehicle();
    for (const std::vector<float>& speeds : known) {
        ASSERT_EQ(speeds.size(), 1u);
        EXPECT_NEAR(speeds[0], 10.0, 0.01);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClockStartsAnewTest,
    testing::Values(ClockStartsAnew{"RestartedBeforeItsFirstStamp", Start::Restarted, 2, 0},
                    ClockStartsAnew{"RestartedInItsFirstRound", Start::Restarted, 2, 1},
                    ClockStartsAnew{"FirstSensorRestartedInItsFirstRound", Start::Restarted, 1, 1},
                    ClockStartsAnew{"RestartedInItsThirdRound", Start::Restarted, 2, 3},
                    ClockStartsAnew{"NewProxyInItsFirstRound", Start::NewProxy, 2, 1},
                    ClockStartsAnew{"JoinsBeforeItsFirstStamp", Start::Joins, 2, 0},
                    ClockStartsAnew{"JoinsInItsFirstRound", Start::Joins, 2, 1},
                    ClockStartsAnew{"FirstSensorJoinsInItsFirstRound", Start::Joins, 1, 1}),
    [](const testing::TestParamInfo<ClockStartsAnew>& info) { return std::string(info.param.name); });

// A vehicle crosses the pair while one of its sensors becomes ready: its first detection 100 ms before the
// round that latches that sensor's fourth stamp, its second 300 ms later. Its two detections are both
// paired or both filed alone, never one of them with the next vehicle's: the next vehicle, 300 ms from
// sensor to sensor (1 m), gets 3.33 m/s on both. A detection filed alone is filed once, with the tube
// shares that come a turn after its time stamp. The neighbours: no sensor becomes ready meanwhile, a
// sensor of the other pair does, and a sensor restarts while the vehicle is between the two.
enum class Around { NoChange, Restarts, Joins, OtherPairRestarts, RestartsMidPassage };

struct AroundReadiness {
    const char* name;
    Around event;
    size_t anew;          // the sensor whose clock starts anew (0 to 3)
    size_t crossedFirst;  // the sensor of the pair (0 or 1) the vehicles cross first
};

void PrintTo(const AroundReadiness& c, std::ostream* os)
{
    *os << c.name;
}

class AroundReadinessTest : public SensorClocksTest, public testing::WithParamInterface<AroundReadiness> {
protected:
    // The speeds written to the pair's sensors since `before`.
    std::vector<std::vector<float>> speedsSince(const std::array<size_t, 2>& before)
    {
        std::vector<std::vector<float>> written;
        for (size_t i = 0; i < 2; ++i) {
            const std::vector<float> all = Kd60Network::speedsWritten(*sensors[i].device);
            written.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(before[i]), all.end());
        }
        return written;
    }

    std::array<size_t, 2> speedCounts()
    {
        return {Kd60Network::speedsWritten(*sensors[0].device).size(),
                Kd60Network::speedsWritten(*sensors[1].device).size()};
    }
};

TEST_P(AroundReadinessTest, EachVehicleGetsItsOwnSpeed)
{
    const AroundReadiness& c = GetParam();
    const bool becomesReady = c.event == Around::Restarts || c.event == Around::Joins;
    const size_t count = c.event == Around::OtherPairRestarts ? 4 : 2;
    const uint64_t offsets[] = {1'000'000, 8'000'000, 20'000'000, 30'000'000};
    for (size_t i = 0; i < count; ++i) {
        if (c.event != Around::Joins || i != c.anew) addSensor(sensors[i], static_cast<uint16_t>(i + 1), offsets[i]);
    }
    ASSERT_TRUE(startAll(5));
    Sensor& anew = sensors[c.anew];
    if (c.event == Around::Restarts || c.event == Around::OtherPairRestarts) {
        ASSERT_TRUE(restart(anew));
    } else if (c.event == Around::Joins) {
        addSensor(anew, static_cast<uint16_t>(c.anew + 1), 500'000'000);
        anew.stamps = false;
    }
    if (c.event != Around::NoChange && c.event != Around::RestartsMidPassage) {
        // Three stamps of its new clock latched.
        ASSERT_TRUE(settle(anew));
        anew.stamps = true;
        for (int round = 0; round < 3; ++round) ASSERT_TRUE(latchRound(anew));
        ASSERT_EQ(proxy(anew).getSyncCount(), 3u);
    }
    // 100 ms before the next round (every 500 ms while a sensor is not ready).
    const uint64_t nextRound = supervisor.lastSyncSent + 500'000;
    ASSERT_TRUE(run([&] { return kd60.clock() >= nextRound - 100'000; }));

    const Sensor& first = sensors[c.crossedFirst];
    const Sensor& second = sensors[1 - c.crossedFirst];
    std::array<size_t, 2> filed = {proxy(sensors[0]).getMeasurements().size(),
                                   proxy(sensors[1]).getMeasurements().size()};
    auto before = speedCounts();
    const uint64_t t0 = kd60.clock();
    cross(first, t0);
    if (c.event == Around::RestartsMidPassage) {
        ASSERT_TRUE(restart(anew));
        ASSERT_TRUE(settle(anew));
        anew.stamps = true;
    }
    ASSERT_TRUE(run([&] { return kd60.clock() >= t0 + 300'000; }));
    if (becomesReady) {
        ASSERT_TRUE(proxy(anew).isReady()) << "its fourth stamp came in between";
    }
    cross(second, std::max(kd60.clock(), t0 + 300'000));
    run([] { return false; }, 20);

    if (c.event == Around::NoChange || c.event == Around::OtherPairRestarts) {
        for (const std::vector<float>& speeds : speedsSince(before)) {
            ASSERT_EQ(speeds.size(), 1u);
            EXPECT_NEAR(speeds[0], 3.333, 0.01);
        }
    } else {
        // No speed; each sensor ready when the vehicle crossed it files its detection alone, once, with
        // its shares. A sensor not ready drops its own.
        for (const std::vector<float>& speeds : speedsSince(before)) EXPECT_TRUE(speeds.empty());
        const bool anewWasReady = (c.event == Around::RestartsMidPassage) == (c.crossedFirst == c.anew);
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const bool files = i != c.anew || anewWasReady;
            EXPECT_EQ(proxy(sensors[i]).getMeasurements().size(), filed[i] + (files ? 1 : 0));
            if (files && proxy(sensors[i]).getMeasurements().size() > filed[i]) {
                const Kd60Measurement& lone = proxy(sensors[i]).getMeasurements().front();
                EXPECT_EQ(lone.load, 0);
                EXPECT_EQ(lone.speed, 0.0f);
                EXPECT_EQ(lone.distribution, (std::vector<uint8_t>{40, 35, 25}));
            }
            filed[i] = proxy(sensors[i]).getMeasurements().size();
        }
    }

    // The next vehicle 1.5 s after the first (or, after a restart, once the sensor is ready again).
    if (c.event == Around::RestartsMidPassage) {
        ASSERT_TRUE(run([&] { return proxy(anew).isReady(); }));
    }
    ASSERT_TRUE(run([&] { return kd60.clock() >= t0 + 1'500'000; }));
    before = speedCounts();
    const uint64_t t1 = kd60.clock();
    cross(first, t1);
    ASSERT_TRUE(run([&] { return kd60.clock() >= t1 + 300'000; }));
    cross(second, t1 + 300'000);
    run([] { return false; }, 20);
    for (const std::vector<float>& speeds : speedsSince(before)) {
        ASSERT_EQ(speeds.size(), 1u);
        EXPECT_NEAR(speeds[0], 3.333, 0.01);
    }
    if (c.event != Around::NoChange && c.event != Around::OtherPairRestarts) {
        // Past every time-out: nothing of the first vehicle is filed a second time.
        run([] { return false; }, 400);
        for (size_t i = 0; i < 2; ++i) EXPECT_EQ(proxy(sensors[i]).getMeasurements().size(), filed[i] + 1) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AroundReadinessTest,
    testing::Values(AroundReadiness{"SecondRestartedCrossedSecond", Around::Restarts, 1, 0},
                    AroundReadiness{"SecondRestartedCrossedFirst", Around::Restarts, 1, 1},
                    AroundReadiness{"FirstRestartedCrossedSecond", Around::Restarts, 0, 1},
                    AroundReadiness{"FirstRestartedCrossedFirst", Around::Restarts, 0, 0},
                    AroundReadiness{"SecondJoinsCrossedSecond", Around::Joins, 1, 0},
                    AroundReadiness{"SecondJoinsCrossedFirst", Around::Joins, 1, 1},
                    AroundReadiness{"BothReadyFromTheStart", Around::NoChange, 0, 0},
                    AroundReadiness{"BothReadyFromTheStartOtherWay", Around::NoChange, 0, 1},
                    AroundReadiness{"ASensorOfTheOtherPairRestarted", Around::OtherPairRestarts, 2, 0},
                    AroundReadiness{"RestartMidPassageOfTheSensorCrossedSecond", Around::RestartsMidPassage, 1, 0},
                    AroundReadiness{"RestartMidPassageOfTheSensorCrossedFirst", Around::RestartsMidPassage, 1, 1}),
    [](const testing::TestParamInfo<AroundReadiness>& info) { return std::string(info.param.name); });

// Right after a sensor restarted, while it is not ready yet, a slow vehicle crosses the pair (900 ms from
// sensor to sensor: both detections filed alone), and a fast one follows it once the sensor is ready, its
// first detection nearer to the slow one's second than the slow one's first is. The restarted sensor may
// have missed a vehicle before it was heard from again, but vehicles do not overlap on their way from
// one sensor to the other: the slow one's two detections are one vehicle's, and the fast one gets its own
// speed on both. What tells: with the fast one going the other way, its first detection lies between the
// slow one's second and its own second; with the fast one going the same way, a vehicle went through
// since the sensor was heard from again (a missed one would have crossed the other sensor after it, in the
// middle of the slow one's way).
struct SlowVehicleAfterRestart {
    const char* name;
    bool fastSameWay;  // and a vehicle through first
};

void PrintTo(const SlowVehicleAfterRestart& c, std::ostream* os)
{
    *os << c.name;
}

class SlowVehicleAfterRestartTest : public SensorClocksTest,
                                    public testing::WithParamInterface<SlowVehicleAfterRestart> {};

TEST_P(SlowVehicleAfterRestartTest, TheFastOneBehindGetsItsOwnSpeed)
{
    const SlowVehicleAfterRestart& c = GetParam();
    ASSERT_TRUE(startPairThenRestartTheSecond());
    Sensor& other = sensors[0];
    Sensor& restarted = sensors[1];
    if (c.fastSameWay) {
        const uint64_t through = kd60.clock();
        cross(restarted, through);
        ASSERT_TRUE(run([&] { return kd60.clock() >= through + 100'000; }));
        cross(other, through + 100'000);
        ASSERT_TRUE(run([&] { return kd60.clock() >= through + 200'000; }));
        // The restarted sensor's dropped detection stands where its time says once its clock is known
        // (its link may have held it back for seconds): until then the through vehicle's passages wait.
        ASSERT_FALSE(proxy(restarted).getClockStart());
        ASSERT_EQ(proxy(other).getOrphanCount() + proxy(restarted).getOrphanCount(), 2u) << "waiting";
    } else {
        ASSERT_TRUE(latchRound(restarted));
    }
    const size_t before[] = {Kd60Network::speedsWritten(*other.device).size(),
                             Kd60Network::speedsWritten(*restarted.device).size()};

    const uint64_t t0 = kd60.clock();
    ASSERT_LT(kd60.steadyClock(), proxy(restarted).getHeardSince() + 1'000'000) << "it may have missed a vehicle then";
    cross(other, t0);
    ASSERT_TRUE(run([&] { return kd60.clock() >= t0 + 900'000; }));
    cross(restarted, t0 + 900'000);
    ASSERT_TRUE(run([&] { return proxy(restarted).isReady() && kd60.clock() >= t0 + 1'300'000; }));
    const uint64_t t1 = kd60.clock();
    ASSERT_LT(t1, t0 + 1'800'000) << "nearer to the slow vehicle's second detection than its first is";
    cross(c.fastSameWay ? other : restarted, t1);
    ASSERT_TRUE(run([&] { return kd60.clock() >= t1 + 100'000; }));
    cross(c.fastSameWay ? restarted : other, t1 + 100'000);
    run([] { return false; }, 20);

    for (size_t i = 0; i < 2; ++i) {
        const std::vector<float> all = Kd60Network::speedsWritten(*sensors[i].device);
        ASSERT_EQ(all.size(), before[i] + 1) << i;
        EXPECT_NEAR(all.back(), 10.0f, 0.01f) << i;
    }
    EXPECT_EQ(proxy(other).getOrphanCount() + proxy(restarted).getOrphanCount(), 0u) << "matched and gone";
}

INSTANTIATE_TEST_SUITE_P(Cases, SlowVehicleAfterRestartTest,
                         testing::Values(SlowVehicleAfterRestart{"FastOneTheOtherWay", false},
                                         SlowVehicleAfterRestart{"FastOneTheSameWayAfterOneThrough", true}),
                         [](const testing::TestParamInfo<SlowVehicleAfterRestart>& info) {
                             return std::string(info.param.name);
                         });

// One sensor stops answering the clock-stamp read. After three rounds without its stamp it is left out of
// the rounds, so that a sensor restarting meanwhile still becomes ready and its pair measures 10 m/s. When
// it answers again its clock counts as new: ready after four rounds, its rate taken only from spans over
// the same rounds as the first sensor's, and its own pair measures 10 m/s. The third sensor's clock runs
// 0.1 % fast throughout.
struct SilentSensor {
    const char* name;
    size_t silent;
    size_t restarts;
};

void PrintTo(const SilentSensor& c, std::ostream* os)
{
    *os << c.name;
}

class SilentSensorTest : public SensorClocksTest, public testing::WithParamInterface<SilentSensor> {
protected:
    // A vehicle 100 ms from the first sensor of the pair to the second: the speed written to each.
    std::vector<float> vehicleOver(size_t pair)
    {
        Sensor& a = sensors[2 * pair];
        Sensor& b = sensors[2 * pair + 1];
        const size_t before[] = {Kd60Network::speedsWritten(*a.device).size(), Kd60Network::speedsWritten(*b.device).size()};
        const uint64_t now = kd60.clock();
        cross(a, now);
        cross(b, now + 100'000);
        run([] { return false; }, 10);
        std::vector<float> speeds;
        for (const auto& [sensor, count] : {std::pair{&a, before[0]}, std::pair{&b, before[1]}}) {
            const std::vector<float> all = Kd60Network::speedsWritten(*sensor->device);
            speeds.push_back(all.size() == count + 1 ? all.back() : -1.0f);
        }
        return speeds;
    }
};

TEST_P(SilentSensorTest, TheOthersStillBecomeReadyAndMeasure)
{
    const SilentSensor& c = GetParam();
    const uint64_t offsets[] = {1'000'000, 8'000'000, 20'000'000, 30'000'000};
    for (size_t i = 0; i < 4; ++i) addSensor(sensors[i], static_cast<uint16_t>(i + 1), offsets[i]);
    sensors[2].rate = 1.001;
    ASSERT_TRUE(startAll(5));
    for (size_t pair = 0; pair < 2; ++pair) {
        for (const float speed : vehicleOver(pair)) ASSERT_NEAR(speed, 10.0, 0.01);
    }

    Sensor& silent = sensors[c.silent];
    Sensor& restarted = sensors[c.restarts];
    silent.device->unanswered[SYNC_TIME] = 1'000'000;
    ASSERT_TRUE(restart(restarted));
    ASSERT_TRUE(settle(restarted));
    restarted.stamps = true;
    ASSERT_TRUE(run([&] { return proxy(restarted).isReady(); }, 6000)) << "held back by the silent sensor";
    EXPECT_FALSE(proxy(silent).isReady()) << "left out, its clock counts as new";
    for (const float speed : vehicleOver(c.restarts / 2)) EXPECT_NEAR(speed, 10.0, 0.01);
    EXPECT_NEAR(proxy(sensors[2]).getRateRatio(), 1.0 / 1.001, 1e-6);

    // It answers again: its first stamp back gives it no span, and no ratio moves against one.
    const float silentRatio = proxy(silent).getRateRatio();
    const float thirdRatio = proxy(sensors[2]).getRateRatio();
    silent.device->unanswered.erase(SYNC_TIME);
    ASSERT_TRUE(latchRound(silent));
    EXPECT_FALSE(proxy(silent).hasSyncSpan());
    EXPECT_EQ(proxy(silent).getRateRatio(), silentRatio);
    if (c.silent == 0) {
        EXPECT_EQ(proxy(sensors[2]).getRateRatio(), thirdRatio);
    }
    ASSERT_TRUE(run([&] { return proxy(silent).isReady(); }));
    for (size_t pair = 0; pair < 2; ++pair) {
        for (const float speed : vehicleOver(pair)) EXPECT_NEAR(speed, 10.0, 0.01) << "pair " << pair;
    }
    EXPECT_NEAR(proxy(sensors[2]).getRateRatio(), 1.0 / 1.001, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentSensorTest,
                         testing::Values(SilentSensor{"ThirdSilentSecondRestarts", 2, 1},
                                         SilentSensor{"FirstSilentThirdRestarts", 0, 2}),
                         [](const testing::TestParamInfo<SilentSensor>& info) { return std::string(info.param.name); });

// The third sensor leaves its clock-stamp reads unanswered for three rounds, then restarts, and so does
// the first. The rounds it missed before its restart still count: unless it answers, it is left out of
// the next round, so that the first sensor is ready four rounds on, not held back for three more. One
// that answers after its restart takes part at once and gets ready with the first.
struct SilentAcrossRestart {
    const char* name;
    bool answersAfter;
};

void PrintTo(const SilentAcrossRestart& c, std::ostream* os)
{
    *os << c.name;
}

class SilentAcrossRestartTest : public SensorClocksTest, public testing::WithParamInterface<SilentAcrossRestart> {
protected:
    // Turns until the next clock-stamp read has gone out.
    bool nextRound()
    {
        const uint64_t sent = supervisor.lastSyncSent;
        return run([&] { return supervisor.lastSyncSent != sent; });
    }

    // Rounds until the sensor is ready (at most `most`).
    int roundsUntilReady(const Sensor& sensor, int most)
    {
        int rounds = 0;
        while (!proxy(sensor).isReady() && rounds < most && nextRound()) ++rounds;
        // The last round's stamps are latched once it is answered.
        run([&] { return proxy(sensor).isReady(); }, 50);
        return rounds;
    }
};

TEST_P(SilentAcrossRestartTest, TheRoundsItMissedStillCount)
{
    const SilentAcrossRestart& c = GetParam();
    const uint64_t offsets[] = {1'000'000, 8'000'000, 20'000'000};
    for (size_t i = 0; i < 3; ++i) addSensor(sensors[i], static_cast<uint16_t>(i + 1), offsets[i]);
    ASSERT_TRUE(startAll(5));
    Sensor& silent = sensors[2];
    Sensor& first = sensors[0];
    silent.device->unanswered[SYNC_TIME] = 1'000'000;
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(nextRound());
    ASSERT_TRUE(proxy(silent).takesPartInSync()) << "not yet left out";

    ASSERT_TRUE(restart(silent));
    ASSERT_TRUE(settle(silent));
    silent.stamps = true;
    if (c.answersAfter) silent.device->unanswered.erase(SYNC_TIME);
    ASSERT_TRUE(restart(first));
    ASSERT_TRUE(settle(first));
    first.stamps = true;

    // Four rounds to latch four stamps, and the one open as it was set up.
    EXPECT_LE(roundsUntilReady(first, 8), 5);
    ASSERT_TRUE(proxy(first).isReady());
    if (c.answersAfter) {
        EXPECT_TRUE(proxy(silent).takesPartInSync());
        EXPECT_LE(roundsUntilReady(silent, 8), 1);
        EXPECT_TRUE(proxy(silent).isReady());
    } else {
        EXPECT_FALSE(proxy(silent).takesPartInSync());
        EXPECT_FALSE(proxy(silent).isReady());
    }
    EXPECT_TRUE(proxy(sensors[1]).isReady());
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentAcrossRestartTest,
                         testing::Values(SilentAcrossRestart{"StaysSilent", false},
                                         SilentAcrossRestart{"AnswersAfterItsRestart", true}),
                         [](const testing::TestParamInfo<SilentAcrossRestart>& info) {
                             return std::string(info.param.name);
                         });

// A sensor's clock starts from 0 when it restarts, so a vehicle after the restart may get the device time
// of one before it. Each is filed once, with its own speed, tube shares and load.
// The server's wall clock set back or forward while the sensors run: the clock-stamp rounds keep their
// period, a vehicle right after the step gets its speed and load, and a sensor that restarts is ready
// again as soon as when the wall clock is left alone.
struct WallClockStep {
    const char* name;
    int64_t stepUs;
};

void PrintTo(const WallClockStep& c, std::ostream* os)
{
    *os << c.name;
}

class WallClockStepTest : public SensorClocksTest, public testing::WithParamInterface<WallClockStep> {
protected:
    size_t syncReads() const { return sensors[0].device->seenFor(SYNC_TIME).size(); }

    // Steady milliseconds until the next group read of the clock stamps goes out.
    std::optional<uint64_t> untilNextSyncRead()
    {
        const uint64_t from = kd60.steadyClock();
        const size_t reads = syncReads();
        if (!run([&] { return syncReads() > reads; })) return std::nullopt;
        return (kd60.steadyClock() - from) / 1000;
    }
};

TEST_P(WallClockStepTest, RoundsKeepTheirPeriodAndARestartedSensorGetsReady)
{
    const WallClockStep& c = GetParam();
    addSensor(sensors[0], 1, 1'000'000);
    addSensor(sensors[1], 2, 8'000'000);
    ASSERT_TRUE(startAll(5));
    ASSERT_TRUE(proxy(sensors[0]).isReady() && proxy(sensors[1]).isReady());
    ASSERT_TRUE(untilNextSyncRead());  // just after a round went out

    kd60.wallStepUs = c.stepUs;
    const uint64_t t0 = kd60.unsteppedClock();
    cross(sensors[0], t0);
    cross(sensors[1], t0 + 100'000);
    EXPECT_TRUE(run([&] { return Kd60Network::speedsWritten(*sensors[1].device).size() == 1; }, 50));
    EXPECT_EQ(Kd60Network::speedsWritten(*sensors[0].device), std::vector<float>{10.0f});
    EXPECT_EQ(Kd60Network::speedsWritten(*sensors[1].device), std::vector<float>{10.0f});
    kd60.sendLoad(*sensors[0].device, 1500, 10.0f, sensorTime(sensors[0], t0));
    kd60.sendLoad(*sensors[1].device, 1480, 10.0f, sensorTime(sensors[1], t0 + 100'000));
    run([] { return false; }, 5);
    const std::array<int32_t, 2> loads = {1500, 1480};
    for (size_t i = 0; i < 2; ++i) {
        const auto& filed = proxy(sensors[i]).getMeasurements();
        EXPECT_EQ(filed.size(), 1u) << "sensor " << i;
        if (!filed.empty()) {
            EXPECT_EQ(filed.front().load, loads[i]) << "sensor " << i;
        }
    }

    const uint32_t latched = proxy(sensors[0]).getSyncCount();
    for (int round = 0; round < 3; ++round) {
        const std::optional<uint64_t> gapMs = untilNextSyncRead();
        ASSERT_TRUE(gapMs.has_value()) << "round " << round << " never went out";
        EXPECT_GE(*gapMs, 4900u) << "round " << round;
        EXPECT_LE(*gapMs, 5100u) << "round " << round;
    }
    ASSERT_TRUE(run([&] { return proxy(sensors[0]).getSyncCount() >= latched + 3; }, 20));
    EXPECT_TRUE(proxy(sensors[0]).isReady() && proxy(sensors[1]).isReady()) << "their clocks still known";

    ASSERT_TRUE(restart(sensors[1]));
    ASSERT_TRUE(settle(sensors[1]));
    sensors[1].stamps = true;
    const uint64_t setUp = kd60.steadyClock();
    ASSERT_TRUE(run([&] { return proxy(sensors[1]).isReady(); }, 500)) << "not ready within 5 s";
    EXPECT_LE(kd60.steadyClock() - setUp, 2'600'000u) << "four rounds 500 ms apart";
}

// Just after the step a sensor's link stalls for 2 s: its time stamp comes late, signed at the second it
// was made, while the clock stamps latched still stand for the wall clock before the step. It keeps its
// place in time, and the vehicle gets its own speed on both sensors.
TEST_P(WallClockStepTest, ATimeStampHeldBackJustAfterTheStepKeepsItsPlace)
{
    const WallClockStep& c = GetParam();
    addSensor(sensors[0], 1, 1'000'000);
    addSensor(sensors[1], 2, 8'000'000);
    ASSERT_TRUE(startAll(5));
    ASSERT_TRUE(untilNextSyncRead());
    kd60.wallStepUs = c.stepUs;
    run([] { return false; }, 5);  // the sensors take the new signature time

    const ScriptedDevice* stalled = sensors[1].device;
    const uint32_t stallEndMs = kd60.net.now + 2000;
    kd60.net.fateOf = [&](const ScriptedDevice& device, const MvpFrame&) {
        FrameFate fate;
        if (&device == stalled && kd60.net.now < stallEndMs) fate.delayMs = stallEndMs - kd60.net.now;
        return fate;
    };
    const uint64_t t0 = kd60.unsteppedClock();
    cross(sensors[0], t0);
    cross(sensors[1], t0 + 100'000);
    EXPECT_TRUE(run([&] { return Kd60Network::speedsWritten(*sensors[1].device).size() == 1; }, 400));
    EXPECT_EQ(Kd60Network::speedsWritten(*sensors[0].device), std::vector<float>{10.0f});
    EXPECT_EQ(Kd60Network::speedsWritten(*sensors[1].device), std::vector<float>{10.0f});
}

INSTANTIATE_TEST_SUITE_P(Cases, WallClockStepTest,
                         testing::Values(WallClockStep{"WallClockLeftAlone", 0},
                                         WallClockStep{"SetBackTwoHours", -7'200'000'000},
                                         WallClockStep{"SetForwardAnHour", 3'600'000'000}),
                         [](const testing::TestParamInfo<WallClockStep>& info) { return std::string(info.param.name); });

TEST_F(SensorClocksTest, ARepeatedDeviceTimeAfterARestartIsAVehicleOfItsOwn)
{
    addSensor(sensors[0], 1, 0);
    addSensor(sensors[1], 2, 8'000'000);
    ASSERT_TRUE(startAll(5));
    const uint32_t detected = 12'000'000;
    struct Passing {
        uint64_t apartUs;
        std::vector<uint8_t> shares;
        int32_t load;
    };
    const Passing vehicles[] = {{100'000, {40, 35, 25}, 1500}, {200'000, {10, 60, 30}, 1700}};
    Sensor& restarted = sensors[0];
    for (const Passing& vehicle : vehicles) {
        if (&vehicle != &vehicles[0]) {
            ASSERT_TRUE(restart(restarted));
            ASSERT_TRUE(settle(restarted));
            restarted.stamps = true;
            ASSERT_TRUE(run([&] { return proxy(restarted).isReady(); }));
        }
        ASSERT_TRUE(run([&] { return sensorTime(restarted, kd60.clock()) >= detected; }));
        const uint64_t t0 = restarted.start + (detected - restarted.offset);
        for (size_t i = 0; i < 2; ++i) {
            kd60.sendTimeStamp(*sensors[i].device, sensorTime(sensors[i], t0 + i * vehicle.apartUs));
            Bytes shares(vehicle.shares.begin(), vehicle.shares.end());
            shares.resize(5, 0);
            sensors[i].device->sendData(TUBE_DISTRIBUTION, shares);
        }
        run([] { return false; }, 10);
        const float speed = 1000.0f / (static_cast<float>(vehicle.apartUs) / 1000.0f);
        ASSERT_NEAR(Kd60Network::speedsWritten(*restarted.device).back(), speed, 0.01);
        kd60.sendLoad(*restarted.device, vehicle.load, Kd60Network::speedsWritten(*restarted.device).back(), detected);
        run([] { return false; }, 10);
    }
    const std::deque<Kd60Measurement>& filed = proxy(sensors[0]).getMeasurements();
    ASSERT_EQ(filed.size(), 2u);
    for (size_t v = 0; v < 2; ++v) {
        const Kd60Measurement& measurement = filed[1 - v];  // newest first
        EXPECT_EQ(measurement.deviceTime, detected);
        EXPECT_NEAR(measurement.speed, 1000.0f / (static_cast<float>(vehicles[v].apartUs) / 1000.0f), 0.01);
        EXPECT_EQ(measurement.distribution, vehicles[v].shares);
        EXPECT_EQ(measurement.load, vehicles[v].load);
    }
    EXPECT_GT(filed[0].timestamp, filed[1].timestamp);
}

// Two vehicles close behind each other, the second sensor first: the first vehicle crosses it before it is
// ready, the second once it is, and only then does the first reach the other sensor. The first vehicle's
// detection there is filed alone; the second vehicle keeps its own pair and speed.
TEST_F(SensorClocksTest, AVehicleCloseBehindKeepsItsOwnSpeed)
{
    ASSERT_TRUE(startPairThenRestartTheSecond());
    for (int round = 0; round < 3; ++round) ASSERT_TRUE(latchRound(sensors[1]));
    const uint64_t nextRound = supervisor.lastSyncSent + 500'000;
    ASSERT_TRUE(run([&] { return kd60.clock() >= nextRound - 100'000; }));

    const size_t filed = proxy(sensors[0]).getMeasurements().size();
    const uint64_t t0 = kd60.clock();
    cross(sensors[1], t0);
    ASSERT_TRUE(run([&] { return kd60.clock() >= t0 + 250'000; }));
    ASSERT_TRUE(proxy(sensors[1]).isReady());
    cross(sensors[1], t0 + 250'000);
    ASSERT_TRUE(run([&] { return kd60.clock() >= t0 + 300'000; }));
    cross(sensors[0], t0 + 300'000);
    run([] { return false; }, 5);
    ASSERT_EQ(proxy(sensors[0]).getMeasurements().size(), filed + 1);
    EXPECT_EQ(proxy(sensors[0]).getMeasurements().front().speed, 0.0f);
    ASSERT_TRUE(run([&] { return kd60.clock() >= t0 + 550'000; }));
    cross(sensors[0], t0 + 550'000);
    run([] { return false; }, 10);
    for (const Sensor& sensor : {sensors[0], sensors[1]}) {
        ASSERT_EQ(Kd60Network::speedsWritten(*sensor.device).size(), 1u);
        EXPECT_NEAR(Kd60Network::speedsWritten(*sensor.device).back(), 3.333, 0.01);
    }
}

// A vehicle crosses the first sensor while the second is off (it restarted): the second never hears of
// it. The next vehicle crosses the second sensor first while it is not ready yet (its detection dropped),
// the one after once it is: neither the missed detection nor the dropped one shifts a pair on to a later
// vehicle, and the third gets its own speed on both.
TEST_F(SensorClocksTest, AVehicleTheRestartedSensorMissedShiftsNoPair)
{
    addSensor(sensors[0], 1, 1'000'000);
    addSensor(sensors[1], 2, 8'000'000);
    ASSERT_TRUE(startAll(5));
    const size_t filed = proxy(sensors[0]).getMeasurements().size();
    cross(sensors[0], kd60.clock());
    ASSERT_TRUE(restart(sensors[1]));
    crossUnheard(sensors[1]);
    ASSERT_TRUE(settle(sensors[1]));
    sensors[1].stamps = true;
    ASSERT_FALSE(proxy(sensors[1]).isReady());

    const uint64_t t1 = kd60.clock();
    cross(sensors[1], t1);
    ASSERT_TRUE(run([&] { return kd60.clock() >= t1 + 300'000; }));
    cross(sensors[0], t1 + 300'000);
    ASSERT_TRUE(run([&] { return proxy(sensors[1]).isReady(); }));
    EXPECT_EQ(proxy(sensors[0]).getMeasurements().size(), filed + 2) << "both filed alone";
    EXPECT_TRUE(Kd60Network::speedsWritten(*sensors[0].device).empty());
    EXPECT_TRUE(Kd60Network::speedsWritten(*sensors[1].device).empty());

    const uint64_t t2 = kd60.clock();
    cross(sensors[1], t2);
    ASSERT_TRUE(run([&] { return kd60.clock() >= t2 + 300'000; }));
    cross(sensors[0], t2 + 300'000);
    run([] { return false; }, 20);
    for (const Sensor& sensor : {sensors[0], sensors[1]}) {
        ASSERT_EQ(Kd60Network::speedsWritten(*sensor.device).size(), 1u);
        EXPECT_NEAR(Kd60Network::speedsWritten(*sensor.device).back(), 3.333, 0.01);
    }
}

// The second sensor, set up again but its clock not yet known, drops its detection of a vehicle that
// crossed the first sensor 300 ms before, and restarts once more 200 ms later. Its passage was made by the clock
// before, after the first sensor's: it ran past the moment that vehicle could have crossed it, so a
// vehicle it missed as it restarted came later (it would have overtaken or met this one): the two
// passages are one vehicle's, filed alone, and the traffic behind is measured, not left in doubt for as
// long as it follows closer than the slowest vehicle takes. The neighbour: no second restart.
class RestartAgainTest : public SensorClocksTest, public testing::WithParamInterface<bool> {};

TEST_P(RestartAgainTest, APassageOfTheClockBeforeRulesOutAMissedVehicle)
{
    const bool again = GetParam();
    addSensor(sensors[0], 1, 1'000'000);
    addSensor(sensors[1], 2, 8'000'000);
    ASSERT_TRUE(startAll(5));
    ASSERT_TRUE(restart(sensors[1]));
    ASSERT_TRUE(settle(sensors[1]));
    const auto at = [&](const Sensor& sensor, uint64_t time) {
        ASSERT_TRUE(run([&] { return kd60.clock() >= time; }));
        cross(sensor, time);
    };
    const uint64_t t0 = kd60.clock();
    cross(sensors[0], t0);
    at(sensors[1], t0 + 300'000);
    if (again) {
        // Its clock starts anew 500 ms after t0, less than the slowest vehicle's passage.
        ASSERT_TRUE(run([&] { return kd60.clock() >= t0 + 500'000; }));
        ASSERT_TRUE(restart(sensors[1]));
    }
    // The next vehicle 1.2 s after the first: the restarting sensor holds its detection unheard.
    at(sensors[0], t0 + 1'200'000);
    if (again) {
        crossUnheard(sensors[1]);
        ASSERT_TRUE(settle(sensors[1]));
    } else {
        at(sensors[1], t0 + 1'300'000);
    }
    sensors[1].stamps = true;
    // Vehicles 800 ms apart, 100 ms from sensor to sensor, the first sensor first.
    const uint64_t from = kd60.clock() + 100'000;
    for (uint64_t k = 0; k < 10; ++k) {
        const uint64_t t = from + k * 800'000;
        at(sensors[0], t);
        at(sensors[1], t + 100'000);
    }
    run([] { return false; }, 20);

    ASSERT_TRUE(proxy(sensors[1]).isReady());
    for (const Sensor& sensor : {sensors[0], sensors[1]}) {
        const std::vector<float> speeds = Kd60Network::speedsWritten(*sensor.device);
        EXPECT_GE(speeds.size(), 4u) << "the pair measures again within the traffic";
        for (const float speed : speeds) EXPECT_NEAR(speed, 10.0f, 0.01f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RestartAgainTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "RestartedAgain" : "NotAgain");
                         });

// Right after the second sensor restarted, a vehicle crosses the first sensor, then the second sensor,
// then the first again. By the times two histories fit: a slow vehicle over both and a second one behind
// it, or a vehicle the restarted sensor crossed before it was set up again (unheard) and a second one
// going the other way, whichever of the two spans is the shorter. The sensor's detection count, read in
// its set-up, tells which held: the pair matches in order from there, and measures the traffic behind.
// A sensor that does not answer that read leaves the pair unable to tell: it gives none of those
// vehicles a speed and files every passage alone until only one history fits the times or both sensors
// have been quiet for as long as the slowest vehicle takes from one to the other. (No order of
// detections ends the doubt: vehicles may overlap on their way from one sensor to the other.) No vehicle
// gets another's speed meanwhile.
struct CannotTell {
    const char* name;
    uint64_t secondUs;    // the second sensor's detection, after the first one's
    uint64_t thirdUs;     // the first sensor's next detection
    bool secondWentBack;  // the second vehicle crossed the second sensor first (the restarted one missed the first)
    bool alternating;     // the traffic behind goes both ways, every other vehicle
    bool countUnread = false;  // the restarted sensor does not answer the read of its detection count
};

void PrintTo(const CannotTell& c, std::ostream* os)
{
    *os << c.name;
}

class CannotTellTest : public SensorClocksTest, public testing::WithParamInterface<CannotTell> {};

TEST_P(CannotTellTest, NoVehicleGetsAnothersSpeedAndThePairMeasuresAgain)
{
    const CannotTell& c = GetParam();
    ASSERT_TRUE(startPairThenRestartTheSecond(c.secondWentBack ? 1 : 0, c.countUnread));
    const auto at = [&](const Sensor& sensor, uint64_t time) {
        ASSERT_TRUE(run([&] { return kd60.clock() >= time; }));
        cross(sensor, time);
    };

    const uint64_t t0 = kd60.clock();
    ASSERT_LT(kd60.steadyClock(), proxy(sensors[1]).getHeardSince() + 500'000) << "it may have missed a vehicle then";
    cross(sensors[0], t0);
    at(sensors[1], t0 + c.secondUs);
    at(sensors[0], t0 + c.thirdUs);
    if (!c.secondWentBack) at(sensors[1], t0 + c.thirdUs + 100'000);
    // Six vehicles 800 ms apart, 100 ms from sensor to sensor.
    for (uint64_t k = 0; k < 6; ++k) {
        const uint64_t t = t0 + 2'000'000 + k * 800'000;
        const bool back = c.alternating && k % 2 == 0;
        at(sensors[back ? 1 : 0], t);
        at(sensors[back ? 0 : 1], t + 100'000);
    }
    at(sensors[0], t0 + 8'000'000);
    at(sensors[1], t0 + 8'100'000);
    run([] { return false; }, 20);

    ASSERT_TRUE(proxy(sensors[1]).isReady());
    for (const Sensor& sensor : {sensors[0], sensors[1]}) {
        const std::vector<float> speeds = Kd60Network::speedsWritten(*sensor.device);
        ASSERT_FALSE(speeds.empty()) << "the last vehicle, after a quiet second, is measured";
        for (const float speed : speeds) EXPECT_NEAR(speed, 10.0f, 0.01f);
        if (c.alternating && !c.countUnread) {
            EXPECT_GE(speeds.size(), 2u) << "the pair measured again within the traffic";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CannotTellTest,
                         testing::Values(CannotTell{"SlowOneThenTheSameWay", 700'000, 1'200'000, false, false},
                                         CannotTell{"MissedOneThenTheOtherWay", 700'000, 1'200'000, true, false},
                                         CannotTell{"MissedOneThenASlowerOneTheOtherWay", 500'000, 1'100'000, true, false},
                                         CannotTell{"SlowOneThenBothWays", 700'000, 1'200'000, false, true},
                                         CannotTell{"MissedOneThenBothWays", 700'000, 1'200'000, true, true},
                                         CannotTell{"CountUnreadSlowOneThenBothWays", 700'000, 1'200'000, false, true, true},
                                         CannotTell{"CountUnreadMissedOneThenBothWays", 700'000, 1'200'000, true, true, true}),
                         [](const testing::TestParamInfo<CannotTell>& info) { return std::string(info.param.name); });

// The second sensor's link stalls for 2.5 s as the first of three vehicles crosses, at 10 m/s, the
// second 1.5 s and the third 3 s after it. Its time stamp of the first comes late: signed as it was
// made, it keeps its place and the vehicle is measured; refused for its signature, its orphan stands
// where its time says, not at its arrival, which lies past the second vehicle's. Either way no vehicle
// gets another's speed, and the third is measured.
struct HeldBack {
    const char* name;
    int skew;  // of the first vehicle's time stamp on the stalled link
};

void PrintTo(const HeldBack& c, std::ostream* os)
{
    *os << c.name;
}

class HeldBackStampTest : public SensorClocksTest, public testing::WithParamInterface<HeldBack> {};

TEST_P(HeldBackStampTest, ItsPlaceIsItsTimeAndNoVehicleGetsAnothersSpeed)
{
    addSensor(sensors[0], 1, 1'000'000);
    addSensor(sensors[1], 2, 8'000'000);
    ASSERT_TRUE(startAll(5));
    const ScriptedDevice* stalled = sensors[1].device;
    const uint32_t stallEndMs = kd60.net.now + 2500;
    kd60.net.fateOf = [&](const ScriptedDevice& device, const MvpFrame&) {
        FrameFate fate;
        if (&device == stalled && kd60.net.now < stallEndMs) fate.delayMs = stallEndMs - kd60.net.now;
        return fate;
    };
    const uint64_t t0 = kd60.unsteppedClock();
    const auto at = [&](const Sensor& sensor, uint64_t t, int skew) {
        ASSERT_TRUE(run([&] { return kd60.unsteppedClock() >= t; }));
        kd60.sendTimeStamp(*sensor.device, sensorTime(sensor, t), skew);
        run([] { return false; }, 1);
        sensor.device->sendData(TUBE_DISTRIBUTION, {40, 35, 25, 0, 0});
    };
    for (const uint64_t offset : {uint64_t{0}, uint64_t{1'500'000}, uint64_t{3'000'000}}) {
        at(sensors[0], t0 + offset, 0);
        at(sensors[1], t0 + offset + 100'000, offset == 0 ? GetParam().skew : 0);
    }
    run([] { return false; }, 100);

    for (const Sensor& sensor : {sensors[0], sensors[1]}) {
        const std::vector<float> speeds = Kd60Network::speedsWritten(*sensor.device);
        ASSERT_FALSE(speeds.empty()) << "the third vehicle is measured";
        for (const float speed : speeds) EXPECT_NEAR(speed, 10.0f, 0.01f);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldBackStampTest,
                         testing::Values(HeldBack{"SignedAsMade", 0}, HeldBack{"SignatureRefused", 5}),
                         [](const testing::TestParamInfo<HeldBack>& info) { return std::string(info.param.name); });

// A detection dropped for a bad signature (its own time stamp's, or that of the load of the vehicle
// before it, signed for another speed than the one given) takes the detections waiting with it: each
// leaves an orphan, so that the partner's detection of that vehicle is filed alone too, and the next
// vehicle is measured whole.
struct Spoiled {
    const char* name;
    bool loadOfTheVehicleBefore;  // else the time stamp itself
};

void PrintTo(const Spoiled& c, std::ostream* os)
{
    *os << c.name;
}

class SupervisorSpoiledSignature : public SupervisorTest, public testing::WithParamInterface<Spoiled> {};

TEST_P(SupervisorSpoiledSignature, TheVehicleIsFiledAloneOnBothAndTheNextMeasuredWhole)
{
    ScriptedDevice& first = kd60.addSensor(1);
    ScriptedDevice& second = kd60.addSensor(2);
    ASSERT_TRUE(kd60.settle(first));
    ASSERT_TRUE(kd60.settle(second));
    ASSERT_TRUE(kd60.makeReady({1'000'000, 8'000'000}));
    constexpr uint32_t kAhead = 7'000'000;  // the second sensor's clock against the first's
    // Each vehicle crosses the first sensor now and the second 100 ms later: 10 m/s.
    const auto firstNow = [&] { return kd60.sensorNow(2'500'000); };
    const auto atSecond = [](uint32_t atFirst) { return atFirst + kAhead + 100'000; };

    const uint32_t a = firstNow();
    kd60.sendTimeStamp(first, a);
    kd60.sendTimeStamp(second, atSecond(a));
    kd60.deliver();
    ASSERT_EQ(Kd60Network::speedsWritten(first), std::vector<float>{10.0f});
    kd60.sendLoad(second, 1480, 10.0f, atSecond(a));
    kd60.net.runFor(1000);

    const uint32_t b = firstNow();
    if (GetParam().loadOfTheVehicleBefore) {
        kd60.sendTimeStamp(first, b);
        kd60.deliver();
        kd60.sendLoad(first, 1500, 5.0f, a);
    } else {
        kd60.sendTimeStamp(first, b, 2);  // signed two seconds off
    }
    kd60.deliver();
    kd60.sendTimeStamp(second, atSecond(b));
    kd60.net.runFor(1000);
    EXPECT_EQ(Kd60Network::speedsWritten(second), std::vector<float>{10.0f}) << "no speed for the second vehicle";

    const uint32_t c = firstNow();
    kd60.sendTimeStamp(first, c);
    kd60.sendTimeStamp(second, atSecond(c));
    kd60.deliver();
    EXPECT_EQ(Kd60Network::speedsWritten(first), (std::vector<float>{10.0f, 10.0f}));
    EXPECT_EQ(Kd60Network::speedsWritten(second), (std::vector<float>{10.0f, 10.0f}));
}

INSTANTIATE_TEST_SUITE_P(Spoiled, SupervisorSpoiledSignature,
                         testing::Values(Spoiled{"LoadOfTheVehicleBefore", true}, Spoiled{"TimeStamp", false}),
                         [](const testing::TestParamInfo<Spoiled>& info) { return std::string(info.param.name); });

// Traffic over a pair of sensors that act as real ones: each holds its detections in order, gives every
// speed written to it to its oldest detection and sends the load signed for it, drops all it holds when
// told to, and sends nothing until it is set up again after a restart (it holds and counts what it
// detects meanwhile). The pair lies 1 m apart; what is judged is every speed written to a sensor and
// every speed filed: each must be its own vehicle's.
class TrafficTest : public SensorClocksTest {
protected:
    struct Vehicle {
        uint64_t at[2] = {0, 0};  // host time it crosses each sensor
        float speed = 0;
    };
    struct Held {
        size_t vehicle = 0;
        uint32_t deviceTime = 0;
    };
    struct Outgoing {
        uint64_t at = 0;
        size_t sensor = 0;
        enum Kind { Stamp, Shares, Load } kind = Stamp;
        Held detection;
        float speed = 0;
    };

    // A vehicle crossing the first sensor `firstFirst` (else the second) at `t`, at `speed` m/s.
    void addVehicle(uint64_t t, float speed, bool firstFirst = true)
    {
        Vehicle vehicle;
        const uint64_t apart = static_cast<uint64_t>(1'000'000.0 / speed);
        vehicle.at[firstFirst ? 0 : 1] = t;
        vehicle.at[firstFirst ? 1 : 0] = t + apart;
        vehicle.speed = speed;
        vehicles.push_back(vehicle);
        for (size_t s = 0; s < 2; ++s) {
            outgoing.push_back({vehicle.at[s], s, Outgoing::Stamp, {vehicles.size() - 1, 0}, 0});
        }
    }

    // Regular traffic from `from` for `span`: every `headway`, `perGroup` vehicles `inGroup` apart.
    void addTraffic(uint64_t from, uint64_t span, uint64_t headway, float speed, size_t perGroup = 1,
                    uint64_t inGroup = 0)
    {
        for (uint64_t t = from; t < from + span; t += headway) {
            for (size_t k = 0; k < perGroup; ++k) addVehicle(t + k * inGroup, speed);
        }
    }

    // The sensor restarts; for `bootUs` after that it detects nothing.
    void restartInTraffic(size_t s, uint64_t bootUs = 0)
    {
        deafUntil[s] = kd60.clock() + bootUs;
        ASSERT_TRUE(restart(sensors[s]));
        held[s].clear();
        setUp[s] = false;
    }

    // Runs the traffic until host time `until`.
    bool runTraffic(uint64_t until)
    {
        return run([&] {
            step();
            return kd60.clock() >= until;
        }, 100'000);
    }

    void step()
    {
        for (size_t s = 0; s < 2; ++s) watch(s);
        const uint64_t now = kd60.clock();
        std::vector<Outgoing> due;
        std::vector<Outgoing> later;
        for (const Outgoing& message : outgoing) (message.at <= now ? due : later).push_back(message);
        outgoing = std::move(later);
        std::stable_sort(due.begin(), due.end(), [](const Outgoing& x, const Outgoing& y) { return x.at < y.at; });
        for (const Outgoing& message : due) {
            ScriptedDevice& device = *sensors[message.sensor].device;
            switch (message.kind) {
            case Outgoing::Stamp: {
                if (message.at < deafUntil[message.sensor]) break;
                const Held detection{message.detection.vehicle, sensorTime(sensors[message.sensor], message.at)};
                held[message.sensor].push_back(detection);
                timeOf[message.sensor][detection.deviceTime] = detection.vehicle;
                if (setUp[message.sensor]) {
                    kd60.sendTimeStamp(device, detection.deviceTime);
                    outgoing.push_back({now + 10'000, message.sensor, Outgoing::Shares, detection, 0});
                } else {
                    Kd60Network::countDetection(device);
                }
                break;
            }
            case Outgoing::Shares:
                device.sendData(TUBE_DISTRIBUTION, {40, 35, 25, 0, 0});
                break;
            case Outgoing::Load:
                kd60.sendLoad(device, 1000 + static_cast<int32_t>(message.detection.vehicle), message.speed,
                              message.detection.deviceTime);
                break;
            }
        }
    }

    // What the sensor was told: speeds go to its oldest detection, a drop empties it, and the set-up has
    // it send again.
    void watch(size_t s)
    {
        ScriptedDevice& device = *sensors[s].device;
        for (; scanned[s] < device.seen.size(); ++scanned[s]) {
            const SeenRequest& request = device.seen[scanned[s]];
            if (!request.write) continue;
            if (request.id == SPEED) {
                float value = 0;
                mvp::ParameterTraits<float>::decode(request.data.data(), value);
                if (held[s].empty()) continue;
                const Held detection = held[s].front();
                held[s].pop_front();
                ++speedsGiven;
                if (!ownSpeed(detection.vehicle, value)) {
                    ADD_FAILURE() << "sensor " << s + 1 << " was given " << value << " m/s for vehicle "
                                  << detection.vehicle << " at " << vehicles[detection.vehicle].speed << " m/s";
                }
                outgoing.push_back({kd60.clock() + 10'000, s, Outgoing::Load, detection, value});
            } else if (request.id == CURVE_COUNTER) {
                held[s].clear();
            } else if (request.id == 0x0C000001) {  // the unicast address: it sends here from now on
                setUp[s] = true;
            }
        }
    }

    bool ownSpeed(size_t vehicle, float speed) const
    {
        return speed == 0.0f || std::abs(speed - vehicles[vehicle].speed) <= 0.02f * vehicles[vehicle].speed;
    }

    // Every speed filed is its own vehicle's; returns the vehicles measured on both sensors.
    std::set<size_t> measuredRight()
    {
        std::array<std::set<size_t>, 2> measured;
        for (size_t s = 0; s < 2; ++s) {
            for (const Kd60Measurement& m : proxy(sensors[s]).getMeasurements()) {
                if (m.speed == 0.0f) continue;
                const auto found = timeOf[s].find(static_cast<uint32_t>(m.deviceTime));
                if (found == timeOf[s].end()) {
                    ADD_FAILURE() << "sensor " << s + 1 << " filed a detection it never made";
                    continue;
                }
                EXPECT_TRUE(ownSpeed(found->second, m.speed))
                    << "sensor " << s + 1 << " filed " << m.speed << " m/s for vehicle " << found->second << " at "
                    << vehicles[found->second].speed << " m/s";
                measured[s].insert(found->second);
            }
        }
        std::set<size_t> both;
        for (const size_t v : measured[0]) {
            if (measured[1].count(v) != 0) both.insert(v);
        }
        return both;
    }

    // The vehicles crossing the pair wholly from `from` on, and those of them measured.
    size_t vehiclesFrom(uint64_t from) const
    {
        size_t count = 0;
        for (const Vehicle& v : vehicles) count += std::min(v.at[0], v.at[1]) >= from ? 1 : 0;
        return count;
    }
    size_t measuredFrom(const std::set<size_t>& measured, uint64_t from) const
    {
        size_t count = 0;
        for (const size_t v : measured) count += std::min(vehicles[v].at[0], vehicles[v].at[1]) >= from ? 1 : 0;
        return count;
    }

    std::vector<Vehicle> vehicles;
    std::vector<Outgoing> outgoing;
    std::array<std::deque<Held>, 2> held;
    std::array<std::map<uint32_t, size_t>, 2> timeOf;  // device time of each detection: its vehicle
    std::array<size_t, 2> scanned = {0, 0};
    std::array<bool, 2> setUp = {true, true};
    std::array<uint64_t, 2> deafUntil = {0, 0};
    size_t speedsGiven = 0;
};

// The link of the second sensor stalls: its frames (its time stamps signed as it made them, its loads
// and clock stamps) are held back and then arrive at once, in order. A vehicle every 0.7 s at 20 m/s.
// A time stamp that comes late with the signature of the moment it was made keeps its place in time;
// a detection whose partner does not come within 3 s is filed alone, its place kept for that partner.
// So no vehicle gets another's speed, and once the link runs again every vehicle is measured.
struct Stall {
    const char* name;
    uint64_t heldUs;  // how long the frames are held back (0: the link never stalls)
};

void PrintTo(const Stall& c, std::ostream* os)
{
    *os << c.name;
}

class StallTest : public TrafficTest, public testing::WithParamInterface<Stall> {};

TEST_P(StallTest, NoVehicleGetsAnothersSpeedAndThePairMeasuresOnceTheLinkRuns)
{
    const Stall& c = GetParam();
    addSensor(sensors[0], 1, 1'000'000);
    addSensor(sensors[1], 2, 8'000'000);
    ASSERT_TRUE(startAll(5));
    const uint64_t t0 = kd60.clock() + 200'000;
    addTraffic(t0, 30'000'000, 700'000, 20.0f);
    const uint64_t stallFrom = t0 + 5'000'000;
    const uint64_t stallTo = stallFrom + c.heldUs;
    const ScriptedDevice* stalled = sensors[1].device;
    kd60.net.fateOf = [&](const ScriptedDevice& device, const MvpFrame&) {
        FrameFate fate;
        const uint64_t now = kd60.clock();
        if (&device == stalled && now >= stallFrom && now < stallTo) {
            fate.delayMs = static_cast<uint32_t>((stallTo - now) / 1000);
        }
        return fate;
    };
    ASSERT_TRUE(runTraffic(t0 + 31'000'000));
    const std::set<size_t> measured = measuredRight();
    EXPECT_GT(speedsGiven, 0u);
    // Every vehicle from 10 s after the stall ended on is measured.
    const uint64_t settled = stallTo + 10'000'000;
    EXPECT_GE(measuredFrom(measured, settled), vehiclesFrom(settled) - 1) << "all but the last, perhaps still under way";
}

INSTANTIATE_TEST_SUITE_P(Cases, StallTest,
                         testing::Values(Stall{"LinkRuns", 0}, Stall{"HeldTwoSeconds", 2'000'000},
                                         Stall{"HeldFourSeconds", 4'000'000},
                                         Stall{"HeldThreeAndAHalfSeconds", 3'500'000},
                                         Stall{"HeldFiveSeconds", 5'000'000}),
                         [](const testing::TestParamInfo<Stall>& info) { return std::string(info.param.name); });

// The second sensor restarts in traffic, and as it is set up again its link stalls: the detections it
// sends before its clock is known come seconds late and are dropped. Each leaves its place where its
// time stands once the clock is known, not at its arrival, which lies among later vehicles' passages:
// no vehicle gets another's speed, and the pair measures again. The neighbour: the link runs.
class StallAfterRestartTest : public TrafficTest, public testing::WithParamInterface<Stall> {};

TEST_P(StallAfterRestartTest, DetectionsDroppedBeforeTheClockIsKnownKeepTheirPlaces)
{
    const Stall& c = GetParam();
    addSensor(sensors[0], 1, 1'000'000);
    addSensor(sensors[1], 2, 8'000'000);
    ASSERT_TRUE(startAll(5));
    const uint64_t t0 = kd60.clock() + 200'000;
    addTraffic(t0, 30'000'000, 450'000, 20.0f);
    ASSERT_TRUE(runTraffic(t0 + 3'000'000));
    restartInTraffic(1);
    ASSERT_TRUE(run([&] {
        step();
        return proxy(sensors[1]).getState() == Kd60::READY;
    }));
    sensors[1].stamps = true;
    const uint64_t stallFrom = kd60.clock();
    const uint64_t stallTo = stallFrom + c.heldUs;
    const ScriptedDevice* stalled = sensors[1].device;
    kd60.net.fateOf = [&](const ScriptedDevice& device, const MvpFrame&) {
        FrameFate fate;
        const uint64_t now = kd60.clock();
        if (&device == stalled && now >= stallFrom && now < stallTo) {
            fate.delayMs = static_cast<uint32_t>((stallTo - now) / 1000);
        }
        return fate;
    };
    ASSERT_TRUE(runTraffic(t0 + 31'000'000));
    const std::set<size_t> measured = measuredRight();
    const uint64_t settled = stallTo + 10'000'000;
    EXPECT_GE(measuredFrom(measured, settled), vehiclesFrom(settled) - 1) << "all but the last, perhaps still under way";
}

INSTANTIATE_TEST_SUITE_P(Cases, StallAfterRestartTest,
                         testing::Values(Stall{"LinkRuns", 0}, Stall{"HeldTwoAndAHalfSeconds", 2'500'000},
                                         Stall{"HeldFourSeconds", 4'000'000}),
                         [](const testing::TestParamInfo<Stall>& info) { return std::string(info.param.name); });

// The second sensor restarts in dense traffic: it sends nothing until it is set up again, and holds what
// it detects meanwhile, which its detection count (read in the set-up before it is cleared) tells. The
// pair measures again within 10 s of the sensor being ready, every vehicle with its own speed; none is
// given another's, also where vehicles overlap between the sensors. The neighbour: traffic with a gap
// wider than a vehicle at 3.6 km/h takes, which recovered before too. The restart comes between two
// vehicles; one on its way over the sensor as it restarts is the case below.
struct RestartInTraffic {
    const char* name;
    float speed;         // m/s
    uint64_t headwayUs;  // between groups of vehicles
    size_t perGroup;     // vehicles in a group
    uint64_t inGroupUs;  // between the vehicles of a group
    uint64_t restartUs;  // after the traffic began
    uint64_t bootUs = 0;  // after the restart it detects nothing for this long
    // Regular traffic closer than a vehicle at 3.6 km/h takes between the sensors, with a vehicle on its
    // way over the sensor as it restarted: a missed vehicle and a slow one fit alike, so the pair waits
    // for a quiet second (never guessing).
    bool waits = false;
};

void PrintTo(const RestartInTraffic& c, std::ostream* os)
{
    *os << c.name;
}

class RestartInTrafficTest : public TrafficTest, public testing::WithParamInterface<RestartInTraffic> {};

TEST_P(RestartInTrafficTest, ThePairMeasuresAgainEachVehicleWithItsOwnSpeed)
{
    const RestartInTraffic& c = GetParam();
    addSensor(sensors[0], 1, 1'000'000);
    addSensor(sensors[1], 2, 8'000'000);
    ASSERT_TRUE(startAll(5));
    const uint64_t t0 = kd60.clock() + 200'000;
    addTraffic(t0, 40'000'000, c.headwayUs, c.speed, c.perGroup, c.inGroupUs);
    ASSERT_TRUE(runTraffic(t0 + c.restartUs));
    restartInTraffic(1, c.bootUs);
    ASSERT_TRUE(run([&] {
        step();
        return proxy(sensors[1]).getState() == Kd60::READY && proxy(sensors[1]).getRequests().empty();
    }));
    sensors[1].stamps = true;
    ASSERT_TRUE(run([&] {
        step();
        return proxy(sensors[1]).isReady();
    }));
    const uint64_t ready = kd60.clock();
    ASSERT_TRUE(runTraffic(t0 + 45'000'000));
    const std::set<size_t> measured = measuredRight();
    const uint64_t within = ready + 10'000'000;
    if (c.waits) {
        EXPECT_EQ(measuredFrom(measured, ready), 0u) << "it cannot tell, so it waits";
        return;
    }
    EXPECT_GE(measuredFrom(measured, within), vehiclesFrom(within) - c.perGroup)
        << "measured again within 10 s of the sensor being ready";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartInTrafficTest,
    testing::Values(RestartInTraffic{"TenMetresEveryOneAndAHalfSeconds", 10.0f, 1'500'000, 1, 0, 5'650'000},
                    RestartInTraffic{"TenMetresEverySecond", 10.0f, 1'000'000, 1, 0, 5'500'000},
                    RestartInTraffic{"TenMetresEveryEightTenths", 10.0f, 800'000, 1, 0, 5'500'000},
                    RestartInTraffic{"ThreeMetresEveryOnePointThree", 3.0f, 1'300'000, 1, 0, 5'900'000},
                    RestartInTraffic{"PairsEverySecondAtTenMetres", 10.0f, 1'000'000, 2, 300'000, 5'600'000},
                    RestartInTraffic{"OverlappingPairsAtOneAndAHalfMetres", 1.5f, 1'600'000, 2, 300'000, 6'200'000},
                    // A vehicle on its way over the sensor as it restarts: detected once it runs, or
                    // missed while it starts. Its passage over the other sensor fits both.
                    RestartInTraffic{"OverlappingPairsOnTheirWayDetected", 1.5f, 1'600'000, 2, 300'000, 4'700'000},
                    RestartInTraffic{"OverlappingPairsOnTheirWayOneMissed", 1.5f, 1'600'000, 2, 300'000, 4'700'000, 200'000},
                    RestartInTraffic{"TenMetresEveryEightTenthsOnItsWayMissed", 10.0f, 800'000, 1, 0, 5'650'000, 100'000, true},
                    RestartInTraffic{"OneAndAHalfMetresEveryHalfSecond", 1.5f, 500'000, 1, 0, 5'600'000, 0, true},
                    RestartInTraffic{"OneAndAHalfMetresEveryHalfSecondOneMissed", 1.5f, 500'000, 1, 0, 5'600'000, 200'000}),
    [](const testing::TestParamInfo<RestartInTraffic>& info) { return std::string(info.param.name); });
