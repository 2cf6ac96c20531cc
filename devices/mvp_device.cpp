#include "devices/mvp_device.h"

#include <algorithm>
#include <utility>

#include "devices/mvuid.h"
#include "protocol/console_log.h"
#include "protocol/morvik_com.h"

namespace {

constexpr uint32_t commonId(uint32_t index)
{
    return mvp::makeParameterId(0x00, index);
}

}  // namespace

MvpDevice::MvpDevice(uint32_t mvuid, MorvikComCpp& engine)
    : engine(engine),
      mvuid(mvuid),
      error(commonId(0x00), "error"),
      stackVersion(commonId(0x02), "stackVersion"),
      canBitrate(commonId(0x03), "canBitrate"),
      radioPlugged(commonId(0x04), "radioPlugged"),
      radioState(commonId(0x05), "radioState"),
      multicastGroup(commonId(0x06), "multicastGroup"),
      radio(requests, heldWrites),
      flashCounter(mvp::makeParameterId(0x09, 0x00), "Flash Counter")
{
    initLogging();
    error.setValue(0);
    logDeviceConnected(getMvuidText());
    queueRead(stackVersion);
    readRadioState();
}

MvpDevice::~MvpDevice()
{
    logDeviceDisconnected(getMvuidText());
}

mvp::ParameterBase& MvpDevice::getParameter(uint32_t id)
{
    if (mvp::ParameterBase* inRadioBlock = radio.getParameter(id)) {
        return *inRadioBlock;
    }
    switch (id) {
    case commonId(0x00):
        return error;
    case commonId(0x02):
        return stackVersion;
    case commonId(0x03):
        return canBitrate;
    case commonId(0x04):
        return radioPlugged;
    case commonId(0x05):
        return radioState;
    case commonId(0x06):
        return multicastGroup;
    case mvp::makeParameterId(0x09, 0x00):
        return flashCounter;
    default:
        throw "Parameter Unknown";
    }
}

// --- queue -------------------------------------------------------------------------------------------

void MvpDevice::process()
{
    if (requests.empty()) {
        return;
    }
    MvpRequest& head = requests.front();
    if (head.sent) {
        return;  // one request in flight; nothing moves until it completes
    }
    switch (head.kind) {
    case MvpRequest::Kind::read: {
        head.sent = true;
        // A refused send has no answer or time-out to come: it completes now with the engine's code.
        if (const uint32_t code = sendRead(*head.parameter); code != MVP_OK) {
            finishHead(code);
        }
        return;
    }
    case MvpRequest::Kind::write: {
        if (head.outcome && head.outcome->withdrawn) {
            requests.pop_front();  // its request was answered already; the hold goes with it
            return;
        }
        head.sent = true;
        if (const uint32_t code = sendWrite(*head.parameter, head.payload.data(), head.acknowledged); code != MVP_OK) {
            finishHead(code);
        } else if (!head.acknowledged) {
            if (head.hold) {
                // No answer will bring it back: a client's value is the parameter's once it went out.
                head.parameter->setRaw(head.payload.data(), head.parameter->getSize());
            }
            finishHead(MVP_OK);
        }
        return;
    }
    case MvpRequest::Kind::call:
        finishHead(MVP_OK);
        return;
    }
}

void MvpDevice::finishHead(mvp_error_t code)
{
    // Callbacks run while the head is still queued; what they queue goes behind everything else.
    struct RemoveHead {
        std::deque<MvpRequest>& queue;
        ~RemoveHead() { queue.pop_front(); }
    } removeHead{requests};

    MvpRequest& head = requests.front();
    if (code != MVP_OK && head.outcome) {
        head.outcome->fail(code);
    }
    if (code != MVP_OK) {
        if (head.failed) {
            head.failed(code);
        }
    } else if (head.done) {
        head.done();
    }
}

void MvpDevice::completeRequest(uint32_t id, mvp_error_t code)
{
    if (requests.empty()) {
        return;
    }
    const MvpRequest& head = requests.front();
    if (head.sent && head.parameter != nullptr && head.parameter->getId() == id) {
        finishHead(code);
    }
}

void MvpDevice::queueRead(mvp::ParameterBase& parameter)
{
    requests.push_back(MvpRequest::makeRead(parameter));
}

