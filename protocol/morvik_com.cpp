// Frames, rings, ports and transactions of MorvikComCpp. Network management is in
// morvik_com_management.cpp.

#include <algorithm>

#include "protocol/morvik_com.h"

namespace {

constexpr uint32_t MAX_INDEX = 0xFFFFFF;
constexpr uint8_t MAX_GROUP_ADDRESS = 16;
constexpr uint8_t ERROR_ANSWER_LENGTH = 5;  // answered type + code, before the index bytes

bool isByGroupType(uint8_t type) { return type >= MVP_T_GROUP_READ && type <= MVP_T_GROUP_DATA_NA; }
bool isByMvuidType(uint8_t type) { return type >= MVP_T_READ && type <= MVP_T_DATA_NA; }
bool isRequestType(uint8_t type) { return isByGroupType(type) || isByMvuidType(type); }
bool isAnswerType(uint8_t type) {
    return (type >= MVP_T_GROUP_READ_ANSWER && type <= MVP_T_GROUP_DATA_ANSWER) ||
           (type >= MVP_T_READ_ANSWER && type <= MVP_T_ERROR_ANSWER);
}
bool isNoAnswerType(uint8_t type) {
    return type == MVP_T_GROUP_WRITE_NA || type == MVP_T_GROUP_DATA_NA || type == MVP_T_WRITE_NA ||
           type == MVP_T_DATA_NA;
}

// Everything later steps read lies inside `length`; a frame that breaks this is dropped whole.
bool isWellFormed(const MvpFrame& frame) {
    if (frame.length > MVP_MAX_DATA) return false;
    if (frame.type == MVP_T_MANAGEMENT) return true;  // its index-length field carries period bits
    if (frame.indexLength > 3 || frame.indexLength > frame.length) return false;
    if (frame.type == MVP_T_ERROR_ANSWER && frame.length - frame.indexLength < ERROR_ANSWER_LENGTH) return false;
    return true;
}

// Two transmissions the device answers alike: same type, parameter (in the key) and bytes.
bool sameRequest(const MvpFrame& a, const MvpFrame& b) {
    if (a.type != b.type || a.length != b.length) return false;
    for (uint8_t i = 0; i < a.length; ++i) {
        if (a.data[i] != b.data[i]) return false;
    }
    return true;
}

// Two frames carrying the same bytes (the value, and the index behind it).
bool sameBytes(const MvpFrame& a, const MvpFrame& b) {
    if (a.length != b.length) return false;
    for (uint8_t i = 0; i < a.length; ++i) {
        if (a.data[i] != b.data[i]) return false;
    }
    return true;
}

// A read answer showing the value a write asks.
bool holdsValue(const MvpFrame& readAnswer, const MvpFrame& write) {
    const uint8_t length = static_cast<uint8_t>(write.length - write.indexLength);
    if (readAnswer.length - readAnswer.indexLength != length) return false;
    for (uint8_t i = 0; i < length; ++i) {
        if (readAnswer.data[i] != write.data[i]) return false;
    }
    return true;
}

// A transmission that went out and whose answer has not been counted: in flight, late or owed.
bool isUnanswered(const MvpTransaction& slot) {
    return slot.inUse && (slot.state == MVP_TR_AWAITING_ANSWER || slot.state == MVP_TR_LATE_ANSWER_POSSIBLE ||
                          slot.state == MVP_TR_ANSWER_OWED);
}

// The by-MVUID write of the parameter a read-back reads (its key is all that is asked of it).
MvpFrame writeOfReadBack(const MvpTransaction& readBack) {
    MvpFrame write = readBack.frame;
    write.type = MVP_T_WRITE;
    return write;
}

// The by-MVUID read of the parameter `write` writes.
MvpFrame readOfWrite(const MvpFrame& write) {
    MvpFrame read = write;
    read.type = MVP_T_READ;
    const uint8_t firstIndexByte = static_cast<uint8_t>(write.length - write.indexLength);
    for (uint8_t i = 0; i < write.indexLength; ++i) read.data[i] = write.data[firstIndexByte + i];
    for (uint8_t i = write.indexLength; i < MVP_MAX_DATA; ++i) read.data[i] = 0;
    read.length = write.indexLength;
    return read;
}

uint32_t readIndexBytes(const MvpFrame& frame) {
    uint32_t index = 0;
    const uint8_t first = static_cast<uint8_t>(frame.length - frame.indexLength);
    for (uint8_t i = 0; i < frame.indexLength; ++i) index |= uint32_t{frame.data[first + i]} << (8 * i);
    return index;
}

void popIndex(MvpFrame& frame) {
    frame.length = static_cast<uint8_t>(frame.length - frame.indexLength);
    frame.indexLength = 0;
}

// Index bytes go after the value bytes, low byte first, as few as the index needs.
uint32_t appendIndex(MvpFrame& frame, uint32_t index) {
    if (index > MAX_INDEX) return MVP_INDEX_TOO_WIDE;
    const uint8_t count = index == 0 ? 0 : index <= 0xFF ? 1 : index <= 0xFFFF ? 2 : 3;
    if (frame.length + count > MVP_MAX_DATA) return MVP_DATA_TOO_LONG;
    for (uint8_t i = 0; i < count; ++i) frame.data[frame.length + i] = static_cast<uint8_t>(index >> (8 * i));
    frame.length = static_cast<uint8_t>(frame.length + count);
    frame.indexLength = count;
    frame.index = index;
    return MVP_OK;
}

uint32_t copyValue(MvpFrame& frame, const uint8_t* data, uint8_t length) {
    if (length > MVP_MAX_DATA) return MVP_DATA_TOO_LONG;
    for (uint8_t i = 0; i < length; ++i) frame.data[i] = data[i];
    frame.length = length;
    return MVP_OK;
}

}  // namespace

bool MvpTimer::tickPeriodic(uint32_t elapsedMs) {
    if (remaining > reload) remaining = reload;
    if (remaining < elapsedMs) {
        remaining = elapsedMs > reload ? reload : reload - elapsedMs + remaining;
        return true;
    }
    remaining -= elapsedMs;
    return false;
}

bool MvpTimer::tickOneShot(uint32_t elapsedMs) {
    if (remaining > reload) remaining = reload;
    if (remaining == 0) return false;
    if (remaining <= elapsedMs) {
        remaining = 0;
        return true;
    }
    remaining -= elapsedMs;
    return false;
}

MorvikComCpp::MorvikComCpp(uint32_t ownMvuid, MvpCallback* cb)
    : ownMvuid_(ownMvuid), callback_(cb != nullptr ? cb : &silent_) {
    clearNodeTable();
    for (MvpTransaction& slot : transactions_) slot = MvpTransaction{};
    input_.init();
    for (auto& ring : output_) ring.init();
    setState(MVP_STATE_NO_ADDRESS);
}

// ---- MvpPortInterface -------------------------------------------------------------------------

uint32_t MorvikComCpp::receiveFrame(MvpFrame& frame, uint8_t port) {
    if (port >= MVP_PORT_COUNT) return MVP_BAD_PORT_IN;
    frame.ports = static_cast<uint16_t>(1u << port);
    if (!input_.ready) return MVP_NOT_READY;
    return input_.push(frame);
}

uint32_t MorvikComCpp::popTransmitFrame(MvpFrame& out, uint8_t port) {
    if (port >= MVP_PORT_COUNT) return MVP_BAD_PORT_OUT;
    return output_[port].pop(out);
}

