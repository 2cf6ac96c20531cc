// The fault simulation in the plain suite: a fixed range of seeds, and the kept seeds, each of which
// once showed a fault. Every invariant must hold on every one of them.

#include "simulation/simulation.h"

#include <cstdint>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "simulation/draws.h"
#include "simulation/oracle.h"
#include "simulation/plan.h"
#include "simulation/trace.h"
#include "simulation/world.h"

namespace {

using namespace simulation;

// The devices print a line whenever they come and go: kept out of the test's output.
RunResult quietRun(uint64_t seed, bool fixedMix = false)
{
    testing::internal::CaptureStdout();
    RunOptions options;
    options.fixedMix = fixedMix;
    RunResult result = runSeed(seed, options);
    testing::internal::GetCapturedStdout();
    return result;
}

// Any finding fails, with the report that replays it.
void judge(const RunResult& result)
{
    if (!result.findings.empty()) {
        ADD_FAILURE() << report(result);
    }
}

// --- a fixed range of seeds --------------------------------------------------------------------------

constexpr uint64_t SEEDS_PER_TEST = 50;

class FixedSeeds : public testing::TestWithParam<uint64_t> {};

// Seeds of the range that still show a fault found by the drawn mixes and not mended yet, with the
// invariants they break (see the README's list of open faults). Such a seed may break only these; one
// that holds again leaves the table.
const std::map<uint64_t, std::set<Invariant>>& openFaults()
{
    static const std::map<uint64_t, std::set<Invariant>> open = {
#include "simulation/open_faults.inc"
    };
    return open;
}

// Each seed with the mix it draws, and with the fixed mix of the time before mixes were drawn.
TEST_P(FixedSeeds, HoldEveryInvariant)
{
    const uint64_t first = GetParam();
    for (uint64_t seed = first; seed < first + SEEDS_PER_TEST; ++seed) {
        const RunResult result = quietRun(seed);
        const auto open = openFaults().find(seed);
        if (open == openFaults().end()) {
            judge(result);
            continue;
        }
        std::set<Invariant> broken;
        for (const Finding& finding : result.findings) broken.insert(finding.invariant);
        EXPECT_FALSE(broken.empty()) << "seed " << seed << " holds again: take it out of open_faults.inc";
        for (const Invariant invariant : broken) {
            EXPECT_TRUE(open->second.count(invariant) != 0)
                << "seed " << seed << " breaks " << name(invariant) << ", not one of its open faults:\n" << report(result);
        }
    }
}

TEST_P(FixedSeeds, HoldEveryInvariantWithTheFixedMix)
{
    const uint64_t first = GetParam();
    for (uint64_t seed = first; seed < first + SEEDS_PER_TEST; ++seed) {
        judge(quietRun(seed, true));
    }
}

// Seeds 1 to 300.
INSTANTIATE_TEST_SUITE_P(Range, FixedSeeds, testing::Range<uint64_t>(1, 301, SEEDS_PER_TEST),
                         [](const testing::TestParamInfo<uint64_t>& info) {
                             return "From" + std::to_string(info.param);
                         });

// --- kept seeds --------------------------------------------------------------------------------------

// Every seed that ever showed a fault stays here, with what it showed. A change to what the plan draws
// deals every seed anew: then find the faults again (scripts/simulate names the first seed per invariant)
// and keep the new seeds.
struct KeptSeed {
    const char* name;
    uint64_t seed;
    Invariant shows;  // on the code it was found on, before its mend
    // Found with a mix the seed drew; the seeds kept before mixes were drawn play the fixed mix.
    bool drawnMix = false;
};

// Names the case in ctest's listing instead of its bytes.
void PrintTo(const KeptSeed& kept, std::ostream* out)
{
    *out << kept.name << " (seed " << kept.seed << (kept.drawnMix ? ")" : ", fixed mix)");
}

const KeptSeed kKept[] = {
    // One lost frame in the whole run: every later write of a new value times out once although answered.
    {"OneLostFrameMakesLaterWritesTimeOut", 192, Invariant::OneFaultOneRound},
    // Many lost frames: in the quiet phase after them, writes still time out although answered.
    {"LostFramesMakeQuietWritesTimeOut", 3, Invariant::OneSendInQuiet},
    // ... and a KD 28's signature times past the queue stop getting through. Shows no more since the
    // KD 28 is asked whether it is ready in one chain at its pace: on the code before, each of the five
    // seeds of 1 to 20000 that showed it (1317, 4412, 9804, 11952, 13746) broke paced-polling too; none
    // of the seeds 1 to 40000 shows it since.
    {"LostFrameStopsTheSignatureTimesPastTheQueue", 1317, Invariant::StreamThrough},
    // One lost KD 60 speed write: the speeds after it time out or are refused for want of places.
    {"LostSpeedWriteStopsTheSpeedsAfterIt", 9, Invariant::StreamThrough},
    // A vehicle crosses while a restarted sensor becomes ready: the next vehicle gets a wrong speed.
    {"VehicleAtReadinessGivesTheNextAWrongSpeed", 77, Invariant::SpeedOfItsVehicle},
    // ... and the offset passed on gives a later vehicle a wrong speed (found losing a detection on the
    // plans drawn before every vehicle had a speed of its own).
    {"VehicleAtReadinessLosesALaterDetection", 254, Invariant::SpeedOfItsVehicle},
    // A detection dropped on a sensor not yet ready, its partner's counted against a vehicle the
    // restarted sensor never heard of: the partner's detection waits and takes the next vehicle's
    // (found losing tube shares on the plans drawn before).
    {"DroppedDetectionPairsThePartnerWithTheNextVehicle", 1, Invariant::SpeedOfItsVehicle},
    // A detection filed alone (its partner not ready) loses the tube shares that follow it.
    {"LoneDetectionLosesItsShares", 400, Invariant::DetectionShares},
    // A sensor that never answers its clock-stamp read: a restarted sensor never gets ready.
    {"SilentSensorHoldsTheStampRounds", 1925, Invariant::SensorsGetReady},
    // An answer owed from before completes a write the device never got.
    {"OwedAnswerCompletesAWriteNeverHeld", 1457, Invariant::WriteDoneHeld},
    // A KD 60 restarts twice while its set-up runs: each set-up's end starts asking, two reads a pace.
    {"RestartsInTheSetUpStartASecondAsking", 1, Invariant::PacedPolling},
    // The same for a KD 28 set up again while its set-up runs: its zero indication asked twice a pace.
    {"ScaleSetUpTwiceAsksTwiceAPace", 194, Invariant::PacedPolling},
    // A client's request queued behind a sensor's paced read sent that read before its time.
    {"ARequestBehindAPacedReadSendsItEarly", 720, Invariant::PacedPolling},
    // A read's answer lost: the debt it leaves passes from read to read of that parameter and never
    // ends while the parameter is read more often than the debt lasts.
    {"LostReadAnswerOwedFromReadToRead", 25, Invariant::EndFree},
    // A read-back that times out owes its answer, that debt takes the next read-back's answer, which
    // then times out and owes in turn: the writes stay in doubt and hold the queue for half a minute.
    {"ReadBackDebtHoldsTheNextReadBack", 11247, Invariant::QuietBound},
    // A speed written to a sensor that restarted (on another port) before the server noticed: sent
    // again after its time-outs, it reaches the sensor after the restart and is taken for a new detection.
    {"ASpeedReSentAfterARestartTakesANewDetection", 1030, Invariant::SpeedOfItsVehicle},
    // Lost speed writes: the loads signed for the speeds sent again come for other detections, and the
    // detection waiting on that sensor was dropped with no orphan in its place: the pair stayed one
    // vehicle apart for the rest of the run.
    {"ALoadForAnotherSpeedDropsADetectionWithoutItsOrphan", 23379, Invariant::SpeedOfItsVehicle},
    // The same with no device event at all, after a lost speed write (also held back the speeds after it).
    {"ALostSpeedWriteLeavesThePairOneVehicleApart", 12130, Invariant::SpeedOfItsVehicle},
    // A sensor's proxy deleted (it left the node table) with a client's setting or adjustment queued:
    // the request went with the queue and never ended, also once the proxy was made anew.
    {"ASettingQueuedOnADeletedProxyNeverEnds", 48362, Invariant::QuietBound},
    {"AnAdjustmentByRightsOnADeletedProxyNeverEnds", 92343, Invariant::QuietBound},
    // A signed adjustment withdrawn on a proxy made anew was judged by values its answer never shows
    // (a failed adjustment answers with its error alone): the world now judges only what it shows.
    {"AWithdrawnAdjustmentJudgedByValuesItDoesNotShow", 38239, Invariant::AnswerShowsOwn},
    // A restarted sensor's clock gives a detection the device time of one before the restart: the
    // oracle took the two for one, filed twice (the server filed each once, with its own values).
    {"ARestartRepeatsADeviceTime", 32009, Invariant::DetectionFiledOnce},
    // The same on the other sensor of the pair: the earlier vehicle's shares taken for the later one's.
    {"ARepeatedDeviceTimeShowsTheOtherShares", 87280, Invariant::DetectionShares},
    // A sensor silent to its clock-stamp reads restarts before it is left out of the rounds: the rounds
    // it missed were forgotten, and it held them back anew until the quiet phase's 20 s had passed.
    {"ASilentSensorsRestartHoldsTheRoundsAnew", 97189, Invariant::SensorsGetReady},
    // A slow vehicle right after a sensor's restart, and a fast one close behind it the other way: the
    // slow one's first detection was taken for one whose partner the restarted sensor missed, and the
    // pair stayed one vehicle apart.
    {"ASlowVehicleAfterARestartShiftsThePair", 27595, Invariant::SpeedOfItsVehicle},
    // The same with a fast one close behind it the same way: a vehicle gone through the pair since the
    // restarted sensor was heard from again (its partner missed there) leaves no room for one missed
    // before, yet the slow one's first detection was taken for such a one's.
    {"AVehicleThroughSinceARestartLeavesNoRoomForAMissedOne", 23910, Invariant::SpeedOfItsVehicle},
    // The same where both detections of the vehicle gone through were heard.
    {"AVehicleHeardWholeSinceARestartLeavesNoRoomForAMissedOne", 25459, Invariant::SpeedOfItsVehicle},
    // Around a sensor's restart the times fit two histories: a slow vehicle over both sensors, or one
    // the restarted sensor missed and the next going the other way. The pair took the second where the
    // first held, and the offset passed on through the traffic behind.
    {"ASlowVehicleTakenForAMissedOne", 38650, Invariant::SpeedOfItsVehicle},
    {"ASlowVehicleTakenForAMissedOneAmidLostFrames", 6294, Invariant::SpeedOfItsVehicle},
    {"ASlowVehicleTakenForAMissedOneAmidClientWork", 37480, Invariant::SpeedOfItsVehicle},
    {"ASlowVehicleTakenForAMissedOneAfterAClockFromZero", 38835, Invariant::SpeedOfItsVehicle},
    {"ASlowVehicleTakenForAMissedOneWithAThirdSensor", 48373, Invariant::SpeedOfItsVehicle},
    // ... and with traffic too dense for a quiet second: the pair measures again from two detections of
    // one sensor with none of the other's between them (waiting for a quiet second, it gave the vehicles
    // of the quiet phase no speed).
    {"ASlowVehicleTakenForAMissedOneInDenseTraffic", 61703, Invariant::SpeedOfItsVehicle},
    {"ASlowVehicleTakenForAMissedOneInDenseTrafficBesideAScale", 29094, Invariant::SpeedOfItsVehicle},
    // The other way round: the restarted sensor missed a vehicle (its detection was never heard), and
    // the next one went the other way, slowly. The pair took the slow one's first passage for the
    // missed vehicle's partner, as the other sensor's next passage lay further from it than the missed
    // vehicle's did, and the offset passed on.
    {"AMissedVehicleTakenForASlowOnesFirstPassage", 114919, Invariant::SpeedOfItsVehicle},
    {"AMissedVehicleTakenForASlowOnesFirstPassageAmidClientWork", 186850, Invariant::SpeedOfItsVehicle},
    {"AMissedVehicleTakenForASlowOnesFirstPassageAmidLostFrames", 225608, Invariant::SpeedOfItsVehicle},
    // A signed adjustment that the sensor takes: the proxy held the new counter from the moment its write
    // went out, and refused a detection the sensor had signed with the counter before just then (the
    // vehicle lost its load and speed, its detection on that sensor never filed).
    {"ADetectionSignedJustBeforeTheNewCounterIsRefused", 623, Invariant::DetectionFiledOnce},
    // A signed adjustment whose counter, written without an answer, met the sensor's restart: the answer
    // shows the counter sent, which the sensor never got; the server cannot tell, and its set-up reads the
    // counter again. The oracle judged it (and an adjustment by rights right behind it) as a fault.
    {"ACounterLostInARestartJudgedAsShown", 26937, Invariant::AnswerShowsOwn},
    {"ACounterLostInARestartShownByTheNextAdjustment", 33169, Invariant::AnswerShowsOwn},
    // A PC interface restarts with a late answer on its way: the world still let the answer through,
    // after the new address request that makes the server forget what it had asked. The stale answer
    // completed the re-send in its place, whose own answer then completed a write the device never got
    // (a device dies with what it had not answered; the world now drops such answers).
    {"AnAnswerFromBeforeARestartCompletesALaterWrite", 209309, Invariant::WriteDoneHeld},
    // ... and from the port the device had left, it steered the server's next writes there, to be lost.
    {"AnAnswerFromBeforeARestartSteersWritesToTheOldPort", 201105, Invariant::WriteDoneHeld},
    {"AnswersFromBeforeTwoRestartsCompleteALaterWrite", 140863, Invariant::WriteDoneHeld},
    // Seeds of drawn mixes from here on.
    // An error answer to a restarted KD 60's operation-state read: it was never asked again.
    {"ARefusedReadinessReadLeavesASensorWaiting", 310, Invariant::SensorsGetReady, true},
    // A detection signed with the counter before an adjustment, 9.5 s after it, across the wrap of the
    // 32-bit millisecond count: it passed.
    {"TheCounterBeforeAnAdjustmentPassesAfterTheWrap", 2284, Invariant::OldCounterWindow, true},
    // A write's answer came twice, both copies 13 s late, just after the next write's frame was lost: the
    // second copy completed the next write, which the device never got.
    {"ALateAnswerTwiceCompletesTheNextWrite", 1492, Invariant::WriteDoneHeld, true},
    // A speed write lost, the sensor restarted 0.5 to 3 s later: the old speed's re-send reached the
    // restarted sensor, which gave it to a detection of its new clock.
    {"ASpeedReachesTheSensorAfterItsRestart", 42, Invariant::SpeedOfItsVehicle, true},
    // Dense traffic one way after a sensor's restart: the pair could not tell, for as long as the traffic.
    {"ThePairMeasuresNothingInDenseTrafficAfterARestart", 399, Invariant::MeasuresAgain, true},
    // The server's wall clock set back 2 h: the clock-stamp rounds, timed on it, stopped.
    {"TheWallClockSetBackStopsTheClockStampRounds", 120, Invariant::SensorsGetReady, true},
    // A sensor's link stalled: its late stamps failed the signature check and left orphans at their
    // arrival, and the gap rule paired detections of different vehicles.
    {"AStalledLinkGivesOtherVehiclesSpeeds", 73, Invariant::SpeedOfItsVehicle, true},
    // Vehicles following closer than their passage time after a restart: leaving "cannot tell" on two
    // detections of one sensor paired every vehicle with another's.
    {"CloseFollowersAfterARestartGetOthersSpeeds", 63, Invariant::SpeedOfItsVehicle, true},
    // A time stamp held back on a stalled link after a step of the wall clock, checked at the second
    // the clock stamps latched before the step gave: refused, its orphan stood at its arrival.
    {"AHeldBackStampAfterAWallClockStepIsRefused", 177, Invariant::SpeedOfItsVehicle, true},
    // A late time stamp refused for its signature left its orphan at its arrival, among later passages.
    {"ARefusedLateStampStandsAtItsArrival", 2279, Invariant::SpeedOfItsVehicle, true},
    // A sensor restarted after its speed went out: that vehicle's load never came, and every later load,
    // checked against that record, looked foreign and dropped the next vehicles, into the quiet phase.
    {"ALoadThatNeverCameMakesEveryLaterLoadForeign", 122, Invariant::StreamThrough, true},
    // A signature time write on a slow link timed out and went out again with its old seconds: the
    // sensor signed 6 s behind until the next refresh, and its detections were refused unfiled.
    {"ASignatureTimeSentAgainSetsTheSensorBehind", 822, Invariant::DetectionFiledOnce, true},
    // A write's answer came twice, the second copy 52 ms later in another turn, and the next write of the
    // same parameter was lost: the copy completed it (a write's answer carries no value).
    {"AnAnswersLaterCopyCompletesTheNextWrite", 183, Invariant::WriteDoneHeld, true},
    // A restarted sensor's link stalled before its clock was known: the detections it dropped came
    // seconds late and stood at their arrival, among later vehicles' passages, which got their speeds.
    {"DetectionsDroppedOnAStalledLinkAfterARestartStandAtTheirArrival", 415, Invariant::SpeedOfItsVehicle, true},
    {"DetectionsDroppedOnAStalledLinkAfterARestartGiveValuesOutOfOrder", 2577, Invariant::ValueOrder, true},
    // A passage the restarted sensor made by its clock before, after the other's, did not rule out a
    // vehicle it missed: the pair stayed in doubt through dense traffic.
    {"APassageOfTheClockBeforeLeavesTheTrafficInDoubt", 2201, Invariant::StreamThrough, true},
    {"APassageOfTheClockBeforeLeavesThePairMeasuringNothing", 2014, Invariant::MeasuresAgain, true},
    // A slow link: the answer to a speed comes after the wait for a late answer, the speed is sent
    // again, and the sensor gives it to its next vehicle.
    {"ASlowLinkGivesASpeedTwice", 93, Invariant::SpeedOfItsVehicle, true},
    // A slow link holds a detection's tube shares up behind its speed's late answer: its record was filed
    // without them, and they came too late to join it.
    {"ASlowLinkHoldsUpTheTubeShares", 673, Invariant::DetectionShares, true},
};

class KeptSeeds : public testing::TestWithParam<KeptSeed> {};

TEST_P(KeptSeeds, HoldEveryInvariant)
{
    judge(quietRun(GetParam().seed, !GetParam().drawnMix));
}

INSTANTIATE_TEST_SUITE_P(Found, KeptSeeds, testing::ValuesIn(kKept),
                         [](const testing::TestParamInfo<KeptSeed>& info) { return std::string(info.param.name); });

// --- the simulation itself ---------------------------------------------------------------------------

TEST(Simulation, ASeedPlaysTheSameEveryTime)
{
    for (const uint64_t seed : {3u, 77u}) {
        const RunResult first = quietRun(seed);
        const RunResult second = quietRun(seed);
        EXPECT_EQ(report(first), report(second)) << "seed " << seed;
    }
}

TEST(Simulation, AReplayLineNamesTheSeed)
{
    EXPECT_EQ(replayLine(12345), "scripts/simulate --seed 12345");
    const std::string text = report(quietRun(3));
    EXPECT_NE(text.find("replay: scripts/simulate --seed 3"), std::string::npos);
}

// Two writes of one parameter to a PC interface, the first one's answer late; with or without a restart
// of the device while that answer is on its way, every invariant holds and both writes end done.
class ALateAnswerAndARestart : public testing::TestWithParam<bool> {};

TEST_P(ALateAnswerAndARestart, EveryWriteEndsDoneWithTheValueTheDeviceHeld)
{
    Plan plan;
    plan.scenario = Scenario::Queue;
    plan.faultEndMs = 15'000;
    plan.strictFromMs = 35'000;
    plan.strictToMs = 40'000;
    plan.endMs = 44'000;
    // The interface's frames at risk, in order: the first write goes through, its answer 4 s late; the
    // next frame through, the one after 6 s late, the one after that lost.
    plan.fates = {Fate{}, Fate{Fate::Delayed, 4'000}, Fate{}, Fate{Fate::Delayed, 6'000}, Fate{Fate::Lost, 0}};
    plan.client = {ClientAction{ClientAction::Write, 100, QueueParameter::CanBitrate, 1'000},
                   ClientAction{ClientAction::Write, 200, QueueParameter::CanBitrate, 2'000}};
    if (GetParam()) {
        plan.events = {DeviceEvent{DeviceEvent::RestartInterface, 2'500}};
    }

    std::vector<Finding> findings;
    std::vector<bool> done;
    testing::internal::CaptureStdout();
    {
        Trace trace;
        World world(plan, trace);
        if (world.setUp()) {
            world.run();
        }
        findings = check(plan, world);
        for (const ClientRecord& record : world.records().clients) done.push_back(record.done);
    }
    testing::internal::GetCapturedStdout();

    for (const Finding& finding : findings) {
        ADD_FAILURE() << "[" << name(finding.invariant) << "] " << finding.message;
    }
    EXPECT_EQ(done, (std::vector<bool>{true, true}));
}

INSTANTIATE_TEST_SUITE_P(Device, ALateAnswerAndARestart, testing::Bool(), [](const testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("restartsMeanwhile") : std::string("staysUp");
});

TEST(Simulation, NoInputBytesPlayAQuietRunThatHolds)
{
    testing::internal::CaptureStdout();
    const RunResult result = runBytes(nullptr, 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(result.findings.empty()) << report(result);
}

}  // namespace

// Every kind a mix can hold comes often enough to be found in a few thousand seeds, the aimed
// combinations (a fault behind a late answer) too.
TEST(Simulation, EveryKindComesOftenEnoughToBeFound)
{
    constexpr uint64_t SEEDS = 3000;
    std::map<std::string, uint32_t> seeds;
    for (uint64_t seed = 1; seed <= SEEDS; ++seed) {
        Draws draws(seed);
        const Plan plan = drawPlan(seed, draws);
        const Mix& mix = plan.mix;
        std::set<std::string> kinds;
        if (mix.singleFault) kinds.insert("single fault");
        if (mix.lateMaxMs > 16'000 && mix.latePermille != 0) kinds.insert("very late answers");
        if (mix.lateDoublePercent != 0 && mix.doublePermille != 0) kinds.insert("late doubles");
        for (const AimedFault& aimed : plan.aimed) {
            if (aimed.kind == AimedFault::AnswerLateTwice) kinds.insert("a late answer twice");
            if (aimed.kind == AimedFault::RequestLost) kinds.insert("a lost write behind a late answer");
            if (aimed.kind == AimedFault::Refused) kinds.insert("a refused write");
        }
        if (!plan.repeatedValues.empty()) kinds.insert("A, B, A");
        if (plan.readErrorPermille != 0 && plan.hasSensors()) kinds.insert("read errors to readiness reads");
        for (const DeviceEvent& event : plan.events) {
            if (event.kind == DeviceEvent::SlowLink) kinds.insert("slow link");
            if (event.kind == DeviceEvent::Stall) kinds.insert("stalled KD 60");
            if (event.kind == DeviceEvent::Leave) kinds.insert(event.target == REF_INTERFACE ? "PC interface leaves" : event.target < 2 ? "pair sensor leaves" : "other leaves");
            if (event.kind == DeviceEvent::WallStep) kinds.insert(event.stepMs < -3'600'000 ? "wall clock back by hours" : "wall clock step");
            if (event.kind == DeviceEvent::Away) kinds.insert("sensor away and back");
            // Its proxy made anew is left without the signing values unless it asks again.
            if (event.kind == DeviceEvent::Away && (event.setUpReadErrors & 7u) != 0) kinds.insert("signing value refused after a return");
        }
        if (mix.tickWrap) kinds.insert("counts wrap");
        if (mix.drift && plan.hasSensors()) kinds.insert("drift");
        if (mix.traffic == Mix::Dense && plan.hasSensors()) kinds.insert("dense traffic");
        if (mix.traffic == Mix::Close && plan.hasSensors() && !mix.bothWays) kinds.insert("close traffic one way");
        if (plan.sensors == 3) kinds.insert("three sensors");
        if (mix.restartAfterLostSpeed && plan.hasSensors()) kinds.insert("restart after a lost speed");
        if (mix.staleSigner && plan.hasSensors()) kinds.insert("stale signer");
        for (const std::string& kind : kinds) ++seeds[kind];
    }
    for (const char* kind : {"single fault", "very late answers", "late doubles", "a late answer twice",
                             "a lost write behind a late answer", "a refused write", "A, B, A",
                             "read errors to readiness reads", "slow link", "stalled KD 60", "PC interface leaves",
                             "pair sensor leaves", "wall clock back by hours", "wall clock step", "counts wrap", "drift",
                             "dense traffic", "close traffic one way", "three sensors", "restart after a lost speed",
                             "stale signer", "sensor away and back",
                             "signing value refused after a return"}) {
        EXPECT_GE(seeds[kind], SEEDS / 100) << kind << " comes in " << seeds[kind] << " of " << SEEDS << " seeds";
    }
    // The fixed mix is the one of the time before: a seed played with it draws no new kind.
    Draws draws(7);
    const Plan fixed = drawPlan(7, draws, true);
    EXPECT_TRUE(fixed.mix.fixed);
    EXPECT_TRUE(fixed.aimed.empty());
    EXPECT_EQ(describe(fixed.mix), "fixed mix");
}

TEST(Simulation, AReportNamesTheMixBesideTheReplayLine)
{
    const std::string text = report(quietRun(5));
    const size_t replay = text.find("replay: scripts/simulate --seed 5   (mix: ");
    EXPECT_NE(replay, std::string::npos) << text.substr(text.size() > 400 ? text.size() - 400 : 0);
    EXPECT_NE(report(quietRun(5, true)).find("replay: scripts/simulate --seed 5 --fixed-mix   (fixed mix)"),
              std::string::npos);
}
