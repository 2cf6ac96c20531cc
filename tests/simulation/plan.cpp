#include "simulation/plan.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "simulation/draws.h"

namespace simulation {

namespace {

constexpr uint32_t SETTLE_MS = 20'000;  // late answers of the fault phase come within 16 s
constexpr uint32_t STRICT_MS = 25'000;
constexpr uint32_t DRAIN_MS = 4'000;
constexpr uint32_t FATE_TABLE = 1024;

std::vector<Fate> drawFates(Draws& draws)
{
    std::vector<Fate> fates(FATE_TABLE);
    const auto fateOfKind = [&draws](uint32_t kind) {
        Fate fate;
        fate.kind = static_cast<Fate::Kind>(kind);
        if (fate.kind == Fate::Delayed) {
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
        value += 1 + draws.below(5);
        plan.client.push_back(action);
        at += draws.between(100, gapMax);
    }
    // A refused value, and restarts, within the fault phase.
    if (draws.percent(30) && !plan.client.empty()) {
        const uint32_t index = draws.below(static_cast<uint32_t>(plan.client.size()));
        if (plan.client[index].atMs < plan.faultEndMs) {
            plan.events.push_back({DeviceEvent::RefuseValue, 0, index, 0});
        }
    }
    for (uint32_t n = draws.below(3); n > 0; --n) {
        DeviceEvent restart{DeviceEvent::RestartInterface, draws.below(plan.faultEndMs), 0, 0};
        restart.port = draws.percent(40) ? static_cast<uint8_t>(draws.between(1, 8)) : 0;
        plan.events.push_back(restart);
    }
}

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
        plan.events.push_back({DeviceEvent::Kd28ClockOff, draws.below(plan.strictToMs - 5000), 0, 0});
    }
    for (uint32_t n = draws.below(3); n > 0; --n) {
        DeviceEvent event{DeviceEvent::Kd28NotReady, draws.below(plan.faultEndMs), 0, draws.between(1, 6) * 1000};
        event.port = draws.percent(30) ? static_cast<uint8_t>(draws.between(1, 8)) : 0;
        plan.events.push_back(event);
    }
}

void drawSensorWork(Plan& plan, Draws& draws, uint32_t& value)
{
    plan.sensors = draws.percent(25) ? 3 : 2;
    for (uint32_t i = 0; i < plan.sensors; ++i) {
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
        vehicle.speedMmPerS = 1'500 + 10 * step;
        vehicle.firstSensorFirst = draws.percent(50);
        const uint32_t first = draws.between(10, 80);
        const uint32_t second = draws.between(0, 100 - first);
        vehicle.shares[0] = static_cast<uint8_t>(first);
        vehicle.shares[1] = static_cast<uint8_t>(second);
        vehicle.shares[2] = static_cast<uint8_t>(100 - first - second);
        vehicle.sharesAfterTurns = draws.between(1, 3);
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

}  // namespace

Plan drawPlan(uint64_t seed, Draws& draws)
{
    Plan plan;
    plan.seed = seed;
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
    return "?";
}

std::string describe(const Plan& plan)
{
    static constexpr const char* scenarios[] = {"queue", "KD 60 pair", "mixed"};
    size_t faults = 0;
    for (const Fate& fate : plan.fates) faults += fate.kind != Fate::Delivered ? 1 : 0;
    std::ostringstream out;
    out << scenarios[static_cast<uint32_t>(plan.scenario)] << ": fault phase " << plan.faultEndMs / 1000
        << " s, strict quiet " << plan.strictFromMs / 1000 << "-" << plan.strictToMs / 1000 << " s; " << faults
        << " frame faults" << (plan.lossySpeeds ? " (speeds at risk)" : "") << ", " << plan.client.size()
        << " client actions, " << plan.events.size() << " device events, " << plan.vehicles.size() << " vehicles over "
        << plan.sensors << " KD 60s";
    if (plan.kd28) {
        out << ", a KD 28 sending " << plan.kd28LoadsMs.size() << " loads";
    }
    return out.str();
}

}  // namespace simulation
