// Network management of MorvikComCpp: addresses, announces, node table, port liveness and master
// election. All of it is frame type 0 with the sub-type in the group byte; multi-byte values in its
// data are big-endian.

#include <algorithm>

#include "protocol/morvik_com.h"

namespace {

enum MvpManagementSubType : uint8_t {
    MVP_M_ANNOUNCE_SELECTED = 1,  // announce that also raises onAnnounceReceived
    MVP_M_ANNOUNCE = 2,
    MVP_M_ADDRESS_REQUEST = 3,
    MVP_M_ADDRESS_ASSIGNMENT = 4,
};

constexpr uint8_t ANNOUNCE_LENGTH = 8;    // MVUID, via, cost, generation
constexpr uint8_t REQUEST_LENGTH = 6;     // MVUID, via, generation
constexpr uint8_t ASSIGNMENT_LENGTH = 6;  // MVUID, address, generation
constexpr uint32_t MAX_PERIOD_UNITS = 511;  // 9 bits of 100 ms on the wire
constexpr uint32_t LOSS_MS_PER_UNIT = 330;  // 3.3 periods of silence mean the master is gone
constexpr uint8_t FIRST_NODE_ADDRESS = 2;
constexpr uint8_t LAST_NODE_ADDRESS = 126;

// The predecessor counts as old so that a late copy of the previous round is not taken for a new one.
bool isNewGeneration(uint8_t generation, uint8_t current) {
    return generation != current && generation != static_cast<uint8_t>(current - 1);
}

uint8_t lowestPort(uint16_t mask) {
    for (uint8_t port = 0; port < MVP_PORT_COUNT; ++port) {
        if ((mask >> port) & 1u) return port;
    }
    return 0;
}

uint8_t saturate8(uint32_t value) { return static_cast<uint8_t>(std::min<uint32_t>(value, 0xFF)); }
uint16_t saturate16(uint32_t value) { return static_cast<uint16_t>(std::min<uint32_t>(value, 0xFFFF)); }

}  // namespace

// ---- States -----------------------------------------------------------------------------------

uint32_t MorvikComCpp::setState(uint32_t state) {
    switch (state) {
    case MVP_STATE_NO_ADDRESS:
        state_ = state;
        ownAddress_ = MVP_NO_ADDRESS;
        livePorts_ = 0;
        generation_ = 0;
        watchdog_ = nodeLifetime;
        clearNodeTable();
        if (masterFlag) return setState(MVP_STATE_MASTER);
        return MVP_OK;
    case MVP_STATE_ADDRESS_HELD:
        state_ = state;
        sendAddressRequest(generation_);  // confirms the new address at once
        managementTimer_.set(master_.lossTimeoutMs);
        return MVP_OK;
    case MVP_STATE_MASTER_LOST:
        state_ = state;
        return MVP_OK;
    case MVP_STATE_WAITING:
        state_ = state;
        ownAddress_ = MVP_NO_ADDRESS;
        livePorts_ = 0;
        generation_ = 0;
        clearNodeTable();
        managementTimer_.set(master_.lossTimeoutMs);
        return MVP_OK;
    case MVP_STATE_MASTER:
        state_ = state;
        // A former master's ports would otherwise be kept live by every round's agePorts.
        master_ = MasterRecord{};
        clearNodeTable();
        ownAddress_ = MVP_MASTER_ADDRESS;
        updateNode(MVP_MASTER_ADDRESS, ownMvuid_, generation_, 0);
        managementTimer_.set(period);
        ++generation_;
        sendAnnounce(period, generation_);
        return MVP_OK;
    default:
        callback_->onError(MVP_UNKNOWN_TYPE);
        return MVP_UNKNOWN_TYPE;
    }
}

uint32_t MorvikComCpp::tick(uint32_t elapsedMs) {
    ageRecentAnswers(elapsedMs);
    switch (state_) {
    case MVP_STATE_NO_ADDRESS:
        if (requestPending_ && addressRequestTimer_.tickOneShot(elapsedMs)) {
            sendAddressRequest(generation_);
            requestPending_ = 0;
        }
        return MVP_OK;
    case MVP_STATE_ADDRESS_HELD:
    case MVP_STATE_WAITING:
        tickAddressHeld(elapsedMs);
        return MVP_OK;
    case MVP_STATE_MASTER_LOST:
        if (masterFlag) setState(MVP_STATE_NO_ADDRESS);  // and on to master
        return MVP_OK;
    case MVP_STATE_MASTER:
        if (managementTimer_.tickPeriodic(elapsedMs)) masterRound();
        return MVP_OK;
    default:
        callback_->onError(MVP_UNKNOWN_TYPE);
        return MVP_UNKNOWN_TYPE;
    }
}