uint32_t MorvikComCpp::peekTransmitLength(uint8_t* out, uint8_t port) {
    if (out == nullptr) return MVP_NULL_ARGUMENT;
    if (port >= MVP_PORT_COUNT) return MVP_BAD_PORT_OUT;
    const MvpFrame* oldest = output_[port].front();
    if (oldest == nullptr) return MVP_RING_EMPTY;
    *out = oldest->length;
    return MVP_OK;
}

uint32_t MorvikComCpp::clearReceiveRing() {
    if (!input_.ready) return MVP_NOT_READY;
    input_.clear();
    return MVP_OK;
}

uint32_t MorvikComCpp::resetPort(uint8_t port) {
    if (port >= MVP_PORT_COUNT) return MVP_BAD_PORT_OUT;
    if (!output_[port].ready) return MVP_NOT_READY;
    output_[port].clear();
    return MVP_OK;
}

uint32_t MorvikComCpp::getOwnMvuid() { return ownMvuid_; }

uint8_t MorvikComCpp::getOwnAddress() { return ownAddress_; }

void MorvikComCpp::sendErrorResponse(const MvpFrame& received, uint32_t code, uint16_t ports) {
    MvpFrame frame;
    frame.type = MVP_T_ERROR_ANSWER;
    frame.requester = received.requester;
    frame.target = received.target;
    frame.group = received.group;
    frame.data[0] = received.type;
    mvp_be::write32(&frame.data[1], code);
    frame.length = ERROR_ANSWER_LENGTH;
    // The index travels behind the code, in as many bytes as the request carried it.
    const uint8_t indexLength = received.indexLength > 3 ? 3 : received.indexLength;
    for (uint8_t i = 0; i < indexLength; ++i)
        frame.data[frame.length + i] = static_cast<uint8_t>(received.index >> (8 * i));
    frame.length = static_cast<uint8_t>(frame.length + indexLength);
    frame.indexLength = indexLength;
    frame.index = received.index;
    frame.ports = ports;
    callback_->onFrameSend();
    sendToPorts(frame);
}

void MorvikComCpp::sendErrorResponseTo(uint32_t mvuid, uint32_t code, uint16_t ports) {
    sendPlainError(addressOfMvuid(mvuid), code, ports);
}

void MorvikComCpp::sendErrorToMaster(uint32_t code, uint16_t ports) {
    sendPlainError(MVP_MASTER_ADDRESS, code, ports);
}

// A type-18 frame answering nothing in particular: no group, no index, replaced type 0.
void MorvikComCpp::sendPlainError(uint8_t requester, uint32_t code, uint16_t ports) {
    MvpFrame frame;
    frame.type = MVP_T_ERROR_ANSWER;
    frame.requester = requester;
    frame.target = ownAddress_;
    frame.data[0] = 0;
    mvp_be::write32(&frame.data[1], code);
    frame.length = ERROR_ANSWER_LENGTH;
    frame.ports = ports;
    callback_->onFrameSend();
    sendToPorts(frame);
}

// ---- Own requests -----------------------------------------------------------------------------

uint32_t MorvikComCpp::buildRequest(MvpFrame& frame, uint32_t targetMvuid, uint8_t targetGroup,
                                    uint8_t byMvuidType, uint8_t byGroupType, uint8_t group, uint32_t index,
                                    const uint8_t* data, uint8_t length) {
    if (targetMvuid != 0) {
        if (targetGroup != 0) return MVP_BAD_ARGUMENT;
        frame.target = addressOfMvuid(targetMvuid);
        frame.type = byMvuidType;
    } else {
        if (targetGroup > MAX_GROUP_ADDRESS) return MVP_BAD_ARGUMENT;
        frame.target = targetGroup;
        frame.type = byGroupType;
    }
    frame.requester = ownAddress_;
    frame.group = group;
    frame.ports = 0xFFFF;
    const uint32_t copied = copyValue(frame, data, length);
    if (copied != MVP_OK) return copied;
    return appendIndex(frame, index);
}

// Writes and data differ only in their frame types.
uint32_t MorvikComCpp::sendWriteLike(const MvpWriteArgs* args, uint8_t answeredType, uint8_t unansweredType,
                                     uint8_t answeredGroupType, uint8_t unansweredGroupType) {
    if (args == nullptr) return MVP_NULL_ARGUMENT;
    if (args->targetMvuid != 0 && args->targetMvuid == ownMvuid_) return MVP_TARGET_IS_SELF;
    if ((args->answerCount == 0) != (args->answerTimeoutMs == 0)) return MVP_BAD_ARGUMENT;
    const bool answered = args->answerCount != 0;
    MvpFrame frame;
    const uint32_t built = buildRequest(frame, args->targetMvuid, args->targetGroup,
                                        answered ? answeredType : unansweredType,
                                        answered ? answeredGroupType : unansweredGroupType, args->group,
                                        args->index, args->data, args->length);
    if (built != MVP_OK) return built;
    return openTransaction(frame, args->answerTimeoutMs, args->answerCount, args->changesByItself);
}

uint32_t MorvikComCpp::sendWriteRequest(const MvpWriteArgs* args) {
    return sendWriteLike(args, MVP_T_WRITE, MVP_T_WRITE_NA, MVP_T_GROUP_WRITE, MVP_T_GROUP_WRITE_NA);
}

uint32_t MorvikComCpp::sendData(const MvpWriteArgs* args) {
    return sendWriteLike(args, MVP_T_DATA, MVP_T_DATA_NA, MVP_T_GROUP_DATA, MVP_T_GROUP_DATA_NA);
}

uint32_t MorvikComCpp::sendReadRequest(const MvpReadArgs* args) {
    if (args == nullptr) return MVP_NULL_ARGUMENT;
    if (args->targetMvuid != 0 && args->targetMvuid == ownMvuid_) return MVP_TARGET_IS_SELF;
    if (args->answerCount == 0 || args->answerTimeoutMs == 0) return MVP_BAD_ARGUMENT;
    MvpFrame frame;
    const uint32_t built = buildRequest(frame, args->targetMvuid, args->targetGroup, MVP_T_READ,
                                        MVP_T_GROUP_READ, args->group, args->index, nullptr, 0);
    if (built != MVP_OK) return built;
    return openTransaction(frame, args->answerTimeoutMs, args->answerCount);
}

uint32_t MorvikComCpp::openTransaction(const MvpFrame& frame, uint32_t answerTimeoutMs, uint32_t answerCount,
                                       uint8_t changesByItself) {
    if (isByMvuidType(frame.type)) {
        const uint8_t target = frame.target;
        if (target == 0 || target >= MVP_NO_ADDRESS) return MVP_TARGET_UNKNOWN;
        if (target != MVP_MASTER_ADDRESS && nodes_[target].lifetime == 0) return MVP_TARGET_UNKNOWN;
    } else if (!anyLiveKnownNode()) {
        return MVP_NO_NODE;
    }
    for (MvpTransaction& slot : transactions_) {
        if (slot.inUse) continue;
        slot = MvpTransaction{};
        slot.inUse = 1;
        slot.state = MVP_TR_NEW;
        slot.timer = answerTimeoutMs;
        slot.timeoutMs = answerTimeoutMs;
        slot.answerCount = answerCount;
        slot.changesByItself = changesByItself;
        slot.frame = frame;
        // Kept so that the outcome reaches the node the request was for even if its address moves
        // or is given to another node meanwhile.
        if (isByMvuidType(frame.type)) slot.targetMvuid = nodes_[frame.target].mvuid;
        if (repeated_.active && slot.targetMvuid == repeated_.targetMvuid &&
            transactionKey(frame) == repeated_.key && sameRequest(frame, repeated_.frame)) {
            slot.askedOrder = repeated_.askedOrder;  // its owner's re-send: it keeps the first one's place
            repeated_.active = false;
        } else {
            slot.askedOrder = ++askedCount_;
        }
        return MVP_OK;
    }
    return MVP_NO_FREE_SLOT;
}

