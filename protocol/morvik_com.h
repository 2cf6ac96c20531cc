#pragma once
// MorvikComCpp: one node of the MVP device network. Frames wait in fixed rings, own requests and
// requests of others in a fixed table of transaction slots, and the network management (addresses,
// announces, node table, master election) lives in the same object. Written like a small embedded
// stack: no allocation, no clock (the owner passes elapsed milliseconds), never blocks, every
// operation answers with an MvpCode. Only the owner's thread may touch an engine.

#include <cstdint>

#include "protocol/mvp_frame.h"

// Management data and error codes travel big-endian.
namespace mvp_be {
inline uint16_t read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t read32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void write16(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}
inline void write32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}
}  // namespace mvp_be

// Countdown driven by the owner's elapsed time.
struct MvpTimer {
    uint32_t remaining = 0;
    uint32_t reload = 0;

    void set(uint32_t ms) { remaining = reload = ms; }
    void restart() { remaining = reload; }
    // Fires once per reload period; a late turn carries the overshoot into the next period.
    bool tickPeriodic(uint32_t elapsedMs);
    // Fires once when run down; a timer at 0 stays silent until it is set again.
    bool tickOneShot(uint32_t elapsedMs);
};

// One entry of the node table, indexed by network address.
struct MvpNodeEntry {
    uint32_t mvuid = 0;
    uint16_t lifetime = 0;  // management rounds left; 0 = free
    uint8_t known = 0;      // reported through onDeviceConnected
    uint8_t generation = 0;
    uint16_t ports = 0;     // where this node is reached
};

// Management states.
enum MvpManagementState : uint32_t {
    MVP_STATE_NO_ADDRESS = 0,
    MVP_STATE_ADDRESS_HELD = 1,
    MVP_STATE_MASTER_LOST = 2,
    MVP_STATE_WAITING = 3,  // gave mastership away, waiting for an address
    MVP_STATE_MASTER = 4,
};

// Transaction slot states.
enum MvpTransactionState : uint32_t {
    MVP_TR_NEW = 0,
    MVP_TR_WAITING_FOR_LIKE = 1,  // an equal request is still in flight
    MVP_TR_AWAITING_ANSWER = 2,
    MVP_TR_INCOMING = 3,  // a request of another node, waiting for this node's answer
    // An own by-MVUID request that timed out: its answer may still come. Until it does, or one more
    // answer time-out has passed, equal requests are held back and an answer of this kind is taken
    // for the late one, so that it cannot complete a later request.
    MVP_TR_LATE_ANSWER_POSSIBLE = 4,
    // Own by-MVUID transmissions whose late-answer wait ran out unanswered (`owed` of them, all of one
    // request, merged): their answers may still come, and the device cannot be told from them. They
    // hold nothing back, but each takes the next answer of its kind for itself, unless the request that
    // answer would complete asks the same (then the device took that value either way). A write answer
    // taken so leaves a doubt (the debt may be one whose frame was lost), which a read-back settles.
    MVP_TR_ANSWER_OWED = 5,
};

struct MvpTransaction {
    MvpFrame frame;
    uint32_t state = MVP_TR_NEW;
    uint32_t timer = 0;        // remaining ms
    uint32_t timeoutMs = 0;    // own requests: the answer time-out, counted afresh when the request goes out
    uint32_t answerCount = 0;  // answers still expected
    uint64_t key = 0;
    uint8_t inUse = 0;
    uint32_t targetMvuid = 0;  // own by-MVUID requests: whom the request is for, wherever it moves
    uint32_t owed = 0;         // MVP_TR_ANSWER_OWED: answers still owed
    uint32_t sequence = 0;     // MVP_TR_ANSWER_OWED: order of transmission, oldest lowest
    uint64_t sentOrder = 0;    // order in which its (latest) transmission went out; 0 while unsent
    // Order in which it was asked: requests of one parameter go out in this order, whatever their slots.
    // A re-send its owner makes on a time-out keeps the place of the request it repeats.
    uint64_t askedOrder = 0;
    uint8_t forgotten = 0;     // its node restarted: ended once the owner has been told
    // An engine's own read of a parameter whose writes are in doubt: the device answers in the order
    // it was asked, so its answer comes after every answer to the writes sent before it. It settles
    // them: their debts end, and one still waiting is done when the device holds its value, else sent
    // again. Its outcome goes to nobody.
    uint8_t readBack = 0;
    // A read-back whose answer an earlier debt took: that debt's remaining time. Its own answer, if it
    // times out, is owed only as long: it stands for the same late answer, and owing afresh would have
    // it take the next read-back's answer in turn, and so on while the writes stay in doubt.
    uint32_t owedAtMostMs = UINT32_MAX;
    // A write of a parameter the device changes by itself: never read back (MvpWriteArgs).
    uint8_t changesByItself = 0;
    // A write answered while that answer may have been a copy of an earlier one: its read-back decides,
    // so it does not time out while that is on its way (a write sent again could reach the device twice).
    uint8_t answerInDoubt = 0;
    // How often this read-back was asked again (refused, or once when its answer was lost) while a
    // write waited on it.
    uint8_t readAgain = 0;
};