void MorvikComCpp::tickAddressHeld(uint32_t elapsedMs) {
    if (managementTimer_.tickPeriodic(elapsedMs)) {
        setState(MVP_STATE_MASTER_LOST);
        return;
    }
    if (addressRequestTimer_.tickOneShot(elapsedMs)) sendAddressRequest(generation_);
}

// Out of range: reported as 30 and answered with 25, the codes that also stand for a period error.
uint32_t MorvikComCpp::setPeriod(uint32_t ms) {
    if (ms > MAX_PERIOD_MS) {
        callback_->onError(MVP_NO_FREE_ADDRESS);
        period = MAX_PERIOD_MS;
        managementTimer_.reload = MAX_PERIOD_MS;
        return MVP_BAD_PORT_IN;
    }
    period = std::max(ms, MIN_PERIOD_MS);
    managementTimer_.reload = period;
    return MVP_OK;
}

// A delay of 0 would leave the one-shot timer silent for good, and the node would never ask.
void MorvikComCpp::setAddressRequestDelay(uint32_t ms) { addressRequestTimer_.set(std::max<uint32_t>(ms, 1)); }

void MorvikComCpp::masterRound() {
    ++generation_;
    ageNodes();
    // A node confirms at its address x msPerNode after each announce, so the round must outlast the
    // highest live address even when the nodes below it have left.
    const uint64_t wanted = (uint64_t{std::max(countNodes(), uint32_t{highestLiveAddress()})} + 3) * msPerNode;
    const uint32_t overshoot = managementTimer_.reload - std::min(managementTimer_.remaining, managementTimer_.reload);
    setPeriod(static_cast<uint32_t>(std::min<uint64_t>(wanted, UINT32_MAX)));
    // The round that starts now is the one the announce describes: the nodes time their
    // confirmations and their master-loss time-out by it, so it must not run on the old length.
    managementTimer_.remaining = period > overshoot ? period - overshoot : 0;
    sendAnnounce(period, generation_);
    agePorts();
}

// ---- Frames -----------------------------------------------------------------------------------

uint32_t MorvikComCpp::handleManagement(const MvpFrame& frame) {
    switch (frame.group) {
    case MVP_M_ANNOUNCE_SELECTED:
        callback_->onAnnounceReceived();
        return handleAnnounce(frame);
    case MVP_M_ANNOUNCE:
        return handleAnnounce(frame);
    case MVP_M_ADDRESS_REQUEST:
        return handleAddressRequest(frame);
    case MVP_M_ADDRESS_ASSIGNMENT:
        return handleAddressAssignment(frame);
    default:
        callback_->onError(MVP_BAD_SUBTYPE);
        return MVP_BAD_SUBTYPE;
    }
}

uint32_t MorvikComCpp::sendAnnounce(uint32_t periodMs, uint8_t generation) {
    if (periodMs > MAX_PERIOD_MS) return MVP_BAD_ARGUMENT;
    updateNode(MVP_MASTER_ADDRESS, ownMvuid_, generation, 0);
    // Periods beyond the 9-bit field are sent as its largest value rather than cut to a short one.
    const uint32_t units = std::min(periodMs / 100, MAX_PERIOD_UNITS);
    MvpFrame frame;
    frame.type = MVP_T_MANAGEMENT;
    frame.group = announceSelector == 0 ? MVP_M_ANNOUNCE : MVP_M_ANNOUNCE_SELECTED;
    frame.requester = ownAddress_;
    frame.target = static_cast<uint8_t>(units & 0x7F);
    frame.indexLength = static_cast<uint8_t>((units >> 7) & 0x3);
    mvp_be::write32(&frame.data[0], ownMvuid_);
    frame.data[4] = ownAddress_;
    mvp_be::write16(&frame.data[5], 0);
    frame.data[7] = generation;
    frame.length = ANNOUNCE_LENGTH;
    frame.ports = ALL_PORTS & ~managementExclusionMask;
    callback_->onManagementSend();
    pushToPorts(frame, frame.ports);
    return MVP_OK;
}