// ---- Answers to requests of others -------------------------------------------------------------

uint32_t MorvikComCpp::buildAnswer(MvpFrame& frame, uint32_t requesterMvuid, uint8_t group, uint32_t index,
                                   uint8_t answerType, const uint8_t* data, uint8_t length, uint32_t result) {
    frame.requester = addressOfMvuid(requesterMvuid);
    frame.target = ownAddress_;
    frame.group = group;
    if (result == 0) {
        frame.type = answerType;
        const uint32_t copied = copyValue(frame, data, length);
        if (copied != MVP_OK) return copied;
    } else {
        frame.type = MVP_T_ERROR_ANSWER;
        frame.data[0] = answerType;
        mvp_be::write32(&frame.data[1], result);
        frame.length = ERROR_ANSWER_LENGTH;
    }
    return appendIndex(frame, index);
}

uint32_t MorvikComCpp::sendWriteResponse(const MvpWriteAnswerArgs* args) {
    if (args == nullptr) return MVP_NULL_ARGUMENT;
    if (args->requesterMvuid != 0 && args->requesterMvuid == ownMvuid_) return MVP_TARGET_IS_SELF;
    MvpFrame frame;
    const uint32_t built = buildAnswer(frame, args->requesterMvuid, args->group, args->index,
                                       MVP_T_WRITE_ANSWER, nullptr, 0, args->result);
    if (built != MVP_OK) return built;
    return sendAnswer(frame);
}

uint32_t MorvikComCpp::sendReadResponse(const MvpReadAnswerArgs* args) {
    if (args == nullptr) return MVP_NULL_ARGUMENT;
    if (args->requesterMvuid != 0 && args->requesterMvuid == ownMvuid_) return MVP_TARGET_IS_SELF;
    MvpFrame frame;
    const uint32_t built = buildAnswer(frame, args->requesterMvuid, args->group, args->index,
                                       MVP_T_READ_ANSWER, args->data, args->length, args->result);
    if (built != MVP_OK) return built;
    return sendAnswer(frame);
}

uint32_t MorvikComCpp::sendAnswer(MvpFrame& frame) {
    const uint64_t key = transactionKey(frame);
    for (MvpTransaction& slot : transactions_) {
        if (!slot.inUse || slot.state != MVP_TR_INCOMING || slot.key != key) continue;
        const uint8_t requestType = slot.frame.type;
        if (requestType == MVP_T_GROUP_READ || requestType == MVP_T_GROUP_WRITE ||
            requestType == MVP_T_GROUP_DATA) {
            // By-group requests are answered with the by-group answer types (7, 8, 9).
            const uint8_t groupAnswer = static_cast<uint8_t>(requestType + 5);
            if (frame.type == MVP_T_ERROR_ANSWER)
                frame.data[0] = groupAnswer;
            else
                frame.type = groupAnswer;
        }
        frame.ports = slot.frame.ports;
        callback_->onFrameSend();
        sendToPorts(frame);
        freeSlot(slot);
        return MVP_OK;
    }
    return MVP_NO_TRANSACTION;
}

// ---- The turn ---------------------------------------------------------------------------------

uint32_t MorvikComCpp::processReceived() {
    if (!input_.ready) return MVP_NOT_READY;
    for (RecentAnswer& recent : recentAnswers_) {
        if (recent.remainingMs == 0) recent = RecentAnswer{};  // the previous pass's
    }
    MvpFrame frame;
    while (input_.pop(frame) == MVP_OK) {
        if (!isWellFormed(frame)) continue;
        const uint8_t type = frame.type;
        if (isAnswerType(type))
            noteHeard(frame.target, frame.ports);
        else if (isRequestType(type))
            noteHeard(frame.requester, frame.ports);
        if (type == MVP_T_MANAGEMENT) {
            callback_->onManagementReceived();
            handleManagement(frame);
        } else if (isByGroupType(type)) {
            // By-group traffic is only taken from where the network lives, and never loops past 16.
            if ((frame.ports & livePorts_) == 0 || frame.target > MAX_GROUP_ADDRESS) continue;
            relayFrame(frame);
            if (frame.target == 0 || ((groupMembershipMask >> (frame.target - 1)) & 1u) != 0)
                handleAddressedFrame(frame);
        } else if (isAnswerType(type)) {
            if (frame.requester == ownAddress_)
                handleAddressedFrame(frame);
            else
                relayFrame(frame);
        } else if (isByMvuidType(type)) {
            if (frame.target == ownAddress_)
                handleAddressedFrame(frame);
            else
                relayFrame(frame);
        }
        // Types 1 and 19..255 mean nothing here.
    }
    return MVP_OK;
}

bool MorvikComCpp::isTransactionInUse(uint16_t slot) const {
    return slot < TRANSACTION_SLOTS && transactions_[slot].inUse != 0;
}

uint32_t MorvikComCpp::countTransactionsInUse() const {
    uint32_t count = 0;
    for (const MvpTransaction& slot : transactions_) count += slot.inUse ? 1 : 0;
    return count;
}

