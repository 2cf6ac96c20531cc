/*
 * Simulates a network of scripted devices for tests: a PC interface, an optional kd28 scale and a
 * set of sensors. Each runs against real proxies, follows a Plan of client actions, device events,
 * vehicles and injected faults, and logs into `recorded` what happened so it can be checked later.
 * The constructor ties the host clock to the network's clock and sends every outgoing frame
 * through fateOfAnswer. setUp builds the devices and turns until every proxy is ready, then marks
 * the start. run then turns until plan.endMs: each turn starts due work, refreshes sensor state,
 * sends queued sensor and scale messages, steps the network and runs the watchers. The watchers
 * scan each device's `seen` requests incrementally with their own cursors, so nothing is read
 * twice. loseRequest, readFate and drawFateOfAnswer all take fates from plan.fates in call order,
 * which makes a run repeatable for a given plan.
 */
#include "simulation/world.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "devices/device_registry.h"
#include "devices/kd28.h"
#include "devices/kd28_load_message.h"
#include "devices/kd60.h"
#include "protocol/parameter.h"
#include "simulation/host_clock.h"

namespace simulation {

using device_test::Bytes;
using device_test::FrameFate;
using device_test::ScriptedDevice;
using device_test::SeenRequest;
using device_test::SimulatedNetwork;

namespace {

// Upper bound on turns setUp waits for every proxy to become ready; once it is used up, setUp
// reports failure.
constexpr uint32_t SETUP_TURNS = 3000;
// Stored as an int in the device's `unanswered` map, so it must stay below INT_MAX; one billion
// does.
constexpr uint32_t SILENT = 1'000'000'000;  // requests left unanswered: in effect, all

// Gives readable names for the parameter ids the notes mention. The SETUP_READ_IDS entries act as
// case labels, so they must be constants distinct from the ids above, or the switch will not
// compile.
std::string idName(uint32_t id)
{
    switch (id) {
    case device_test::CAN_BITRATE: return "canBitrate";
    case device_test::RADIO_CHANNEL: return "radioChannel";
    case device_test::RADIO_NETWORK_ID: return "radioNetworkId";
    case device_test::RADIO_STATE: return "radioState";
    case device_test::RADIO_PLUGGED: return "radioPlugged";
    case device_test::FLASH_COUNTER: return "Flash Counter";
    case device_test::STACK_VERSION: return "stackVersion";
    case device_test::SPEED: return "speed";
    case device_test::CURVE_COUNTER: return "curveCounter";
    case device_test::SIGNATURE_TIME: return "signatureTime";
    case device_test::SYNC_TIME: return "syncTime";
    case device_test::OPERATION_STATE: return "operationState";
    case SETUP_READ_IDS[0]: return "adjustmentCounter";
    case SETUP_READ_IDS[1]: return "firmware Checksum";
    case SETUP_READ_IDS[2]: return "division";
    case SETUP_READ_IDS[3]: return "numberOfTubes";
    default: break;
    }
    // Room for "0x", eight hex digits and the terminating zero: 11 of the 16 chars.
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", id);
    return text;
}

// A 4-byte value reads as one little-endian unsigned number, e.g. {11,0,0,0} gives "11". Any other
// length is listed byte by byte in decimal, e.g. {52,18} gives "{52,18}", and an empty value gives
// "{}".
std::string bytesText(const Bytes& bytes)
{
    if (bytes.size() == 4) {
        return std::to_string(mvp::loadLittleEndian<uint32_t>(bytes.data()));
    }
    std::string text = "{";
    for (size_t i = 0; i < bytes.size(); ++i) text += (i ? "," : "") + std::to_string(bytes[i]);
    return text + "}";
}

// Sensors are named by the low 16 bits of their mvuid, so two sensors differing only above those
// bits would print alike.
std::string deviceName(const ScriptedDevice& device)
{
    if (device.mvuid == PC_INTERFACE_MVUID) {
        return "PC interface";
    }
    if (device.mvuid == KD28_MVUID) {
        return "KD 28";
    }
    return "sensor " + std::to_string(device.mvuid & 0xFFFF);
}

// Fewer than four bytes decode to 0, so a short speed write logs as 0 m/s instead of reading past
// the data.
float decodeFloat(const Bytes& bytes)
{
    float value = 0;
    if (bytes.size() >= 4) {
        mvp::ParameterTraits<float>::decode(bytes.data(), value);
    }
    return value;
}

}  // namespace

// The registry is cleared so that proxies found by mvuid during this run belong to this World
// only. Aimed faults are keyed by parameter id and the value as le32 bytes: only a write of
// exactly that value triggers one. A later fault in plan.aimed with the same key replaces an
// earlier one.
World::World(const Plan& plan, Trace& trace) : plan(plan), trace(trace)
{
    HostClock::follow(&kd60.net.now, plan.hostBaseUs, &kd60.wallStepUs);
    kd60.net.tickOffsetMs = plan.tickOffsetMs;
    DeviceRegistry::instance().clear();
    for (const AimedFault& fault : plan.aimed) {
        // Any parameter other than the three named ones maps to FLASH_COUNTER.
        const uint32_t id = fault.parameter == QueueParameter::CanBitrate      ? device_test::CAN_BITRATE
                            : fault.parameter == QueueParameter::RadioChannel  ? device_test::RADIO_CHANNEL
                            : fault.parameter == QueueParameter::RadioNetworkId ? device_test::RADIO_NETWORK_ID
                                                                                : device_test::FLASH_COUNTER;
        aimed[{id, device_test::le32(fault.value)}] = fault;
    }
    // Every frame the network sends from a scripted device now passes through fateOfAnswer, which
    // decides copies and delay.
    kd60.net.fateOf = [this](const ScriptedDevice& device, const MvpFrame& frame) { return fateOfAnswer(device, frame); };
}

// Undoes the constructor: registry emptied and host clock released, so the next World starts with
// neither.
World::~World()
{
    DeviceRegistry::instance().clear();
    HostClock::release();
}

// Run time in ms to host µs. Run time counts from startNow in net time. Example: base 0, startNow
// 120, runMs 30 gives 150,000 µs.
uint64_t World::hostAtUs(uint32_t runMs) const
{
    return kd60.base + static_cast<uint64_t>(startNow + runMs) * 1000;
}

// The sensor's clock in µs: its offset plus the host time since its start, plus a drift of ratePpm
// per million, wrapped at KD60_CLOCK_WRAP_US. Example: since 2,000,000 µs at 50 ppm adds 100 µs,
// giving 2,000,100 with offset 0. A host time before clockStartUs counts as 0. A negative rate
// still subtracts, because the cast drift wraps in the unsigned sum.
uint32_t World::sensorTime(const Sensor& sensor, uint64_t hostUs) const
{
    const uint64_t since = hostUs >= sensor.clockStartUs ? hostUs - sensor.clockStartUs : 0;
    const int64_t drift = static_cast<int64_t>(since) * sensor.ratePpm / 1'000'000;
    return static_cast<uint32_t>((sensor.clockOffsetUs + since + static_cast<uint64_t>(drift)) % KD60_CLOCK_WRAP_US);
}

// Whole seconds by which the sensor's signature clock leads the server's clock; 0 with a fixed mix
// or before any signature time was written. The sensor side is the last written signature time
// advanced by the net time since.
int World::signatureSkew(const Sensor& sensor) const
{
    if (plan.mix.fixed || !sensor.signatureKnown) {
        return 0;
    }
    // Both count seconds of a millisecond count that wraps at 2^32, as the signature carries them.
    const uint32_t sensorMs = sensor.signatureMs + (kd60.net.now - sensor.signatureSetAtMs);
    const uint32_t serverMs = static_cast<uint32_t>(kd60.clock() / 1000);
    // Subtracting in uint32 and then reading the result as int32 gives signed results. Example:
    // 10,500 ms against 8,900 ms gives 10 - 8 = 2; the other way round the wrap reads back as -2.
    return static_cast<int>(static_cast<int32_t>(sensorMs / 1000 - serverMs / 1000));
}

// The largest delay among Stall events on this sensor that are active now (atMs ≤ time < atMs +
// durationMs). Overlapping stalls do not add up, and no active stall gives 0.
uint32_t World::stalledBy(uint32_t sensor) const
{
    uint32_t delay = 0;
    for (const DeviceEvent& event : plan.events) {
        if (event.kind == DeviceEvent::Stall && event.target == sensor && event.atMs <= time() &&
            time() < event.atMs + event.durationMs) {
            delay = std::max(delay, event.delayMs);
        }
    }
    return delay;
}

// REF_INTERFACE and REF_KD28 are special targets; any other ref is a sensor index, and out of
// range prints "?".
std::string World::refName(uint32_t ref) const
{
    if (ref == REF_INTERFACE) return "the PC interface";
    if (ref == REF_KD28) return "the KD 28";
    return ref < sensors.size() ? deviceName(*sensors[ref].device) : "?";
}

// Same target mapping as refName, compared by address against the scripted devices.
bool World::isDevice(uint32_t ref, const ScriptedDevice& device) const
{
    if (ref == REF_INTERFACE) return &device == interface.get();
    if (ref == REF_KD28) return &device == kd28.get();
    return ref < sensors.size() && sensors[ref].device == &device;
}

// A fate forced by an active episode. The loop stops at the first event not yet begun, so it
// expects plan.events sorted by atMs. The first active match wins: a SlowLink delays only answers,
// a Stall delays any frame. Both give one copy late by delayMs. Returning true keeps
// drawFateOfAnswer from running, so no plan fate is used up during an episode.
bool World::episodeFate(const ScriptedDevice& device, const MvpFrame& frame, FrameFate& fate)
{
    if (!started) {
        return false;
    }
    // Only these three frame types count as answers; management and other frames pass a SlowLink
    // untouched.
    const bool answer = frame.type == MVP_T_READ_ANSWER || frame.type == MVP_T_WRITE_ANSWER || frame.type == MVP_T_ERROR_ANSWER;
    for (const DeviceEvent& event : plan.events) {
        if (event.atMs > time()) break;
        if ((event.kind != DeviceEvent::SlowLink && event.kind != DeviceEvent::Stall) ||
            time() >= event.atMs + event.durationMs || !isDevice(event.target, device)) {
            continue;
        }
        if (event.kind == DeviceEvent::SlowLink && !answer) {
            continue;
        }
        fate = FrameFate{1, event.delayMs};
        return true;
    }
    return false;
}

// Decides how a device answers a read, checking in order: refused set-up reads, the deaf flash
// counter, then the seeded error draw. Before the start every read is answered.
uint32_t World::readFate(const ScriptedDevice& device, uint32_t id)
{
    if (!started) {
        return ScriptedDevice::READ_ANSWERED;
    }
    // A sensor back from away refuses some of its set-up reads once, in either phase.
    for (Sensor& sensor : sensors) {
        if (sensor.device != &device) continue;
        const auto refused = std::find(sensor.refusedSetUpReads.begin(), sensor.refusedSetUpReads.end(), id);
        if (refused != sensor.refusedSetUpReads.end()) {
            sensor.refusedSetUpReads.erase(refused);
            note("set-up read of " + idName(id) + " answered by " + deviceName(device) + " with an error");
            return READ_ERROR;
        }
    }
    // Deaf for the whole fault phase: a read is sent again without limit while it is not answered.
    if (plan.deafFlashCounter && inFaultPhase() && &device == interface.get() && id == device_test::FLASH_COUNTER) {
        return ScriptedDevice::READ_UNANSWERED;
    }
    // readsAnswered only counts draws made in the fault phase with a nonzero rate, so reads
    // outside that phase do not move the sequence.
    if (!inFaultPhase() || plan.readErrorPermille == 0) {
        return ScriptedDevice::READ_ANSWERED;
    }
    // Drawn from the seed and the count of reads so far: the same run every time.
    uint64_t z = plan.seed * 0x9E3779B97F4A7C15ull + (++readsAnswered) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 31)) * 0x94D049BB133111EBull;
    z ^= z >> 29;
    // An error happens when z % 1000 falls below the rate. Example: readErrorPermille 25 errs on
    // about 25 of every 1000 reads.
    if (z % 1000 >= plan.readErrorPermille) {
        return ScriptedDevice::READ_ANSWERED;
    }
    note("read of " + idName(id) + " answered by " + deviceName(device) + " with an error");
    return READ_ERROR;
}

