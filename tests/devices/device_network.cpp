#include "device_network.h"

#include <algorithm>

namespace device_test {

namespace {

constexpr mvp_error_t UNKNOWN_PARAMETER = 10;

}  // namespace

ScriptedDevice::ScriptedDevice(uint32_t mvuid) : engine(mvuid, this), mvuid(mvuid) {}

bool ScriptedDevice::takeOne(std::map<uint32_t, int>& counts, uint32_t id)
{
    const auto found = counts.find(id);
    if (found == counts.end() || found->second <= 0) {
        return false;
    }
    --found->second;
    return true;
}

uint32_t ScriptedDevice::onReadRequest(const MvpReadRequestInfo& info)
{
    const uint32_t id = mvp::makeParameterId(info.group, info.index);
    if (takeOne(lost, id)) {
        return 0;
    }
    seen.push_back({false, id, {}});
    if (takeOne(unanswered, id)) {
        return 0;
    }
    MvpReadAnswerArgs answer;
    answer.requesterMvuid = info.requesterMvuid;
    answer.group = info.group;
    answer.index = info.index;
    if (const auto error = errors.find(id); error != errors.end()) {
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

uint32_t ScriptedDevice::onWriteRequest(const MvpWriteRequestInfo& info)
{
    const uint32_t id = mvp::makeParameterId(info.group, info.index);
    if (takeOne(lost, id)) {
        return 0;
    }
    seen.push_back({true, id, Bytes(info.data, info.data + info.length)});
    if (!info.answerExpected) {
        values[id] = seen.back().data;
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
        values[id] = seen.back().data;
    }
    engine.sendWriteResponse(&answer);
    return 0;
}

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
    : stack(SERVER_MVUID, 0, false, false, false, [this] { return now; })
{
}

void SimulatedNetwork::link(ScriptedDevice& device)
{
    devices.push_back(&device);
}

void SimulatedNetwork::muteAfterNextConfirmation(ScriptedDevice& device)
{
    muteAfterConfirmation.insert(&device);
}

void SimulatedNetwork::turn()
{
    now += STEP_MS;
    stack.process();

    MvpFrame frame;
    while (stack.getEngine().popTransmitFrame(frame, LINK_PORT) == MVP_OK) {
        for (ScriptedDevice* device : devices) {
            MvpFrame copy = frame;
            device->engine.receiveFrame(copy, LINK_PORT);
        }
    }
    for (ScriptedDevice* device : devices) {
        device->engine.process(STEP_MS);
        std::deque<DelayedAnswer>& late = delayed[device];
        while (!late.empty() && late.front().due <= now) {
            stack.getEngine().receiveFrame(late.front().frame, LINK_PORT);
            late.pop_front();
        }
        while (device->engine.popTransmitFrame(frame, LINK_PORT) == MVP_OK) {
            if (muted.count(device) != 0) {
                continue;
            }
            if (device->answerDelayMs != 0 && frame.type != MVP_T_MANAGEMENT) {
                late.push_back({now + device->answerDelayMs, frame});
                continue;
            }
            stack.getEngine().receiveFrame(frame, LINK_PORT);
            if (isAddressConfirmation(frame) && muteAfterConfirmation.erase(device) != 0) {
                muted.insert(device);
            }
        }
    }
}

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

void SimulatedNetwork::runFor(uint32_t ms)
{
    for (uint32_t elapsed = 0; elapsed < ms; elapsed += STEP_MS) {
        turn();
    }
}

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

}  // namespace device_test