uint32_t MorvikComCpp::tickTransaction(uint16_t slotNumber, uint32_t elapsedMs) {
    if (slotNumber >= TRANSACTION_SLOTS) return MVP_BAD_ARGUMENT;
    MvpTransaction& slot = transactions_[slotNumber];
    if (!slot.inUse) return MVP_OK;
    if (slot.owedAtMostMs != UINT32_MAX) slot.owedAtMostMs -= std::min(slot.owedAtMostMs, elapsedMs);
    switch (slot.state) {
    case MVP_TR_NEW:
        slot.key = transactionKey(slot.frame);
        slot.state = MVP_TR_WAITING_FOR_LIKE;
        [[fallthrough]];
    case MVP_TR_WAITING_FOR_LIKE:
        // Equal requests go out one after another: the device could not tell their answers apart.
        if (const MvpTransaction* holder = heldBy(slot)) {
            // Its time runs while an equal request is on the way, not while a late answer may come:
            // a re-send held back for that wait goes out with its whole time-out.
            if (slot.timeoutMs == 0 || holder->state != MVP_TR_AWAITING_ANSWER) return MVP_OK;
            if (slot.timer < elapsedMs) {
                if (slot.readBack) {
                    freeSlot(slot);
                    return MVP_TIMEOUT;
                }
                const MvpTransaction unsent = slot;
                freeSlot(slot);
                const uint32_t completed = completeTimedOut(unsent);
                return completed == MVP_OK ? MVP_TIMEOUT : completed;
            }
            slot.timer -= elapsedMs;
            return MVP_OK;
        }
        if (overtaken(slot)) {
            // Sent now, it would replace the newer value on the device.
            const MvpTransaction older = slot;
            freeSlot(slot);
            completeTransaction(older.frame, MVP_SUPERSEDED, older.targetMvuid);
            return MVP_SUPERSEDED;
        }
        if (slot.readBack && !inDoubt(slot)) {
            freeSlot(slot);  // what it was to settle has been answered meanwhile
            return MVP_OK;
        }
        callback_->onFrameSend();
        sendToPorts(slot.frame);
        noteSent(slot.frame);
        slot.state = MVP_TR_AWAITING_ANSWER;
        slot.timer = slot.timeoutMs;
        slot.sentOrder = ++sentCount_;
        if (isNoAnswerType(slot.frame.type)) freeSlot(slot);
        return MVP_OK;
    case MVP_TR_AWAITING_ANSWER:
        if (slot.timer < elapsedMs) {
            if (slot.readBack && slot.readAgain == 0 && slot.owedAtMostMs == UINT32_MAX && awaitedByDoubtedWrite(slot)) {
                // A write answered in doubt waits for it: asked again once, and an answer of either
                // settles the write (both were asked after it).
                slot.readAgain = 1;
                slot.state = MVP_TR_WAITING_FOR_LIKE;
                slot.timer = slot.timeoutMs;
                return MVP_OK;
            }
            if (slot.readBack) {
                // A write answered in doubt can wait no longer: its answer is taken for its own, as it
                // nearly always is (sent again, it could reach the device twice).
                doneOnOwnAnswers(slot);
                // Settles nothing now; waited for like any read whose answer may still come, but not
                // past the debt whose place it took.
                if (slot.owedAtMostMs == 0) {
                    freeSlot(slot);
                    return MVP_TIMEOUT;
                }
                slot.readBack = 0;
                slot.state = MVP_TR_LATE_ANSWER_POSSIBLE;
                slot.timer = std::min(slot.timeoutMs, slot.owedAtMostMs);
                return MVP_TIMEOUT;
            }
            if (slot.answerInDoubt) {
                if (const MvpTransaction* readBack = settlingReadBack(slot)) {
                    // Its answer came; whether it was its own, the read-back tells.
                    slot.timer = readBack->state == MVP_TR_AWAITING_ANSWER ? readBack->timer : readBack->timeoutMs;
                    return MVP_OK;
                }
            }
            const uint32_t completed = completeTimedOut(slot);
            if (isByMvuidType(slot.frame.type) && slot.inUse) {
                // The device may still answer this transmission; give it one more time-out.
                slot.state = MVP_TR_LATE_ANSWER_POSSIBLE;
                slot.timer = slot.timeoutMs;
            } else {
                freeSlot(slot);
            }
            return completed == MVP_OK ? MVP_TIMEOUT : completed;
        }
        slot.timer -= elapsedMs;
        return MVP_OK;
    case MVP_TR_LATE_ANSWER_POSSIBLE:
        if (slot.timer < elapsedMs) {
            if (slot.owedAtMostMs == 0)
                freeSlot(slot);
            else
                oweAnswer(slot, std::min(slot.timeoutMs * OWED_ANSWER_TIMEOUTS, slot.owedAtMostMs));
            return MVP_OK;
        }
        slot.timer -= elapsedMs;
        return MVP_OK;
    case MVP_TR_ANSWER_OWED:
        if (slot.timer < elapsedMs) {
            freeSlot(slot);
            return MVP_OK;
        }
        slot.timer -= elapsedMs;
        return MVP_OK;
    case MVP_TR_INCOMING:
        if (slot.timer < elapsedMs) {
            callback_->onError(MVP_TIMEOUT);
            freeSlot(slot);
            return MVP_TIMEOUT;
        }
        slot.timer -= elapsedMs;
        return MVP_OK;
    default:
        callback_->onError(MVP_UNKNOWN_TYPE);
        freeSlot(slot);
        return MVP_UNKNOWN_TYPE;
    }
}

uint32_t MorvikComCpp::msUntilDue() const {
    if (!input_.empty()) return 0;
    uint32_t due = NOTHING_DUE;
    // A periodic timer fires once the elapsed time exceeds what remains, a one-shot one when it
    // reaches it (and never from 0).
    const auto periodic = [&due](const MvpTimer& timer) {
        const uint64_t fires = uint64_t{std::min(timer.remaining, timer.reload)} + 1;
        due = static_cast<uint32_t>(std::min<uint64_t>(due, fires));
    };
    const auto oneShot = [&due](const MvpTimer& timer) {
        const uint32_t remaining = std::min(timer.remaining, timer.reload);
        if (remaining != 0) due = std::min(due, remaining);
    };
    switch (state_) {
    case MVP_STATE_NO_ADDRESS:
        if (requestPending_) oneShot(addressRequestTimer_);
        break;
    case MVP_STATE_ADDRESS_HELD:
    case MVP_STATE_WAITING:
        periodic(managementTimer_);
        oneShot(addressRequestTimer_);
        break;
    case MVP_STATE_MASTER_LOST:
        if (masterFlag) return 0;
        break;
    case MVP_STATE_MASTER:
        periodic(managementTimer_);
        break;
    default:
        return 0;
    }
    for (const MvpTransaction& slot : transactions_) {
        if (!slot.inUse) continue;
        switch (slot.state) {
        case MVP_TR_NEW:
            return 0;
        case MVP_TR_WAITING_FOR_LIKE:
            // Held back only while an equal request is in flight or may still be answered; the held
            // request's own time-out runs while one is in flight.
            if (const MvpTransaction* holder = heldBy(slot)) {
                if (slot.timeoutMs != 0 && holder->state == MVP_TR_AWAITING_ANSWER)
                    due = std::min(due, slot.timer == NOTHING_DUE ? slot.timer : slot.timer + 1);
                break;
            }
            return 0;
        case MVP_TR_ANSWER_OWED:
            break;  // only forgotten when its time is up: nothing to do on the hour
        default:
            due = std::min(due, slot.timer == NOTHING_DUE ? slot.timer : slot.timer + 1);
            break;
        }
    }
    return due;
}

void MorvikComCpp::process(uint32_t elapsedMs) {
    processReceived();
    tick(elapsedMs);
    for (uint16_t slot = 0; slot < TRANSACTION_SLOTS; ++slot) {
        if (transactions_[slot].inUse) tickTransaction(slot, elapsedMs);
    }
}

// ---- Received frames for this node ---------------------------------------------------------

uint32_t MorvikComCpp::handleAddressedFrame(MvpFrame& frame) {
    if (frame.type == MVP_T_MANAGEMENT) return MVP_WRONG_FRAME;
    callback_->onFrameReceived();
    frame.index = readIndexBytes(frame);

    if (frame.requester != ownAddress_) {
        if (!isRequestType(frame.type)) return MVP_WRONG_FRAME;
        if (isNoAnswerType(frame.type)) return deliverRequest(frame);
        for (MvpTransaction& slot : transactions_) {
            if (slot.inUse) continue;
            slot = MvpTransaction{};
            slot.inUse = 1;
            slot.state = MVP_TR_INCOMING;
            slot.frame = frame;
            slot.key = transactionKey(frame);
            const uint64_t key = slot.key;
            const uint32_t openMs = deliverRequest(frame);
            // The application may have answered (and so freed the slot) inside the callback.
            if (slot.inUse && slot.state == MVP_TR_INCOMING && slot.key == key) slot.timer = openMs;
            return MVP_OK;
        }
        callback_->onError(MVP_NO_FREE_SLOT);
        return MVP_NO_FREE_SLOT;
    }

    // A request carrying the own address is an echo of one of our own, never an answer.
    if (!isAnswerType(frame.type)) return MVP_WRONG_FRAME;
    return handleOwnAnswer(frame);
}