// Hands out plan.fates in order and a default Fate once the list runs out. loseRequest and
// drawFateOfAnswer both draw from it, so the order of their calls decides which request or answer
// gets which fate.
Fate World::nextFate()
{
    return nextFateIndex < plan.fates.size() ? plan.fates[nextFateIndex++] : Fate{};
}

// Returning true drops the request before the device sees it; outside the fault phase nothing is
// dropped. An interface write that matches an aimed fault is settled here without using a plan
// fate. AnswersSlow stays in the map and strikes every matching write. Every other aimed kind is
// used once.
bool World::loseRequest(const ScriptedDevice& device, const SeenRequest& request)
{
    if (!inFaultPhase()) {
        return false;
    }
    if (request.write && &device == interface.get()) {
        if (const auto it = aimed.find({request.id, request.data}); it != aimed.end()) {
            const AimedFault fault = it->second;
            if (fault.kind != AimedFault::AnswersSlow) {
                aimed.erase(it);
            }
            Fate fate;
            switch (fault.kind) {
            // Dropped at once and recorded as a lost request carrying the write's id and value.
            case AimedFault::RequestLost:
                recorded.faults.push_back({time(), &device, Fate::Lost, true, request.id, request.data});
                note("aimed: lost on its way to " + deviceName(device) + ": write " + idName(request.id) + " = " +
                     bytesText(request.data));
                return true;
            case AimedFault::Refused:
                return false;  // set up front
            // The answer kinds do not drop the request; they leave aimedFate and aimedId for
            // drawFateOfAnswer, which applies them when the answer with that id goes out.
            case AimedFault::AnswerLost: fate.kind = Fate::Lost; break;
            case AimedFault::AnswerLate: fate = {Fate::Delayed, fault.delayMs}; break;
            case AimedFault::AnswerLateTwice: fate = {Fate::Duplicated, fault.delayMs}; break;
            // The second copy follows after 10 to 100 ms. Example: delay 200 gives 10 + 200 % 91 =
            // 28 ms.
            case AimedFault::AnswerTwiceSecondLate: fate = {Fate::Duplicated, 0, 10 + fault.delayMs % 91}; break;
            case AimedFault::AnswersSlow: fate = {Fate::Delayed, fault.delayMs}; break;
            }
            aimedFate = fate;
            aimedId = request.id;
            return false;
        }
    }
    // Only these requests can take a plan fate: anything to the interface, sensor speed writes
    // when lossySpeeds is set, and signature-time writes to the kd28. Other requests use up
    // nothing from plan.fates.
    const bool atRisk = &device == interface.get() ||
                        (plan.lossySpeeds && request.write && request.id == device_test::SPEED) ||
                        (&device == kd28.get() && request.write && request.id == device_test::SIGNATURE_TIME);
    if (!atRisk || nextFate().kind != Fate::Lost) {
        return false;
    }
    recorded.faults.push_back({time(), &device, Fate::Lost, true, request.write ? request.id : 0,
                               request.write ? request.data : Bytes{}});
    // A lost speed request is logged per sensor. It can also schedule that sensor's restart 500 to
    // 3030 ms later, taken from the seed and time. Example: seed 1 at 100 ms gives (7919 + 3100) %
    // 2531 = 895, so 1395 ms.
    if (request.id == device_test::SPEED) {
        for (uint32_t s = 0; s < sensors.size(); ++s) {
            if (sensors[s].device == &device) {
                recorded.lostSpeedWrites.push_back({s, time()});
                if (plan.mix.restartAfterLostSpeed && !sensors[s].left) {
                    // Soon after, before the speed's re-send or just after it.
                    const uint32_t after = 500 + static_cast<uint32_t>((plan.seed * 7919 + time() * 31) % 2'531);
                    dueRestarts.push_back({s, time() + after});
                }
            }
        }
    }
    // Speed values print as m/s from their float bytes; any other value goes through bytesText.
    const std::string value = request.id == device_test::SPEED ? std::to_string(decodeFloat(request.data)) + " m/s"
                                                               : bytesText(request.data);
    note("lost on its way to " + deviceName(device) + ": " + (request.write ? "write " : "read ") + idName(request.id) +
         (request.write ? " = " + value : ""));
    return true;
}

// Combines the episode or drawn fate with in-order delivery per device. answersDueAt holds, in net
// time, when the device's latest delivered answer arrives, and a later answer is held back to
// arrive no earlier. Example: an answer at 100 late by 50 sets 150; the next answer at 110 with no
// delay gets 40 ms and also arrives at 150. A lost answer (no copies) does not move the mark.
FrameFate World::fateOfAnswer(const ScriptedDevice& device, const MvpFrame& frame)
{
    // A device answers one request after the other over one link: a late answer holds back those
    // after it, so its answers arrive in the order it sent them (lost or doubled, never overtaken).
    const size_t faults = recorded.faults.size();
    FrameFate fate;
    if (!episodeFate(device, frame, fate)) {
        fate = drawFateOfAnswer(device, frame);
    }
    if (fate.copies != 0) {
        const uint32_t now = kd60.net.now;
        uint32_t& lastDue = answersDueAt[&device];
        if (now + fate.delayMs < lastDue) {
            fate.delayMs = lastDue - now;
        }
        lastDue = now + fate.delayMs;
    }
    // If the draw just recorded a fault, it is stamped with when its answer lands. A second copy's
    // extra wait is counted in.
    if (recorded.faults.size() != faults) {
        recorded.faults.back().arrivedAtMs = time() + fate.delayMs + fate.extraCopyAfterMs;
    }
    return fate;
}

// Only interface answers in the fault phase take a fate here; everything else goes through on
// time. Each such answer uses one plan fate unless a pending aimed fate for the same parameter id
// takes precedence. The aimed fate is cleared once it is used.
FrameFate World::drawFateOfAnswer(const ScriptedDevice& device, const MvpFrame& frame)
{
    const bool answer = frame.type == MVP_T_READ_ANSWER || frame.type == MVP_T_WRITE_ANSWER || frame.type == MVP_T_ERROR_ANSWER;
    if (!inFaultPhase() || &device != interface.get() || !answer) {
        return FrameFate{};
    }
    const uint32_t answered = mvp::makeParameterId(frame.group, frame.index);
    Fate fate;
    if (aimedFate.kind != Fate::Delivered && aimedId == answered) {
        fate = aimedFate;  // the answer to a write an aimed fault strikes
        aimedFate = Fate{};
    } else {
        fate = nextFate();
    }
    if (fate.kind != Fate::Delivered) {
        // The request it answers: the device's last of that parameter.
        AppliedFault applied{time(), &device, fate.kind, false, 0, {}};
        const uint32_t id = mvp::makeParameterId(frame.group, frame.index);
        for (size_t i = device.seen.size(); i-- > 0;) {
            if (device.seen[i].id == id) {
                if (device.seen[i].write) {
                    applied.id = id;
                    applied.value = device.seen[i].data;
                }
                break;
            }
        }
        recorded.faults.push_back(applied);
    }
    const std::string what = "answer of " + deviceName(device) + " (" +
                             (frame.type == MVP_T_READ_ANSWER ? "read " : frame.type == MVP_T_WRITE_ANSWER ? "write " : "error ") +
                             idName(mvp::makeParameterId(frame.group, frame.index)) + ")";
    switch (fate.kind) {
    case Fate::Delivered:
        return FrameFate{};
    case Fate::Lost:
        note(what + " lost");
        return FrameFate{0, 0};
    case Fate::Delayed:
        note(what + " late by " + std::to_string(fate.delayMs) + " ms");
        // At least 1 ms, so a Delayed fate never comes out as an on-time single copy.
        return FrameFate{1, std::max<uint32_t>(fate.delayMs, 1)};
    case Fate::Duplicated:
        // Three duplicate forms: one copy now and a second later, two copies late by the same
        // delay, or two copies at once.
        if (fate.secondCopyAfterMs != 0) {
            note(what + " arrives twice, the second copy " + std::to_string(fate.secondCopyAfterMs) + " ms later");
            return FrameFate{1, 0, fate.secondCopyAfterMs};
        }
        if (fate.delayMs != 0) {
            note(what + " arrives twice, both late by " + std::to_string(fate.delayMs) + " ms");
            return FrameFate{2, fate.delayMs};
        }
        note(what + " arrives twice");
        return FrameFate{2, 0};
    }
    return FrameFate{};
}

// Builds the devices and turns the network until every proxy is ready, then marks run time 0.
// Returns false if the interface cannot connect or readiness never comes within SETUP_TURNS.
bool World::setUp()
{
    if (plan.hasInterface()) {
        interface = std::make_unique<ScriptedDevice>(PC_INTERFACE_MVUID);
        device_test::fillPcInterfaceValues(*interface);
        // Fixed starting values that client reads and aimed faults are matched against.
        interface->values[device_test::RADIO_CHANNEL] = device_test::le32(11);
        interface->values[device_test::RADIO_NETWORK_ID] = device_test::le32(7);
        interface->values[device_test::RADIO_STATE] = {0};
        interface->values[device_test::FLASH_COUNTER] = device_test::le32(0);
        interface->loseRequest = [this](const ScriptedDevice& device, const SeenRequest& request) {
            return loseRequest(device, request);
        };
        interface->readFate = [this](const ScriptedDevice& device, uint32_t id) { return readFate(device, id); };
        if (!kd60.net.connect(*interface)) {
            note("the PC interface was never set up");
            return false;
        }
        // For a RefuseValue event, target is an index into plan.client, not a device ref. The
        // refused write is keyed by that action's parameter id and value, so it must name an
        // interface parameter.
        for (const DeviceEvent& event : plan.events) {
            if (event.kind == DeviceEvent::RefuseValue) {
                const ClientAction& action = plan.client[event.target];
                const uint32_t id = interfaceParameter(*interfaceProxy(), action.parameter).getId();
                interface->refusedWrites[{id, device_test::le32(action.value)}] = 9;
            }
        }
        // Aimed Refused faults are set up here, since loseRequest lets those writes through and
        // the device itself refuses them.
        for (const auto& [write, fault] : aimed) {
            if (fault.kind == AimedFault::Refused) {
                interface->refusedWrites[write] = 9;
            }
        }
    }
    if (plan.kd28) {
        // What the scale holds after its start (its set-up reads these).
        kd28 = std::make_unique<ScriptedDevice>(KD28_MVUID);
        kd28->values[device_test::STACK_VERSION] = device_test::le32(0x01050000);
        kd28->values[device_test::CAN_BITRATE] = device_test::le32(500000);
        kd28->values[device_test::RADIO_PLUGGED] = {0};
        // sendDueScaleLoads signs with the same counter, division, capacity and checksum as are
        // held here; keep the two in step.
        kd28->values[0x0F000000] = device_test::le32(1);           // adjustment counter
        kd28->values[0x0F000001] = {0x34, 0x12};                   // checksum
        kd28->values[0x16000000] = {0};                            // unit
        kd28->values[0x16000001] = device_test::le32(10000);       // capacity
        kd28->values[0x16000002] = {50};                           // division
        kd28->values[0x0B000000] = device_test::le32(0x01000000);  // firmware versions, hardware version
        kd28->values[0x0B000001] = device_test::le32(0x01010010);
        kd28->values[0x0B000002] = device_test::le32(0x01000001);
        kd28->values[0x0A000005] = {77};                           // state of charge
        kd28->values[KD28_ZERO_INDICATION] = {1};
        kd28->loseRequest = [this](const ScriptedDevice& device, const SeenRequest& request) {
            return loseRequest(device, request);
        };
        kd28->readFate = [this](const ScriptedDevice& device, uint32_t id) { return readFate(device, id); };
        kd60.net.link(*kd28);
    }
    // Sensor i gets index i here and in every recorded vector pushed below; the rest of the file
    // reaches measurements, readyChanges and leftAtMs by that index.
    for (uint32_t i = 0; i < plan.sensors; ++i) {
        ScriptedDevice& device = kd60.addSensor(static_cast<uint16_t>(i + 1));
        device.loseRequest = [this](const ScriptedDevice& d, const SeenRequest& request) { return loseRequest(d, request); };
        device.readFate = [this](const ScriptedDevice& d, uint32_t id) { return readFate(d, id); };
        Sensor sensor;
        sensor.device = &device;
        sensor.clockStartUs = hostNowUs();
        sensor.clockOffsetUs = plan.sensorOffsetsUs[i];
        sensor.ratePpm = i < plan.sensorRatesPpm.size() ? plan.sensorRatesPpm[i] : 0;
        // Starting point for the counter tracking in watchSensor, which notes only writes that
        // change it.
        sensor.counterNow = device_test::Kd60Network::heldU32(device, device_test::Kd60Network::ADJUSTMENT_COUNTER_ID, 0);
        sensors.push_back(std::move(sensor));
        recorded.measurements.emplace_back();
        recorded.readyChanges.emplace_back();
        recorded.leftAtMs.push_back(NEVER);
    }
    // Each turn checks that every sensor proxy exists, is ready and has nothing queued, that the
    // interface proxy has nothing queued, and that the scale proxy takes loads. Until the start,
    // turn does no due work, so set-up traffic runs free of planned events.
    for (uint32_t turns = 0; turns < SETUP_TURNS; ++turns) {
        bool ready = true;
        for (const Sensor& sensor : sensors) {
            const Kd60* proxy = sensorProxy(sensor);
            ready = ready && proxy != nullptr && proxy->isReady() && proxy->getRequests().empty();
        }
        if (MvpDevice* proxy = interfaceProxy()) {
            ready = ready && proxy->getRequests().empty();
        }
        if (kd28) {
            ready = ready && scaleTakesLoads();
        }
        if (ready) {
            // From here on time() counts run time from this net time; plan times are all relative
            // to it.
            startNow = kd60.net.now;
            started = true;
            // What each device holds now opens its history.
            for (ScriptedDevice* device : {interface.get(), kd28.get()}) {
                if (device != nullptr) {
                    for (const auto& [id, value] : device->values) device->history.push_back({kd60.net.now, id, value});
                }
            }
            for (Sensor& sensor : sensors) {
                for (const auto& [id, value] : sensor.device->values) {
                    sensor.device->history.push_back({kd60.net.now, id, value});
                }
            }
            // Baseline for watchClients, so only proxy changes after the start are reported.
            lastInterfaceProxy = interfaceProxy();
            recorded.setUp = true;
            note("set up: " + describe(plan));
            return true;
        }
        turn();
    }
    note("the devices were never set up");
    return false;
}

void World::run()
{
    // Each turn moves the network forward; the end state is taken once time reaches plan.endMs.
    while (time() < plan.endMs) {
        turn();
    }
    takeEndState();
}

// Order matters here. Due events act before the network steps, so a restart or leave takes effect
// in this turn's frames. The watchers run last and so see what this turn delivered.
void World::turn()
{
    if (started) {
        startDueWork();
    }
    for (Sensor& sensor : sensors) {
        // A sensor comes back in the first turn at or after its away time ends.
        if (sensor.awayUntilMs != 0 && time() >= sensor.awayUntilMs) {
            comeBack(sensor);
        }
        // NEVER marks silence for good; only a timed silence ends here, and its SYNC_TIME reads
        // are answered again.
        if (sensor.silent && sensor.silentUntilMs != NEVER && time() >= sensor.silentUntilMs) {
            sensor.silent = false;
            sensor.device->unanswered[device_test::SYNC_TIME] = 0;
            note(deviceName(*sensor.device) + " answers its clock-stamp reads again");
        }
        if (sensor.notOperationalUntilMs != 0 && time() >= sensor.notOperationalUntilMs) {
            sensor.notOperationalUntilMs = 0;
            sensor.device->values[device_test::OPERATION_STATE] = {1};
            note(deviceName(*sensor.device) + " reports itself operational");
        }
        // The stamp the sensor answers with is refreshed every turn from its own drifting clock
        // and signed with the current skew; a silent sensor keeps its last one.
        if (!sensor.silent) {
            const uint32_t stamp = sensorTime(sensor, hostNowUs());
            sensor.device->values[device_test::SYNC_TIME] = device_test::Kd60Network::timeValue(
                stamp, kd60.sign(*sensor.device, 0, 0.0f, stamp, signatureSkew(sensor)));
        }
    }
    // 0 means no pending readiness. Removing the zero-indication error makes the scale answer that
    // read again.
    if (kd28 && kd28ReadyAtMs != 0 && time() >= kd28ReadyAtMs) {
        kd28ReadyAtMs = 0;
        kd28->errors.erase(KD28_ZERO_INDICATION);
        note("KD 28 answers its zero indication: ready");
    }
    sendDueSensorMessages();
    sendDueScaleLoads();
    kd60.net.turn();
    afterTurn();
}

// Plays the plan's sorted client, event and vehicle lists up to now, using one cursor per list, so
// each entry runs once. Restarts caused by a lost speed write run as soon as they are due and are
// removed from dueRestarts as they fire.
void World::startDueWork()
{
    while (nextClient < plan.client.size() && plan.client[nextClient].atMs <= time()) {
        startClientAction(nextClient++);
    }
    while (nextEvent < plan.events.size() && plan.events[nextEvent].atMs <= time()) {
        startDeviceEvent(plan.events[nextEvent++]);
    }
    while (nextVehicle < plan.vehicles.size() && plan.vehicles[nextVehicle].atMs <= time()) {
        scheduleVehicle(nextVehicle++);
    }
    for (auto due = dueRestarts.begin(); due != dueRestarts.end();) {
        if (due->second > time()) {
            ++due;
            continue;
        }
        DeviceEvent restart;
        restart.kind = DeviceEvent::RestartSensor;
        restart.atMs = time();
        restart.target = due->first;
        due = dueRestarts.erase(due);
        note("after its lost speed write:");
        startDeviceEvent(restart);
    }
}

// True if the device has restarted already or any planned event could restart it, at any time in
// the run. A sensor back from away counts through its restarts list.
bool World::restarts(const ScriptedDevice& device) const
{
    for (const Sensor& sensor : sensors) {
        if (sensor.device == &device && !sensor.restarts.empty()) return true;
    }
    for (const DeviceEvent& event : plan.events) {
        switch (event.kind) {
        case DeviceEvent::RestartInterface:
            if (&device == interface.get()) return true;
            break;
        case DeviceEvent::Kd28NotReady:
            if (&device == kd28.get()) return true;
            break;
        case DeviceEvent::RestartSensor:
        case DeviceEvent::NotOperational:
            if (event.target < sensors.size() && sensors[event.target].device == &device) return true;
            break;
        default:
            break;
        }
    }
    return false;
}

// True when any Leave event targets the device, whether or not it has happened yet.
bool World::leaves(const ScriptedDevice& device) const
{
    for (const DeviceEvent& event : plan.events) {
        if (event.kind == DeviceEvent::Leave && isDevice(event.target, device)) return true;
    }
    return false;
}

// Looked up by mvuid every time, because the registry may delete a proxy and make a new one.
Kd60* World::sensorProxy(const Sensor& sensor) const
{
    return DeviceRegistry::instance().findKd60(sensor.device->mvuid);
}

// The scale takes loads only when its proxy is in WAIT_FOR_DATA or IN_RANGE.
bool World::scaleTakesLoads() const
{
    const Kd28* proxy = kd28 ? dynamic_cast<const Kd28*>(kd60.net.proxy(*kd28)) : nullptr;
    return proxy != nullptr && (proxy->getState() == Kd28::State::WAIT_FOR_DATA || proxy->getState() == Kd28::State::IN_RANGE);
}

// Once a signature time is written, the scale's clock is that value plus the net time since.
uint64_t World::scaleClockMs() const
{
    // Off: a clock of its own from 0 at its start, nowhere near the server's.
    return kd28ClockKnown ? uint64_t{kd28ClockGivenMs} + (kd60.net.now - kd28ClockSetAtMs) : kd60.net.now;
}

// Sends each planned scale load that is due, signed with the scale's own clock second. A load
// passes when that second is within one of the server's. Example: scale 100 against server 101
// passes; against 102 it does not. kd28LoadsTaken gets the time of each load that cannot pass yet
// was sent while the proxy took loads.
void World::sendDueScaleLoads()
{
    if (!started) {
        return;
    }
    while (nextKd28Load < plan.kd28LoadsMs.size() && plan.kd28LoadsMs[nextKd28Load] <= time()) {
        ++nextKd28Load;
        // Signed as the scale signs: over its settings and its own clock's second.
        Kd28SignedFields fields;
        fields.mvuid = KD28_MVUID;
        fields.adjustmentCounter = 1;
        fields.unit = 0;
        fields.division = 50;
        fields.capacity = 10000;
        fields.checksum = 0x1234;
        fields.timeSeconds = kd28SignatureTime(scaleClockMs());
        fields.loadOrError = 1000;
        const Kd28LoadValue load = makeKd28LoadValue(1000, kd28Signature(fields), 0);
        kd28->sendData(KD28_LOAD, Bytes(load.begin(), load.end()));
        const uint32_t serverSecond = kd28SignatureTime(kd60.clock() / 1000);
        const bool passes = fields.timeSeconds + 1 >= serverSecond && fields.timeSeconds <= serverSecond + 1;
        const bool taken = scaleTakesLoads();
        if (taken && !passes) {
            recorded.kd28LoadsTaken.push_back(time());
        }
        note(std::string("KD 28 sends a load") + (passes ? "" : " that cannot pass (its clock is off)") +
             (taken ? "" : " (its proxy takes no loads now)"));
    }
}

// Each signature-time write to the scale resets its clock to the written ms from the net time it
// was seen, until a restart or a clock jump clears kd28ClockKnown.
void World::watchScale()
{
    if (!kd28) {
        return;
    }
    for (; kd28SeenScanned < kd28->seen.size(); ++kd28SeenScanned) {
        const SeenRequest& request = kd28->seen[kd28SeenScanned];
        if (request.write && request.id == device_test::SIGNATURE_TIME && request.data.size() == 4) {
            // The scale's clock takes the server's time.
            kd28ClockGivenMs = mvp::loadLittleEndian<uint32_t>(request.data.data());
            kd28ClockSetAtMs = kd28->seenAtMs[kd28SeenScanned];
            kd28ClockKnown = true;
            note("KD 28 gets signature time " + bytesText(request.data));
        }
    }
}

// Null when there is no interface or the network has no proxy for it now.
MvpDevice* World::interfaceProxy() const
{
    return interface ? kd60.net.proxy(*interface) : nullptr;
}

// Maps a queue parameter to its field on the proxy; a value outside the enum falls back to
// canBitrate.
mvp::Parameter<uint32_t>& World::interfaceParameter(MvpDevice& proxy, QueueParameter parameter) const
{
    switch (parameter) {
    case QueueParameter::CanBitrate: return proxy.canBitrate;
    case QueueParameter::RadioChannel: return proxy.radio.radioChannel;
    case QueueParameter::RadioNetworkId: return proxy.radio.radioNetworkId;
    case QueueParameter::FlashCounter: return proxy.flashCounter;
    }
    return proxy.canBitrate;
}

// Starts one planned client action at the current time. The record's slot is its index `at`, taken
// before the push, and callbacks reach it through recorded.clients[at] rather than a reference,
// which push_back could move. If no proxy or sensor is available, the action returns without
// recording anything.
void World::startClientAction(size_t index)
{
    const ClientAction& action = plan.client[index];
    ClientRecord record;
    record.action = index;
    record.queuedAtMs = time();
    const size_t at = recorded.clients.size();
    // Shared end callback for queued reads and writes: it stamps the end time and result into the
    // record.
    const auto ended = [this, at](bool done, mvp_error_t code) {
        ClientRecord& r = recorded.clients[at];
        r.endedAtMs = time();
        r.done = done;
        r.code = code;
        note("client: #" + std::to_string(at) + (done ? " done" : " failed with " + std::to_string(code)) + " after " +
             std::to_string(r.endedAtMs - r.queuedAtMs) + " ms");
    };
    switch (action.kind) {
    case ClientAction::Write:
    case ClientAction::Read:
    case ClientAction::InterfacePut: {
        MvpDevice* proxy = interfaceProxy();
        if (proxy == nullptr) {
            note("client: no PC interface to ask (its proxy is gone)");
            return;
        }
        record.device = interface.get();
        mvp::Parameter<uint32_t>& parameter = interfaceParameter(*proxy, action.parameter);
        record.id = parameter.getId();
        if (action.kind == ClientAction::Write) {
            record.value = device_test::le32(action.value);
            MvpRequest request = MvpRequest::makeWrite(
                parameter, action.value, [ended] { ended(true, 0); }, [ended](mvp_error_t code) { ended(false, code); });
            request.prepare = [this, at](MvpRequest&) { recorded.clients[at].firstSentAtMs = time(); };
            // The record is pushed before queueing, so a callback that fires at once still finds
            // its slot.
            recorded.clients.push_back(std::move(record));
            proxy->queueRequest(std::move(request));
            note("client: write " + idName(parameter.getId()) + " = " + std::to_string(action.value) + " queued (#" +
                 std::to_string(at) + ")");
        } else if (action.kind == ClientAction::Read) {
            recorded.clients.push_back(std::move(record));
            proxy->queueRead(
                parameter,
                [this, at, ended, &parameter] {
                    Bytes bytes(parameter.getSize());
                    parameter.serialize(bytes.data());
                    recorded.clients[at].value = bytes;
                    ended(true, 0);
                },
                [ended](mvp_error_t code) { ended(false, code); });
            note("client: read " + idName(parameter.getId()) + " queued (#" + std::to_string(at) + ")");
        } else {
            // The PUT sets three parameters at once. Channel and network id are offset from the
            // bitrate value by fixed constants, so each one is distinct. Its outcome is polled by
            // watchClients rather than called back.
            MvpDevice::InterfaceSettings settings;
            settings.canBitrate = action.value;
            settings.radioChannel = action.value + PUT_CHANNEL_OFFSET;
            settings.radioNetworkId = action.value + PUT_NETWORK_OFFSET;
            record.id = device_test::CAN_BITRATE;
            record.value = device_test::le32(action.value);
            record.outcome = proxy->setInterface(settings);
            recorded.clients.push_back(std::move(record));
            note("client: interface PUT canBitrate = " + std::to_string(action.value) + ", radioChannel = " +
                 std::to_string(*settings.radioChannel) + ", radioNetworkId = " + std::to_string(*settings.radioNetworkId) +
                 " (#" + std::to_string(at) + ")");
        }
        return;
    }
    case ClientAction::Sensitivity:
    case ClientAction::AdjustSigned:
    case ClientAction::AdjustByRights: {
        if (action.sensor >= sensors.size()) {
            return;
        }
        Kd60* proxy = sensorProxy(sensors[action.sensor]);
        if (proxy == nullptr) {
            return;
        }
        record.device = sensors[action.sensor].device;
        // The factor runs from 0.5 up to just under 100.5. Example: value 1234 gives 0.5 + 1.234 =
        // 1.734.
        const float factor = 0.5f + static_cast<float>(action.value % 100'000) / 1000.0f;
        record.id = proxy->adjustmentList.sensitivityFactor().getId();
        MvpAskedValues asked;
        asked.set(proxy->adjustmentList.sensitivityFactor(), factor);
        const char* what = "";
        if (action.kind == ClientAction::Sensitivity) {
            record.outcome = proxy->setSensitivityFactor(factor);
            what = "sensitivity factor";
        } else if (action.kind == ClientAction::AdjustSigned) {
            // The adjustment list must hold a float named "v0"; it is asked at twice the factor.
            asked.set(*proxy->adjustmentList.findFloat("v0"), factor * 2);
            // A client asks with the counter after the one the sensor holds, as the proxy shows it; every
            // fifth asks with the one it holds (a stale counter, refused).
            const bool stale = action.value % 5 == 0;
            const uint32_t counter = proxy->adjustmentCounter.value + (stale ? 0 : 1);
            record.outcome = proxy->finishAdjustment(asked, counter);
            what = stale ? "signed adjustment with a stale counter, sensitivity factor" : "signed adjustment, sensitivity factor";
        } else {
            record.outcome = proxy->adjustByRights(asked, std::nullopt);
            what = "adjustment by rights, sensitivity factor";
        }
        recorded.clients.push_back(std::move(record));
        std::ostringstream text;
        text << "client: " << what << " " << factor << " for " << deviceName(*sensors[action.sensor].device) << " (#" << at
             << ")";
        note(text.str());
        return;
    }
    }
}

// Acts on one planned device event at its time. An event for a sensor that has left or is away, or
// for an interface or scale that has left, is dropped, not postponed.
void World::startDeviceEvent(const DeviceEvent& event)
{
    // A device that left does nothing more.
    const bool sensorEvent = event.kind == DeviceEvent::RestartSensor || event.kind == DeviceEvent::NotOperational ||
                             event.kind == DeviceEvent::SilentStamps || event.kind == DeviceEvent::StaleSignature ||
                             event.kind == DeviceEvent::Stall || event.kind == DeviceEvent::Away;
    // One away does nothing until it is back (it comes back restarted).
    if ((sensorEvent && event.target < sensors.size() && (sensors[event.target].left || sensors[event.target].awayUntilMs != 0)) ||
        ((event.kind == DeviceEvent::RestartInterface || event.kind == DeviceEvent::RefuseValue) && recorded.interfaceLeft) ||
        ((event.kind == DeviceEvent::Kd28NotReady || event.kind == DeviceEvent::Kd28ClockOff) && recorded.kd28Left)) {
        return;
    }
    switch (event.kind) {
    case DeviceEvent::RestartInterface:
        if (interface) {
            if (event.port != 0) {
                kd60.net.moveToPort(*interface, event.port);
            }
            note("PC interface restarts" + std::string(event.port != 0 ? ", now on port " + std::to_string(event.port) : ""));
            // Answers held back from before the restart are dropped first, then the device asks
            // for an address anew.
            loseLateAnswers(*interface);
            interface->engine.setState(MVP_STATE_NO_ADDRESS);
        }
        return;
    case DeviceEvent::RefuseValue:
        return;  // set up front: the device refuses that value whenever it comes
    case DeviceEvent::RestartSensor:
    case DeviceEvent::NotOperational: {
        // With a port set, the sensor moves there before it restarts; a nonzero ratePpm replaces
        // its drift from then on.
        Sensor& sensor = sensors[event.target];
        if (event.port != 0) {
            kd60.net.moveToPort(*sensor.device, event.port);
            note(deviceName(*sensor.device) + " comes back on port " + std::to_string(event.port));
        }
        restartSensor(sensor);
        if (event.ratePpm != 0) {
            sensor.ratePpm = event.ratePpm;
        }
        if (event.kind == DeviceEvent::NotOperational) {
            sensor.device->values[device_test::OPERATION_STATE] = {0};
            sensor.notOperationalUntilMs = time() + event.durationMs;
            note(deviceName(*sensor.device) + " restarts, not operational for " + std::to_string(event.durationMs) + " ms");
        } else {
            note(deviceName(*sensor.device) + " restarts, its clock from 0");
        }
        return;
    }
    case DeviceEvent::Kd28NotReady:
        if (kd28) {
            if (event.port != 0) {
                kd60.net.moveToPort(*kd28, event.port);
            }
            // The scale answers its zero-indication read with an error until kd28ReadyAtMs, and
            // its clock is unknown until it gets a signature time again.
            kd28->errors[KD28_ZERO_INDICATION] = Kd28::ZERO_READ_NOT_READY;
            kd28ClockKnown = false;
            kd28ReadyAtMs = time() + event.durationMs;
            recorded.kd28Restarts.push_back(time());
            note("KD 28 restarts" + std::string(event.port != 0 ? " on port " + std::to_string(event.port) : "") +
                 ", not ready for " + std::to_string(event.durationMs) + " ms");
            loseLateAnswers(*kd28);
            kd28->engine.setState(MVP_STATE_NO_ADDRESS);
        }
        return;
    case DeviceEvent::Kd28ClockOff:
        if (kd28) {
            kd28ClockKnown = false;
            note("KD 28's clock jumps: its loads do not pass until it gets the time");
        }
        return;
    // Only logged here; episodeFate applies the delay to each frame while the event is active.
    case DeviceEvent::SlowLink:
    case DeviceEvent::Stall:
        note(std::string(event.kind == DeviceEvent::SlowLink ? "slow link: every answer of " : "stalled link: every frame of ") +
             refName(event.target) + " late by " + std::to_string(event.delayMs) + " ms for " +
             std::to_string(event.durationMs) + " ms");
        return;
    case DeviceEvent::Leave:
        if (event.target == REF_INTERFACE && interface) {
            kd60.net.silence(*interface);
            recorded.interfaceLeft = true;
        } else if (event.target == REF_KD28 && kd28) {
            kd60.net.silence(*kd28);
            recorded.kd28Left = true;
        } else if (event.target < sensors.size()) {
            // A leaving sensor's queued messages are discarded, and leftAtMs records when it left,
            // by sensor index.
            Sensor& sensor = sensors[event.target];
            kd60.net.silence(*sensor.device);
            sensor.left = true;
            sensor.silences.push_back(time());
            sensor.outgoing.clear();
            recorded.leftAtMs[event.target] = time();
        } else {
            return;
        }
        note(refName(event.target) + " leaves for good");
        return;
    case DeviceEvent::Away: {
        Sensor& sensor = sensors[event.target];
        kd60.net.silence(*sensor.device);
        sensor.awayUntilMs = time() + event.durationMs;
        // Points into plan.events; comeBack reads the port, rate and refused reads from it later.
        sensor.away = &event;
        sensor.silences.push_back(time());
        sensor.outgoing.clear();
        note(deviceName(*sensor.device) + " is away for " + std::to_string(event.durationMs) + " ms, past its node lifetime");
        return;
    }
    case DeviceEvent::WallStep:
        // HostClock follows wallStepUs from the constructor on, so the server's wall time jumps
        // while net time does not.
        kd60.wallStepUs += event.stepMs * 1000;
        note("the server's wall clock jumps by " + std::to_string(event.stepMs) + " ms");
        return;
    case DeviceEvent::StaleSignature:
        // Only a sensor whose counter change was seen can sign with its previous counter.
        if (event.target < sensors.size() && sensors[event.target].counterTakenAtMs != NEVER) {
            sensors[event.target].staleNext = true;
            note(deviceName(*sensors[event.target].device) + " will sign its next detection with its counter before (" +
                 std::to_string(sensors[event.target].counterBefore) + ")");
        }
        return;
    case DeviceEvent::SilentStamps: {
        Sensor& sensor = sensors[event.target];
        sensor.silent = true;
        // A duration of 0 means silent for good: NEVER keeps turn from ending it.
        sensor.silentUntilMs = event.durationMs == 0 ? NEVER : time() + event.durationMs;
        sensor.device->unanswered[device_test::SYNC_TIME] = static_cast<int>(SILENT);
        note(deviceName(*sensor.device) + " leaves its clock-stamp reads unanswered" +
             (event.durationMs == 0 ? std::string(" for good") : " for " + std::to_string(event.durationMs) + " ms"));
        return;
    }
    }
}

// Clearing awayUntilMs first keeps turn from calling this again. A sensor that left meanwhile
// stays silent.
void World::comeBack(Sensor& sensor)
{
    sensor.awayUntilMs = 0;
    if (sensor.left) {
        return;  // it left for good meanwhile
    }
    const DeviceEvent& event = *sensor.away;
    if (event.port != 0) {
        kd60.net.moveToPort(*sensor.device, event.port);
    }
    // It is heard again before it restarts, so its address request after the restart can reach the
    // server.
    kd60.net.hearAgain(*sensor.device);
    restartSensor(sensor);
    if (event.ratePpm != 0) {
        sensor.ratePpm = event.ratePpm;
    }
    std::string refused;
    sensor.refusedSetUpReads.clear();
    // Bit i of setUpReadErrors refuses SETUP_READ_IDS[i] once. Example: 0b101 refuses the first
    // and third ids.
    for (size_t i = 0; i < std::size(SETUP_READ_IDS); ++i) {
        if ((event.setUpReadErrors >> i & 1u) != 0) {
            sensor.refusedSetUpReads.push_back(SETUP_READ_IDS[i]);
            refused += (refused.empty() ? "" : ", ") + idName(SETUP_READ_IDS[i]);
        }
    }
    note(deviceName(*sensor.device) + " is back, restarted" +
         (event.port != 0 ? " on port " + std::to_string(event.port) : std::string()) + "; it refuses its first read of " +
         refused);
}

// The clock restarts from 0. restartUnnoticed stays set until watchSensor sees the proxy leave
// READY or drop to no stamps. Pending detections are forgotten, so a later speed write is not
// matched to one from before.
void World::restartSensor(Sensor& sensor)
{
    sensor.clockStartUs = hostNowUs();
    sensor.clockOffsetUs = 0;
    sensor.restarts.push_back(time());
    sensor.restartUnnoticed = true;
    sensor.pending.clear();
    sensor.outgoing.clear();
    // A detection or share frame still on its way at the restart is marked lost; the marks are
    // only ever set, never cleared.
    for (Detection& detection : recorded.detections) {
        if (&sensors[detection.sensor] == &sensor) {
            detection.lostOnTheWay = detection.lostOnTheWay || detection.arrivesAtMs > time();
            detection.sharesLostOnTheWay = detection.sharesLostOnTheWay || detection.sharesArriveAtMs > time();
        }
    }
    loseLateAnswers(*sensor.device);
    sensor.device->engine.setState(MVP_STATE_NO_ADDRESS);
}

// Run time at which the device's next frame arrives: the next step, or later if it must wait
// behind held-back answers. answersDueAt is in net time, so startNow is subtracted. Example:
// startNow 1000 with a mark at 1250 gives 250; at time 200 with a 10 ms step, the result is 250.
uint32_t World::arrivalOfNextFrame(const ScriptedDevice& device) const
{
    // It goes out in the next turn, behind every frame of the device still held back on its link.
    const auto due = answersDueAt.find(&device);
    const uint32_t heldUntil = due == answersDueAt.end() ? 0 : due->second - startNow;  // run time
    return std::max<uint32_t>(time() + SimulatedNetwork::STEP_MS, heldUntil);
}

void World::loseLateAnswers(const ScriptedDevice& device)
{
    // The server forgets what it asked a device that asks for an address anew: nothing asked before is
    // answered after that. A device answers one request after the other, so an answer it was late with
    // dies with the restart; let through, it would arrive after the new address request (management
    // frames are never held back here) and, from a port the device has left, even steer the server's
    // frames there. Its answers after the restart wait behind nothing.
    const size_t lost = kd60.net.dropLateFrames(device);
    // Removing the mark means the next answer no longer waits behind the dropped ones.
    answersDueAt.erase(&device);
    if (lost != 0) {
        note(std::to_string(lost) + " late answer(s) of " + deviceName(device) + " lost with its restart");
    }
}

// Each vehicle crosses sensors 0 and 1 only, one metre apart, so at least two sensors are needed.
// The second crossing comes 1e9 / speedMmPerS µs later. Example: 20,000 mm/s gives 50,000 µs.
// speedMmPerS must not be 0.
void World::scheduleVehicle(size_t index)
{
    const Vehicle& vehicle = plan.vehicles[index];
    if (sensors.size() < 2) {
        return;
    }
    const uint64_t first = hostAtUs(vehicle.atMs);
    const uint64_t second = first + 1'000'000'000ull / vehicle.speedMmPerS;  // 1 m
    const uint32_t a = vehicle.firstSensorFirst ? 0 : 1;
    for (const auto& [sensor, crossing] : {std::pair{a, first}, std::pair{1 - a, second}}) {
        Outgoing stamp;
        stamp.kind = Outgoing::Stamp;
        // Sent in the first turn at or after the crossing; the crossing's own time goes in the stamp.
        stamp.atMs = static_cast<uint32_t>((crossing - hostAtUs(0) + 999) / 1000);
        stamp.detection = index;
        stamp.crossingUs = crossing;
        sensors[sensor].outgoing.push_back(stamp);
    }
    std::ostringstream text;
    text << "vehicle " << index << " at " << vehicle.speedMmPerS / 1000.0 << " m/s over sensor " << a + 1 << " then "
         << 2 - a << ", " << (second - first) / 1000.0 << " ms apart";
    note(text.str());
}

// Sends each sensor's due messages. When any stamp is due, all of that sensor's shares go too,
// even those not yet due, and the stable sort puts shares ahead of stamps and loads while keeping
// each group's order. A sensor that left or is away has its due messages discarded, since outgoing
// already holds only the later ones.
void World::sendDueSensorMessages()
{
    if (!started) {
        return;
    }
    for (uint32_t s = 0; s < sensors.size(); ++s) {
        Sensor& sensor = sensors[s];
        std::vector<Outgoing> due;
        std::vector<Outgoing> later;
        // A sensor sends a detection's shares before it sends the next detection.
        bool stampDue = false;
        for (const Outgoing& message : sensor.outgoing) {
            stampDue = stampDue || (message.kind == Outgoing::Stamp && message.atMs <= time());
        }
        for (const Outgoing& message : sensor.outgoing) {
            (message.atMs <= time() || (stampDue && message.kind == Outgoing::Shares) ? due : later).push_back(message);
        }
        std::stable_sort(due.begin(), due.end(), [](const Outgoing& a, const Outgoing& b) {
            return (a.kind == Outgoing::Shares) > (b.kind == Outgoing::Shares);
        });
        sensor.outgoing = std::move(later);
        if (sensor.left || sensor.awayUntilMs != 0) {
            continue;
        }
        const Kd60* proxy = sensorProxy(sensor);
        const int skew = signatureSkew(sensor);
        for (const Outgoing& message : due) {
            switch (message.kind) {
            case Outgoing::Stamp: {
                const Vehicle& vehicle = plan.vehicles[message.detection];
                Detection detection;
                detection.vehicle = message.detection;
                detection.sensor = s;
                detection.deviceTime = sensorTime(sensor, message.crossingUs);
                detection.sentAtMs = time();
                // Ready only if the proxy was ready and had noticed any restart; a detection after
                // an unnoticed restart is marked as having a clock that cannot be known.
                detection.readyWhenSent = proxy != nullptr && proxy->isReady() && !sensor.restartUnnoticed;
                detection.clockUnknowable = sensor.restartUnnoticed;
                detection.shares.assign(vehicle.shares, vehicle.shares + 3);
                detection.heldBackMs = stalledBy(s);
                detection.arrivesAtMs = arrivalOfNextFrame(*sensor.device);
                if (sensor.staleNext) {
                    // As a sensor whose new counter did not stick: it signs with the one before.
                    sensor.staleNext = false;
                    detection.staleCounter = true;
                    detection.counterTakenAtMs = sensor.counterTakenAtMs;
                    // The held counter is swapped for the previous one only while this stamp is
                    // signed, then restored, so only this detection carries the stale counter.
                    Bytes& counter = sensor.device->values[device_test::Kd60Network::ADJUSTMENT_COUNTER_ID];
                    const Bytes held = counter;
                    counter = device_test::le32(sensor.counterBefore);
                    kd60.sendTimeStamp(*sensor.device, detection.deviceTime, skew);
                    counter = held;
                    note(deviceName(*sensor.device) + " signs this detection with its counter before");
                } else {
                    kd60.sendTimeStamp(*sensor.device, detection.deviceTime, skew);
                }
                const size_t at = recorded.detections.size();
                recorded.detections.push_back(detection);
                // pending lets watchSensor match the next speed write to this detection, first in
                // first out.
                sensor.pending.push_back(at);
                Outgoing shares;
                shares.kind = Outgoing::Shares;
                shares.atMs = time() + vehicle.sharesAfterTurns * SimulatedNetwork::STEP_MS;
                shares.detection = at;
                sensor.outgoing.push_back(shares);
                note(deviceName(*sensor.device) + " detects vehicle " + std::to_string(message.detection) + " at " +
                     std::to_string(detection.deviceTime) + " us (proxy " + (detection.readyWhenSent ? "ready" : "not ready") +
                     ", " + std::to_string(proxy != nullptr ? proxy->getSyncCount() : 0) + " stamps)");
                break;
            }
            case Outgoing::Shares: {
                Detection& detection = recorded.detections[message.detection];
                detection.heldBackMs = std::max(detection.heldBackMs, stalledBy(s));
                detection.sharesArriveAtMs = arrivalOfNextFrame(*sensor.device);
                // Five bytes: the vehicle's three shares followed by zeros.
                Bytes shares(5, 0);
                std::copy(detection.shares.begin(), detection.shares.end(), shares.begin());
                sensor.device->sendData(device_test::TUBE_DISTRIBUTION, shares);
                detection.sharesSent = true;
                note(deviceName(*sensor.device) + " sends the tube shares of vehicle " + std::to_string(detection.vehicle));
                break;
            }
            case Outgoing::Load: {
                Detection& detection = recorded.detections[message.detection];
                detection.heldBackMs = std::max(detection.heldBackMs, stalledBy(s));
                // Each load is distinct per vehicle and sensor while there are fewer than ten
                // sensors. Example: vehicle 3 on sensor 1 gives 1031.
                const int32_t load = static_cast<int32_t>(1000 + detection.vehicle * 10 + s);
                kd60.sendLoad(*sensor.device, load, message.speed, detection.deviceTime, skew);
                note(deviceName(*sensor.device) + " sends the load of vehicle " + std::to_string(detection.vehicle));
                break;
            }
            }
        }
    }
}

// Runs the watchers after the network step. readyAfter is sampled exactly two steps after a
// detection was sent, and readyInStrictSpan is sampled only in the turn whose time equals
// strictFromMs, so both depend on time moving by one step per turn.
void World::afterTurn()
{
    for (uint32_t s = 0; s < sensors.size(); ++s) {
        watchSensor(s);
    }
    watchScale();
    if (started) {
        for (Detection& detection : recorded.detections) {
            if (detection.sentAtMs + 2 * SimulatedNetwork::STEP_MS == time()) {
                const Kd60* proxy = sensorProxy(sensors[detection.sensor]);
                detection.readyAfter = proxy != nullptr && proxy->isReady();
            }
        }
        watchClients();
        watchInterface();
        if (time() == plan.strictFromMs) {
            for (const Sensor& sensor : sensors) {
                const Kd60* proxy = sensorProxy(sensor);
                recorded.readyInStrictSpan.push_back(proxy != nullptr && proxy->isReady());
            }
        }
    }
}

// Scans the sensor's new requests from seenScanned on. Signature time and counter changes are
// tracked from set-up on; speed and curve-counter writes only after the start. It then notes proxy
// changes, state changes and newly filed measurements.
void World::watchSensor(uint32_t index)
{
    Sensor& sensor = sensors[index];
    ScriptedDevice& device = *sensor.device;
    for (; sensor.seenScanned < device.seen.size(); ++sensor.seenScanned) {
        const SeenRequest& request = device.seen[sensor.seenScanned];
        if (!request.write) {
            continue;
        }
        // What the sensor signs with, from its set-up on.
        if (request.id == device_test::SIGNATURE_TIME && request.data.size() == 4) {
            sensor.signatureKnown = true;
            sensor.signatureMs = mvp::loadLittleEndian<uint32_t>(request.data.data());
            sensor.signatureSetAtMs = device.seenAtMs[sensor.seenScanned];
        } else if (request.id == device_test::Kd60Network::ADJUSTMENT_COUNTER_ID && request.data.size() == 4) {
            const uint32_t counter = mvp::loadLittleEndian<uint32_t>(request.data.data());
            if (counter != sensor.counterNow) {
                sensor.counterBefore = sensor.counterNow;
                sensor.counterNow = counter;
                // A counter change during set-up counts as taken at 0.
                sensor.counterTakenAtMs = started ? toRunTime(device.seenAtMs[sensor.seenScanned]) : 0;
            }
        }
        if (!started) {
            continue;
        }
        // Each speed write goes to the oldest pending detection, and that detection's load is
        // queued for the next step; with none pending it is logged as for no detection.
        if (request.id == device_test::SPEED) {
            SpeedWrite write;
            write.sensor = index;
            write.atMs = toRunTime(device.seenAtMs[sensor.seenScanned]);
            write.speed = decodeFloat(request.data);
            std::string whose = "no detection";
            if (!sensor.pending.empty()) {
                write.detection = sensor.pending.front();
                sensor.pending.pop_front();
                Detection& detection = recorded.detections[*write.detection];
                detection.speedGiven = true;
                whose = "vehicle " + std::to_string(detection.vehicle);
                Outgoing load;
                load.kind = Outgoing::Load;
                load.atMs = time() + SimulatedNetwork::STEP_MS;
                load.detection = *write.detection;
                load.speed = write.speed;
                sensor.outgoing.push_back(load);
            }
            recorded.speedWrites.push_back(write);
            std::ostringstream text;
            text << deviceName(device) << " gets speed " << write.speed << " m/s, taken for " << whose;
            note(text.str());
        } else if (request.id == device_test::CURVE_COUNTER) {
            if (!sensor.pending.empty()) {
                note(deviceName(device) + " told to drop its " + std::to_string(sensor.pending.size()) + " detection(s)");
            }
            // A curve-counter write drops every pending detection, so the following speed writes
            // match nothing.
            sensor.pending.clear();
        }
    }
    // A proxy the registry deleted and made anew (the sensor left the node table): it runs on the
    // simulated clock too, and its measurement list starts empty.
    Kd60* proxy = sensorProxy(sensor);
    if (proxy != sensor.proxy) {
        if (started) {
            note(std::string("proxy of ") + deviceName(device) + (proxy == nullptr ? " deleted" : " made anew"));
            sensor.proxyChanges.push_back(time());
        }
        if (proxy != nullptr) {
            // A new proxy is moved onto the simulated clock, and filed restarts at 0 because its
            // measurement list is new.
            proxy->setClock([this] { return kd60.clock(); });
        }
        sensor.proxy = proxy;
        sensor.filed = 0;
    }
    if (proxy == nullptr) {
        return;
    }
    if (sensor.restartUnnoticed && (proxy->getState() != Kd60::READY || proxy->getSyncCount() == 0)) {
        sensor.restartUnnoticed = false;
        if (started) {
            sensor.restartsHeard.push_back(time());
        }
    }
    if (proxy->getState() != sensor.state || proxy->isReady() != sensor.ready || proxy->getSyncCount() != sensor.syncCount) {
        sensor.state = proxy->getState();
        sensor.ready = proxy->isReady();
        sensor.syncCount = proxy->getSyncCount();
        if (started && (recorded.readyChanges[index].empty() || recorded.readyChanges[index].back().second != sensor.ready)) {
            recorded.readyChanges[index].push_back({time(), sensor.ready});
        }
        if (started) {
            // Any state beyond these three prints as READY, since the index is capped at 2.
            static constexpr const char* states[] = {"INIT", "WAIT_OPERATIONAL", "READY"};
            note("proxy of " + deviceName(device) + ": " + states[std::min<uint32_t>(sensor.state, 2)] + ", " +
                 std::to_string(sensor.syncCount) + " stamps" + (sensor.ready ? ", ready" : ""));
        }
    }
    // Every measurement filed, kept as it comes (a proxy made anew starts a list of its own).
    const std::deque<Kd60Measurement>& measurements = proxy->getMeasurements();
    for (; sensor.filed < measurements.size(); ++sensor.filed) {
        // filed counts entries taken so far, so the next one is read at size - 1 - filed, counting
        // from the back; push_front keeps the record in the same order as the list.
        const Kd60Measurement& filed = measurements[measurements.size() - 1 - sensor.filed];
        if (started) {
            recorded.measurements[index].push_front({filed, time()});
        }
        std::ostringstream text;
        text << deviceName(device) << " files detection " << filed.deviceTime << " us: speed " << filed.speed << " m/s, load "
             << filed.load << ", shares " << bytesText(Bytes(filed.distribution.begin(), filed.distribution.end()));
        note(text.str());
    }
}

// Marks unfinished interface requests when the interface's proxy changes. It then polls outcomes
// of PUTs and sensor adjustments; queued reads and writes carry no outcome and end through their
// callbacks. For each finished outcome, it pairs the value the answer left with the value the
// device holds, parameter by parameter.
void World::watchClients()
{
    MvpDevice* proxy = interfaceProxy();
    if (proxy != lastInterfaceProxy) {
        note(proxy == nullptr ? "the PC interface's proxy is gone" : "the PC interface has a new proxy");
        for (ClientRecord& record : recorded.clients) {
            if (record.device == interface.get() && record.endedAtMs == NEVER) {
                record.proxyGone = true;
            }
        }
        lastInterfaceProxy = proxy;
    }
    for (size_t at = 0; at < recorded.clients.size(); ++at) {
        ClientRecord& record = recorded.clients[at];
        // Only records with an outcome that is done and not yet ended are handled, so each one
        // ends once.
        if (!record.outcome || record.endedAtMs != NEVER || !record.outcome->done) {
            continue;
        }
        record.endedAtMs = time();
        record.done = record.outcome->error == 0;
        record.code = record.outcome->error;
        // What its answer shows from its own writes (`left`, where the request keeps it), against the device.
        // A KD 60 adjustment (signed or by rights) that failed answers with its error alone and shows no
        // value; an interface PUT or a single setting shows its values also then.
        const ClientAction::Kind kind = plan.client[record.action].kind;
        const bool errorAlone = !record.done && (kind == ClientAction::AdjustSigned || kind == ClientAction::AdjustByRights);
        std::vector<const mvp::ParameterBase*> shown;
        const Kd60* sensorProxy = DeviceRegistry::instance().findKd60(record.device->mvuid);
        if (record.device == interface.get()) {
            if (const MvpDevice* proxy = interfaceProxy()) {
                shown = {&proxy->canBitrate, &proxy->radioState, &proxy->radio.radioChannel, &proxy->radio.radioNetworkId};
            }
        } else if (sensorProxy != nullptr && !errorAlone) {
            shown = {&sensorProxy->adjustmentCounter, &sensorProxy->division, &sensorProxy->numberOfTubes};
            shown.insert(shown.end(), sensorProxy->adjustmentList.all().begin(), sensorProxy->adjustmentList.all().end());
        }
        for (const mvp::ParameterBase* parameter : shown) {
            const uint8_t* left = record.outcome->left.find(*parameter);
            const auto held = record.device->values.find(parameter->getId());
            // A parameter counts as shown only when the answer left a value and the device holds
            // one.
            if (left != nullptr && held != record.device->values.end()) {
                record.shown.push_back({parameter->getId(), Bytes(left, left + parameter->getSize()), held->second});
            }
        }
        note("client: #" + std::to_string(at) + (record.done ? " done" : " failed with " + std::to_string(record.code)));
    }
}

// Logs every request the interface has received since the last scan.
void World::watchInterface()
{
    if (!interface) {
        return;
    }
    for (; interfaceSeenScanned < interface->seen.size(); ++interfaceSeenScanned) {
        const SeenRequest& request = interface->seen[interfaceSeenScanned];
        note("PC interface gets " + (request.write ? "write " + idName(request.id) + " = " + bytesText(request.data)
                                                  : "read " + idName(request.id)));
    }
}

// Counts, at the end of the run, engine transaction slots in use, late and owed, and sums, over
// every proxy still there, direct writes, queued requests and proxies whose front request was
// already sent.
void World::takeEndState()
{
    MorvikComCpp& engine = kd60.net.stack.getEngine();
    EndState& end = recorded.end;
    end.slotsInUse = engine.countTransactionsInUse();
    end.lateAnswerSlots = engine.countTransactionsInState(MVP_TR_LATE_ANSWER_POSSIBLE);
    end.owedAnswerSlots = engine.countTransactionsInState(MVP_TR_ANSWER_OWED);
    std::vector<const MvpDevice*> proxies;
    if (const MvpDevice* proxy = interfaceProxy()) proxies.push_back(proxy);
    if (kd28) {
        if (const MvpDevice* proxy = kd60.net.proxy(*kd28)) proxies.push_back(proxy);
    }
    for (const Sensor& sensor : sensors) {
        if (const Kd60* proxy = sensorProxy(sensor)) proxies.push_back(proxy);
    }
    for (const MvpDevice* proxy : proxies) {
        end.directWrites += proxy->countDirectWrites();
        end.queued += proxy->getRequests().size();
        // A proxy counts at most one request in flight: only its queue's front can have been sent.
        end.requestsInFlight += !proxy->getRequests().empty() && proxy->getRequests().front().sent ? 1 : 0;
    }
    std::ostringstream text;
    text << "end: " << end.slotsInUse << " engine slots in use (" << end.lateAnswerSlots << " late, " << end.owedAnswerSlots
         << " owed), " << end.requestsInFlight << " requests in flight, " << end.queued << " queued, " << end.directWrites
         << " writes past the queue waiting";
    note(text.str());
}

}  // namespace simulation