void MvpDevice::queueRead(mvp::ParameterBase& parameter, MvpRequest::Done done, MvpRequest::Failed failed)
{
    requests.push_back(MvpRequest::makeRead(parameter, std::move(done), std::move(failed)));
}

void MvpDevice::queueWrite(mvp::ParameterBase& parameter, uint32_t value, MvpRequest::Done done,
                           MvpRequest::Failed failed)
{
    requests.push_back(MvpRequest::makeWrite(parameter, value, std::move(done), std::move(failed)));
}

void MvpDevice::queueCall(MvpRequest::Done callable)
{
    requests.push_back(MvpRequest::makeCall(std::move(callable)));
}

void MvpDevice::queueRequest(MvpRequest request)
{
    requests.push_back(std::move(request));
}

void MvpDevice::queueReadAll(const std::vector<mvp::ParameterBase*>& parameters, bool& busy)
{
    if (busy) {
        return;
    }
    openBatch(busy);
    for (mvp::ParameterBase* parameter : parameters) {
        queueRead(*parameter);
    }
    closeBatchWhenThrough(busy);
}

void MvpDevice::queueWriteAll(const std::vector<mvp::ParameterBase*>& parameters, bool& busy,
                              const MvpAskedValues& asked, const MvpOutcome& outcome)
{
    // Queued also while the list is busy: the writes go out behind the running read or write, and the
    // values they carry are held until then, so the running read's answers cannot replace them.
    openBatch(busy);
    for (mvp::ParameterBase* parameter : parameters) {
        queueRequest(heldWrites.makeWrite(*parameter, asked, outcome));
    }
    closeBatchWhenThrough(busy);
}

void MvpDevice::queueDone(const MvpOutcome& outcome)
{
    queueCall([outcome] { outcome->done = true; });
}

void MvpDevice::withdraw(MvpWriteOutcome& outcome, mvp_error_t code)
{
    outcome.withdrawn = true;
    outcome.fail(code);
}

void MvpDevice::openBatch(bool& busy)
{
    busy = true;
    ++openBatches[&busy];
}

// A list may hold a read and a write-back queued behind it: it stays busy until the last is through.
void MvpDevice::closeBatchWhenThrough(bool& busy)
{
    queueCall([this, &busy] {
        const auto open = openBatches.find(&busy);
        if (open == openBatches.end() || --open->second == 0) {
            busy = false;
            if (open != openBatches.end()) {
                openBatches.erase(open);
            }
        }
    });
}

// --- engine ------------------------------------------------------------------------------------------

uint32_t MvpDevice::sendRead(const mvp::ParameterBase& parameter)
{
    MvpReadArgs args;
    args.targetMvuid = mvuid;
    args.targetGroup = 0;
    args.group = parameter.getGroup();
    args.index = parameter.getIndex();
    args.answerTimeoutMs = answerTimeoutMs;
    args.answerCount = 1;
    return engine.sendReadRequest(&args);
}

uint32_t MvpDevice::sendWrite(const mvp::ParameterBase& parameter, const uint8_t* bytes, bool acknowledged)
{
    MvpWriteArgs args;
    args.targetMvuid = mvuid;
    args.targetGroup = 0;
    args.group = parameter.getGroup();
    args.index = parameter.getIndex();
    args.length = std::min<uint8_t>(parameter.getSize(), MVP_MAX_DATA);
    std::copy_n(bytes, args.length, args.data);
    args.answerTimeoutMs = acknowledged ? answerTimeoutMs : 0;
    args.answerCount = acknowledged ? 1 : 0;
    return engine.sendWriteRequest(&args);
}

void MvpDevice::onDataReceived(const MvpWriteRequestInfo& info)
{
    if (info.requesterMvuid != mvuid) {
        return;
    }
    getParameter(mvp::makeParameterId(info.group, info.index)).receive(info.group, info.index, info.data, info.length);
}

void MvpDevice::onWriteResponse(const MvpResponseInfo& info)
{
    // The engine hands back the bytes that were written: on success the local value becomes the
    // written one, and a time-out sends the request again with its own bytes.
    handleResponse(info, [this, &info](const mvp::ParameterBase& parameter) {
        return sendWrite(parameter, info.data, true);
    });
}