// The device's answers carry no sign of the transmission they answer: an answer goes to the oldest
// transmission of its kind still owed one. It completes a request only when that transmission is the
// request's own, or asked the same.
uint32_t MorvikComCpp::handleOwnAnswer(MvpFrame& frame) {
    const uint64_t key = transactionKey(frame);
    const RecentAnswer* const before = answeredBefore(frame, key);
    MvpTransaction* waiting = nullptr;
    MvpTransaction* late = nullptr;
    for (MvpTransaction& slot : transactions_) {
        if (!slot.inUse || slot.key != key) continue;
        if (slot.state == MVP_TR_AWAITING_ANSWER && waiting == nullptr) waiting = &slot;
        if (slot.state == MVP_TR_LATE_ANSWER_POSSIBLE && late == nullptr) late = &slot;
    }
    if (waiting != nullptr && waiting->readBack) {
        // An owed read answer comes before the read-back's own.
        if (MvpTransaction* owed = oldestOwed(key)) {
            // Whichever of them this answer was, one answer is still out, and no longer than that debt.
            waiting->owedAtMostMs = waiting->owedAtMostMs == UINT32_MAX ? owed->timer
                                                                        : std::max(waiting->owedAtMostMs, owed->timer);
            takeOwedAnswer(*owed);
            callback_->onError(MVP_NO_TRANSACTION);
            return MVP_NO_TRANSACTION;
        }
        settleEarlierDebts(waiting->targetMvuid, waiting->sentOrder);
        return settleWrites(frame, *waiting);
    }
    // Without one in flight, a re-send held back behind the late one waits for this very answer.
    MvpTransaction* const target = waiting != nullptr ? waiting : late != nullptr ? heldLike(*late) : nullptr;

    if (MvpTransaction* owed = oldestOwed(key)) {
        // The answer is the owed one's or, if that one's frame was lost, the target's: a read-back settles
        // which once the device has answered everything sent before it.
        const MvpTransaction owedWrite = *owed;
        const bool alike = target != nullptr && sameRequest(owedWrite.frame, target->frame);
        const uint32_t owedTimer = owed->timer;
        takeOwedAnswer(*owed);
        readBackIfInDoubt(owedWrite);
        if (!alike) {
            callback_->onError(MVP_NO_TRANSACTION);
            return MVP_NO_TRANSACTION;
        }
        // The target's own transmission, if it went out, now owes its answer in the owed one's place.
        if (target == waiting && target->answerCount <= 1) {
            const MvpFrame sent = target->frame;
            const uint32_t responder = target->targetMvuid;
            // It stands for the same late answer, so it ends when that one's time is up: passed from
            // request to request it would never end while the parameter is asked more often.
            oweAnswer(*target, owedTimer);
            return deliverAnswerOf(frame, sent, responder);
        }
        return deliverAnswer(frame, *target);
    }
    if (waiting != nullptr) {
        // A write of a value the device changes by itself cannot be settled: its answer is taken as its
        // own, as it nearly always is.
        if (before != nullptr && isByMvuidType(waiting->frame.type) && !waiting->changesByItself &&
            !vouchesFor(*before, waiting->frame)) {
            // An answer of its kind came from the node lately (a read's in this very turn), and was taken
            // for an earlier transmission: this one may be a second copy of it as well as the waiting
            // one's own. A write is settled by reading its parameter back, a read is sent again.
            readBackIfInDoubt(*waiting);
            if (waiting->frame.type == MVP_T_WRITE) waiting->answerInDoubt = 1;
            callback_->onError(MVP_NO_TRANSACTION);
            return MVP_NO_TRANSACTION;
        }
        // Nothing else of its kind is in doubt, so this answer is the waiting transmission's own.
        settleEarlierDebts(waiting->targetMvuid, waiting->sentOrder);
        return deliverAnswer(frame, *waiting);
    }
    if (late != nullptr) {
        // The late answer of a timed-out transmission: it ends that one's wait, and completes an equal
        // request held back behind it; a request that asks otherwise goes out now.
        freeSlot(*late);
        if (target != nullptr) return deliverAnswer(frame, *target);
    }
    if (frame.type == MVP_T_ERROR_ANSWER)
        callback_->onError(mvp_be::read32(&frame.data[1]));
    else
        callback_->onError(MVP_NO_TRANSACTION);
    return MVP_NO_TRANSACTION;
}

uint32_t MorvikComCpp::deliverAnswer(MvpFrame frame, MvpTransaction& slot) {
    const MvpFrame sent = slot.frame;
    const uint32_t responder = slot.targetMvuid;
    if (slot.answerCount <= 1)
        freeSlot(slot);
    else
        --slot.answerCount;
    return deliverAnswerOf(frame, sent, responder);
}

uint32_t MorvikComCpp::deliverAnswerOf(MvpFrame frame, const MvpFrame& sent, uint32_t responderMvuid) {
    noteTaken(frame, sent);
    const uint8_t type = frame.type;
    if (type == MVP_T_GROUP_WRITE_ANSWER || type == MVP_T_GROUP_DATA_ANSWER || type == MVP_T_WRITE_ANSWER ||
        type == MVP_T_DATA_ANSWER) {
        // Write and data outcomes report the value that was sent.
        for (uint8_t i = 0; i < MVP_MAX_DATA; ++i) frame.data[i] = sent.data[i];
        frame.length = sent.length;
        frame.indexLength = sent.indexLength;
    }
    return completeTransaction(frame, MVP_OK, responderMvuid != 0 ? responderMvuid : mvuidAtAddress(frame.target),
                               &sent);
}

MvpTransaction* MorvikComCpp::heldLike(const MvpTransaction& late) {
    for (MvpTransaction& slot : transactions_) {
        // A read-back wants its own answer, which comes after everything before it.
        if (!slot.inUse || slot.readBack || (slot.state != MVP_TR_NEW && slot.state != MVP_TR_WAITING_FOR_LIKE))
            continue;
        const uint64_t key = slot.state == MVP_TR_NEW ? transactionKey(slot.frame) : slot.key;
        if (key == late.key && sameRequest(slot.frame, late.frame)) return &slot;
    }
    return nullptr;
}

MvpTransaction* MorvikComCpp::oldestOwed(uint64_t key) {
    MvpTransaction* oldest = nullptr;
    for (MvpTransaction& slot : transactions_) {
        if (slot.inUse && slot.state == MVP_TR_ANSWER_OWED && slot.key == key &&
            (oldest == nullptr || slot.sequence < oldest->sequence))
            oldest = &slot;
    }
    return oldest;
}

MvpTransaction* MorvikComCpp::readBackIfInDoubt(const MvpTransaction& doubted) {
    const MvpFrame& write = doubted.frame;
    const uint32_t timeoutMs = doubted.timeoutMs;
    const uint32_t targetMvuid = doubted.targetMvuid;
    if (write.type != MVP_T_WRITE || timeoutMs == 0) return nullptr;
    const uint64_t writeKey = transactionKey(write);
    const MvpFrame read = readOfWrite(write);
    const uint64_t readKey = transactionKey(read);

    uint64_t latest = 0;  // the last transmission of the parameter's writes still in doubt
    for (const MvpTransaction& slot : transactions_) {
        if (isUnanswered(slot) && slot.key == writeKey) latest = std::max(latest, slot.sentOrder);
    }
    MvpTransaction* free = nullptr;
    for (MvpTransaction& slot : transactions_) {
        if (!slot.inUse) {
            if (free == nullptr) free = &slot;
            continue;
        }
        if (!slot.readBack || slot.key != readKey) continue;
        if (slot.state != MVP_TR_AWAITING_ANSWER || slot.sentOrder > latest) return nullptr;  // that one settles them
    }
    if (free == nullptr) return nullptr;  // the debts then end in their time
    *free = MvpTransaction{};
    free->inUse = 1;
    free->state = MVP_TR_NEW;
    free->frame = read;
    free->key = readKey;
    free->timer = timeoutMs;
    free->timeoutMs = timeoutMs;
    free->answerCount = 1;
    free->targetMvuid = targetMvuid;
    free->readBack = 1;
    free->askedOrder = ++askedCount_;
    return free;
}