// Ring of N slots holding at most N-1 frames.
template <uint16_t N>
struct MvpFrameRing {
    MvpFrame slots[N];
    uint16_t writeIndex = 0;
    uint16_t readIndex = 0;
    uint8_t ready = 0;
    uint16_t capacity = N;

    void init() {
        writeIndex = readIndex = 0;
        capacity = N;
        ready = 1;
    }
    bool empty() const { return writeIndex == readIndex; }
    uint32_t push(const MvpFrame& frame) {
        if (!ready) return MVP_NOT_READY;
        const uint16_t next = static_cast<uint16_t>((writeIndex + 1) % capacity);
        if (next == readIndex) return MVP_RING_FULL;
        slots[writeIndex] = frame;
        writeIndex = next;
        return MVP_OK;
    }
    uint32_t pop(MvpFrame& out) {
        if (!ready || empty()) return MVP_RING_EMPTY;
        out = slots[readIndex];
        readIndex = static_cast<uint16_t>((readIndex + 1) % capacity);
        return MVP_OK;
    }
    const MvpFrame* front() const { return (!ready || empty()) ? nullptr : &slots[readIndex]; }
    void clear() { readIndex = writeIndex; }
};

class MorvikComCpp final : public MvpPortInterface {
public:
    static constexpr uint16_t INPUT_RING_CAPACITY = 200;
    static constexpr uint16_t OUTPUT_RING_CAPACITY = 100;
    static constexpr uint16_t TRANSACTION_SLOTS = 500;
    static constexpr uint16_t NODE_TABLE_SIZE = 128;
    static constexpr uint32_t MIN_PERIOD_MS = 500;
    static constexpr uint32_t MAX_PERIOD_MS = 102300;
    static constexpr uint16_t ALL_PORTS = (1u << MVP_PORT_COUNT) - 1;
    static constexpr uint32_t NOTHING_DUE = UINT32_MAX;  // msUntilDue: no timer runs
    // How long after its late-answer wait an unanswered transmission's answer is still expected (in
    // its answer time-outs), and how many owed answers one request's transmissions count at most
    // (they go out at least two time-outs apart).
    static constexpr uint32_t OWED_ANSWER_TIMEOUTS = 3;
    static constexpr uint32_t MAX_OWED_ANSWERS = 2;
    // How often a read-back the device refused is asked again.
    static constexpr uint8_t READ_BACK_RETRIES = 4;

    // Management settings: plain fields the owner writes after construction (then clearNodeTable and
    // setState(0) to start over with them).
    uint8_t masterFlag = 0;                // this node may become the network's master
    uint32_t period = 500;                 // management period (ms)
    uint8_t relayFlag = 1;                 // relay announces to the other ports
    uint32_t nodeLifetime = 3;             // rounds a node or port stays live without being heard
    uint32_t msPerNode = 250;              // period share per node; confirmation stagger per address
    uint16_t groupMembershipMask = 0;      // bit g-1 = member of group g
    uint16_t managementExclusionMask = 0;  // ports that never carry own announces and assignments
    uint8_t announceSelector = 0;          // 0 = announce sub-type 2, otherwise sub-type 1

    MorvikComCpp(uint32_t ownMvuid, MvpCallback* cb);
    MorvikComCpp(const MorvikComCpp&) = delete;
    MorvikComCpp& operator=(const MorvikComCpp&) = delete;
    ~MorvikComCpp() = default;

    // MvpPortInterface
    uint32_t receiveFrame(MvpFrame& frame, uint8_t port) final;
    uint32_t popTransmitFrame(MvpFrame& out, uint8_t port) final;
    uint32_t peekTransmitLength(uint8_t* out, uint8_t port) final;
    uint32_t clearReceiveRing() final;
    uint32_t resetPort(uint8_t port) final;
    uint32_t getOwnMvuid() final;
    uint8_t getOwnAddress() final;
    void sendErrorResponse(const MvpFrame& received, uint32_t code, uint16_t ports) final;
    void sendErrorResponseTo(uint32_t mvuid, uint32_t code, uint16_t ports) final;
    void sendErrorToMaster(uint32_t code, uint16_t ports) final;

