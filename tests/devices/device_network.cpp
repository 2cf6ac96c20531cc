/*
 * Two test doubles that work together: ScriptedDevice answers a server's read and write requests
 * from its scripted tables (values, errors, refused writes, counts of lost or unanswered requests)
 * through its own engine, and records each request and value with the time it happened.
 * SimulatedNetwork runs the server stack and the linked devices in turns of STEP_MS. Each turn
 * carries frames from the stack's ports to the devices on them, then carries the devices' answers
 * back, possibly delayed, copied, dropped or muted. A device's times come from the network clock
 * only once it is linked; before that they are 0.
 */
#include "device_network.h"

#include <algorithm>

namespace device_test {

namespace {

// Result a read answer carries when the device holds neither an error nor a value for the id.
constexpr mvp_error_t UNKNOWN_PARAMETER = 10;

}  // namespace

ScriptedDevice::ScriptedDevice(uint32_t mvuid) : engine(mvuid, this), mvuid(mvuid) {}

// Uses up one from the count of an id. A missing or non-positive count returns false and leaves
// the map unchanged: with {7: 2}, three calls for 7 give true, true, false.
bool ScriptedDevice::takeOne(std::map<uint32_t, int>& counts, uint32_t id)
{
    const auto found = counts.find(id);
    if (found == counts.end() || found->second <= 0) {
        return false;
    }
    --found->second;
    return true;
}

// A lost request is not recorded at all, as if it never arrived. The lost count is checked first,
// so loseRequest is only asked when no count is used up. seenAtMs grows together with seen, so
// their indexes match.
bool ScriptedDevice::see(SeenRequest request)
{
    if (takeOne(lost, request.id) || (loseRequest && loseRequest(*this, request))) {
        return false;
    }
    seen.push_back(std::move(request));
    seenAtMs.push_back(clock != nullptr ? *clock : 0);
    return true;
}

// The value is stored and logged before onTaken runs, so the callback already sees the new value.
void ScriptedDevice::take(uint32_t id, const Bytes& value)
{
    values[id] = value;
    history.push_back({clock != nullptr ? *clock : 0, id, value});
    if (onTaken) {
        onTaken(id);
    }
}

// history is in arrival order, so `before` ends as the last entry at or before fromMs. Take id 5
// with (10, A) and (30, B): for window 20..40, A matches through `before` and B matches inside the
// window. For window 5..9, A fails because no entry precedes it.
bool ScriptedDevice::held(uint32_t id, const Bytes& value, uint32_t fromMs, uint32_t toMs) const
{
    // The value it held when the window opened, then every value it took within it.
    const HeldValue* before = nullptr;
    for (const HeldValue& entry : history) {
        if (entry.id != id) {
            continue;
        }
        if (entry.atMs <= fromMs) {
            before = &entry;
        } else if (entry.atMs <= toMs && entry.value == value) {
            return true;
        }
    }
    return before != nullptr && before->value == value;
}

// Steps run in this order: lost or loseRequest, then the unanswered count, then readFate. Any fate
// other than the two fixed ones is sent back as the result. A scripted error wins over a stored
// value.
uint32_t ScriptedDevice::onReadRequest(const MvpReadRequestInfo& info)
{
    const uint32_t id = mvp::makeParameterId(info.group, info.index);
    if (!see({false, id, {}})) {
        return 0;
    }
    if (takeOne(unanswered, id)) {
        return 0;
    }
    const uint32_t fate = readFate ? readFate(*this, id) : READ_ANSWERED;
    if (fate == READ_UNANSWERED) {
        return 0;
    }
    MvpReadAnswerArgs answer;
    answer.requesterMvuid = info.requesterMvuid;
    answer.group = info.group;
    answer.index = info.index;
    if (fate != READ_ANSWERED) {
        answer.result = fate;
    } else if (const auto error = errors.find(id); error != errors.end()) {
        answer.result = error->second;
    } else if (const auto value = values.find(id); value != values.end()) {
        answer.length = static_cast<uint8_t>(value->second.size());
        std::copy(value->second.begin(), value->second.end(), answer.data);
    } else {
        answer.result = UNKNOWN_PARAMETER;
    }
    engine.sendReadResponse(&answer);
    return 0;
}

// A write that expects no answer is always stored. Errors, refused writes and unanswered counts do
// not apply to it. An answered write is checked against errors first, then against refusals keyed
// by id and exact bytes. Otherwise it is stored before the answer is sent.
uint32_t ScriptedDevice::onWriteRequest(const MvpWriteRequestInfo& info)
{
    const uint32_t id = mvp::makeParameterId(info.group, info.index);
    if (!see({true, id, Bytes(info.data, info.data + info.length)})) {
        return 0;
    }
    if (!info.answerExpected) {
        take(id, seen.back().data);
        return 0;
    }
    if (takeOne(unanswered, id)) {
        return 0;
    }
    MvpWriteAnswerArgs answer;
    answer.requesterMvuid = info.requesterMvuid;
    answer.group = info.group;
    answer.index = info.index;
    if (const auto error = errors.find(id); error != errors.end()) {
        answer.result = error->second;
    } else if (const auto refused = refusedWrites.find({id, seen.back().data}); refused != refusedWrites.end()) {
        answer.result = refused->second;
    } else {
        take(id, seen.back().data);
    }
    engine.sendWriteResponse(&answer);
    return 0;
}

// Ids in arrival order, duplicates kept.
std::vector<uint32_t> ScriptedDevice::seenIds() const
{
    std::vector<uint32_t> ids;
    for (const SeenRequest& request : seen) {
        ids.push_back(request.id);
    }
    return ids;
}

std::vector<SeenRequest> ScriptedDevice::seenFor(uint32_t id) const
{
    std::vector<SeenRequest> found;
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(found),
                 [id](const SeenRequest& request) { return request.id == id; });
    return found;
}