void MvpDevice::onReadResponse(const MvpResponseInfo& info)
{
    handleResponse(info, [this](const mvp::ParameterBase& parameter) { return sendRead(parameter); });
}

// The answer stores its value and completes the head; a time-out re-sends without limit (only a
// refused send ends the request); any other code completes the head with it.
void MvpDevice::handleResponse(const MvpResponseInfo& info,
                               const std::function<uint32_t(const mvp::ParameterBase&)>& resend)
{
    if (info.responderMvuid != mvuid) {
        return;
    }
    const uint32_t id = mvp::makeParameterId(info.group, info.index);
    mvp::ParameterBase& parameter = getParameter(id);
    switch (info.error) {
    case MVP_OK:
        parameter.receive(info.group, info.index, info.data, info.length);
        completeRequest(id, MVP_OK);
        return;
    case MVP_TIMEOUT:
        if (const uint32_t code = resend(parameter); code != MVP_OK) {
            completeRequest(id, code);
        }
        return;
    default:
        completeRequest(id, info.error);
        return;
    }
}

// --- identity ----------------------------------------------------------------------------------------

std::string MvpDevice::getModelName() const
{
    return "unknown model";
}

std::string MvpDevice::getClassName() const
{
    return "unknown class";
}

std::string MvpDevice::getMvuidText() const
{
    return formatMvuid(mvuid);
}

std::string MvpDevice::getStackVersionText() const
{
    return packedVersionToString(stackVersion.value);
}

// --- radio and interface -----------------------------------------------------------------------------

void MvpDevice::readRadioState()
{
    if (radioBusy != 0) {
        return;
    }
    queueRadioStateRead({});
}

void MvpDevice::queueRadioStateRead(MvpRequest::Done whenThrough)
{
    ++radioBusy;
    const auto end = [this, whenThrough = std::move(whenThrough)] {
        --radioBusy;
        if (whenThrough) {
            whenThrough();
        }
    };
    queueRead(canBitrate);
    queueRead(
        radioPlugged,
        [this, end] {
            if (radioPlugged.value != RADIO_PLUGGED) {
                end();
                return;
            }
            queueRead(
                radioState,
                [this, end] {
                    if (radioState.value == 1) {
                        queueRead(radio.radioChannel);
                        queueRead(radio.radioNetworkId);
                        queueRead(radio.radioPowerLevel);
                    }
                    queueCall(end);
                },
                [this, end](mvp_error_t) {
                    radioState.setValue(0);
                    end();
                });
        },
        [this, end](mvp_error_t) {
            radioPlugged.setValue(RADIO_PLUGGED_UNKNOWN);
            end();
        });
}

MvpDevice::InterfaceSettings MvpDevice::wantedInterface() const
{
    return {heldWrites.wanted(canBitrate), heldWrites.wanted(radioState) == 1, heldWrites.wanted(radio.radioChannel),
            heldWrites.wanted(radio.radioNetworkId)};
}

MvpOutcome MvpDevice::setInterface(const InterfaceSettings& settings)
{
    auto outcome = std::make_shared<MvpWriteOutcome>();
    ++interfaceBusy;
    queueHeldWrite(canBitrate, settings.canBitrate, outcome);
    queueHeldWrite(radioState, static_cast<uint8_t>(settings.radioOn ? 1 : 0), outcome);
    queueHeldWrite(radio.radioChannel, settings.radioChannel, outcome);
    queueHeldWrite(radio.radioNetworkId, settings.radioNetworkId, outcome);
    // Its own read-back, also while another runs: the answer shows what the device holds after these
    // writes (a value another request still waits to write stays held apart).
    queueRadioStateRead([this, outcome] {
        --interfaceBusy;
        outcome->done = true;
    });
    return outcome;
}

void MvpDevice::checkRadio()
{
    queueWrite(radioPlugged, RADIO_PLUGGED);
    queueWrite(radioState, 1);
    queueWrite(flashCounter, 1);
}

void MvpDevice::setRadioToMvUart()
{
    queueWrite(radioPlugged, RADIO_MV_UART);
    queueWrite(radioState, 0);
    queueWrite(flashCounter, 1);
}