    // Own requests; the outcome arrives later through the callback.
    uint32_t sendWriteRequest(const MvpWriteArgs* args);
    uint32_t sendData(const MvpWriteArgs* args);
    uint32_t sendReadRequest(const MvpReadArgs* args);
    // Answers to requests delivered through the callback.
    uint32_t sendWriteResponse(const MvpWriteAnswerArgs* args);
    uint32_t sendReadResponse(const MvpReadAnswerArgs* args);

    // One turn: processReceived, tick, then tickTransaction for every slot in use, in slot order.
    uint32_t processReceived();
    uint32_t tick(uint32_t elapsedMs);
    // 0, or 20 when the slot timed out in this call (203 for a request of unknown type); 202 for a
    // slot number of TRANSACTION_SLOTS or more. A free slot is left alone. A request held back behind
    // an equal one in flight runs down its answer time-out meanwhile: one that cannot go out in that
    // time times out unsent, so held requests cannot pile up in the slots.
    uint32_t tickTransaction(uint16_t slot, uint32_t elapsedMs);
    bool isTransactionInUse(uint16_t slot) const;
    // Exactly processReceived(), tick(elapsedMs), then tickTransaction(slot, elapsedMs) for every
    // slot in use, in slot order (a slot freed or taken during the pass is judged when reached).
    void process(uint32_t elapsedMs);
    // Milliseconds of elapsed time after which the next turn has work to do even if no frame
    // arrives: 0 when frames wait in the input ring or a request waits to go out; NOTHING_DUE when no
    // timer runs. Lets an owner that has nothing else to do sleep until then.
    uint32_t msUntilDue() const;

    // Network management.
    uint32_t setPeriod(uint32_t ms);
    uint32_t setState(uint32_t state);  // 203 (and onError) for a state other than 0..4
    void clearNodeTable();

    // Read-only views for owners and tests.
    uint32_t getState() const { return state_; }
    uint8_t getGeneration() const { return generation_; }
    uint16_t getLivePortMask() const { return livePorts_; }
    // The silence after which the master this node follows counts as lost (from its last announce).
    uint32_t getMasterLossTimeoutMs() const { return master_.lossTimeoutMs; }
    const MvpNodeEntry* getNodeEntry(uint8_t address) const;
    uint32_t countNodes() const;
    uint32_t countTransactionsInUse() const;
    // Slots in use in one state (tests: what is left waiting once a network is quiet).
    uint32_t countTransactionsInState(uint32_t state) const {
        uint32_t count = 0;
        for (const MvpTransaction& slot : transactions_) count += slot.inUse && slot.state == state ? 1 : 0;
        return count;
    }

private:
    struct MasterRecord {
        uint8_t via = 0;
        uint16_t ports = 0;
        uint16_t cost = 0;
        uint32_t lossTimeoutMs = 0;
        uint32_t mvuid = 0;
        uint32_t generation = 0;
    };
    struct DecodedAnnounce {
        MasterRecord record;
        uint8_t generation = 0;
    };

    // Keys of the answers taken lately: a frame doubled on the wire may arrive with its twin or, held up,
    // as long after it as a late answer. A write's answer carries no value, so its second copy could
    // pass for the answer of the parameter's next write: a write answer is remembered for as long as a
    // late one is waited for, any other only for the present receive pass (remainingMs 0). A copy is of
    // its twin's type: an error answer is no copy of a write's answer.
    struct RecentAnswer {
        uint64_t key = 0;
        uint8_t type = 0;
        uint32_t remainingMs = 0;
        uint8_t inUse = 0;
        // A transmission of another value of its parameter went out since the request it completed: the
        // device may hold that value now.
        uint8_t otherSent = 0;
        uint32_t mvuid = 0;  // whom it came from
        MvpFrame taken;      // the request the answer completed (type 0: none)
    };

    // Stands in for a missing callback so that no call site has to test the pointer.
    class SilentCallback final : public MvpQuietCallback {};