bool MorvikComCpp::inDoubt(const MvpTransaction& readBack) const {
    const uint64_t writeKey = transactionKey(writeOfReadBack(readBack));
    for (const MvpTransaction& slot : transactions_) {
        if (isUnanswered(slot) && slot.key == writeKey) return true;
    }
    return false;
}

const MvpTransaction* MorvikComCpp::settlingReadBack(const MvpTransaction& write) const {
    const uint64_t readKey = transactionKey(readOfWrite(write.frame));
    for (const MvpTransaction& slot : transactions_) {
        if (slot.inUse && slot.readBack && slot.key == readKey &&
            (slot.state != MVP_TR_AWAITING_ANSWER || slot.sentOrder > write.sentOrder))
            return &slot;
    }
    return nullptr;
}

bool MorvikComCpp::awaitedByDoubtedWrite(const MvpTransaction& readBack) const {
    const uint64_t writeKey = transactionKey(writeOfReadBack(readBack));
    for (const MvpTransaction& slot : transactions_) {
        if (slot.inUse && slot.answerInDoubt && slot.state == MVP_TR_AWAITING_ANSWER && slot.key == writeKey &&
            slot.sentOrder < readBack.sentOrder)
            return true;
    }
    return false;
}

void MorvikComCpp::doneOnOwnAnswers(const MvpTransaction& readBack) {
    const uint64_t writeKey = transactionKey(writeOfReadBack(readBack));
    const uint64_t order = readBack.sentOrder;
    for (MvpTransaction& slot : transactions_) {
        if (slot.inUse && slot.answerInDoubt && slot.state == MVP_TR_AWAITING_ANSWER && slot.key == writeKey &&
            slot.sentOrder < order)
            doneOnOwnAnswer(slot);
    }
}

void MorvikComCpp::doneOnOwnAnswer(MvpTransaction& write) {
    MvpFrame done = write.frame;  // a write's answer carries nothing but the parameter
    done.type = MVP_T_WRITE_ANSWER;
    if (write.answerCount > 1) {
        deliverAnswer(done, write);
        return;
    }
    const MvpFrame sent = write.frame;
    const uint32_t responder = write.targetMvuid;
    // The answer it had may have been a copy: its own may still come, and is then taken for it rather
    // than for the parameter's next write.
    write.answerInDoubt = 0;
    oweAnswer(write);
    deliverAnswerOf(done, sent, responder);
}

uint32_t MorvikComCpp::settleWrites(const MvpFrame& answer, MvpTransaction& readBack) {
    const uint64_t writeKey = transactionKey(writeOfReadBack(readBack));
    const uint64_t order = readBack.sentOrder;
    const uint8_t readAgain = readBack.readAgain;
    freeSlot(readBack);
    const bool valueRead = answer.type == MVP_T_READ_ANSWER;
    for (MvpTransaction& slot : transactions_) {
        if (!slot.inUse || slot.key != writeKey || slot.sentOrder >= order) continue;
        switch (slot.state) {
        case MVP_TR_LATE_ANSWER_POSSIBLE:
        case MVP_TR_ANSWER_OWED:
            // Its answer has come or never will.
            freeSlot(slot);
            break;
        case MVP_TR_AWAITING_ANSWER: {
            if (!valueRead && readAgain < READ_BACK_RETRIES) {
                // A refused read settles nothing: sent again, the write could reach the device twice. It
                // is read again; refused every time (a parameter the device will not read), a write whose
                // answer came is taken as answered by it, any other goes out again.
                if (MvpTransaction* again = readBackIfInDoubt(slot)) again->readAgain = static_cast<uint8_t>(readAgain + 1);
                break;
            }
            if (!valueRead && slot.answerInDoubt) {
                doneOnOwnAnswer(slot);
                break;
            }
            // Its answer was taken for an owed one, or was lost, or its frame was.
            const bool held = valueRead && slot.answerCount <= 1 && holdsValue(answer, slot.frame);
            if (held) {
                MvpFrame done = answer;
                done.type = MVP_T_WRITE_ANSWER;
                done.index = slot.frame.index;
                deliverAnswer(done, slot);
            } else {
                // The device never got it: the answer taken in doubt was a copy or a late answer, and the
                // answer of the re-send will be its own.
                forgetRecentAnswer(slot.key);
                slot.answerInDoubt = 0;
                slot.state = MVP_TR_WAITING_FOR_LIKE;  // sent again, with its whole time-out
                slot.timer = slot.timeoutMs;
            }
            break;
        }
        default:
            break;
        }
    }
    return MVP_OK;
}

void MorvikComCpp::settleEarlierDebts(uint32_t targetMvuid, uint64_t sentOrder) {
    if (targetMvuid == 0) return;
    for (MvpTransaction& slot : transactions_) {
        if (slot.inUse && slot.targetMvuid == targetMvuid && slot.sentOrder < sentOrder &&
            (slot.state == MVP_TR_LATE_ANSWER_POSSIBLE || slot.state == MVP_TR_ANSWER_OWED))
            freeSlot(slot);  // its answer would have come before this one
    }
}

void MorvikComCpp::oweAnswer(MvpTransaction& slot) { oweAnswer(slot, slot.timeoutMs * OWED_ANSWER_TIMEOUTS); }

void MorvikComCpp::oweAnswer(MvpTransaction& slot, uint32_t lifetime) {
    MvpTransaction* newest = nullptr;
    for (MvpTransaction& other : transactions_) {
        if (&other != &slot && other.inUse && other.state == MVP_TR_ANSWER_OWED && other.key == slot.key &&
            (newest == nullptr || other.sequence > newest->sequence))
            newest = &other;
    }
    if (newest != nullptr && sameRequest(newest->frame, slot.frame)) {
        newest->owed = std::min(newest->owed + 1, MAX_OWED_ANSWERS);
        newest->sentOrder = std::max(newest->sentOrder, slot.sentOrder);
        newest->timer = std::max(newest->timer, lifetime);
        newest->sequence = ++owedSequence_;
        freeSlot(slot);
        return;
    }
    slot.state = MVP_TR_ANSWER_OWED;
    slot.owed = 1;
    slot.timer = lifetime;
    slot.sequence = ++owedSequence_;
}

void MorvikComCpp::takeOwedAnswer(MvpTransaction& owed) {
    if (owed.owed <= 1)
        freeSlot(owed);
    else
        --owed.owed;
}

void MorvikComCpp::forgetTransmissionsTo(uint32_t mvuid) {
    forgetRecentAnswersOf(mvuid);  // what it answered before says nothing of what it holds now
    for (MvpTransaction& slot : transactions_) {
        if (!slot.inUse || slot.state == MVP_TR_INCOMING || slot.targetMvuid != mvuid || !isByMvuidType(slot.frame.type))
            continue;
        if (slot.readBack || slot.state == MVP_TR_LATE_ANSWER_POSSIBLE || slot.state == MVP_TR_ANSWER_OWED ||
            isNoAnswerType(slot.frame.type))
            freeSlot(slot);
        else
            slot.forgotten = 1;  // in flight or not yet sent: ends once the owner knows of the restart
    }
}

