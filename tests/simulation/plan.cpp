/*
 * Draws the whole plan of one simulated run from a seed: its phase times, the fate of each frame
 * slot, the client's actions, device events, vehicles and clock changes. drawPlan takes one of two
 * paths: a fixed mix, built by drawFates, drawInterfaceWork, drawScaleWork and drawSensorWork, or
 * a drawn mix, where drawMix picks the kinds of trouble first and drawMixedPlan builds the plan
 * from them. Every random choice comes from the one Draws object in a set order, so a seed replays
 * only while the order and number of draws stay the same. A running value counter is passed by
 * reference so that written values keep rising. Client actions and events are sorted by time only
 * at the end, and describe turns a plan into a one-line summary.
 */
#include "simulation/plan.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "simulation/draws.h"

namespace simulation {

namespace {

// How a vehicle's weight falls on the tubes, and how many turns after its detection the sensor sends it.
void drawShares(Draws& draws, Vehicle& vehicle)
{
    // The first tube takes 10 to 80 %, the second some of what is left and the third the rest, so
    // the three always sum to 100: first 30 and second 50 leave 20.
    const uint32_t first = draws.between(10, 80);
    const uint32_t second = draws.between(0, 100 - first);
    vehicle.shares[0] = static_cast<uint8_t>(first);
    vehicle.shares[1] = static_cast<uint8_t>(second);
    vehicle.shares[2] = static_cast<uint8_t>(100 - first - second);
    vehicle.sharesAfterTurns = draws.between(1, 3);
}

// The quiet phase starts this long after the fault phase ends. The fixed mix always uses it, while
// a drawn mix stretches it to cover its longest late answer.
constexpr uint32_t SETTLE_MS = 20'000;  // late answers of the fault phase come within 16 s
// Length of the strict quiet span, in which the oracle's strictest checks hold.
constexpr uint32_t STRICT_MS = 25'000;
// Run time after the strict span before the run ends, so that work still in flight can finish.
constexpr uint32_t DRAIN_MS = 4'000;
// Number of entries in the fate table. Most stay default and only the drawn ones are changed.
constexpr uint32_t FATE_TABLE = 1024;

// In 40 % of runs one of the first 120 entries is spoiled. Otherwise one rate of 5, 20, 50 or 100
// per thousand is drawn for the run and applied to every entry on its own, with the kind drawn
// over the range from Lost to Duplicated.
std::vector<Fate> drawFates(Draws& draws)
{
    std::vector<Fate> fates(FATE_TABLE);
    const auto fateOfKind = [&draws](uint32_t kind) {
        Fate fate;
        fate.kind = static_cast<Fate::Kind>(kind);
        if (fate.kind == Fate::Delayed) {
            // Only a delayed frame gets a delay, of up to 16 s, which SETTLE_MS is sized to
            // outlast.
            fate.delayMs = draws.between(0, 16'000);
        }
        return fate;
    };
    // Often exactly one frame goes wrong: what one lost frame costs is plainest then.
    if (draws.percent(40)) {
        fates[draws.below(120)] = fateOfKind(draws.between(Fate::Lost, Fate::Duplicated));
        return fates;
    }
    static constexpr uint32_t rates[] = {5, 20, 50, 100};  // per thousand
    const uint32_t rate = rates[draws.below(4)];
    for (Fate& fate : fates) {
        if (draws.permille(rate)) {
            fate = fateOfKind(draws.between(Fate::Lost, Fate::Duplicated));
        }
    }
    return fates;
}

// Client work keeps coming until 1 s before the strict span ends, with 100 ms up to a gap of 1 to
// 4 s between actions. About 65 % are writes, 20 % reads and 15 % interface PUTs. Parameter 0 is
// picked half the time, 1 three times in ten, and 2 and 3 once in ten each.
void drawInterfaceWork(Plan& plan, Draws& draws, uint32_t& value)
{
    // A few parameters, the first two most often, so that writes of one parameter follow each other
    // (and the interface PUT's).
    uint32_t at = draws.between(0, 500);
    const uint32_t gapMax = draws.between(1, 4) * 1000;
    while (at < plan.strictToMs - 1000) {
        ClientAction action;
        action.atMs = at;
        const uint32_t roll = draws.below(100);
        action.kind = roll < 65 ? ClientAction::Write : roll < 85 ? ClientAction::Read : ClientAction::InterfacePut;
        const uint32_t which = draws.below(10);
        action.parameter = static_cast<QueueParameter>(which < 5 ? 0 : which < 8 ? 1 : which < 9 ? 2 : 3);
        action.value = value;
        // Each action takes the current value and moves it on by 1 to 5, so values stay distinct
        // and rising in draw order.
        value += 1 + draws.below(5);
        plan.client.push_back(action);
        at += draws.between(100, gapMax);
    }
    // A refused value, and restarts, within the fault phase.
    if (draws.percent(30) && !plan.client.empty()) {
        // The event stores the index of the client action in target. That index is only good while
        // plan.client keeps its draw order.
        const uint32_t index = draws.below(static_cast<uint32_t>(plan.client.size()));
        if (plan.client[index].atMs < plan.faultEndMs) {
            plan.events.push_back({DeviceEvent::RefuseValue, 0, index, 0});
        }
    }
    // Zero to two interface restarts fall anywhere in the fault phase. Four in ten name a port
    // from 1 to 8, and the rest leave port 0.
    for (uint32_t n = draws.below(3); n > 0; --n) {
        DeviceEvent restart{DeviceEvent::RestartInterface, draws.below(plan.faultEndMs), 0, 0};
        restart.port = draws.percent(40) ? static_cast<uint8_t>(draws.between(1, 8)) : 0;
        plan.events.push_back(restart);
    }
}

// Loads come 200 ms up to 0.5 to 2 s apart until 1 s before the strict span ends.
void drawScaleWork(Plan& plan, Draws& draws)
{
    plan.kd28 = true;
    uint32_t at = draws.between(200, 2000);
    const uint32_t gapMax = draws.between(1, 4) * 500;
    while (at < plan.strictToMs - 1000) {
        plan.kd28LoadsMs.push_back(at);
        at += draws.between(200, gapMax);
    }
    // Its clock jumps, in either phase: the signature times must get through in the quiet one too.
    for (uint32_t n = draws.between(1, 4); n > 0; --n) {
        // One to four clock jumps, each at least 5 s before the strict span ends, so some can fall
        // in the quiet phase.
        plan.events.push_back({DeviceEvent::Kd28ClockOff, draws.below(plan.strictToMs - 5000), 0, 0});
    }
    for (uint32_t n = draws.below(3); n > 0; --n) {
        // Zero to two not-ready spells, only in the fault phase, each lasting 1 to 6 whole
        // seconds.
        DeviceEvent event{DeviceEvent::Kd28NotReady, draws.below(plan.faultEndMs), 0, draws.between(1, 6) * 1000};
        event.port = draws.percent(30) ? static_cast<uint8_t>(draws.between(1, 8)) : 0;
        plan.events.push_back(event);
    }
}

void drawSensorWork(Plan& plan, Draws& draws, uint32_t& value)
{
    // One run in four has a third sensor. The oracle's pair is always sensors 0 and 1.
    plan.sensors = draws.percent(25) ? 3 : 2;
    for (uint32_t i = 0; i < plan.sensors; ++i) {
        // Each offset is a whole number of milliseconds below 3 000 000, times 1000, plus 0 to
        // 999, so it is fine-grained down to the microsecond.
        plan.sensorOffsetsUs.push_back(draws.below(3'000'000) * 1000u + draws.below(1000));
    }
    plan.lossySpeeds = draws.percent(30);
    // Traffic from the start to the end of the strict span: single vehicles and bursts.
    uint32_t at = draws.between(200, 2000);
    const uint32_t gapMin = draws.between(4, 15) * 100;
    const uint32_t gapMax = gapMin + draws.between(5, 40) * 100;
    std::set<uint32_t> speedsTaken;
    while (at < plan.strictToMs - 500) {
        Vehicle vehicle;
        vehicle.atMs = at;
        // Every vehicle its own speed, 10 mm/s apart at least: the speed written to a sensor then tells
        // its vehicle (and a speed written twice is a re-send).
        uint32_t step = draws.between(0, 1'850);
        while (!speedsTaken.insert(step).second) step = (step + 1) % 1'851;
        // Speeds run from 1500 mm/s at step 0 to 20 000 mm/s at step 1850. A taken step moves on
        // to the next free one and wraps past 1850 back to 0.
        vehicle.speedMmPerS = 1'500 + 10 * step;
        vehicle.firstSensorFirst = draws.percent(50);
        drawShares(draws, vehicle);
        plan.vehicles.push_back(vehicle);
        // The next one follows after the passage of this one at the earliest.
        const uint32_t passageMs = 1'000'000 / vehicle.speedMmPerS;
        at += passageMs + draws.between(gapMin, gapMax);
    }
    // Sensors restart, stay not operational for a while, or leave their clock-stamp reads unanswered.
    for (uint32_t n = draws.between(0, 3); n > 0; --n) {
        DeviceEvent event;
        event.atMs = draws.below(plan.faultEndMs);
        event.target = draws.below(plan.sensors);
        const uint32_t roll = draws.below(100);
        event.kind = roll < 60 ? DeviceEvent::RestartSensor : roll < 85 ? DeviceEvent::NotOperational
                                                                        : DeviceEvent::SilentStamps;
        event.durationMs = draws.between(1, 8) * 1000;
        // Only restarts and not-operational spells can name a port. Because of the &&, a
        // silent-stamps event makes no port draw at all.
        event.port = event.kind != DeviceEvent::SilentStamps && draws.percent(30) ? static_cast<uint8_t>(draws.between(1, 8)) : 0;
        if (event.kind == DeviceEvent::SilentStamps && event.target == 2 && draws.percent(50)) {
            event.durationMs = 0;  // the lone third sensor never answers its clock-stamp read again
        }
        plan.events.push_back(event);
    }
    // Adjustments of the pair's sensors.
    for (uint32_t n = draws.below(4); n > 0; --n) {
        ClientAction action;
        action.atMs = draws.below(plan.strictToMs - 2000);
        action.kind = static_cast<ClientAction::Kind>(draws.between(ClientAction::Sensitivity, ClientAction::AdjustByRights));
        action.sensor = draws.below(2);
        action.value = value;
        value += 1 + draws.below(5);
        plan.client.push_back(action);
    }
}

// --- drawn mixes -------------------------------------------------------------------------------------

constexpr uint32_t RATES[] = {5, 20, 50, 100};  // per thousand

// Picks one of the rates, in per thousand.
uint32_t drawRate(Draws& draws) { return RATES[draws.below(4)]; }

// Kinds are numbered 0 to 11. Some numbers switch on several fields together: 6 covers stalls and
// sensor events, 8 covers read errors and the deaf parameter, and 11 covers wall steps, tick wrap
// and adjustments.
Mix drawMix(Draws& draws)
{
    Mix mix;
    mix.fixed = false;
    // Some seeds play one kind alone, so that what it does is plain; the others switch each on at will.
    const bool alone = draws.percent(30);
    mix.alone = alone;
    const uint32_t only = draws.below(12);
    // In an alone mix, on() makes no draw and matches only the one chosen kind, so an alone mix
    // and a mixed one consume different numbers of draws.
    const auto on = [&](uint32_t kind, uint32_t percent) { return alone ? only == kind : draws.percent(percent); };
    // A single fault rules out all three frame rates, which then stay at 0.
    if (on(0, 30)) {
        mix.singleFault = true;
    } else {
        mix.lossPermille = on(1, 60) ? drawRate(draws) : 0;
        mix.latePermille = on(2, 60) ? drawRate(draws) : 0;
        mix.doublePermille = on(3, 50) ? drawRate(draws) : 0;
    }
    // Drawn in every mix, alone or not. These are not kinds to switch on.
    mix.lateMaxMs = draws.percent(40) ? 30'000 : 16'000;
    mix.lateDoublePercent = draws.percent(50) ? draws.between(20, 100) : 0;
    mix.lossySpeeds = on(4, 40);
    mix.slowEpisodes = on(5, 25) ? draws.between(1, 3) : 0;
    mix.stalls = on(6, 25) ? draws.between(1, 3) : 0;
    mix.traps = on(7, 40) ? draws.between(1, 4) : 0;
    mix.readErrorPermille = on(8, 30) ? drawRate(draws) : 0;
    mix.deafParameter = on(8, 15);
    mix.departures = on(9, 20) ? 1 : 0;
    // Drift can also come without its own kind, through the extra 30 % draw, even in an alone mix.
    mix.drift = on(10, 50) || draws.percent(30);
    mix.wallSteps = on(11, 25) ? draws.between(1, 3) : 0;
    mix.tickWrap = on(11, 25);
    mix.sensorEvents = on(6, 60) ? draws.between(1, 4) : 0;
    mix.traffic = static_cast<Mix::Traffic>(draws.below(3));
    mix.bothWays = draws.percent(50);
    mix.threeSensors = draws.percent(25);
    mix.adjustments = on(11, 50) ? draws.between(1, 4) : 0;
    // A stale signer needs adjustments, and restarts after lost speeds need lossy speeds, so
    // neither comes alone.
    mix.staleSigner = mix.adjustments != 0 && draws.percent(30);
    mix.restartAfterLostSpeed = mix.lossySpeeds && draws.percent(50);
    return mix;
}

// As in drawFates, but the kinds come from the mix, and late answers and late doubles can run up
// to lateMaxMs.
std::vector<Fate> drawMixedFates(const Mix& mix, Draws& draws)
{
    std::vector<Fate> fates(FATE_TABLE);
    const auto fateOfKind = [&](uint32_t kind) {
        Fate fate;
        fate.kind = static_cast<Fate::Kind>(kind);
        if (fate.kind == Fate::Delayed) {
            fate.delayMs = draws.between(0, mix.lateMaxMs);
        } else if (fate.kind == Fate::Duplicated && draws.percent(mix.lateDoublePercent)) {
            if (draws.percent(50)) {
                fate.delayMs = draws.between(100, mix.lateMaxMs);
            } else {
                fate.secondCopyAfterMs = draws.between(10, 100);
            }
        }
        return fate;
    };
    if (mix.singleFault) {
        fates[draws.below(120)] = fateOfKind(draws.between(Fate::Lost, Fate::Duplicated));
        return fates;
    }
    for (Fate& fate : fates) {
        // One roll per entry falls into stacked bands. With lost 20, late 50 and doubled 5, rolls
        // 0 to 19 lose the frame, 20 to 69 delay it, 70 to 74 double it, and the rest leave it
        // untouched.
        const uint32_t roll = draws.below(1000);
        if (roll < mix.lossPermille) {
            fate = fateOfKind(Fate::Lost);
        } else if (roll < mix.lossPermille + mix.latePermille) {
            fate = fateOfKind(Fate::Delayed);
        } else if (roll < mix.lossPermille + mix.latePermille + mix.doublePermille) {
            fate = fateOfKind(Fate::Duplicated);
        }
    }
    return fates;
}

// Writes of one parameter queued back to back, the first answered late (maybe twice), and a fault
// aimed at the one behind it; a read of the parameter follows.
void drawTraps(Plan& plan, Draws& draws, uint32_t& value)
{
    for (uint32_t n = plan.mix.traps; n > 0; --n) {
        // All writes of one trap share this time. The stable sort in drawPlan keeps them in the
        // order they were pushed, so the device sees them back to back.
        const uint32_t at = draws.between(500, plan.faultEndMs - 500);
        // Parameter 0 six times in ten. Otherwise any of the four, 0 included.
        const auto parameter = static_cast<QueueParameter>(draws.below(10) < 6 ? 0 : draws.below(4));
        // A, B, A: the first answered very late, after the second A went out.
        const bool again = draws.percent(30);
        // The A, B, A form always has three writes. Otherwise a trap has two to four.
        const uint32_t writes = again ? 3 : draws.between(2, 4);
        const uint32_t first = value;
        for (uint32_t w = 0; w < writes; ++w) {
            ClientAction action;
            action.atMs = at;
            action.kind = ClientAction::Write;
            action.parameter = parameter;
            // The third write of A, B, A repeats the first value. The counter still moves on, so B
            // and later values stay new.
            action.value = again && w == 2 ? first : value;
            value += 1 + draws.below(5);
            plan.client.push_back(action);
            if (again && w == 0) {
                plan.repeatedValues.push_back(first);
                AimedFault late;
                late.parameter = parameter;
                late.value = first;
                late.kind = AimedFault::AnswerLate;
                // The first A's answer comes 15 s up to lateMaxMs late. With lateMaxMs at 16 s
                // that is 15 to 16 s, by which time the second A has gone out.
                late.delayMs = draws.between(std::min<uint32_t>(15'000, plan.mix.lateMaxMs), plan.mix.lateMaxMs);
                plan.aimed.push_back(late);
                continue;
            }
            if (again) {
                continue;
            }
            AimedFault aimed;
            aimed.parameter = parameter;
            aimed.value = action.value;
            // Only the first write gets a late kind of answer, the second a fault aimed behind it,
            // and later ones half the time one of the first five AimedFault kinds.
            if (w == 0) {
                static constexpr AimedFault::Kind late[] = {AimedFault::AnswerLate, AimedFault::AnswerLateTwice,
                                                            AimedFault::AnswerTwiceSecondLate, AimedFault::AnswersSlow};
                aimed.kind = late[draws.below(4)];
                // A slow answer is delayed 4 to 12 s. Other late answers wait 2.5 s up to
                // lateMaxMs.
                aimed.delayMs = aimed.kind == AimedFault::AnswersSlow ? draws.between(4'000, 12'000)
                                                                      : draws.between(2'500, plan.mix.lateMaxMs);
            } else if (w == 1) {
                static constexpr AimedFault::Kind behind[] = {AimedFault::RequestLost, AimedFault::AnswerLost,
                                                              AimedFault::Refused, AimedFault::AnswerLateTwice};
                aimed.kind = behind[draws.below(4)];
                aimed.delayMs = draws.between(100, plan.mix.lateMaxMs);
            } else if (draws.percent(50)) {
                continue;
            } else {
                aimed.kind = static_cast<AimedFault::Kind>(draws.below(5));
                aimed.delayMs = draws.between(100, plan.mix.lateMaxMs);
            }
            plan.aimed.push_back(aimed);
        }
        ClientAction read;
        // The read comes within 200 ms of the writes, so it is sorted after them or among them.
        read.atMs = at + draws.below(200);
        read.kind = ClientAction::Read;
        read.parameter = parameter;
        read.value = value++;
        plan.client.push_back(read);
    }
}

// Client work aimed at a device just before it leaves for good.
void drawDeparture(Plan& plan, Draws& draws, uint32_t& value)
{
    // Sensors are named by index and the other devices by their REF_ constants, matching the
    // targets other events use.
    std::vector<uint32_t> candidates;
    if (plan.hasInterface()) candidates.push_back(REF_INTERFACE);
    if (plan.kd28) candidates.push_back(REF_KD28);
    for (uint32_t s = 0; s < plan.sensors; ++s) candidates.push_back(s);
    if (candidates.empty()) {
        return;
    }
    DeviceEvent leave;
    leave.kind = DeviceEvent::Leave;
    leave.target = candidates[draws.below(static_cast<uint32_t>(candidates.size()))];
    // The device leaves between 1 s and the end of the fault phase.
    leave.atMs = draws.between(1000, plan.faultEndMs);
    plan.events.push_back(leave);
    for (uint32_t n = draws.between(1, 4); n > 0; --n) {
        ClientAction action;
        // Each action lands up to 599 ms before the leave. min() keeps it at or after 0 if the
        // leave comes earlier than that.
        action.atMs = leave.atMs - std::min(leave.atMs, draws.below(600));
        action.value = value;
        value += 1 + draws.below(5);
        if (leave.target == REF_INTERFACE) {
            const uint32_t roll = draws.below(3);
            action.kind = roll == 0 ? ClientAction::Write : roll == 1 ? ClientAction::Read : ClientAction::InterfacePut;
            action.parameter = static_cast<QueueParameter>(draws.below(QUEUE_PARAMETERS));
        } else if (leave.target < plan.sensors) {
            // The leave event is already pushed, and one value was already taken, before this
            // return cuts the client work.
            if (leave.target > 1) {
                return;  // no client work is aimed at the lone third sensor
            }
            action.kind = static_cast<ClientAction::Kind>(draws.between(ClientAction::Sensitivity, ClientAction::AdjustByRights));
            action.sensor = leave.target;
        } else {
            return;  // the KD 28 takes no client work here
        }
        plan.client.push_back(action);
    }
}

// A clock rate off by 20 to 200 ppm, fast or slow at even odds.
int32_t drawRatePpm(Draws& draws)
{
    const auto ppm = static_cast<int32_t>(draws.between(20, 200));
    return draws.percent(50) ? ppm : -ppm;
}

void drawMixedSensorWork(Plan& plan, Draws& draws, uint32_t& value)
{
    const Mix& mix = plan.mix;
    plan.sensors = mix.threeSensors ? 3 : 2;
    for (uint32_t i = 0; i < plan.sensors; ++i) {
        plan.sensorOffsetsUs.push_back(draws.below(3'000'000) * 1000u + draws.below(1000));
        plan.sensorRatesPpm.push_back(mix.drift ? drawRatePpm(draws) : 0);
    }
    plan.lossySpeeds = mix.lossySpeeds;
    // Sparse: each vehicle past the sensors before the next comes. Dense: one every 0.5 to 1.0 s
    // whatever its speed. Close: some follow closer than their own passage time.
    uint32_t at = draws.between(200, 2000);
    const uint32_t gapMin = draws.between(4, 15) * 100;
    const uint32_t gapMax = gapMin + draws.between(5, 40) * 100;
    // Dense headway: headwayMin is 500 to 900 ms, and headwayMax adds just enough that it never
    // passes 1000 ms. With min 700 the max is 700 to 1000.
    const uint32_t headwayMin = draws.between(50, 90) * 10;
    const uint32_t headwayMax = headwayMin + draws.between(0, 100 - headwayMin / 10) * 10;
    // Outside sparse traffic, steps start from a drawn slowest step and spread over up to 1850
    // steps. The sum is taken modulo 1851, so a high start wraps back to slow speeds.
    const uint32_t slowest = mix.traffic == Mix::Sparse ? 0 : draws.between(0, 1'850);
    const uint32_t spread = draws.between(50, 1'850);
    // The one direction every vehicle takes unless traffic runs both ways.
    const bool forward = draws.percent(50);
    std::set<uint32_t> speedsTaken;
    bool follower = false;
    uint32_t leaves[2] = {0, 0};  // per way: when the last vehicle crosses its second sensor
    while (at < plan.strictToMs - 500) {
        Vehicle vehicle;
        vehicle.firstSensorFirst = mix.bothWays ? draws.percent(50) : forward;
        // Vehicles of one way do not overtake between the sensors: one crosses the second sensor
        // 20 ms after the one before at the earliest (slower, or later).
        uint32_t& leave = leaves[vehicle.firstSensorFirst ? 0 : 1];
        // Nor do two vehicles going opposite ways meet between them: their order could not be told.
        const uint32_t oncoming = leaves[vehicle.firstSensorFirst ? 1 : 0];
        if (oncoming + 20 > at) at = oncoming + 20;
        // A vehicle enters no more than 600 ms before the one ahead of it leaves. This keeps leave
        // + 20 − at at most 620, so the speed bound below is never under 1612 mm/s and maxStep
        // cannot go negative.
        if (leave > at + 600) at = leave - 600;
        // The fastest step that still leaves 20 ms after the vehicle ahead. With leave − at = 480,
        // the bound is 1 000 000 / 500 = 2000 mm/s, maxStep is 50, and passage is at least 500 ms,
        // so it leaves at leave + 20.
        const uint32_t maxStep = leave + 20 > at ? std::min<uint32_t>(1'850, (1'000'000 / (leave + 20 - at) - 1'500) / 10) : 1'850;
        vehicle.atMs = at;
        uint32_t step = mix.traffic == Mix::Sparse ? draws.between(0, 1'850) : (slowest + draws.below(spread)) % 1'851;
        if (step > maxStep) step = draws.below(maxStep + 1);
        // Steps down to a free speed at or below maxStep, wrapping from 0 to maxStep, and stops
        // after maxStep + 1 moves even if none was free.
        for (uint32_t tries = 0; speedsTaken.count(step) != 0 && tries <= maxStep; ++tries) step = step == 0 ? maxStep : step - 1;
        speedsTaken.insert(step);
        vehicle.speedMmPerS = 1'500 + 10 * step;
        // This vehicle's second-sensor time now bounds the next vehicle going the same way, and
        // any oncoming one.
        leave = at + 1'000'000 / vehicle.speedMmPerS;
        drawShares(draws, vehicle);
        plan.vehicles.push_back(vehicle);
        const uint32_t passageMs = 1'000'000 / vehicle.speedMmPerS;
        switch (mix.traffic) {
        case Mix::Sparse:
            at += passageMs + draws.between(gapMin, gapMax);
            break;
        case Mix::Dense:
            at += draws.between(headwayMin, headwayMax);
            break;
        case Mix::Close:
            // In twos: the second one closer than the first one's passage, then a gap.
            follower = !follower && draws.percent(70);
            at += follower ? std::max<uint32_t>(30, passageMs * draws.between(20, 90) / 100)
                           : passageMs + draws.between(300, 1'500);
            break;
        }
    }
    // Same shape as in drawSensorWork, but the count comes from the mix and a drifting mix also
    // draws a new clock rate per event.
    for (uint32_t n = mix.sensorEvents; n > 0; --n) {
        DeviceEvent event;
        event.atMs = draws.below(plan.faultEndMs);
        event.target = draws.below(plan.sensors);
        const uint32_t roll = draws.below(100);
        event.kind = roll < 60 ? DeviceEvent::RestartSensor : roll < 85 ? DeviceEvent::NotOperational
                                                                        : DeviceEvent::SilentStamps;
        event.durationMs = draws.between(1, 8) * 1000;
        event.port = event.kind != DeviceEvent::SilentStamps && draws.percent(30) ? static_cast<uint8_t>(draws.between(1, 8)) : 0;
        event.ratePpm = mix.drift ? drawRatePpm(draws) : 0;
        if (event.kind == DeviceEvent::SilentStamps && event.target == 2 && draws.percent(50)) {
            event.durationMs = 0;
        }
        plan.events.push_back(event);
    }
    for (uint32_t n = mix.stalls; n > 0; --n) {
        DeviceEvent stall;
        stall.kind = DeviceEvent::Stall;
        // Only the first two sensors stall, each for 2 to 6 s, with a delay of 2 to 5 s.
        stall.target = draws.below(std::min<uint32_t>(plan.sensors, 2));
        stall.atMs = draws.between(500, plan.faultEndMs - 500);
        stall.durationMs = draws.between(2, 6) * 1000;
        stall.delayMs = draws.between(2'000, 5'000);
        plan.events.push_back(stall);
    }
    for (uint32_t n = mix.adjustments; n > 0; --n) {
        ClientAction action;
        action.atMs = draws.below(plan.strictToMs - 2000);
        action.kind = static_cast<ClientAction::Kind>(draws.between(ClientAction::Sensitivity, ClientAction::AdjustByRights));
        action.sensor = draws.below(2);
        action.value = value;
        value += 1 + draws.below(5);
        plan.client.push_back(action);
        // A signed adjustment under a stale signer gets a stale signature on the same sensor, 0.2
        // to 20 s later.
        if (mix.staleSigner && action.kind == ClientAction::AdjustSigned) {
            DeviceEvent stale;
            stale.kind = DeviceEvent::StaleSignature;
            stale.target = action.sensor;
            stale.atMs = action.atMs + draws.between(200, 20'000);
            plan.events.push_back(stale);
        }
    }
}

void drawClocks(Plan& plan, Draws& draws)
{
    if (plan.mix.tickWrap) {
        // The wall clock's and the engine's millisecond counts wrap at a drawn moment of the run (the
        // set-up takes a few seconds of network time before it).
        const uint64_t wrapAtMs = 1'000 + draws.below(plan.strictToMs);
        constexpr uint64_t CYCLE = uint64_t{1} << 32;
        // Rounded down to a whole second below 466 · 2^32 ms minus wrapAtMs. Wall time counted
        // from here reaches that multiple of 2^32 ms wrapAtMs to wrapAtMs + 999 ms into the run.
        const uint64_t wallMs = (466 * CYCLE - wrapAtMs) / 1000 * 1000;
        plan.hostBaseUs = wallMs * 1000;
        // 2^32 minus its own separate draw of 1000 ms up to strictToMs + 999 ms, so the engine's
        // count and the wall clock wrap at different moments.
        plan.tickOffsetMs = static_cast<uint32_t>(CYCLE - (1'000 + draws.below(plan.strictToMs)));
    }
    for (uint32_t n = plan.mix.wallSteps; n > 0; --n) {
        DeviceEvent step;
        step.kind = DeviceEvent::WallStep;
        step.atMs = draws.below(plan.faultEndMs);
        static constexpr int64_t scales[] = {1'000, 60'000, 3'600'000};
        const uint32_t scale = draws.below(3);
        // Steps of 1 to 59 seconds, 1 to 59 minutes or 1 to 3 hours, plus 0 to 999 ms. Scale 1
        // with 5 and 123 gives 300 123 ms.
        int64_t ms = static_cast<int64_t>(draws.between(1, scale == 2 ? 3 : 59)) * scales[scale] + draws.below(1000);
        // Six steps in ten go backwards.
        step.stepMs = draws.percent(60) ? -ms : ms;
        plan.events.push_back(step);
    }
}

Plan drawMixedPlan(Plan plan, Draws& draws)
{
    plan.mix = drawMix(draws);
    const Mix& mix = plan.mix;
    plan.scenario = static_cast<Scenario>(draws.below(3));
    plan.faultEndMs = draws.between(10, 30) * 1000;
    // Late answers of the fault phase come within the settling span.
    const uint32_t settleMs = std::max(SETTLE_MS, mix.lateMaxMs + 16'000);
    plan.strictFromMs = plan.faultEndMs + settleMs;
    plan.strictToMs = plan.strictFromMs + STRICT_MS;
    plan.endMs = plan.strictToMs + DRAIN_MS;
    plan.fates = drawMixedFates(mix, draws);
    plan.readErrorPermille = mix.readErrorPermille;
    // Values start at 100 000 plus a whole thousand below 1 000 000.
    uint32_t value = 100'000 + draws.below(1000) * 1000;
    if (plan.hasInterface()) {
        drawInterfaceWork(plan, draws, value);
        // A refused value is aimed by its value: the client's order changes when the work is sorted.
        for (auto event = plan.events.begin(); event != plan.events.end();) {
            if (event->kind != DeviceEvent::RefuseValue) {
                ++event;
                continue;
            }
            AimedFault refused;
            refused.kind = AimedFault::Refused;
            refused.parameter = plan.client[event->target].parameter;
            refused.value = plan.client[event->target].value;
            plan.aimed.push_back(refused);
            event = plan.events.erase(event);
        }
        drawTraps(plan, draws, value);
        // Only plans with the interface can have the unanswered Flash Counter.
        plan.deafFlashCounter = mix.deafParameter;
        if (draws.percent(50)) {
            drawScaleWork(plan, draws);
        }
    }
    if (plan.scenario != Scenario::Queue) {
        drawMixedSensorWork(plan, draws, value);
    }
    std::vector<uint32_t> devices;
    if (plan.hasInterface()) devices.push_back(REF_INTERFACE);
    if (plan.kd28) devices.push_back(REF_KD28);
    for (uint32_t s = 0; s < plan.sensors; ++s) devices.push_back(s);
    // Slow links go to any present device, start at least 2 s before the fault phase ends, last 2
    // to 6 s and delay 4 to 12 s.
    for (uint32_t n = mix.slowEpisodes; n > 0 && !devices.empty(); --n) {
        DeviceEvent slow;
        slow.kind = DeviceEvent::SlowLink;
        slow.target = devices[draws.below(static_cast<uint32_t>(devices.size()))];
        slow.atMs = draws.between(0, plan.faultEndMs - 2'000);
        slow.durationMs = draws.between(2'000, 6'000);
        slow.delayMs = draws.between(4'000, 12'000);
        plan.events.push_back(slow);
    }
    for (uint32_t n = mix.departures; n > 0; --n) {
        drawDeparture(plan, draws, value);
    }
    drawClocks(plan, draws);
    // New kinds from here on only: every draw above stays as it was, so that the seeds found before
    // replay. A sensor away past its node lifetime and back, its set-up reads refused once: its proxy,
    // made anew, holds nothing of what they read until it asks again. Only where no other sensor event
    // comes (a restart after the return would read them anew, and the seeds kept for restarts replay).
    if (plan.hasSensors() && !mix.alone && mix.sensorEvents == 0 && draws.percent(50)) {
        plan.mix.sensorAway = true;
        DeviceEvent away;
        away.kind = DeviceEvent::Away;
        away.target = draws.below(plan.sensors);
        away.atMs = draws.between(1000, plan.faultEndMs - 1000);
        // 4 to 8 s, longer than the node lifetime named in the comment above.
        away.durationMs = draws.between(4, 8) * 1000;  // its node lives about 3 s unheard
        away.port = draws.percent(30) ? static_cast<uint8_t>(draws.between(1, 8)) : 0;
        away.ratePpm = mix.drift ? drawRatePpm(draws) : 0;
        // At least one and at most all of the bits, one per entry of SETUP_READ_IDS. With three
        // entries that is 1 to 7.
        away.setUpReadErrors = draws.between(1, (1u << std::size(SETUP_READ_IDS)) - 1);
        plan.events.push_back(away);
    }
    return plan;
}

}  // namespace

// Without fixedMix the plan is built by drawMixedPlan and sorted there. With it, the older fixed
// path runs and leaves plan.mix as it was default-built. The stable sorts order by atMs but keep
// draw order among equal times, which the trap writes rely on.
Plan drawPlan(uint64_t seed, Draws& draws, bool fixedMix)
{
    Plan plan;
    plan.seed = seed;
    if (!fixedMix) {
        plan = drawMixedPlan(std::move(plan), draws);
        const auto byTime = [](const auto& a, const auto& b) { return a.atMs < b.atMs; };
        std::stable_sort(plan.client.begin(), plan.client.end(), byTime);
        std::stable_sort(plan.events.begin(), plan.events.end(), byTime);
        return plan;
    }
    plan.scenario = static_cast<Scenario>(draws.below(3));
    plan.faultEndMs = draws.between(10, 30) * 1000;
    plan.strictFromMs = plan.faultEndMs + SETTLE_MS;
    plan.strictToMs = plan.strictFromMs + STRICT_MS;
    plan.endMs = plan.strictToMs + DRAIN_MS;
    plan.fates = drawFates(draws);
    uint32_t value = 100'000 + draws.below(1000) * 1000;
    if (plan.hasInterface()) {
        drawInterfaceWork(plan, draws, value);
        if (draws.percent(50)) {
            drawScaleWork(plan, draws);
        }
    }
    if (plan.scenario != Scenario::Queue) {
        drawSensorWork(plan, draws, value);
    }
    const auto byTime = [](const auto& a, const auto& b) { return a.atMs < b.atMs; };
    std::stable_sort(plan.client.begin(), plan.client.end(), byTime);
    std::stable_sort(plan.events.begin(), plan.events.end(), byTime);
    return plan;
}

const char* name(QueueParameter parameter)
{
    switch (parameter) {
    case QueueParameter::CanBitrate: return "canBitrate";
    case QueueParameter::RadioChannel: return "radioChannel";
    case QueueParameter::RadioNetworkId: return "radioNetworkId";
    case QueueParameter::FlashCounter: return "Flash Counter";
    }
    // Reached only for a value outside the four named parameters.
    return "?";
}

std::string describe(const Mix& mix)
{
    // A fixed mix has none of the drawn fields set, so only its kind is reported.
    if (mix.fixed) {
        return "fixed mix";
    }
    std::ostringstream out;
    out << "mix:";
    if (mix.singleFault) {
        out << " a single frame fault";
    } else {
        out << " lost " << mix.lossPermille << "/1000, late " << mix.latePermille << "/1000, doubled " << mix.doublePermille
            << "/1000";
    }
    out << ", late up to " << mix.lateMaxMs / 1000 << " s";
    if (mix.lateDoublePercent != 0) out << ", " << mix.lateDoublePercent << " % of doubles late";
    if (mix.lossySpeeds) out << ", speeds at risk";
    if (mix.slowEpisodes != 0) out << ", " << mix.slowEpisodes << " slow links";
    if (mix.stalls != 0) out << ", " << mix.stalls << " stalled KD 60 links";
    if (mix.traps != 0) out << ", " << mix.traps << " back-to-back writes with aimed faults";
    if (mix.readErrorPermille != 0) out << ", read errors " << mix.readErrorPermille << "/1000";
    if (mix.deafParameter) out << ", Flash Counter reads unanswered";
    if (mix.departures != 0) out << ", a device leaves";
    if (mix.drift) out << ", sensor clocks drift";
    if (mix.wallSteps != 0) out << ", " << mix.wallSteps << " wall-clock steps";
    if (mix.tickWrap) out << ", millisecond counts wrap";
    if (mix.sensorEvents != 0) out << ", up to " << mix.sensorEvents << " sensor events";
    static constexpr const char* traffic[] = {"sparse", "dense", "close"};
    // Indexed by the traffic value, which runs sparse, dense, close as drawn.
    out << ", " << traffic[mix.traffic] << " traffic " << (mix.bothWays ? "both ways" : "one way");
    if (mix.threeSensors) out << ", three sensors";
    if (mix.adjustments != 0) out << ", " << mix.adjustments << " adjustments";
    if (mix.staleSigner) out << ", a stale signer";
    if (mix.restartAfterLostSpeed) out << ", restarts after lost speeds";
    if (mix.sensorAway) out << ", a sensor away and back";
    return out.str();
}

std::string describe(const Plan& plan)
{
    static constexpr const char* scenarios[] = {"queue", "KD 60 pair", "mixed"};
    size_t faults = 0;
    // Counts every fate-table entry not left Delivered, whether drawn singly or by rate.
    for (const Fate& fate : plan.fates) faults += fate.kind != Fate::Delivered ? 1 : 0;
    std::ostringstream out;
    // Times print as whole seconds, with the remainder dropped: 25 500 ms prints as 25.
    out << scenarios[static_cast<uint32_t>(plan.scenario)] << ": fault phase " << plan.faultEndMs / 1000
        << " s, strict quiet " << plan.strictFromMs / 1000 << "-" << plan.strictToMs / 1000 << " s; " << faults
        << " frame faults" << (plan.lossySpeeds ? " (speeds at risk)" : "") << ", " << plan.client.size()
        << " client actions, " << plan.events.size() << " device events, " << plan.vehicles.size() << " vehicles over "
        << plan.sensors << " KD 60s";
    if (plan.kd28) {
        out << ", a KD 28 sending " << plan.kd28LoadsMs.size() << " loads";
    }
    out << "; " << describe(plan.mix);
    return out.str();
}

}  // namespace simulation