uint32_t MorvikComCpp::handleAnnounce(const MvpFrame& frame) {
    if (frame.type != MVP_T_MANAGEMENT || (frame.group != MVP_M_ANNOUNCE && frame.group != MVP_M_ANNOUNCE_SELECTED))
        return MVP_BAD_ARGUMENT;
    if (frame.length < ANNOUNCE_LENGTH) return MVP_WRONG_FRAME;

    DecodedAnnounce announce;
    MasterRecord& record = announce.record;
    record.via = frame.data[4] & 0x7F;
    record.ports = frame.ports;
    record.cost = static_cast<uint16_t>(mvp_be::read16(&frame.data[5]) + ownAddress_ * frame.ports + 1);
    const uint32_t units = (frame.target & 0x7Fu) | ((frame.indexLength & 0x3u) << 7);
    record.lossTimeoutMs = units * LOSS_MS_PER_UNIT;
    record.mvuid = mvp_be::read32(&frame.data[0]);
    announce.generation = frame.data[7];
    record.generation = announce.generation;
    if (record.mvuid == ownMvuid_) return MVP_OK;

    switch (state_) {
    case MVP_STATE_MASTER:
        if (record.mvuid >= ownMvuid_) return MVP_OK;
        // A lower MVUID wins: give way and ask the new master for an address. The master's ports are
        // marked after the state change, which clears the live ports: else the request went nowhere
        // and the node asked only a round later.
        takeMasterRecord(announce);
        clearPortCounters();
        setState(MVP_STATE_WAITING);
        markPortsActive(master_.ports);
        sendAddressRequest(generation_);
        updateNode(MVP_MASTER_ADDRESS, record.mvuid, announce.generation, record.ports);
        return MVP_OK;

    case MVP_STATE_ADDRESS_HELD:
        if (masterFlag && ownMvuid_ < record.mvuid) {
            setState(MVP_STATE_NO_ADDRESS);  // and on to master
            return MVP_OK;
        }
        if (record.mvuid < master_.mvuid) {
            // A better master: start over under it; the address-request timer sends the request.
            ownAddress_ = MVP_NO_ADDRESS;
            livePorts_ = 0;
            watchdog_ = nodeLifetime;
            clearNodeTable();
            clearPortCounters();
            adoptAnnounce(announce);
            return MVP_OK;
        }
        if (record.mvuid == master_.mvuid && record.cost < master_.cost) {
            // Same master over a cheaper path.
            generation_ = announce.generation;
            takeMasterRecord(announce);
            clearPortCounters();
            livePorts_ = 0;
            markPortsActive(master_.ports);
            // The master was heard: its silence is measured from here, by the period it announces.
            managementTimer_.set(master_.lossTimeoutMs);
            updateNode(MVP_MASTER_ADDRESS, record.mvuid, announce.generation, record.ports);
            setAddressRequestDelay(uint32_t{ownAddress_} * msPerNode);
            relayAnnounce(frame, record.cost);
            return MVP_OK;
        }
        if (record.via != master_.via || (record.ports & master_.ports) == 0) return MVP_OK;
        if (!isNewGeneration(announce.generation, generation_)) {
            // Not a round to confirm (the one right after our assignment carries the generation we
            // already have), but the master is alive, and its period may have grown with the nodes
            // that joined: the silence that means it is lost is measured from here, by this period.
            if (record.mvuid == master_.mvuid) {
                master_.lossTimeoutMs = record.lossTimeoutMs;
                managementTimer_.set(master_.lossTimeoutMs);
            }
            return MVP_OK;
        }
        if (requestSent_) {
            watchdog_ = nodeLifetime;
        } else {
            if (watchdog_ > 0) --watchdog_;
            if (watchdog_ == 0) {
                setState(MVP_STATE_NO_ADDRESS);  // our confirmations stopped: ask afresh
                return MVP_OK;
            }
        }
        generation_ = announce.generation;
        // The master's period grows with the network; follow the time-out of every accepted round.
        master_.lossTimeoutMs = record.lossTimeoutMs;
        master_.generation = record.generation;
        agePorts();
        ageNodes();
        managementTimer_.set(master_.lossTimeoutMs);
        managementTimer_.restart();
        updateNode(MVP_MASTER_ADDRESS, master_.mvuid, generation_, master_.ports);
        setAddressRequestDelay(uint32_t{ownAddress_} * msPerNode);
        requestSent_ = 0;
        relayAnnounce(frame, record.cost);
        return MVP_OK;

    case MVP_STATE_MASTER_LOST:
        setState(MVP_STATE_NO_ADDRESS);
        return handleAnnounce(frame);

    case MVP_STATE_NO_ADDRESS:
    case MVP_STATE_WAITING:
        adoptAnnounce(announce);
        return MVP_OK;

    default:
        return MVP_UNKNOWN_TYPE;
    }
}