// Top 8 bits are the group and the lower 24 the index: 0x02000010 gives group 2, index 0x10. The
// write goes to SERVER_MVUID unasked.
uint32_t ScriptedDevice::sendData(uint32_t id, const Bytes& value)
{
    MvpWriteArgs args;
    args.targetMvuid = SERVER_MVUID;
    args.group = static_cast<uint8_t>(id >> 24);
    args.index = id & 0xFFFFFFu;
    args.length = static_cast<uint8_t>(value.size());
    std::copy(value.begin(), value.end(), args.data);
    return engine.sendData(&args);
}

// Versions are packed with the first number in the top byte: 1u << 24 | 2u << 16 | 3 is
// 0x01020003.
void fillPcInterfaceValues(ScriptedDevice& device)
{
    device.values[STACK_VERSION] = le32(1u << 24 | 5u << 16);
    device.values[CAN_BITRATE] = le32(250000);
    device.values[RADIO_PLUGGED] = {0};
    device.values[HARDWARE_VERSION] = le32(2u << 24);
    device.values[FIRMWARE_VERSION] = le32(1u << 24 | 2u << 16 | 3);
}

// --- SimulatedNetwork --------------------------------------------------------------------------------

SimulatedNetwork::SimulatedNetwork()
    : stack(SERVER_MVUID, 0, false, false, false, [this] { return now + tickOffsetMs; })
{
}

// Only pointers are kept, so the device must stay alive while the network turns.
void SimulatedNetwork::link(ScriptedDevice& device)
{
    device.clock = &now;
    devices.push_back(&device);
}

// A device that was never moved sits on LINK_PORT (see portOf).
void SimulatedNetwork::moveToPort(const ScriptedDevice& device, uint8_t port)
{
    ports[&device] = port;
}

// Also calls onRestart on the linked device, if set. Returns how many queued answers were thrown
// away, or 0 when none were queued.
size_t SimulatedNetwork::dropLateFrames(const ScriptedDevice& device)
{
    for (ScriptedDevice* linked : devices) {
        if (linked == &device && linked->onRestart) {
            linked->onRestart();
        }
    }
    const auto found = delayed.find(&device);
    if (found == delayed.end()) {
        return 0;
    }
    const size_t dropped = found->second.size();
    found->second.clear();
    return dropped;
}

uint8_t SimulatedNetwork::portOf(const ScriptedDevice& device) const
{
    const auto found = ports.find(&device);
    return found == ports.end() ? LINK_PORT : found->second;
}

// This mark holds for one use: the next confirmation that is delivered clears it and mutes the
// device from then on.
void SimulatedNetwork::muteAfterNextConfirmation(ScriptedDevice& device)
{
    muteAfterConfirmation.insert(&device);
}

