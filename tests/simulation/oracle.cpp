/*
 * Judges a finished simulated run against its plan. `check` calls one checker per Invariant,
 * always in the same order, and each appends Findings that carry a run time and a readable
 * message. The checkers read the World's records (client requests, detections, speed writes,
 * faults, filed measurements) and each ScriptedDevice's `seen` requests with their device times,
 * converting between run and network time through the World. Shared helpers mark the spans where a
 * check does not apply: the settled end of the fault phase, restarts, proxy changes, silences, and
 * the 15 s after a lost speed write. Small formatters turn times, values and devices into the
 * message text.
 */
#include "simulation/oracle.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "devices/kd60_network.h"
#include "simulation/world.h"

namespace simulation {

using device_test::Bytes;
using device_test::ScriptedDevice;

namespace {

// "A few time-out rounds" of the proxies' 3 s answer time-out.
constexpr uint32_t QUIET_BOUND_MS = 7 * 3000;
// Two detections are taken a turn apart at most: the clock's resolution, with a margin.
constexpr double SPEED_TOLERANCE_MS = 1.0;
// Smallest gap allowed between two reads of the same readiness parameter on one device; pacedReads
// counts each gap below it, e.g. reads at device times 1000, 1050 and 1200 give one fast read.
constexpr uint32_t PACE_MS = 100;

// Prints milliseconds as seconds with exactly three decimals, digit by digit, so no floating point
// is involved: 12345 gives "12.345 s" and 7 gives "0.007 s".
std::string seconds(uint32_t ms)
{
    std::ostringstream out;
    out << ms / 1000 << '.' << ms / 100 % 10 << ms / 10 % 10 << ms % 10 << " s";
    return out.str();
}

// Four bytes are shown as one little-endian uint32; any other length is shown byte by byte in
// decimal, e.g. two bytes 1 and 2 give "{1,2}" and no bytes give "{}".
std::string number(const Bytes& bytes)
{
    std::ostringstream out;
    if (bytes.size() == 4) {
        out << mvp::loadLittleEndian<uint32_t>(bytes.data());
    } else {
        out << "{";
        for (size_t i = 0; i < bytes.size(); ++i) out << (i ? "," : "") << int(bytes[i]);
        out << "}";
    }
    return out.str();
}

// Known devices are named by their mvuid; a sensor is named by the low 16 bits of its mvuid.
std::string who(const ScriptedDevice& device)
{
    if (device.mvuid == PC_INTERFACE_MVUID) return "the PC interface";
    if (device.mvuid == KD28_MVUID) return "the KD 28";
    return "sensor " + std::to_string(device.mvuid & 0xFFFF);
}

// `record.action` indexes plan.client, so every record must point at an action of this same plan;
// the text gives that index, the kind with its parameter or value, and the device.
std::string what(const Plan& plan, const ClientRecord& record)
{
    const ClientAction& action = plan.client[record.action];
    std::ostringstream out;
    out << "#" << record.action << " ";
    switch (action.kind) {
    case ClientAction::Write: out << "write " << name(action.parameter) << " = " << action.value; break;
    case ClientAction::Read: out << "read " << name(action.parameter); break;
    case ClientAction::InterfacePut: out << "interface PUT canBitrate = " << action.value; break;
    case ClientAction::Sensitivity: out << "sensitivity factor"; break;
    case ClientAction::AdjustSigned: out << "signed adjustment"; break;
    case ClientAction::AdjustByRights: out << "adjustment by rights"; break;
    }
    return out.str() + " for " + who(*record.device);
}

// Both overloads give milliseconds per metre of travel, so a written speed in m/s and a planned
// speed in mm/s compare on one scale: 2 m/s and 2000 mm/s both give 500 ms. A zero speed gives
// infinity, which always counts as wrong against any finite passage.
double passageMs(float metresPerSecond) { return metresPerSecond == 0.0f ? INFINITY : 1000.0 / metresPerSecond; }
double passageMs(const Vehicle& vehicle) { return 1e6 / vehicle.speedMmPerS; }

// A detection made by a sensor that had restarted before its proxy knew: no speed can be judged by it.
bool unknowable(const World& world, size_t vehicle)
{
    // Any one detection of the vehicle with an unknowable clock is enough, so it excuses the
    // vehicle's detections at both sensors.
    for (const Detection& detection : world.records().detections) {
        if (detection.vehicle == vehicle && detection.clockUnknowable) return true;
    }
    return false;
}

// A speed write of the pair lost shortly before: the sensor applies the speeds after it to the wrong
// detections, and their loads then answer other detections. That is what the loss costs (its re-send
// comes a time-out later); it shows in the sends and the stream, not here.
bool outOfStep(const World& world, uint32_t atMs)
{
    // The loss of a speed write at either sensor opens a 15 s window: lost at 40.000 s, every time
    // from 40.000 s up to 54.999 s is excused, for every sensor.
    for (const auto& [sensor, lostAt] : world.records().lostSpeedWrites) {
        if (lostAt <= atMs && atMs < lostAt + 15'000) return true;
    }
    return false;
}

// Whether the sensor restarted, had its proxy deleted or made anew, or fell silent in the span.
bool restartedWithin(const World& world, uint32_t sensor, uint32_t fromMs, uint32_t toMs)
{
    // Both ends of the span are included, and each of the three lists is searched in turn.
    for (const uint32_t at : world.restartsOf(sensor)) {
        if (at >= fromMs && at <= toMs) return true;
    }
    for (const uint32_t at : world.proxyChangesOf(sensor)) {
        if (at >= fromMs && at <= toMs) return true;  // its list went with the proxy
    }
    for (const uint32_t at : world.silencesOf(sensor)) {
        if (at >= fromMs && at <= toMs) return true;  // what it would have sent (a load, an answer) never came
    }
    return false;
}

using Findings = std::vector<Finding>;

// When the fault phase has settled: its end, or the last late frame of it arriving, if later (a device
// answers in order, so a late answer holds back the device's answers behind it).
uint32_t settledMs(const Plan& plan, const World& world)
{
    // Starts at the planned end of the fault phase and moves later for every fault frame's arrival
    // and for the end of each slow link or stall plus its delay: a fault end of 30 s and a stall
    // at 28 s lasting 3 s with 0.5 s delay give 31.5 s.
    uint32_t settled = plan.faultEndMs;
    for (const AppliedFault& fault : world.records().faults) {
        settled = std::max(settled, fault.arrivedAtMs);
    }
    for (const DeviceEvent& event : plan.events) {
        if (event.kind == DeviceEvent::SlowLink || event.kind == DeviceEvent::Stall) {
            settled = std::max(settled, event.atMs + event.durationMs + event.delayMs);
        }
    }
    return settled;
}

// --- requests ----------------------------------------------------------------------------------------

void writeDoneHeld(const Plan& plan, const World& world, Findings& found)
{
    // Only writes and interface PUTs reported done whose proxy stayed are judged; reads and
    // adjustments are checked elsewhere.
    for (const ClientRecord& record : world.records().clients) {
        const ClientAction::Kind kind = plan.client[record.action].kind;
        if (!record.done || record.proxyGone || (kind != ClientAction::Write && kind != ClientAction::InterfacePut)) {
            continue;
        }
        // A request that was never sent (firstSentAtMs is NEVER) is judged from when it was
        // queued; both ends go through toNetworkTime because the device records its values in
        // network time.
        const uint32_t from = record.firstSentAtMs != NEVER ? record.firstSentAtMs : record.queuedAtMs;
        if (!record.device->held(record.id, record.value, world.toNetworkTime(from), world.toNetworkTime(record.endedAtMs))) {
            found.push_back({Invariant::WriteDoneHeld, record.endedAtMs,
                             what(plan, record) + " was reported done at " + seconds(record.endedAtMs) + ", but " +
                                 who(*record.device) + " never held that value from its first send (" + seconds(from) +
                                 ") to then: another transmission's answer completed it."});
        }
    }
}

// Compares every parameter value an answer showed with the value the device held when the request
// was done; any difference is a finding, one per parameter.
void answerShowsOwn(const Plan& plan, const World& world, Findings& found)
{
    for (const ClientRecord& record : world.records().clients) {
        const ClientAction& action = plan.client[record.action];
        // A signed adjustment's counter goes out last, without an answer: the server cannot tell that a
        // sensor restarting just then never got it, and holds the counter it sent until the sensor's set-up
        // reads it again. An adjustment under way around a restart may show it.
        const bool adjustment = action.kind == ClientAction::AdjustSigned || action.kind == ClientAction::AdjustByRights;
        // The look-back of 200 ms before queueing is clamped at zero so the unsigned subtraction
        // cannot wrap: queued at 0.150 s the span starts at 0, queued at 1 s it starts at 0.8 s.
        const bool counterUnknowable =
            adjustment && restartedWithin(world, action.sensor, record.queuedAtMs - std::min(record.queuedAtMs, 200u),
                                          record.endedAtMs);
        for (const ClientRecord::Shown& shown : record.shown) {
            // Only the adjustment counter is excused; every other shown parameter of the same
            // answer is still compared.
            if (counterUnknowable && shown.id == device_test::Kd60Network::ADJUSTMENT_COUNTER_ID) {
                continue;
            }
            if (shown.shown != shown.device) {
                std::ostringstream text;
                text << what(plan, record) << " answers parameter 0x" << std::hex << shown.id << std::dec << " = "
                     << number(shown.shown) << " while " << who(*record.device) << " held " << number(shown.device)
                     << " as it was done: the answer does not show what its own writes left.";
                found.push_back({Invariant::AnswerShowsOwn, record.endedAtMs, text.str()});
            }
        }
    }
}

// A read's reported value is checked with the device's held() over the span from queueing to its
// end, in network time; unfinished reads and reads whose proxy went are skipped.
void readShowsHeld(const Plan& plan, const World& world, Findings& found)
{
    for (const ClientRecord& record : world.records().clients) {
        if (plan.client[record.action].kind != ClientAction::Read || !record.done || record.proxyGone) {
            continue;
        }
        if (!record.device->held(record.id, record.value, world.toNetworkTime(record.queuedAtMs),
                                 world.toNetworkTime(record.endedAtMs))) {
            found.push_back({Invariant::ReadShowsHeld, record.endedAtMs,
                             what(plan, record) + " shows " + number(record.value) + ", a value " + who(*record.device) +
                                 " did not hold while the read ran (" + seconds(record.queuedAtMs) + " to " +
                                 seconds(record.endedAtMs) + ")."});
        }
    }
}

// The deadline is the later of queueing and settling, plus QUIET_BOUND_MS (21 s): settled at 30 s,
// a request queued at 10 s must end by 51 s, one queued at 45 s by 66 s. The finding is stamped
// with the deadline, or with the run's end if that comes first.
void quietBound(const Plan& plan, const World& world, Findings& found)
{
    // Also a request with an outcome of its own whose proxy went: it fails ("no node") rather than wait
    // for good. (A plain queued request goes with its queue; its client sees the device gone.)
    const uint32_t settled = settledMs(plan, world);
    for (const ClientRecord& record : world.records().clients) {
        // A request whose proxy went and that has no outcome of its own left with its queue, so it
        // owes no end.
        if (record.proxyGone && !record.outcome) {
            continue;
        }
        // Computed in run time, the same time base as endedAtMs and plan.endMs.
        const uint32_t deadline = std::max(record.queuedAtMs, settled) + QUIET_BOUND_MS;
        if (record.endedAtMs != NEVER && record.endedAtMs <= deadline) {
            continue;
        }
        // An unfinished request whose deadline lies past the run's end cannot be judged by the
        // full bound.
        if (record.endedAtMs == NEVER && deadline > plan.endMs) {
            // The run ends before the bound: only a request of the strict span, given 4 s, is judged.
            if (record.queuedAtMs < plan.strictFromMs || record.queuedAtMs + 4000 > plan.endMs) {
                continue;
            }
        }
        found.push_back({Invariant::QuietBound, std::min(deadline, plan.endMs),
                         what(plan, record) + ", asked at " + seconds(record.queuedAtMs) + ", " +
                             (record.endedAtMs == NEVER ? "never ended"
                                                        : "ended only at " + seconds(record.endedAtMs)) +
                             ": in the quiet phase (from " + seconds(settled) +
                             ") every request ends within " + seconds(QUIET_BOUND_MS) + "."});
    }
}

// The values the run writes only once each: the clients' values, the speeds, the signature times.
bool freshWrite(const ScriptedDevice& device, uint32_t id, const Bytes& bytes,
                const std::set<std::pair<uint32_t, Bytes>>& asked)
{
    if (device.mvuid == PC_INTERFACE_MVUID) {
        return asked.count({id, bytes}) != 0;
    }
    if (device.mvuid == KD28_MVUID) {
        return false;  // its set-up and a load may send the same millisecond: its stream is judged apart
    }
    return id == device_test::SPEED || id == device_test::SIGNATURE_TIME;
}

std::set<std::pair<uint32_t, Bytes>> askedValues(const Plan& plan, const World& world)
{
    // An interface PUT counts as three asked values: the bitrate itself and the channel and
    // network id derived from it by the fixed offsets, the same three that finalHoldsLastDone and
    // valueOrder derive.
    std::set<std::pair<uint32_t, Bytes>> asked;
    for (const ClientRecord& record : world.records().clients) {
        const ClientAction& action = plan.client[record.action];
        if (action.kind == ClientAction::Write) asked.insert({record.id, record.value});
        if (action.kind == ClientAction::InterfacePut) {
            asked.insert({device_test::CAN_BITRATE, device_test::le32(action.value)});
            asked.insert({device_test::RADIO_CHANNEL, device_test::le32(action.value + PUT_CHANNEL_OFFSET)});
            asked.insert({device_test::RADIO_NETWORK_ID, device_test::le32(action.value + PUT_NETWORK_OFFSET)});
        }
    }
    return asked;
}

// The sends of each write of a value the run writes once, by device, after the set-up.
std::map<std::pair<uint32_t, Bytes>, std::vector<uint32_t>> freshSends(const World& world,
                                                                       const ScriptedDevice& device, uint32_t fromMs,
                                                                       const std::set<std::pair<uint32_t, Bytes>>& asked)
{
    // Keyed by parameter and exact value bytes, so each key collects the run times of every
    // arrival of that one write, in the order the device saw them.
    std::map<std::pair<uint32_t, Bytes>, std::vector<uint32_t>> sends;
    for (size_t i = 0; i < device.seen.size(); ++i) {
        if (device.seenAtMs[i] < world.toNetworkTime(0)) continue;  // the set-up's
        // Arrivals are compared with fromMs in run time, after the set-up's arrivals have been
        // dropped by their network time.
        const uint32_t at = world.toRunTime(device.seenAtMs[i]);
        const device_test::SeenRequest& request = device.seen[i];
        if (at >= fromMs && request.write && freshWrite(device, request.id, request.data, asked)) {
            sends[{request.id, request.data}].push_back(at);
        }
    }
    return sends;
}

// A speed's bytes are decoded as a float and shown in m/s; every other value goes through
// number().
std::string writeText(const std::pair<uint32_t, Bytes>& write)
{
    std::ostringstream text;
    text << "parameter 0x" << std::hex << write.first << std::dec << " = ";
    if (write.first == device_test::SPEED) {
        float speed = 0;
        mvp::ParameterTraits<float>::decode(write.second.data(), speed);
        text << speed << " m/s";
    } else {
        text << number(write.second);
    }
    return text.str();
}

// Joins the times with commas, each formatted by seconds(); an empty list gives an empty string.
std::string timesText(const std::vector<uint32_t>& times)
{
    std::string text;
    for (size_t i = 0; i < times.size(); ++i) text += (i ? ", " : "") + seconds(times[i]);
    return text;
}

// Every fresh write that arrived two or more times from the start of the strict span is a finding,
// stamped with the second arrival, the first that should not have happened.
void oneSendInQuiet(const Plan& plan, const World& world, Findings& found)
{
    const std::set<std::pair<uint32_t, Bytes>> asked = askedValues(plan, world);
    std::vector<const ScriptedDevice*> devices;
    // The interface is optional; every sensor is always checked.
    if (world.interfaceDevice() != nullptr) devices.push_back(world.interfaceDevice());
    for (uint32_t s = 0; s < world.sensorCount(); ++s) devices.push_back(&world.sensorDevice(s));
    for (const ScriptedDevice* device : devices) {
        for (const auto& [write, times] : freshSends(world, *device, plan.strictFromMs, asked)) {
            if (times.size() < 2) continue;
            found.push_back({Invariant::OneSendInQuiet, times[1],
                             who(*device) + " got the write of " + writeText(write) + " " + std::to_string(times.size()) +
                                 " times (" + timesText(times) +
                                 ") in the strict quiet span, where every frame arrives and is answered at once: it "
                                 "timed out although answered. A frame lost earlier still costs later requests their "
                                 "rounds."});
        }
    }
}

// With a single frame fault in the whole run, on a device that does not restart: the write it hit may be
// sent twice, every other once.
void oneFaultOneRound(const Plan& plan, const World& world, Findings& found)
{
    const std::vector<AppliedFault>& faults = world.records().faults;
    // Only judged when exactly one fault frame happened, its device neither restarts nor leaves,
    // and nothing else in the plan (aimed faults, read errors, a deaf flash counter, slow links,
    // stalls, sensors away) can cause further re-sends.
    if (faults.size() != 1 || world.restarts(*faults.front().device) || world.leaves(*faults.front().device) ||
        !plan.aimed.empty() || plan.readErrorPermille != 0 || plan.deafFlashCounter) {
        return;
    }
    for (const DeviceEvent& event : plan.events) {
        // A sensor away loses every frame it sends meanwhile: far more than one.
        if (event.kind == DeviceEvent::SlowLink || event.kind == DeviceEvent::Stall || event.kind == DeviceEvent::Away) return;
    }
    const AppliedFault& fault = faults.front();
    // Indexed by the fault's Fate value, so the names must keep Fate's order.
    static constexpr const char* kinds[] = {"delivered", "lost", "late", "doubled"};
    // A write whose request was lost is sent again, once: the device gets it once after all.
    if (fault.request && fault.kind == Fate::Lost && fault.id != 0 && fault.atMs + QUIET_BOUND_MS < plan.endMs &&
        !world.leaves(*fault.device)) {
        bool again = false;
        // Looks for any write of the same id that arrived at or after the loss, with the same
        // value except on the KD 28, whose re-sent signature time carries a new time.
        for (size_t i = 0; i < fault.device->seen.size() && !again; ++i) {
            const device_test::SeenRequest& request = fault.device->seen[i];
            const uint32_t at = world.toRunTime(fault.device->seenAtMs[i]);
            // A signature time is sent with the time of its sending: any one after the loss will do.
            again = request.write && request.id == fault.id && at >= fault.atMs &&
                    (request.data == fault.value || fault.device->mvuid == KD28_MVUID);
        }
        if (!again) {
            found.push_back({Invariant::OneFaultOneRound, fault.atMs + QUIET_BOUND_MS,
                             "One frame went wrong in the whole run: the write of " +
                                 writeText({fault.id, fault.value}) + " to " + who(*fault.device) + " was lost at " +
                                 seconds(fault.atMs) + ", and it never reached the device afterwards: a lost request is "
                                 "sent again."});
        }
    }
    // The pair is taken by value so erasing stalled times below leaves the map from freshSends
    // untouched; these sends are counted from the run's start, not only in the strict span.
    for (auto [write, times] : freshSends(world, *fault.device, 0, askedValues(plan, world))) {
        const bool hit = write.first == fault.id && write.second == fault.value;
        // Applies only when the fault's frame arrived after it was made, i.e. a late or doubled
        // frame.
        if (fault.arrivedAtMs > fault.atMs) {
            // A late answer (or a late double) holds the device's later answers back until it comes (it answers in order):
            // re-sends made while it was on its way are that wait's, not rounds a lost frame costs.
            const auto stalled = std::remove_if(times.begin() + 1, times.end(),
                                                [&](uint32_t at) { return at < fault.arrivedAtMs; });
            times.erase(stalled, times.end());
        }
        // The write the fault hit may arrive twice, every other write once; the finding is stamped
        // with the first arrival beyond that allowance.
        if (times.size() <= (hit ? 2u : 1u)) continue;
        found.push_back({Invariant::OneFaultOneRound, times[hit ? 2 : 1],
                         "One frame went wrong in the whole run (" + std::string(fault.request ? "a request " : "an answer ") +
                             kinds[fault.kind] + " at " + seconds(fault.atMs) + "), yet " + who(*fault.device) +
                             " got the write of " + writeText(write) + " " + std::to_string(times.size()) + " times (" +
                             timesText(times) + "): one lost frame costs the request it hit at most one more round, "
                             "and no other request anything."});
    }
}

void endFree(const Plan& plan, const World& world, Findings& found)
{
    // Nothing may still wait for a late or owed answer, and no write past the queue may be
    // pending.
    const EndState& end = world.records().end;
    // Each request in flight holds a slot; the clock-stamp group read may hold one more.
    const bool slotsFree = end.slotsInUse <= end.requestsInFlight + 1 + end.lateAnswerSlots + end.owedAnswerSlots;
    if (end.lateAnswerSlots == 0 && end.owedAnswerSlots == 0 && end.directWrites == 0 && slotsFree) {
        return;
    }
    std::ostringstream text;
    text << "At the end of the quiet phase the engine holds " << end.slotsInUse << " slots (" << end.lateAnswerSlots
         << " waiting for a late answer, " << end.owedAnswerSlots << " owed an answer) for " << end.requestsInFlight
         << " requests in flight, and " << end.directWrites
         << " writes past the queue still wait: after a quiet phase all of them are free.";
    found.push_back({Invariant::EndFree, plan.endMs, text.str()});
}

// --- KD 60 -------------------------------------------------------------------------------------------

// Whether both sensors took the vehicle's detections (their clocks known as they came).
bool pairTook(const World& world, size_t vehicle, std::vector<const Detection*>& both)
{
    // Sensors 0 and 1 form the pair; if a sensor has several detections of the vehicle, the last
    // one in the records wins.
    both.assign(2, nullptr);
    for (const Detection& detection : world.records().detections) {
        if (detection.vehicle == vehicle && detection.sensor < 2) both[detection.sensor] = &detection;
    }
    // A detection signed with a counter from before an adjustment is refused, rightly.
    return both[0] && both[1] && !both[0]->staleCounter && !both[1]->staleCounter && both[0]->readyWhenSent &&
           both[0]->readyAfter && both[1]->readyWhenSent &&
           both[1]->readyAfter;
}

void streamThrough(const Plan& plan, const World& world, Findings& found)
{
    // A vehicle is judged only when it crossed in the strict span with 2 s to spare before its end
    // and both sensors took it with a known clock; then each of the two detections must have
    // received its speed.
    for (size_t v = 0; v < plan.vehicles.size(); ++v) {
        const Vehicle& vehicle = plan.vehicles[v];
        std::vector<const Detection*> both;
        if (vehicle.atMs < plan.strictFromMs || vehicle.atMs + 2000 > plan.strictToMs || !pairTook(world, v, both)) {
            continue;
        }
        for (const Detection* detection : both) {
            if (!detection->speedGiven) {
                found.push_back({Invariant::StreamThrough, detection->sentAtMs,
                                 "Vehicle " + std::to_string(v) + " crossed the ready pair in the strict quiet span, but sensor " +
                                     std::to_string(detection->sensor + 1) +
                                     " never got its speed: a write past the queue did not get through."});
            }
        }
    }
}

// The KD 28's signature times past the queue: each load that does not pass sends one at once.
void scaleStreamThrough(const Plan& plan, const World& world, Findings& found)
{
    // Without a KD 28 in the world there is nothing to check.
    const ScriptedDevice* scale = world.scaleDevice();
    if (scale == nullptr) {
        return;
    }
    for (const uint32_t load : world.records().kd28LoadsTaken) {
        // Loads are judged only inside the strict span, with the full 1 s window before its end.
        if (load < plan.strictFromMs || load + 1000 > plan.strictToMs) continue;
        bool sent = false;
        for (size_t i = 0; i < scale->seen.size() && !sent; ++i) {
            const uint32_t at = world.toRunTime(scale->seenAtMs[i]);
            // Any signature-time write arriving from the load's time up to 1 s later counts,
            // whatever its value.
            sent = scale->seen[i].write && scale->seen[i].id == device_test::SIGNATURE_TIME && at >= load && at <= load + 1000;
        }
        if (!sent) {
            found.push_back({Invariant::StreamThrough, load,
                             "The KD 28 sent a load that cannot pass (its clock off) at " + seconds(load) +
                                 " in the strict quiet span, but got no signature time within 1 s: a write past the "
                                 "queue did not get through (refused for want of places?)."});
        }
    }
}

std::string speedText(float speed)
{
    std::ostringstream out;
    out << speed << " m/s";
    return out.str();
}

// A sensor's clock starts from 0 when it restarts, so its device times repeat: a measurement is of the
// detection with its device time that the sensor sent last before it was filed.
const Detection* detectionOf(const Records& records, uint32_t sensor, const FiledMeasurement& filed)
{
    // Keeps overwriting, so the result is the last detection in the records' order with the same
    // device time sent no later than the filing; null when none matches.
    const Detection* of = nullptr;
    for (const Detection& detection : records.detections) {
        if (detection.sensor == sensor && detection.deviceTime == filed.measurement.deviceTime &&
            detection.sentAtMs <= filed.atMs) {
            of = &detection;
        }
    }
    return of;
}

// The vehicle a speed written to a sensor is of (its speed within 5 mm/s), if any.
std::optional<size_t> vehicleOfSpeed(const Plan& plan, float speed)
{
    // Returns the first vehicle whose planned speed lies within 5 mm/s of the written one: 2.003
    // m/s gives 2003 mm/s and matches a 2000 mm/s vehicle. If two vehicles lie that close, the
    // lower index wins.
    const double mmPerS = static_cast<double>(speed) * 1000.0;
    for (size_t v = 0; v < plan.vehicles.size(); ++v) {
        if (std::fabs(mmPerS - plan.vehicles[v].speedMmPerS) < 5.0) return v;
    }
    return std::nullopt;
}

void speedOfItsVehicle(const Plan& plan, const World& world, Findings& found)
{
    const Records& records = world.records();
    // Compares passage times, not speeds, with a 1 ms tolerance: a 2000 mm/s vehicle takes 500 ms,
    // a written 2.01 m/s gives 497.5 ms, a difference of 2.5 ms, so it counts as wrong.
    const auto wrong = [&](float speed, const Vehicle& vehicle) {
        return std::fabs(passageMs(speed) - passageMs(vehicle)) > SPEED_TOLERANCE_MS;
    };
    // At the sensors: the speed each got, for the detection it applies it to.
    for (const SpeedWrite& write : records.speedWrites) {
        if (outOfStep(world, write.atMs)) {
            continue;
        }
        // A speed write that the world did not tie to any detection is a finding unless the sensor
        // restarted in the 5 s before it; the look-back is clamped at 0 to avoid unsigned wrap.
        if (!write.detection) {
            if (restartedWithin(world, write.sensor, write.atMs > 5000 ? write.atMs - 5000 : 0, write.atMs)) {
                continue;  // a re-send that reaches it after its restart: it holds no detection then
            }
            found.push_back({Invariant::SpeedOfItsVehicle, write.atMs,
                             "Sensor " + std::to_string(write.sensor + 1) + " got the speed " + speedText(write.speed) +
                                 " with no detection waiting for one."});
            continue;
        }
        const Detection& detection = records.detections[*write.detection];
        const Vehicle& vehicle = plan.vehicles[detection.vehicle];
        // Checked only when both sensors' clocks were knowable for that vehicle.
        if (!unknowable(world, detection.vehicle) && wrong(write.speed, vehicle)) {
            std::ostringstream text;
            text << "Sensor " << write.sensor + 1 << " got the speed " << speedText(write.speed) << " for vehicle "
                 << detection.vehicle << ", which crossed at " << vehicle.speedMmPerS / 1000.0 << " m/s ("
                 << passageMs(vehicle) << " ms between the sensors; the speed says " << passageMs(write.speed)
                 << " ms): it was taken from another vehicle's detection.";
            found.push_back({Invariant::SpeedOfItsVehicle, write.atMs, text.str()});
        }
    }
    // Nothing asked before a sensor's restart reaches it after: a speed for a vehicle it detected before
    // its restart goes to a new detection of its new clock.
    for (const SpeedWrite& write : records.speedWrites) {
        // Speeds matching no planned vehicle cannot be placed relative to a restart, so they are
        // skipped.
        const std::optional<size_t> vehicle = vehicleOfSpeed(plan, write.speed);
        if (!vehicle) continue;
        const std::vector<uint32_t>& restarts = world.restartsOf(write.sensor);
        const std::vector<uint32_t>& heard = world.restartsHeardOf(write.sensor);
        for (size_t r = 0; r < restarts.size(); ++r) {
            const uint32_t restart = restarts[r];
            // From the turn after the proxy heard of it (the frames then on their way excepted).
            const auto after = std::lower_bound(heard.begin(), heard.end(), restart);
            if (after == heard.end()) break;
            bool before = false;
            for (const Detection& detection : records.detections) {
                before = before || (detection.sensor == write.sensor && detection.vehicle == *vehicle && detection.sentAtMs < restart);
            }
            // Two network steps after the hearing are allowed for frames already on their way; a
            // write later than that, of a vehicle the sensor detected before the restart, is a
            // finding, at most one per write.
            if (before && write.atMs > *after + 2 * device_test::SimulatedNetwork::STEP_MS) {
                found.push_back({Invariant::SpeedOfItsVehicle, write.atMs,
                                 "Sensor " + std::to_string(write.sensor + 1) + " got the speed of vehicle " +
                                     std::to_string(*vehicle) + " at " + seconds(write.atMs) + ", after its restart at " +
                                     seconds(restart) + ", though it detected that vehicle before: it gives it to a "
                                     "detection of its new clock."});
                break;
            }
        }
    }
    // In the measurement lists: a filed speed is its vehicle's.
    for (uint32_t s = 0; s < records.measurements.size(); ++s) {
        for (const FiledMeasurement& filed : records.measurements[s]) {
            // A filed speed of zero carries no speed to judge.
            if (filed.measurement.speed == 0.0f) continue;
            const Detection* detection = detectionOf(records, s, filed);
            // A filing that matches no detection, or that falls in the window after a lost speed
            // write, is skipped.
            if (detection == nullptr || outOfStep(world, detection->sentAtMs)) continue;
            const Vehicle& vehicle = plan.vehicles[detection->vehicle];
            if (!unknowable(world, detection->vehicle) && wrong(filed.measurement.speed, vehicle)) {
                std::ostringstream text;
                text << "Sensor " << s + 1 << " filed vehicle " << detection->vehicle << " with the speed "
                     << speedText(filed.measurement.speed) << "; it crossed at " << vehicle.speedMmPerS / 1000.0
                     << " m/s.";
                found.push_back({Invariant::SpeedOfItsVehicle, detection->sentAtMs, text.str()});
            }
        }
    }
}

// Counts the sensor's filings that detectionOf resolves to this very detection (pointer identity,
// so a repeated device time after a restart counts only for the detection it resolves to). `filed`
// must point to writable storage; it gets the last matching measurement and is left as it was when
// the count is zero.
size_t timesFiled(const World& world, const Detection& detection, const Kd60Measurement** filed)
{
    size_t count = 0;
    for (const FiledMeasurement& measurement : world.records().measurements[detection.sensor]) {
        if (detectionOf(world.records(), detection.sensor, measurement) == &detection) {
            ++count;
            *filed = &measurement.measurement;
        }
    }
    return count;
}

void detectionFiledOnce(const Plan& plan, const World& world, Findings& found)
{
    for (const Detection& detection : world.records().detections) {
        // Judged only for a detection taken with a known clock, not held back, not stale, not
        // lost, outside a lost-speed window, and with 4 s inside the run and without restart,
        // proxy change or silence after it; then it must be filed exactly once.
        if (outOfStep(world, detection.sentAtMs) || !detection.readyWhenSent || !detection.readyAfter ||
            detection.heldBackMs != 0 || detection.staleCounter || detection.lostOnTheWay ||
            detection.sentAtMs + 4000 > plan.endMs ||
            restartedWithin(world, detection.sensor, detection.sentAtMs, detection.sentAtMs + 4000)) {
            continue;
        }
        const Kd60Measurement* filed = nullptr;
        const size_t count = timesFiled(world, detection, &filed);
        if (count != 1) {
            found.push_back({Invariant::DetectionFiledOnce, detection.sentAtMs,
                             "Sensor " + std::to_string(detection.sensor + 1) + "'s detection of vehicle " +
                                 std::to_string(detection.vehicle) + " (" + std::to_string(detection.deviceTime) +
                                 " us), taken while its clock was known, was filed " + std::to_string(count) +
                                 " times: each is filed once."});
        }
    }
}

void detectionShares(const Plan& plan, const World& world, Findings& found)
{
    (void)plan;
    for (const Detection& detection : world.records().detections) {
        const Kd60Measurement* filed = nullptr;
        // timesFiled is called last in the condition, so `filed` is dereferenced below only when
        // at least one filing set it.
        if (!detection.sharesSent || detection.heldBackMs != 0 || detection.sharesLostOnTheWay || timesFiled(world, detection, &filed) == 0) {
            continue;
        }
        // Compares the filed distribution with the shares the sensor sent, converted to Bytes so
        // number() can print them.
        if (filed->distribution != detection.shares) {
            found.push_back({Invariant::DetectionShares, detection.sentAtMs,
                             "Sensor " + std::to_string(detection.sensor + 1) + " filed vehicle " +
                                 std::to_string(detection.vehicle) + " with the tube shares " +
                                 number(Bytes(filed->distribution.begin(), filed->distribution.end())) + ", not the " +
                                 number(detection.shares) + " it sent a turn after the detection."});
        }
    }
}

void sensorsGetReady(const Plan& plan, const World& world, Findings& found)
{
    const std::vector<bool>& ready = world.records().readyInStrictSpan;
    for (uint32_t s = 0; s < ready.size(); ++s) {
        // A sensor not ready in the strict span is excused only when it is silent at the end or
        // has left the run.
        if (ready[s] || world.silentAtEnd(s) || world.records().leftAtMs[s] != NEVER) continue;
        std::string silent;
        // The note names a silent sensor; if several are silent, the highest-numbered one is
        // named, as each overwrites the text.
        for (uint32_t other = 0; other < world.sensorCount(); ++other) {
            if (world.silentAtEnd(other)) silent = " (sensor " + std::to_string(other + 1) + " leaves its clock-stamp reads unanswered)";
        }
        found.push_back({Invariant::SensorsGetReady, plan.strictFromMs,
                         "Sensor " + std::to_string(s + 1) + " answers its clock-stamp reads, yet its clock is not known " +
                             seconds(plan.strictFromMs - plan.faultEndMs) + " into the quiet phase" + silent + "."});
    }
}

// Reads of `id` on the device less than PACE_MS after the one before (in the strict sense: not ready).
void pacedReads(const World& world, const ScriptedDevice& device, uint32_t id, const std::string& what, Findings& found)
{
    // Gaps are taken between consecutive reads of `id` in device time and assume those times do
    // not decrease; only the first fast read is converted to run time for the finding's stamp, and
    // one finding sums all fast reads of the device.
    uint32_t previous = NEVER;
    size_t fast = 0;
    uint32_t first = 0;
    for (size_t i = 0; i < device.seen.size(); ++i) {
        if (device.seen[i].write || device.seen[i].id != id) continue;
        const uint32_t at = device.seenAtMs[i];
        if (previous != NEVER && at - previous < PACE_MS) {
            if (fast++ == 0) first = world.toRunTime(at);
        }
        previous = at;
    }
    if (fast != 0) {
        found.push_back({Invariant::PacedPolling, first,
                         who(device) + " was read for its " + what + " " + std::to_string(fast) + " times less than " +
                             std::to_string(PACE_MS) + " ms after the read before, while it was not ready."});
    }
}

void pacedPolling(const Plan& plan, const World& world, Findings& found)
{
    (void)plan;
    // Each sensor is checked on operationState and the KD 28, when present, on its zero
    // indication.
    for (uint32_t s = 0; s < world.sensorCount(); ++s) {
        pacedReads(world, world.sensorDevice(s), device_test::OPERATION_STATE, "operationState", found);
    }
    if (world.scaleDevice() != nullptr) {
        pacedReads(world, *world.scaleDevice(), KD28_ZERO_INDICATION, "zero indication", found);
    }
}

// The value a parameter holds at the end is the newest-asked one reported done, or one asked after it
// (whose request failed, yet may have reached the device).
void finalHoldsLastDone(const Plan& plan, const World& world, Findings& found)
{
    // Only the interface's final values are judged, and not when it leaves the run.
    const ScriptedDevice* device = world.interfaceDevice();
    if (device == nullptr || world.leaves(*device)) {
        return;
    }
    // Per parameter: the writes asked, in order, with whether each was done.
    std::map<uint32_t, std::vector<std::pair<const ClientRecord*, Bytes>>> asked;
    for (const ClientRecord& record : world.records().clients) {
        const ClientAction& action = plan.client[record.action];
        // Requests whose proxy went are ignored, as are other devices' requests; the vectors keep
        // client record order, which is the order they were asked.
        if (record.device != device || record.proxyGone) continue;
        if (action.kind == ClientAction::Write) {
            asked[record.id].push_back({&record, record.value});
        } else if (action.kind == ClientAction::InterfacePut) {
            asked[device_test::CAN_BITRATE].push_back({&record, device_test::le32(action.value)});
            asked[device_test::RADIO_CHANNEL].push_back({&record, device_test::le32(action.value + PUT_CHANNEL_OFFSET)});
            asked[device_test::RADIO_NETWORK_ID].push_back({&record, device_test::le32(action.value + PUT_NETWORK_OFFSET)});
        }
    }
    for (const auto& [id, writes] : asked) {
        // writes.size() stands for "none done"; a parameter never written to completion is not
        // judged.
        size_t newestDone = writes.size();
        for (size_t i = 0; i < writes.size(); ++i) {
            // Ends at the newest done write: with A done, B failed, C done and D failed, C is the
            // newest done and the final value may be C's or D's.
            if (writes[i].first->done) newestDone = i;
        }
        if (newestDone == writes.size()) continue;
        const auto held = device->values.find(id);
        // A parameter the device holds no value for is skipped.
        if (held == device->values.end()) continue;
        bool allowed = held->second == writes[newestDone].second;
        // Only writes asked after the newest done one may explain the value; being later, none of
        // them is done.
        for (size_t i = newestDone + 1; i < writes.size() && !allowed; ++i) {
            allowed = !writes[i].first->done && held->second == writes[i].second;
        }
        if (!allowed) {
            found.push_back({Invariant::FinalHoldsLastDone, plan.endMs,
                             who(*device) + " holds " + writeText({id, held->second}) + " at the end, but the newest write of it "
                                 "reported done was " + what(plan, *writes[newestDone].first) + " (" +
                                 number(writes[newestDone].second) + "), and no write asked after it holds that value."});
        }
    }
}

void valueOrder(const Plan& plan, const World& world, Findings& found)
{
    // The PC interface: the clients' values in the order they were asked.
    if (const ScriptedDevice* device = world.interfaceDevice()) {
        // Maps each asked value to the index of the newest client record asking it, since a later
        // record overwrites an earlier one with the same value.
        std::map<std::pair<uint32_t, Bytes>, size_t> order;
        for (const ClientRecord& record : world.records().clients) {
            const ClientAction& action = plan.client[record.action];
            // The record's index comes from its address inside the clients vector, which the loop
            // walks by reference.
            const size_t at = static_cast<size_t>(&record - world.records().clients.data());
            if (action.kind == ClientAction::Write) order[{record.id, record.value}] = at;
            if (action.kind == ClientAction::InterfacePut) {
                order[{device_test::CAN_BITRATE, device_test::le32(action.value)}] = at;
                order[{device_test::RADIO_CHANNEL, device_test::le32(action.value + PUT_CHANNEL_OFFSET)}] = at;
                order[{device_test::RADIO_NETWORK_ID, device_test::le32(action.value + PUT_NETWORK_OFFSET)}] = at;
            }
        }
        // A value a trap writes twice has no one place in the order.
        for (const uint32_t repeated : plan.repeatedValues) {
            for (auto it = order.begin(); it != order.end();) {
                // Removes every entry whose value bytes equal the repeated value, under any
                // parameter id; erase returns the next iterator, so the loop does not advance
                // twice.
                it = it->first.second == device_test::le32(repeated) ? order.erase(it) : std::next(it);
            }
        }
        // For each parameter, the highest asked index that has arrived so far and its value, built
        // while walking the arrivals in the order the device saw them.
        std::map<uint32_t, std::pair<size_t, Bytes>> newest;  // per parameter: the newest-asked value arrived
        for (size_t i = 0; i < device->seen.size(); ++i) {
            const device_test::SeenRequest& request = device->seen[i];
            // Reads and values not in the order map (set-up values, repeated ones) are passed
            // over.
            const auto asked = request.write ? order.find({request.id, request.data}) : order.end();
            if (asked == order.end()) continue;
            const auto before = newest.find(request.id);
            if (before != newest.end() && before->second.first > asked->second) {
                found.push_back({Invariant::ValueOrder, world.toRunTime(device->seenAtMs[i]),
                                 who(*device) + " got " + writeText({request.id, request.data}) + " at " +
                                     seconds(world.toRunTime(device->seenAtMs[i])) + ", after the newer value " +
                                     number(before->second.second) + " had reached it: it keeps an older value than "
                                     "the newest asked."});
            }
            // Only a newer asked index replaces the stored one, so an old value arriving late is
            // reported without lowering the mark.
            if (before == newest.end() || before->second.first < asked->second) {
                newest[request.id] = {asked->second, request.data};
            }
        }
    }
    // The KD 60s: speeds in the order of their vehicles.
    for (uint32_t s = 0; s < world.sensorCount(); ++s) {
        // Walks the speed writes in the records' order; the vehicle index must not go down:
        // vehicles 3, 5, then 4 give a finding at 4.
        std::optional<size_t> latest;
        for (const SpeedWrite& write : world.records().speedWrites) {
            if (write.sensor != s) continue;
            const std::optional<size_t> vehicle = vehicleOfSpeed(plan, write.speed);
            if (!vehicle) continue;
            if (latest && *vehicle < *latest) {
                std::ostringstream text;
                text << "Sensor " << s + 1 << " got the speed of vehicle " << *vehicle << " (" << write.speed << " m/s) at "
                     << seconds(write.atMs) << ", after that of vehicle " << *latest
                     << ": it gives it to its oldest detection still without one, another vehicle's.";
                found.push_back({Invariant::ValueOrder, write.atMs, text.str()});
            }
            if (!latest || *vehicle > *latest) latest = vehicle;
        }
    }
}

bool measured(const World& world, size_t vehicle)
{
    // Only the pair's sensors 0 and 1 count, and only filings with a nonzero speed.
    for (uint32_t s = 0; s < 2 && s < world.records().measurements.size(); ++s) {
        for (const FiledMeasurement& filed : world.records().measurements[s]) {
            const Detection* detection = detectionOf(world.records(), s, filed);
            if (detection != nullptr && detection->vehicle == vehicle && filed.measurement.speed != 0.0f) return true;
        }
    }
    return false;
}

// When both sensors of the pair are ready again after `fromMs` (NEVER: not in the run).
uint32_t bothReadyAfter(const World& world, uint32_t fromMs)
{
    // Walks each sensor's ready changes in order, starting from `fromMs` and then from when sensor
    // 0 was ready, and returns the later of that start and each sensor's ready time. A sensor not
    // ready at the start takes its first change to ready after it; one that loses readiness later
    // without regaining it gives NEVER.
    uint32_t at = fromMs;
    for (uint32_t s = 0; s < 2; ++s) {
        bool ready = false;
        uint32_t since = 0;
        for (const auto& [time, isReady] : world.records().readyChanges[s]) {
            // Changes up to `at` give the state in force at `at` and the time it began.
            if (time <= at) {
                ready = isReady;
                since = time;
            } else if (!ready && isReady) {
                ready = true;
                since = time;
                break;
            } else {
                ready = isReady;
            }
        }
        if (!ready) return NEVER;
        // The second sensor is judged from when the first became ready: starting at 10 s, sensor 0
        // ready since 5 s keeps 10 s, and sensor 1 ready again at 12 s gives 12 s.
        at = std::max(at, since);
    }
    return at;
}

void measuresAgain(const Plan& plan, const World& world, Findings& found)
{
    if (world.sensorCount() < 2) {
        return;
    }
    // After a restart or stall of the pair settles and both sensors are ready again, some vehicle
    // must be measured within this bound.
    constexpr uint32_t BOUND_MS = 10'000;
    for (const DeviceEvent& event : plan.events) {
        // Restarts and not-operational spells count only for sensors 0 and 1; a stall counts on
        // any target and adds its delay to the settle time.
        const bool restart = (event.kind == DeviceEvent::RestartSensor || event.kind == DeviceEvent::NotOperational) &&
                             event.target < 2;
        const bool stall = event.kind == DeviceEvent::Stall;
        if (!restart && !stall) continue;
        const uint32_t settled = event.atMs + event.durationMs + (stall ? event.delayMs : 0);
        // A restart is followed 100 ms later; the check is dropped when readiness never returns or
        // the 10 s bound runs past the strict span.
        const uint32_t ready = bothReadyAfter(world, restart ? settled + 100 : settled);
        if (ready == NEVER || ready + BOUND_MS > plan.strictToMs) continue;
        // Judged only where nothing else disturbs the pair meanwhile, and traffic goes on throughout.
        bool other = false;
        for (const DeviceEvent& next : plan.events) {
            if (&next == &event) continue;
            // A zero-length event still lasts 1 ms, so it overlaps the window like any other.
            const uint32_t end = next.atMs + std::max(next.durationMs, 1u) + next.delayMs;
            // Events that do not touch the pair: interface restarts, refused values, the KD 28's
            // events, slow links of the third device on, and restarts, not-operational spells or
            // silent stamps of sensor 2 lasting a while.
            const bool pairEvent = next.kind != DeviceEvent::RestartInterface && next.kind != DeviceEvent::RefuseValue &&
                                   next.kind != DeviceEvent::Kd28NotReady && next.kind != DeviceEvent::Kd28ClockOff &&
                                   !(next.kind == DeviceEvent::SlowLink && next.target >= 2) &&
                                   !((next.kind == DeviceEvent::RestartSensor || next.kind == DeviceEvent::NotOperational ||
                                      next.kind == DeviceEvent::SilentStamps) && next.target == 2 && next.durationMs != 0);
            // Any pair event that ends no earlier than 3 s before this event and starts no later
            // than the bound's end disqualifies it.
            other = other || (pairEvent && next.atMs <= ready + BOUND_MS && end + 3'000 >= event.atMs);
        }
        for (const auto& [sensor, lostAt] : world.records().lostSpeedWrites) {
            // A lost speed write disturbs the pair for its 15 s window in the same way.
            other = other || (lostAt + 15'000 >= event.atMs && lostAt <= ready + BOUND_MS);
        }
        if (other || world.records().leftAtMs[0] != NEVER || world.records().leftAtMs[1] != NEVER) continue;
        std::vector<size_t> crossing;
        uint32_t previous = ready;
        bool gap = false;
        for (size_t v = 0; v < plan.vehicles.size(); ++v) {
            const uint32_t at = plan.vehicles[v].atMs;
            // Only vehicles crossing after readiness and with 2 s to spare before the bound ends
            // are counted.
            if (at < ready || at + 2'000 > ready + BOUND_MS) continue;
            // A gap above 3 s between consecutive crossings, the first counted from readiness,
            // means traffic did not go on throughout: ready at 20 s with vehicles at 21, 23.5 and
            // 26 s passes.
            gap = gap || at - previous > 3'000;
            previous = at;
            crossing.push_back(v);
        }
        // Fewer than three vehicles give too little traffic to judge.
        if (crossing.size() < 3 || gap) continue;
        bool any = false;
        for (const size_t v : crossing) any = any || measured(world, v);
        if (!any) {
            found.push_back({Invariant::MeasuresAgain, ready + BOUND_MS,
                             std::string(restart ? "Sensor " + std::to_string(event.target + 1) + " restarted at " + seconds(event.atMs)
                                                 : "Sensor " + std::to_string(event.target + 1) + "'s link stalled at " +
                                                       seconds(event.atMs)) +
                                 "; the pair was ready again at " + seconds(ready) + ", yet none of the " +
                                 std::to_string(crossing.size()) + " vehicles crossing it in the next " + seconds(BOUND_MS) +
                                 " was measured: the pair measures again within that time."});
        }
    }
}

void oldCounterWindow(const Plan& plan, const World& world, Findings& found)
{
    (void)plan;
    for (const Detection& detection : world.records().detections) {
        // Judged only for a stale counter used at least 3 s after the counter was taken, with no
        // restart, proxy change or silence in between; such a detection must not be filed.
        if (!detection.staleCounter || detection.sentAtMs < detection.counterTakenAtMs + 3'000 ||
            restartedWithin(world, detection.sensor, detection.counterTakenAtMs, detection.sentAtMs)) {
            continue;
        }
        const Kd60Measurement* filed = nullptr;
        if (timesFiled(world, detection, &filed) != 0) {
            found.push_back({Invariant::OldCounterWindow, detection.sentAtMs,
                             "Sensor " + std::to_string(detection.sensor + 1) + " signed its detection of vehicle " +
                                 std::to_string(detection.vehicle) + " at " + seconds(detection.sentAtMs) +
                                 " with the adjustment counter it held before " + seconds(detection.counterTakenAtMs) +
                                 ", and it was filed: that counter passes only for a moment after the change."});
        }
    }
}

}  // namespace

// Indexed by the Invariant's value, so the names keep the enum's order; the static_assert ties
// their count to INVARIANTS.
const char* name(Invariant invariant)
{
    static constexpr const char* names[] = {
        "set-up",          "write-done-held",     "answer-shows-own", "read-shows-held",   "quiet-bound",
        "one-send-quiet",  "one-fault-one-round", "stream-through",      "end-free",         "speed-of-its-vehicle", "detection-filed-once",
        "detection-shares", "sensors-get-ready",  "paced-polling",    "final-holds-last-done", "value-order",
        "measures-again",   "old-counter-window",
    };
    static_assert(std::size(names) == INVARIANTS);
    return names[static_cast<uint32_t>(invariant)];
}

// Without a finished set-up nothing else is judged and the single finding is stamped at 0;
// otherwise the call order only fixes the order of findings in the result.
std::vector<Finding> check(const Plan& plan, const World& world)
{
    Findings found;
    if (!world.records().setUp) {
        found.push_back({Invariant::SetUp, 0, "The devices were never set up (see the trace)."});
        return found;
    }
    writeDoneHeld(plan, world, found);
    answerShowsOwn(plan, world, found);
    readShowsHeld(plan, world, found);
    quietBound(plan, world, found);
    oneSendInQuiet(plan, world, found);
    oneFaultOneRound(plan, world, found);
    streamThrough(plan, world, found);
    scaleStreamThrough(plan, world, found);
    endFree(plan, world, found);
    speedOfItsVehicle(plan, world, found);
    detectionFiledOnce(plan, world, found);
    detectionShares(plan, world, found);
    sensorsGetReady(plan, world, found);
    pacedPolling(plan, world, found);
    finalHoldsLastDone(plan, world, found);
    valueOrder(plan, world, found);
    measuresAgain(plan, world, found);
    oldCounterWindow(plan, world, found);
    return found;
}

}  // namespace simulation