void MorvikComCpp::takeMasterRecord(const DecodedAnnounce& announce) { master_ = announce.record; }

void MorvikComCpp::adoptAnnounce(const DecodedAnnounce& announce) {
    takeMasterRecord(announce);
    markPortsActive(master_.ports);
    updateNode(MVP_MASTER_ADDRESS, master_.mvuid, announce.generation, master_.ports);
    // Staggered by MVUID so that nodes hearing the same announce do not all ask at once.
    setAddressRequestDelay((ownMvuid_ & 0x7F) * (master_.lossTimeoutMs >> 9));
    requestPending_ = 1;
    generation_ = announce.generation;
}

void MorvikComCpp::relayAnnounce(MvpFrame frame, uint16_t cost) {
    if (!relayFlag) return;
    frame.data[4] = ownAddress_;
    mvp_be::write16(&frame.data[5], cost);
    callback_->onManagementSend();
    pushToPorts(frame, ALL_PORTS & ~frame.ports);
}

void MorvikComCpp::sendAddressRequest(uint8_t generation) {
    MvpFrame frame;
    frame.type = MVP_T_MANAGEMENT;
    frame.group = MVP_M_ADDRESS_REQUEST;
    frame.requester = MVP_MASTER_ADDRESS;
    frame.target = ownAddress_;
    mvp_be::write32(&frame.data[0], ownMvuid_);
    frame.data[4] = master_.via;
    frame.data[5] = generation;
    frame.length = REQUEST_LENGTH;
    frame.ports = 0xFFFF;
    updateNode(ownAddress_, ownMvuid_, generation, 0);
    requestSent_ = 1;
    sendToPorts(frame);
}

uint32_t MorvikComCpp::handleAddressRequest(const MvpFrame& frame) {
    if (frame.target > MVP_NO_ADDRESS) return MVP_BAD_PORT_IN;  // 25: address byte out of range
    if (frame.length < REQUEST_LENGTH) return MVP_WRONG_FRAME;
    const uint8_t sender = frame.target;
    const uint32_t mvuid = mvp_be::read32(&frame.data[0]);
    const uint8_t via = frame.data[4];
    const uint8_t generation = frame.data[5];
    const uint16_t arrival = frame.ports;

    switch (state_) {
    case MVP_STATE_ADDRESS_HELD: {
        MvpFrame forward = frame;
        if (sender == MVP_NO_ADDRESS) {
            // Pass a newcomer's request towards the master when it came through us or from another side.
            if (via == ownAddress_ || (arrival != master_.ports && (arrival & livePorts_) != 0)) {
                forward.data[4] = 0;
                pushToPorts(forward, master_.ports);
            }
            return MVP_OK;
        }
        if (via == ownAddress_) {
            markPortsActive(arrival);
            forward.data[4] = 0;
        }
        if (generation == generation_ && (arrival & livePorts_) != 0) {
            updateNode(sender, mvuid, generation, arrival);
            pushToPorts(forward, livePorts_ & ~arrival);
        }
        return MVP_OK;
    }
    case MVP_STATE_MASTER: {
        if (generation != generation_) return MVP_OK;
        const uint32_t assigned = assignAddress(sender, mvuid, arrival);
        // The arrival port is live before the node is recorded, so that a node heard on a new port
        // is routed there from this request on.
        markPortsActive(arrival);
        // Only a confirmation of the address the node really holds refreshes the table; a node
        // confirming an address given to someone else meanwhile must not push that one out.
        if (sender < MVP_NO_ADDRESS && nodes_[sender].mvuid == mvuid) updateNode(sender, mvuid, generation, arrival);
        pushToPorts(frame, livePorts_ & ~arrival);
        return assigned;
    }
    default:
        return MVP_OK;
    }
}