void MorvikComCpp::endForgotten() {
    for (MvpTransaction& slot : transactions_) {
        if (!slot.inUse || !slot.forgotten) continue;
        const MvpTransaction ended = slot;
        freeSlot(slot);  // first: the owner's re-send must not be held back behind it
        completeTimedOut(ended);
    }
}

const MorvikComCpp::RecentAnswer* MorvikComCpp::answeredBefore(const MvpFrame& answer, uint64_t key) {
    const uint32_t windowMs = doubleWindow(answer, key);
    RecentAnswer* place = nullptr;
    for (RecentAnswer& recent : recentAnswers_) {
        if (recent.inUse && recent.key == key && recent.type == answer.type) {
            recent.remainingMs = std::max(recent.remainingMs, windowMs);
            return &recent;
        }
        // A free entry, else the one whose window ends first.
        if (place == nullptr || (place->inUse && (!recent.inUse || recent.remainingMs < place->remainingMs)))
            place = &recent;
    }
    *place = RecentAnswer{};
    place->key = key;
    place->type = answer.type;
    place->remainingMs = windowMs;
    place->inUse = 1;
    place->mvuid = mvuidAtAddress(answer.target);
    return nullptr;
}

void MorvikComCpp::forgetRecentAnswer(uint64_t key) {
    for (RecentAnswer& recent : recentAnswers_) {
        if (recent.inUse && recent.key == key) recent = RecentAnswer{};
    }
}

void MorvikComCpp::forgetRecentAnswersOf(uint32_t mvuid) {
    for (RecentAnswer& recent : recentAnswers_) {
        if (recent.inUse && recent.mvuid == mvuid) recent = RecentAnswer{};
    }
}

void MorvikComCpp::noteTaken(const MvpFrame& answer, const MvpFrame& sent) {
    const uint64_t key = transactionKey(answer);
    // Another value still in flight may have reached the device after this one.
    bool otherOut = false;
    for (const MvpTransaction& slot : transactions_) {
        if (isUnanswered(slot) && slot.key == key && !sameRequest(slot.frame, sent)) otherOut = true;
    }
    for (RecentAnswer& recent : recentAnswers_) {
        if (!recent.inUse || recent.key != key || recent.type != answer.type) continue;
        recent.taken = sent;
        if (otherOut) recent.otherSent = 1;  // never cleared: a value sent since an earlier answer stays possible
    }
}

void MorvikComCpp::noteSent(const MvpFrame& sent) {
    const bool byGroup = sent.type == MVP_T_GROUP_WRITE || sent.type == MVP_T_GROUP_WRITE_NA;
    if (!byGroup && sent.type != MVP_T_WRITE && sent.type != MVP_T_WRITE_NA) return;
    for (RecentAnswer& recent : recentAnswers_) {
        const MvpFrame& taken = recent.taken;
        if (recent.inUse && taken.type == MVP_T_WRITE && taken.group == sent.group && taken.index == sent.index &&
            (byGroup || taken.target == sent.target) && !sameBytes(taken, sent))
            recent.otherSent = 1;
    }
}

bool MorvikComCpp::vouchesFor(const RecentAnswer& recent, const MvpFrame& waiting) {
    // A read's answer carries the value of its time: a read done on a copy would report an old one.
    return waiting.type == MVP_T_WRITE && !recent.otherSent && sameRequest(recent.taken, waiting);
}

uint32_t MorvikComCpp::doubleWindow(const MvpFrame& answer, uint64_t key) const {
    if (answer.type != MVP_T_WRITE_ANSWER) return 0;
    for (const MvpTransaction& slot : transactions_) {
        if (isUnanswered(slot) && slot.key == key && slot.frame.type == MVP_T_WRITE)
            return slot.timeoutMs * (2 + OWED_ANSWER_TIMEOUTS);
    }
    return 0;
}

void MorvikComCpp::ageRecentAnswers(uint32_t elapsedMs) {
    for (RecentAnswer& recent : recentAnswers_) {
        if (!recent.inUse) continue;
        if (recent.remainingMs <= elapsedMs)
            recent = RecentAnswer{};
        else
            recent.remainingMs -= elapsedMs;
    }
}

uint32_t MorvikComCpp::completeTimedOut(const MvpTransaction& slot) {
    const MvpFrame frame = slot.frame;
    const uint32_t target = slot.targetMvuid;
    if (isByMvuidType(frame.type)) {
        repeated_.active = true;
        repeated_.key = transactionKey(frame);
        repeated_.targetMvuid = target;
        repeated_.askedOrder = slot.askedOrder;
        repeated_.frame = frame;
    }
    const uint32_t completed = completeTransaction(frame, MVP_TIMEOUT, target);
    repeated_ = Repeated{};
    return completed;
}

bool MorvikComCpp::overtaken(const MvpTransaction& slot) const {
    if (slot.frame.type != MVP_T_WRITE && slot.frame.type != MVP_T_WRITE_NA) return false;
    for (const MvpTransaction& other : transactions_) {
        if (&other != &slot && other.inUse && other.sentOrder != 0 && other.askedOrder > slot.askedOrder &&
            other.targetMvuid == slot.targetMvuid && other.key == slot.key &&
            (other.state == MVP_TR_AWAITING_ANSWER || other.state == MVP_TR_LATE_ANSWER_POSSIBLE ||
             other.state == MVP_TR_ANSWER_OWED))
            return true;
    }
    return false;
}

uint32_t MorvikComCpp::deliverRequest(MvpFrame frame) {
    popIndex(frame);
    const uint32_t requesterMvuid = mvuidAtAddress(frame.requester);
    switch (frame.type) {
    case MVP_T_GROUP_READ:
    case MVP_T_READ: {
        MvpReadRequestInfo info;
        info.requesterMvuid = requesterMvuid;
        info.group = frame.group;
        info.index = frame.index;
        return callback_->onReadRequest(info);
    }
    case MVP_T_GROUP_WRITE:
    case MVP_T_GROUP_WRITE_NA:
    case MVP_T_WRITE:
    case MVP_T_WRITE_NA:
    case MVP_T_GROUP_DATA:
    case MVP_T_GROUP_DATA_NA:
    case MVP_T_DATA:
    case MVP_T_DATA_NA: {
        MvpWriteRequestInfo info;
        info.answerExpected = isNoAnswerType(frame.type) ? 0 : 1;
        info.requesterMvuid = requesterMvuid;
        info.group = frame.group;
        info.index = frame.index;
        for (uint8_t i = 0; i < frame.length; ++i) info.data[i] = frame.data[i];
        info.length = frame.length;
        const bool isWrite = frame.type == MVP_T_GROUP_WRITE || frame.type == MVP_T_GROUP_WRITE_NA ||
                             frame.type == MVP_T_WRITE || frame.type == MVP_T_WRITE_NA;
        return isWrite ? callback_->onWriteRequest(info) : callback_->onDataReceived(info);
    }
    default:
        return 0;
    }
}