    // Requests, answers and transactions (morvik_com.cpp).
    uint32_t buildRequest(MvpFrame& frame, uint32_t targetMvuid, uint8_t targetGroup, uint8_t byMvuidType,
                          uint8_t byGroupType, uint8_t group, uint32_t index, const uint8_t* data,
                          uint8_t length);
    uint32_t sendWriteLike(const MvpWriteArgs* args, uint8_t answeredType, uint8_t unansweredType,
                           uint8_t answeredGroupType, uint8_t unansweredGroupType);
    uint32_t openTransaction(const MvpFrame& frame, uint32_t answerTimeoutMs, uint32_t answerCount,
                             uint8_t changesByItself = 0);
    uint32_t buildAnswer(MvpFrame& frame, uint32_t requesterMvuid, uint8_t group, uint32_t index,
                         uint8_t answerType, const uint8_t* data, uint8_t length, uint32_t result);
    uint32_t sendAnswer(MvpFrame& frame);
    void sendPlainError(uint8_t requester, uint32_t code, uint16_t ports);
    uint32_t handleAddressedFrame(MvpFrame& frame);
    uint32_t deliverRequest(MvpFrame frame);
    // `sent` is the request answered: its value goes with a write outcome and with an error answer.
    uint32_t completeTransaction(MvpFrame frame, uint32_t result, uint32_t responderMvuid,
                                 const MvpFrame* sent = nullptr);
    uint32_t handleOwnAnswer(MvpFrame& frame);
    // Completes `slot` with this answer (frees it, or counts one of its answers).
    uint32_t deliverAnswer(MvpFrame frame, MvpTransaction& slot);
    uint32_t deliverAnswerOf(MvpFrame frame, const MvpFrame& sent, uint32_t responderMvuid);
    // A held request of the same key and the same bytes as `late`; null when none.
    MvpTransaction* heldLike(const MvpTransaction& late);
    MvpTransaction* oldestOwed(uint64_t key);
    // Queues a read-back of the parameter of `write` (a by-MVUID write answered while an answer of it was
    // owed) unless one that settles every transmission of it in doubt is already on its way.
    // The read-back queued, if one was.
    MvpTransaction* readBackIfInDoubt(const MvpTransaction& write);
    // Whether a transmission of the read-back's parameter's writes is still unanswered or owed.
    bool inDoubt(const MvpTransaction& readBack) const;
    // The read-back on its way that settles the write (asked after its transmission); null when none.
    const MvpTransaction* settlingReadBack(const MvpTransaction& write) const;
    // Whether a write whose answer is in doubt waits for this read-back's answer.
    bool awaitedByDoubtedWrite(const MvpTransaction& readBack) const;
    // The read-back timed out: the writes answered in doubt that waited on it are done on the answers
    // they had.
    void doneOnOwnAnswers(const MvpTransaction& readBack);
    void doneOnOwnAnswer(MvpTransaction& write);
    // The read-back's own answer: settles the writes of its parameter sent before it.
    uint32_t settleWrites(const MvpFrame& answer, MvpTransaction& readBack);
    // An answer known to be that of the transmission `sentOrder` to `targetMvuid`: the device answers in
    // the order it was asked, so the answers of its transmissions sent before that one have come or
    // never will; their late and owed entries end.
    void settleEarlierDebts(uint32_t targetMvuid, uint64_t sentOrder);
    // The slot's transmission stays unanswered: it becomes (or joins) an owed answer.
    void oweAnswer(MvpTransaction& slot);
    void oweAnswer(MvpTransaction& slot, uint32_t lifetimeMs);  // owed for this long
    void takeOwedAnswer(MvpTransaction& owed);
    // A node that asked for an address anew forgets what it was asked before: requests in flight to it
    // end now as timed out (their owners send them again), and no late answer of it is waited for.
    // In two steps, so that the owner hears of the restart before the requests end (and sends nothing it
    // asked for the node as it was): forgetTransmissionsTo drops the waits and marks the requests,
    // endForgotten ends them.
    void forgetTransmissionsTo(uint32_t mvuid);
    void endForgotten();
    // Reports the slot's request as timed out; a re-send its owner makes from the report keeps its place.
    uint32_t completeTimedOut(const MvpTransaction& slot);
    // Notes an answer, remembered for as long as a copy of it may follow. When an answer of its key and
    // type came before it within that time: what is remembered of that one; else null.
    const RecentAnswer* answeredBefore(const MvpFrame& answer, uint64_t key);
    void forgetRecentAnswer(uint64_t key);
    void forgetRecentAnswersOf(uint32_t mvuid);
    // Notes the request an answer just taken completed.
    void noteTaken(const MvpFrame& answer, const MvpFrame& sent);
    // Notes a transmission going out: of another value than an answer taken lately completed, that
    // answer no longer vouches for the value the device holds.
    void noteSent(const MvpFrame& sent);
    // Whether the answer taken lately, remembered as `recent`, leaves the waiting write in no doubt: it
    // completed a write of the same value, and no other value of the parameter went out since.
    static bool vouchesFor(const RecentAnswer& recent, const MvpFrame& waiting);
    // How long a copy of this answer may follow it: for the answer of a by-MVUID write still waited
    // for, the whole wait for a late answer; else 0 (the present receive pass).
    uint32_t doubleWindow(const MvpFrame& answer, uint64_t key) const;
    void ageRecentAnswers(uint32_t elapsedMs);
    // A newer value of the slot's parameter has gone out before it.
    bool overtaken(const MvpTransaction& slot) const;
    // A node is reached where it was last heard.
    void noteHeard(uint8_t sender, uint16_t ports);
    void retargetTransactions(uint32_t mvuid, uint8_t address);
    uint64_t transactionKey(const MvpFrame& frame) const;
    void relayFrame(const MvpFrame& frame);
    void sendToPorts(const MvpFrame& frame);
    void pushToPorts(const MvpFrame& frame, uint16_t ports);
    uint16_t peerPorts(const MvpFrame& frame) const;
    uint8_t addressOfMvuid(uint32_t mvuid) const;
    uint32_t mvuidAtAddress(uint8_t address) const;
    bool anyLiveKnownNode() const;
    void freeSlot(MvpTransaction& slot);
    const MvpTransaction* heldBy(const MvpTransaction& slot) const;  // null when it may go out