uint32_t MorvikComCpp::assignAddress(uint8_t current, uint32_t mvuid, uint16_t arrival) {
    if (current < NODE_TABLE_SIZE && nodes_[current].lifetime != 0 && nodes_[current].mvuid == mvuid)
        return MVP_OK;  // a confirmation
    const uint8_t old = findAddress(mvuid);
    const uint8_t free = findFreeAddress();
    uint8_t address = old;
    if (address == 0) {
        if (free == 0) {
            callback_->onError(MVP_NO_FREE_ADDRESS);
            return MVP_NO_FREE_ADDRESS;
        }
        address = free;
    } else if (free != 0 && free < address) {
        address = free;
    }

    MvpFrame frame;
    frame.type = MVP_T_MANAGEMENT;
    frame.group = MVP_M_ADDRESS_ASSIGNMENT;
    frame.requester = 0;
    frame.target = MVP_MASTER_ADDRESS;
    mvp_be::write32(&frame.data[0], mvuid);
    frame.data[4] = address;
    frame.data[5] = static_cast<uint8_t>(generation_ + 1);
    frame.length = ASSIGNMENT_LENGTH;
    frame.ports = ALL_PORTS & ~managementExclusionMask;
    callback_->onManagementSend();
    pushToPorts(frame, frame.ports);

    // A node whose entry still lives stays the same device, whether it keeps its address or moves: it
    // is neither reported gone nor new, and an old entry must not age out later as a disconnect of a
    // node that is still there.
    if (old != address) dropNode(address);
    MvpNodeEntry& entry = nodes_[address];
    if (old != 0 && old != address) {
        entry = nodes_[old];
        nodes_[old] = MvpNodeEntry{};
        retargetTransactions(mvuid, address);
    }
    entry.mvuid = mvuid;
    entry.lifetime = saturate16(nodeLifetime);
    // A known node asking again (it restarted, perhaps behind another dongle or link) is reached where
    // it asked from now on.
    if (old != 0 && (arrival & ALL_PORTS) != 0) entry.ports = arrival & ALL_PORTS;
    // Asking without an address is what a node does after a restart: nothing asked of it before will
    // be answered, and its owner sets it up again.
    if (old != 0 && current == MVP_NO_ADDRESS && entry.known) {
        forgetTransmissionsTo(mvuid);
        callback_->onDeviceReaddressed(mvuid);
        endForgotten();
    }
    return MVP_OK;
}

uint32_t MorvikComCpp::handleAddressAssignment(const MvpFrame& frame) {
    if (frame.type != MVP_T_MANAGEMENT || frame.group != MVP_M_ADDRESS_ASSIGNMENT) return MVP_WRONG_FRAME;
    if (frame.length < ASSIGNMENT_LENGTH) return MVP_WRONG_FRAME;
    if (state_ == MVP_STATE_MASTER) return MVP_OK;
    const uint32_t mvuid = mvp_be::read32(&frame.data[0]);
    const uint8_t address = frame.data[4];
    const uint8_t generation = frame.data[5];

    if (mvuid != ownMvuid_) {
        if (isNewGeneration(generation, generation_)) {
            updateNode(address, mvuid, generation_, 0);
            callback_->onManagementSend();
            pushToPorts(frame, ALL_PORTS & ~frame.ports);
        }
        return MVP_OK;
    }
    // Only the master's range may become our address.
    if (address < FIRST_NODE_ADDRESS || address > LAST_NODE_ADDRESS) return MVP_WRONG_FRAME;
    if (state_ == MVP_STATE_ADDRESS_HELD && ownAddress_ == address) return MVP_OK;
    ownAddress_ = address;
    generation_ = generation;
    setState(MVP_STATE_ADDRESS_HELD);
    return MVP_OK;
}

// ---- Node table -------------------------------------------------------------------------------

