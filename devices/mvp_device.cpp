#include "devices/mvp_device.h"

#include <algorithm>
#include <utility>

#include "devices/mvuid.h"
#include "protocol/console_log.h"
#include "protocol/morvik_com.h"
#include "protocol/time.h"

namespace {

constexpr uint32_t commonId(uint32_t index)
{
    return mvp::makeParameterId(0x00, index);
}

}  // namespace

MvpDevice::MvpDevice(uint32_t mvuid, MorvikComCpp& engine)
    : engine(engine),
      mvuid(mvuid),
      queueClock([] { return steadyMicros() / 1000; }),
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
    queueFirstReads();
}

MvpDevice::~MvpDevice()
{
    for (const std::weak_ptr<MvpWriteOutcome>& kept : clientOutcomes) {
        if (const MvpOutcome outcome = kept.lock(); outcome && !outcome->done) {
            outcome->fail(MVP_NO_NODE);
            outcome->done = true;
        }
    }
    logDeviceDisconnected(getMvuidText());
}

void MvpDevice::setUpAgain()
{
    queueFirstReads();
}

void MvpDevice::queueFirstReads()
{
    queueRead(stackVersion);
    readRadioState();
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

std::optional<uint64_t> MvpDevice::msUntilNextStep() const
{
    if (requests.empty() || requests.front().sent) {
        return std::nullopt;  // one request in flight; nothing moves until it completes
    }
    const std::optional<uint64_t>& notBefore = requests.front().notBeforeMs;
    if (!notBefore) {
        return 0;
    }
    const uint64_t now = queueClock();
    if (now >= *notBefore || firstNotPaced() != requests.end()) {
        return 0;  // due, or a request that is not paced steps past it now
    }
    return *notBefore - now;
}

std::deque<MvpRequest>::const_iterator MvpDevice::firstNotPaced() const
{
    return std::find_if(requests.begin(), requests.end(),
                        [](const MvpRequest& request) { return !request.notBeforeMs; });
}

void MvpDevice::setQueueClock(QueueClock clock)
{
    queueClock = std::move(clock);
}

void MvpDevice::process()
{
    if (msUntilNextStep() != 0) {
        return;
    }
    if (const std::optional<uint64_t>& notBefore = requests.front().notBeforeMs;
        notBefore && queueClock() < *notBefore) {
        // A paced read whose time has not come steps aside: the first request that is not paced goes
        // now, the others keep their order. Sending the read early instead would poll a device that is
        // not ready as often as others queue requests for it.
        const auto passing = requests.begin() + (firstNotPaced() - requests.cbegin());
        std::rotate(requests.begin(), passing, std::next(passing));
    }
    MvpRequest& head = requests.front();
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
        if (head.prepare) {
            // Taken out first: it runs once. What it queues goes behind (a deque keeps the head in place).
            const MvpRequest::Prepare prepare = std::move(head.prepare);
            head.prepare = nullptr;
            prepare(head);
        }
        head.sent = true;
        if (const uint32_t code =
                transmitWrite(*head.parameter, head.payload.data(), head.acknowledged, head.changesByItself);
            code != MVP_OK) {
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
    // Callbacks run while the head is still queued; what they queue goes behind everything else, but
    // what they queue behind the head takes its place, in the order they queued it.
    struct RemoveHead {
        std::deque<MvpRequest>& queue;
        std::vector<MvpRequest>& next;
        ~RemoveHead()
        {
            queue.pop_front();
            std::vector<MvpRequest> steps = std::exchange(next, {});
            for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
                queue.push_front(std::move(*step));
            }
        }
    } removeHead{requests, behindHead};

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

void MvpDevice::queueReadPaced(mvp::ParameterBase& parameter, MvpRequest::Done done, MvpRequest::Failed failed)
{
    MvpRequest request = MvpRequest::makeRead(parameter, std::move(done), std::move(failed));
    request.notBeforeMs = queueClock() + READ_PACE_MS;
    requests.push_back(std::move(request));
}

void MvpDevice::dropQueuedReads(const mvp::ParameterBase& parameter)
{
    std::erase_if(requests, [&parameter](const MvpRequest& request) {
        return request.kind == MvpRequest::Kind::read && !request.sent && request.parameter == &parameter;
    });
}

void MvpDevice::queueCall(MvpRequest::Done callable)
{
    requests.push_back(MvpRequest::makeCall(std::move(callable)));
}

void MvpDevice::queueRequest(MvpRequest request)
{
    requests.push_back(std::move(request));
}

void MvpDevice::queueBehindHead(MvpRequest request)
{
    behindHead.push_back(std::move(request));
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
    // values asked for are held until then, so the running read's answers cannot replace them.
    openBatch(busy);
    for (mvp::ParameterBase* parameter : parameters) {
        queueRequest(heldWrites.makeWrite(*parameter, asked, outcome));
    }
    closeBatchWhenThrough(busy);
}

void MvpDevice::queueDone(const MvpOutcome& outcome, std::vector<const mvp::ParameterBase*> shown)
{
    queueCall([outcome, shown = std::move(shown)] {
        for (const mvp::ParameterBase* parameter : shown) {
            outcome->left.take(*parameter);
        }
        outcome->done = true;
    });
}

void MvpDevice::endWithProxy(const MvpOutcome& outcome)
{
    // Those through or no longer held by anyone go first, so that the list stays as short as the queue.
    std::erase_if(clientOutcomes, [](const std::weak_ptr<MvpWriteOutcome>& kept) {
        const MvpOutcome held = kept.lock();
        return !held || held->done;
    });
    clientOutcomes.push_back(outcome);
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

uint32_t MvpDevice::transmitWrite(const mvp::ParameterBase& parameter, const uint8_t* bytes, bool acknowledged,
                                 bool changesByItself)
{
    MvpWriteArgs args;
    args.targetMvuid = mvuid;
    args.targetGroup = 0;
    args.group = parameter.getGroup();
    args.index = parameter.getIndex();
    args.length = std::min<uint8_t>(parameter.getSize(), MVP_MAX_DATA);
    if (bytes != nullptr) {
        std::copy_n(bytes, args.length, args.data);
    }
    args.answerTimeoutMs = acknowledged ? answerTimeoutMs : 0;
    args.answerCount = acknowledged ? 1 : 0;
    args.changesByItself = changesByItself ? 1 : 0;
    return engine.sendWriteRequest(&args);
}

uint32_t MvpDevice::sendWrite(const mvp::ParameterBase& parameter, const uint8_t* bytes, bool acknowledged,
                              MvpRequest::Failed failed, uint32_t resends)
{
    // Each one waiting holds an engine slot: a device that stays silent must not take them all.
    uint32_t code = acknowledged && directWrites.size() >= MAX_DIRECT_WRITES
                        ? static_cast<uint32_t>(MVP_NO_FREE_SLOT)
                        : transmitWrite(parameter, bytes, acknowledged);
    if (code != MVP_OK) {
        if (failed) {
            failed(code);
        }
        return code;
    }
    if (acknowledged) {
        DirectWrite& write = directWrites.emplace_back();
        write.id = parameter.getId();
        write.length = std::min<uint8_t>(parameter.getSize(), MVP_MAX_DATA);
        if (bytes != nullptr) {
            std::copy_n(bytes, write.length, write.bytes.begin());
        }
        write.resendsLeft = std::min(resends, DIRECT_RESENDS);
        write.failed = std::move(failed);
    }
    return code;
}

void MvpDevice::endDirectResends()
{
    for (DirectWrite& write : directWrites) {
        write.resendsLeft = 0;
    }
}

void MvpDevice::onDataReceived(const MvpWriteRequestInfo& info)
{
    if (info.requesterMvuid != mvuid) {
        return;
    }
    getParameter(mvp::makeParameterId(info.group, info.index)).receive(info.group, info.index, info.data, info.length);
}

// The engine hands back the bytes that were written, on success and on a time-out: they tell the
// head's outcome from that of a write past the queue, and the local value becomes the written one.
void MvpDevice::onWriteResponse(const MvpResponseInfo& info)
{
    if (info.responderMvuid != mvuid) {
        return;
    }
    const uint32_t id = mvp::makeParameterId(info.group, info.index);
    mvp::ParameterBase& parameter = getParameter(id);
    if (isHeadOutcome(MvpRequest::Kind::write, id, info)) {
        handleHeadOutcome(parameter, info);
    } else if (const auto write = findDirectWrite(id, info); write != directWrites.end()) {
        handleDirectOutcome(parameter, write, info);
    } else if (info.error == MVP_OK) {
        parameter.receive(info.group, info.index, info.data, info.length);
    }
}

void MvpDevice::onReadResponse(const MvpResponseInfo& info)
{
    if (info.responderMvuid != mvuid) {
        return;
    }
    const uint32_t id = mvp::makeParameterId(info.group, info.index);
    mvp::ParameterBase& parameter = getParameter(id);
    if (isHeadOutcome(MvpRequest::Kind::read, id, info)) {
        handleHeadOutcome(parameter, info);
    } else if (info.error == MVP_OK) {
        parameter.receive(info.group, info.index, info.data, info.length);
    }
}

bool MvpDevice::isHeadOutcome(MvpRequest::Kind kind, uint32_t id, const MvpResponseInfo& info) const
{
    if (requests.empty()) {
        return false;
    }
    const MvpRequest& head = requests.front();
    if (!head.sent || head.kind != kind || head.parameter == nullptr || head.parameter->getId() != id) {
        return false;
    }
    if (kind != MvpRequest::Kind::write) {
        return true;
    }
    // Every outcome of a write, an error answer's too, reports the bytes that were sent.
    const uint8_t size = std::min<uint8_t>(head.parameter->getSize(), MVP_MAX_DATA);
    return info.length == size && std::equal(info.data, info.data + size, head.payload.begin());
}

// The answer stores its value and completes the head; a time-out re-sends it without limit (only a
// refused send ends it); any other code completes the head with it.
void MvpDevice::handleHeadOutcome(mvp::ParameterBase& parameter, const MvpResponseInfo& info)
{
    switch (info.error) {
    case MVP_OK:
        parameter.receive(info.group, info.index, info.data, info.length);
        finishHead(MVP_OK);
        return;
    case MVP_TIMEOUT: {
        const MvpRequest& head = requests.front();
        if (head.kind == MvpRequest::Kind::write && !head.sendAgainOnTimeout) {
            finishHead(MVP_TIMEOUT);
            return;
        }
        const uint32_t code = head.kind == MvpRequest::Kind::read
                                  ? sendRead(parameter)
                                  : transmitWrite(parameter, head.payload.data(), true, head.changesByItself);
        if (code != MVP_OK) {
            finishHead(code);
        }
        return;
    }
    default:
        finishHead(info.error);
        return;
    }
}

std::deque<MvpDevice::DirectWrite>::iterator MvpDevice::findDirectWrite(uint32_t id, const MvpResponseInfo& info)
{
    return std::find_if(directWrites.begin(), directWrites.end(), [&](const DirectWrite& write) {
        return write.id == id && info.length == write.length &&
               std::equal(info.data, info.data + info.length, write.bytes.begin());
    });
}

void MvpDevice::handleDirectOutcome(mvp::ParameterBase& parameter, std::deque<DirectWrite>::iterator write,
                                    const MvpResponseInfo& info)
{
    uint32_t code = info.error;
    if (code == MVP_TIMEOUT && write->resendsLeft > 0) {
        --write->resendsLeft;
        code = transmitWrite(parameter, write->bytes.data(), true);
        if (code == MVP_OK) {
            return;  // waits for the re-sent write's outcome
        }
    }
    // Taken out before anything runs: the callback may send another write past the queue.
    const MvpRequest::Failed failed = std::move(write->failed);
    directWrites.erase(write);
    if (code == MVP_OK) {
        parameter.receive(info.group, info.index, info.data, info.length);
    } else if (failed) {
        failed(code);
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
    queueRadioStateRead({}, false);
}

void MvpDevice::queueRadioStateRead(MvpRequest::Done whenThrough, bool unbroken)
{
    ++radioBusy;
    const auto end = [this, whenThrough = std::move(whenThrough)] {
        --radioBusy;
        if (whenThrough) {
            whenThrough();
        }
    };
    // The steps that depend on an answer are queued by its callback, at the back or right behind it.
    const auto queueStep = [this, unbroken](MvpRequest step) {
        if (unbroken) {
            queueBehindHead(std::move(step));
        } else {
            queueRequest(std::move(step));
        }
    };
    queueRead(canBitrate);
    queueRead(
        radioPlugged,
        [this, end, queueStep] {
            if (radioPlugged.value != RADIO_PLUGGED) {
                end();
                return;
            }
            queueStep(MvpRequest::makeRead(
                radioState,
                [this, end, queueStep] {
                    if (radioState.value == 1) {
                        queueStep(MvpRequest::makeRead(radio.radioChannel));
                        queueStep(MvpRequest::makeRead(radio.radioNetworkId));
                        queueStep(MvpRequest::makeRead(radio.radioPowerLevel));
                    }
                    queueStep(MvpRequest::makeCall(end));
                },
                [this, end](mvp_error_t) {
                    radioState.setValue(0);
                    end();
                }));
        },
        [this, end](mvp_error_t) {
            radioPlugged.setValue(RADIO_PLUGGED_UNKNOWN);
            end();
        });
}

MvpOutcome MvpDevice::setInterface(const InterfaceSettings& settings)
{
    auto outcome = std::make_shared<MvpWriteOutcome>();
    endWithProxy(outcome);
    ++interfaceBusy;
    MvpAskedValues asked;
    if (settings.canBitrate) {
        asked.set(canBitrate, *settings.canBitrate);
    }
    if (settings.radioOn) {
        asked.set(radioState, static_cast<uint8_t>(*settings.radioOn ? 1 : 0));
    }
    if (settings.radioChannel) {
        asked.set(radio.radioChannel, *settings.radioChannel);
    }
    if (settings.radioNetworkId) {
        asked.set(radio.radioNetworkId, *settings.radioNetworkId);
    }
    for (mvp::ParameterBase* parameter : std::initializer_list<mvp::ParameterBase*>{
             &canBitrate, &radioState, &radio.radioChannel, &radio.radioNetworkId}) {
        queueHeldWrite(*parameter, asked, outcome);
    }
    // Its own read-back, also while another runs, with no other request's step between it and these
    // writes: what it reads is what they left, and the outcome keeps it, whatever is queued behind.
    queueRadioStateRead(
        [this, outcome] {
            --interfaceBusy;
            for (const mvp::ParameterBase* parameter : std::initializer_list<const mvp::ParameterBase*>{
                     &canBitrate, &radioPlugged, &radioState, &radio.radioChannel, &radio.radioNetworkId}) {
                outcome->left.take(*parameter);
            }
            outcome->done = true;
        },
        true);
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