    // Network management (morvik_com_management.cpp).
    uint32_t handleManagement(const MvpFrame& frame);
    uint32_t handleAnnounce(const MvpFrame& frame);
    uint32_t handleAddressRequest(const MvpFrame& frame);
    uint32_t handleAddressAssignment(const MvpFrame& frame);
    void adoptAnnounce(const DecodedAnnounce& announce);
    void takeMasterRecord(const DecodedAnnounce& announce);
    void relayAnnounce(MvpFrame frame, uint16_t cost);
    uint32_t sendAnnounce(uint32_t periodMs, uint8_t generation);
    void sendAddressRequest(uint8_t generation);
    uint32_t assignAddress(uint8_t current, uint32_t mvuid, uint16_t arrival);
    void masterRound();
    void updateNode(uint8_t address, uint32_t mvuid, uint8_t generation, uint16_t ports);
    void dropNode(uint8_t address);
    void ageNodes();
    uint8_t findAddress(uint32_t mvuid) const;
    uint8_t findFreeAddress() const;
    uint8_t highestLiveAddress() const;  // of 2..126; 0 when none
    void markPortsActive(uint16_t mask);
    void agePorts();
    void clearPortCounters();
    void setAddressRequestDelay(uint32_t ms);
    void tickAddressHeld(uint32_t elapsedMs);

    // Identity and management state.
    uint8_t ownAddress_ = MVP_NO_ADDRESS;
    uint32_t ownMvuid_ = 0;
    uint8_t generation_ = 0;
    uint32_t state_ = MVP_STATE_NO_ADDRESS;
    MvpTimer managementTimer_;
    MvpTimer addressRequestTimer_;
    uint32_t requestPending_ = 0;
    uint8_t requestSent_ = 0;
    uint32_t watchdog_ = 0;
    uint16_t livePorts_ = 0;
    MasterRecord master_;
    uint8_t portCounters_[MVP_PORT_COUNT] = {};
    MvpNodeEntry nodes_[NODE_TABLE_SIZE];

    SilentCallback silent_;
    MvpCallback* callback_;

    MvpFrameRing<INPUT_RING_CAPACITY> input_;
    MvpFrameRing<OUTPUT_RING_CAPACITY> output_[MVP_PORT_COUNT];
    MvpTransaction transactions_[TRANSACTION_SLOTS];
    uint32_t owedSequence_ = 0;
    uint64_t sentCount_ = 0;  // transmissions of own requests so far: their sentOrder
    uint64_t askedCount_ = 0;  // own requests asked so far: their askedOrder
    // The answers taken lately, remembered while a copy of them may follow.
    static constexpr uint8_t RECENT_ANSWERS = 32;
    RecentAnswer recentAnswers_[RECENT_ANSWERS];
    // The request whose time-out is being reported, while it is: a re-send of it takes its askedOrder.
    struct Repeated {
        bool active = false;
        uint64_t key = 0;
        uint32_t targetMvuid = 0;
        uint64_t askedOrder = 0;
        MvpFrame frame;
    } repeated_;
};