uint32_t MorvikComCpp::completeTransaction(MvpFrame frame, uint32_t result, uint32_t responderMvuid,
                                          const MvpFrame* sent) {
    popIndex(frame);
    MvpResponseInfo info;
    // A by-group request that timed out has no responder: its target is a group number.
    info.responderMvuid = responderMvuid;
    uint8_t type = frame.type;
    info.error = result;  // 0, a time-out, or an older value not sent
    if (type == MVP_T_ERROR_ANSWER) {
        info.error = mvp_be::read32(&frame.data[1]);
        type = frame.data[0];
        frame.length = 0;
        if (sent != nullptr) {
            // The bytes of the request refused, so that its owner can tell which of its requests it was.
            frame.length = static_cast<uint8_t>(sent->length - sent->indexLength);
            for (uint8_t i = 0; i < frame.length; ++i) frame.data[i] = sent->data[i];
        }
    }
    info.group = frame.group;
    info.index = frame.index;
    for (uint8_t i = 0; i < frame.length; ++i) info.data[i] = frame.data[i];
    info.length = frame.length;
    switch (type) {
    case MVP_T_GROUP_READ:
    case MVP_T_GROUP_READ_ANSWER:
    case MVP_T_READ:
    case MVP_T_READ_ANSWER:
        callback_->onReadResponse(info);
        return MVP_OK;
    case MVP_T_GROUP_WRITE:
    case MVP_T_GROUP_WRITE_ANSWER:
    case MVP_T_WRITE:
    case MVP_T_WRITE_ANSWER:
        callback_->onWriteResponse(info);
        return MVP_OK;
    case MVP_T_GROUP_DATA:
    case MVP_T_GROUP_DATA_ANSWER:
    case MVP_T_DATA:
    case MVP_T_DATA_ANSWER:
        callback_->onDataResponse(info);
        return MVP_OK;
    default:
        callback_->onError(MVP_UNKNOWN_TYPE);
        return MVP_UNKNOWN_TYPE;
    }
}

uint64_t MorvikComCpp::transactionKey(const MvpFrame& frame) const {
    uint32_t type = frame.type == MVP_T_ERROR_ANSWER ? (frame.data[0] & 31u) : frame.type;
    uint32_t side;
    if (frame.requester == ownAddress_) {
        // Own requests and their answers.
        side = frame.target;
        switch (type) {
        case 2: case 7: type = 2; side = 0; break;
        case 3: case 4: case 8: type = 3; side = 0; break;
        case 5: case 6: case 9: type = 5; side = 0; break;
        case 15: type = 10; break;
        case 16: type = 11; break;
        case 17: type = 13; break;
        default: break;
        }
    } else {
        // Requests of others and this node's answers to them.
        side = ownAddress_;
        switch (type) {
        case 2: case 7: case 10: case 15: type = 15; break;
        case 3: case 4: case 8: case 11: case 16: type = 3; break;
        case 5: case 6: case 9: case 13: case 17: type = 5; break;
        default: break;
        }
    }
    // Addresses are 7 bits; a full byte from the wire must not spill into the neighbouring field.
    const uint32_t requester = frame.requester & 0x7Fu;
    side &= 0x7Fu;
    const uint32_t low = (type << 24) | (requester << 17) | (side << 10) | frame.group;
    return (uint64_t{frame.index} << 32) | low;
}

// ---- Port selection ---------------------------------------------------------------------------

uint16_t MorvikComCpp::peerPorts(const MvpFrame& frame) const {
    const uint8_t type = frame.type == MVP_T_ERROR_ANSWER ? frame.data[0] : frame.type;
    uint8_t peer = 0;
    if (isByMvuidType(type))
        peer = frame.target;
    else if (isAnswerType(type) && type != MVP_T_ERROR_ANSWER)
        peer = frame.requester;
    uint16_t ports = 0;
    if (peer == MVP_MASTER_ADDRESS)
        ports = master_.ports;
    else if (peer > MVP_MASTER_ADDRESS && peer < MVP_NO_ADDRESS)
        ports = nodes_[peer].ports;
    if (ports == 0) ports = frame.ports & livePorts_;
    return ports;
}

void MorvikComCpp::sendToPorts(const MvpFrame& frame) {
    if (frame.type == MVP_T_MANAGEMENT || isByGroupType(frame.type))
        pushToPorts(frame, frame.ports & livePorts_);
    else
        pushToPorts(frame, peerPorts(frame));
}

void MorvikComCpp::relayFrame(const MvpFrame& frame) {
    if (frame.type == MVP_T_MANAGEMENT || isByGroupType(frame.type))
        pushToPorts(frame, livePorts_ & ~frame.ports);
    else
        pushToPorts(frame, peerPorts(frame) & ~frame.ports);
}

void MorvikComCpp::pushToPorts(const MvpFrame& frame, uint16_t ports) {
    MvpFrame out = frame;
    out.ports = ports & ALL_PORTS;
    for (uint8_t port = 0; port < MVP_PORT_COUNT; ++port) {
        if ((ports >> port) & 1u) output_[port].push(out);  // a full ring loses the frame for that port
    }
}

// ---- Small look-ups ---------------------------------------------------------------------------

uint8_t MorvikComCpp::addressOfMvuid(uint32_t mvuid) const {
    for (uint8_t address = 0; address < MVP_NO_ADDRESS; ++address) {
        if (nodes_[address].mvuid == mvuid) return address;
    }
    return 0;
}

uint32_t MorvikComCpp::mvuidAtAddress(uint8_t address) const {
    return address >= MVP_NO_ADDRESS ? 0 : nodes_[address].mvuid;
}

bool MorvikComCpp::anyLiveKnownNode() const {
    for (uint8_t address = 0; address < MVP_NO_ADDRESS; ++address) {
        if (nodes_[address].lifetime != 0 && nodes_[address].known) return true;
    }
    return false;
}

void MorvikComCpp::freeSlot(MvpTransaction& slot) { slot = MvpTransaction{}; }

// An answer to an equal request, in flight or late, could not be told apart from this one's. The
// one in flight is named first.
// Requests of one parameter asked earlier and still waiting go first, so that the device takes its
// values in the order they were asked.
const MvpTransaction* MorvikComCpp::heldBy(const MvpTransaction& slot) const {
    const MvpTransaction* late = nullptr;
    const MvpTransaction* older = nullptr;
    for (const MvpTransaction& other : transactions_) {
        if (&other == &slot || !other.inUse) continue;
        if (other.state == MVP_TR_NEW || other.state == MVP_TR_WAITING_FOR_LIKE) {
            if (other.askedOrder < slot.askedOrder && other.targetMvuid == slot.targetMvuid &&
                (other.state == MVP_TR_NEW ? transactionKey(other.frame) : other.key) == slot.key)
                older = &other;
            continue;
        }
        if (other.key != slot.key) continue;
        if (other.state == MVP_TR_AWAITING_ANSWER) return &other;
        if (other.state == MVP_TR_LATE_ANSWER_POSSIBLE) late = &other;
    }
    return late != nullptr ? late : older;
}

// Own requests for a node that now holds another address follow it; an answer from the new address
// then matches, and a re-sent request goes there.
void MorvikComCpp::retargetTransactions(uint32_t mvuid, uint8_t address) {
    for (MvpTransaction& slot : transactions_) {
        // A late answer would still come from the old address: that wait keeps its key.
        if (!slot.inUse || slot.state == MVP_TR_INCOMING || slot.state == MVP_TR_LATE_ANSWER_POSSIBLE ||
            !isByMvuidType(slot.frame.type) || slot.targetMvuid != mvuid)
            continue;
        slot.frame.target = address;
        if (slot.state != MVP_TR_NEW) slot.key = transactionKey(slot.frame);
    }
}