void MorvikComCpp::noteHeard(uint8_t sender, uint16_t ports) {
    if (sender < FIRST_NODE_ADDRESS || sender > LAST_NODE_ADDRESS || sender == ownAddress_) return;
    MvpNodeEntry& entry = nodes_[sender];
    if (entry.lifetime != 0 && (ports & ALL_PORTS) != 0) entry.ports = ports & ALL_PORTS;
}

void MorvikComCpp::updateNode(uint8_t address, uint32_t mvuid, uint8_t generation, uint16_t ports) {
    if (address < MVP_MASTER_ADDRESS || address > LAST_NODE_ADDRESS || mvuid == 0) return;
    MvpNodeEntry& entry = nodes_[address];
    if (entry.mvuid != mvuid) {
        dropNode(address);
    } else if (entry.lifetime != 0 && !entry.known) {
        // Second sighting while the entry lives: the node is really there.
        entry.known = 1;
        callback_->onDeviceConnected(mvuid);
    }
    entry.generation = generation;
    entry.mvuid = mvuid;
    if ((ports & livePorts_) != 0) entry.ports = ports;
    entry.lifetime = saturate16(nodeLifetime);
}

void MorvikComCpp::dropNode(uint8_t address) {
    if (address >= NODE_TABLE_SIZE) return;
    MvpNodeEntry& entry = nodes_[address];
    if (entry.known) callback_->onDeviceDisconnected(entry.mvuid);
    entry = MvpNodeEntry{};
}

void MorvikComCpp::clearNodeTable() {
    for (uint16_t address = 0; address < NODE_TABLE_SIZE; ++address) dropNode(static_cast<uint8_t>(address));
}

void MorvikComCpp::ageNodes() {
    for (uint8_t address = FIRST_NODE_ADDRESS; address <= LAST_NODE_ADDRESS; ++address) {
        MvpNodeEntry& entry = nodes_[address];
        if (entry.lifetime > 1)
            --entry.lifetime;
        else
            dropNode(address);
    }
}

uint32_t MorvikComCpp::countNodes() const {
    uint32_t count = 0;
    for (uint8_t address = 0; address < MVP_NO_ADDRESS; ++address) {
        if (nodes_[address].lifetime != 0 && nodes_[address].known) ++count;
    }
    return count;
}

uint8_t MorvikComCpp::findAddress(uint32_t mvuid) const {
    for (uint8_t address = FIRST_NODE_ADDRESS; address <= LAST_NODE_ADDRESS; ++address) {
        if (nodes_[address].lifetime != 0 && nodes_[address].mvuid == mvuid) return address;
    }
    return 0;
}

uint8_t MorvikComCpp::highestLiveAddress() const {
    for (uint8_t address = LAST_NODE_ADDRESS; address >= FIRST_NODE_ADDRESS; --address) {
        if (nodes_[address].lifetime != 0) return address;
    }
    return 0;
}

uint8_t MorvikComCpp::findFreeAddress() const {
    for (uint8_t address = FIRST_NODE_ADDRESS; address <= LAST_NODE_ADDRESS; ++address) {
        if (nodes_[address].lifetime == 0) return address;
    }
    return 0;
}

const MvpNodeEntry* MorvikComCpp::getNodeEntry(uint8_t address) const {
    return address < NODE_TABLE_SIZE ? &nodes_[address] : nullptr;
}

// ---- Port liveness ----------------------------------------------------------------------------

void MorvikComCpp::markPortsActive(uint16_t mask) {
    mask &= ALL_PORTS;
    if (mask == 0) return;
    livePorts_ |= mask;
    portCounters_[lowestPort(mask)] = saturate8(nodeLifetime);
}

void MorvikComCpp::agePorts() {
    for (uint8_t port = 0; port < MVP_PORT_COUNT; ++port) {
        if (portCounters_[port] != 0)
            --portCounters_[port];
        else
            livePorts_ &= static_cast<uint16_t>(~(1u << port));
    }
    const uint16_t masterPorts = master_.ports & ALL_PORTS;
    if (masterPorts == 0) return;  // the master itself has no master ports to keep alive
    livePorts_ |= masterPorts;
    portCounters_[lowestPort(masterPorts)] = saturate8(nodeLifetime);
}

void MorvikComCpp::clearPortCounters() {
    for (uint8_t& counter : portCounters_) counter = 0;
}