void SimulatedNetwork::turn()
{
    // The clock moves first, so everything in this turn happens at the new time.
    now += STEP_MS;
    stack.process();

    // Every port is emptied each turn, as a link sends what it is given: a frame on a port no device is
    // on is lost, and does not reach a device that moves there later (a stale address assignment would
    // hide its restart).
    MvpFrame frame;
    for (uint8_t port = 0; port < MVP_PORT_COUNT; ++port) {
        while (stack.getEngine().popTransmitFrame(frame, port) == MVP_OK) {
            // Each device on the port gets a fresh copy, so one frame can reach several devices.
            for (ScriptedDevice* device : devices) {
                if (portOf(*device) == port) {
                    MvpFrame copy = frame;
                    device->engine.receiveFrame(copy, LINK_PORT);
                }
            }
        }
    }
    // For each device: let its engine run, release the queued answers now due (the queue is
    // ordered by due time), then route its new frames.
    for (ScriptedDevice* device : devices) {
        device->engine.process(STEP_MS);
        const uint8_t port = portOf(*device);
        std::deque<DelayedAnswer>& late = delayed[device];
        while (!late.empty() && late.front().due <= now) {
            stack.getEngine().receiveFrame(late.front().frame, late.front().port);
            late.pop_front();
        }
        while (device->engine.popTransmitFrame(frame, LINK_PORT) == MVP_OK) {
            // A muted device's frames are taken from the engine and thrown away.
            if (muted.count(device) != 0) {
                continue;
            }
            FrameFate fate;
            // Management frames skip answerDelayMs and fateOf and keep the default FrameFate.
            if (frame.type != MVP_T_MANAGEMENT) {
                fate.delayMs = device->answerDelayMs;
                if (fateOf) {
                    fate = fateOf(*device, frame);
                }
            }
            // The extra copy follows the answer later: with now 100, delay 20 and extra 50 it is
            // due at 170. Inserting it before the first entry due later keeps entries with equal
            // due times in arrival order.
            if (fate.extraCopyAfterMs != 0) {
                const uint32_t due = now + fate.delayMs + fate.extraCopyAfterMs;
                const auto after = std::find_if(late.begin(), late.end(),
                                                [due](const DelayedAnswer& waiting) { return waiting.due > due; });
                late.insert(after, DelayedAnswer{due, frame, port});
            }
            // Delayed copies skip the confirmation check below, so a delayed confirmation never
            // triggers muting.
            if (fate.delayMs != 0) {
                const uint32_t due = now + fate.delayMs;
                const auto after = std::find_if(late.begin(), late.end(),
                                                [due](const DelayedAnswer& waiting) { return waiting.due > due; });
                late.insert(after, fate.copies, DelayedAnswer{due, frame, port});
                continue;
            }
            for (uint32_t copy = 0; copy < fate.copies; ++copy) {
                MvpFrame delivered = frame;
                stack.getEngine().receiveFrame(delivered, port);
            }
            // A dropped frame (0 copies) does not count as a confirmation.
            if (fate.copies == 0) {
                continue;
            }
            if (isAddressConfirmation(frame) && muteAfterConfirmation.erase(device) != 0) {
                muted.insert(device);
            }
        }
    }
}

// done is checked before every turn and once more after the last, so it returns true without
// turning if done already holds.
bool SimulatedNetwork::runUntil(const std::function<bool()>& done, int maxTurns)
{
    for (int i = 0; i < maxTurns; ++i) {
        if (done()) {
            return true;
        }
        turn();
    }
    return done();
}

// Turns round up: a time that is not a multiple of STEP_MS still gets a whole last turn, and 0 ms
// runs none.
void SimulatedNetwork::runFor(uint32_t ms)
{
    for (uint32_t elapsed = 0; elapsed < ms; elapsed += STEP_MS) {
        turn();
    }
}

// Connected means the stack's registry knows the mvuid and its proxy has no requests pending.
bool SimulatedNetwork::connect(ScriptedDevice& device)
{
    link(device);
    return runUntil([&] {
        const MvpDevice* found = proxy(device);
        return found != nullptr && found->getRequests().empty();
    });
}

MvpDevice* SimulatedNetwork::proxy(const ScriptedDevice& device) const
{
    return registry().findDevice(device.mvuid);
}

// Counts reads of `asked` during `ms` and the shortest gap between them. It then waits for one
// more read, calls becomeReady and measures the time until ready holds, allowing 10000 ms worth of
// turns. If no further read comes, or ready never holds, readyAfterMs stays empty.
NotReadyPolling pollWhileNotReady(SimulatedNetwork& network, const ScriptedDevice& device, uint32_t asked,
                                  uint32_t ms, const std::function<void()>& becomeReady,
                                  const std::function<bool()>& ready)
{
    NotReadyPolling polling;
    const size_t before = device.seenFor(asked).size();
    const size_t seenBefore = device.seen.size();
    network.runFor(ms);
    polling.reads = device.seenFor(asked).size() - before;
    std::optional<uint32_t> previous;
    for (size_t i = seenBefore; i < device.seen.size(); ++i) {
        // Writes and other ids are skipped. Reads at 100, 350 and 500 give gaps of 250 and 150, so
        // the shortest is 150.
        if (device.seen[i].write || device.seen[i].id != asked) {
            continue;
        }
        if (previous) {
            const uint32_t gap = device.seenAtMs[i] - *previous;
            polling.shortestGapMs = std::min(polling.shortestGapMs.value_or(gap), gap);
        }
        previous = device.seenAtMs[i];
    }

    const size_t seen = device.seenFor(asked).size();
    // Waiting for a fresh read means becomeReady takes effect at a known point of the polling
    // cycle.
    if (!network.runUntil([&] { return device.seenFor(asked).size() > seen; })) {
        return polling;
    }
    becomeReady();
    const uint32_t readyAt = network.now;
    if (network.runUntil(ready, static_cast<int>(10000 / SimulatedNetwork::STEP_MS))) {
        polling.readyAfterMs = network.now - readyAt;
    }
    return polling;
}

}  // namespace device_test
