#pragma once
// The server-side proxy of one device on the MVP network. It mirrors the device's parameters and
// owns the FIFO of requests through which everything reads and writes them: one request in flight at
// a time, at most one queue step per main-loop turn, answers matched to the head by kind, parameter id
// and (for writes) the bytes sent, and a head whose answer times out is sent again for as long as the
// device stays registered. A read that asks again whether a device has become ready waits for its
// pace (queueReadPaced). A few writes go past the queue (sendWrite): they are re-sent at most
// DIRECT_RESENDS times and then fail through their own callback.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "devices/mvp_request.h"
#include "devices/radio_parameter_block.h"
#include "protocol/mvp_frame.h"
#include "protocol/parameter.h"

class MorvikComCpp;

class MvpDevice {
public:
    static constexpr uint32_t ANSWER_TIMEOUT_MS = 3000;
    // Writes past the queue: re-sends after a time-out, and how many may wait for their outcome at
    // once (each holds one of the engine's transaction slots).
    static constexpr uint32_t DIRECT_RESENDS = 2;
    static constexpr size_t MAX_DIRECT_WRITES = 16;
    // A value the device has still to change (it is not ready yet) is read again at most this often.
    static constexpr uint64_t READ_PACE_MS = 100;

    // Milliseconds of a steady clock: the time of a paced read is counted on it.
    using QueueClock = std::function<uint64_t()>;

    // "radioPlugged" values this layer uses.
    static constexpr uint8_t RADIO_PLUGGED = 1;
    static constexpr uint8_t RADIO_PLUGGED_UNKNOWN = 2;  // set locally when its read failed
    static constexpr uint8_t RADIO_MV_UART = 3;

    // Prints the connected line and queues the first reads: "stackVersion", then the radio-state
    // chain ("canBitrate", "radioPlugged", ...). Subclasses append theirs behind.
    MvpDevice(uint32_t mvuid, MorvikComCpp& engine);
    // Prints the disconnected line; queued requests are dropped without running any callback. A client's
    // request not yet through ends failed with MVP_NO_NODE: nothing else would end it now.
    virtual ~MvpDevice();
    MvpDevice(const MvpDevice&) = delete;
    MvpDevice& operator=(const MvpDevice&) = delete;

    // The parameter with this id; throws "Parameter Unknown" for an id the device does not hold.
    virtual mvp::ParameterBase& getParameter(uint32_t id);
    // One queue step: send the head, or finish an unacknowledged write or a callable.
    virtual void process();
    // How soon the next queue step is due, in ms: 0 now, else the time a paced read at the head still
    // waits; none while the head is in flight or nothing is queued. (Work a model does on its own clock
    // in process() waits for the main loop's bounded wait.)
    std::optional<uint64_t> msUntilNextStep() const;
    // The next queue step can be taken now.
    bool hasWorkNow() const { return msUntilNextStep() == 0; }
    // Replaces the steady clock of paced reads (the stack hands its proxies its own).
    void setQueueClock(QueueClock clock);
    // The device restarted and kept this proxy (it was given an address anew): it holds none of the
    // settings this proxy made. Queues the first reads again behind whatever is queued; each model
    // appends its own set-up.
    virtual void setUpAgain();
    // An unsolicited value from the device.
    virtual void onDataReceived(const MvpWriteRequestInfo& info);
    // The outcome of a write or a read: stores the value, re-sends on time-out, completes the head or
    // the write past the queue it belongs to. An outcome that belongs to neither only stores a value
    // the device reported.
    virtual void onWriteResponse(const MvpResponseInfo& info);
    virtual void onReadResponse(const MvpResponseInfo& info);
    virtual std::string getModelName() const;
    virtual std::string getClassName() const;
    virtual uint16_t getSerialNumber() const = 0;

    uint32_t getMvuid() const { return mvuid; }
    std::string getMvuidText() const;
    std::string getStackVersionText() const;

    void queueRead(mvp::ParameterBase& parameter);
    void queueRead(mvp::ParameterBase& parameter, MvpRequest::Done done, MvpRequest::Failed failed);
    void queueWrite(mvp::ParameterBase& parameter, uint32_t value, MvpRequest::Done done = {},
                    MvpRequest::Failed failed = {});
    // A read again of a value the device has still to change, as long as it is not ready: it goes out
    // READ_PACE_MS after this call at the earliest, so that such a device is asked ten times a second,
    // not as fast as its link answers. Requests that are not paced, queued behind it, go first
    // meanwhile: it holds up none of them, and none sends it sooner.
    void queueReadPaced(mvp::ParameterBase& parameter, MvpRequest::Done done, MvpRequest::Failed failed);
    // Drops the reads of `parameter` still queued (not sent), without their callbacks: the asking they
    // belong to is over (a new one starts).
    void dropQueuedReads(const mvp::ParameterBase& parameter);
    void queueCall(MvpRequest::Done callable);
    void queueRequest(MvpRequest request);
    // A list of parameters read or written together; `busy` is set until the queued requests are
    // through, and those of every batch queued behind them. A read is not queued while the list is busy.
    // A write-back always is: each parameter gets the value asked for in `asked` (held until written),
    // else what the device holds when its write goes out; a failure goes to `outcome`.
    void queueReadAll(const std::vector<mvp::ParameterBase*>& parameters, bool& busy);
    void queueWriteAll(const std::vector<mvp::ParameterBase*>& parameters, bool& busy, const MvpAskedValues& asked,
                       const MvpOutcome& outcome);
    // Queues a client's write of this value (held until written) into `outcome`; `done` and `failed`
    // run as for any request.
    template <typename P>
    void queueHeldWrite(P& parameter, const typename P::ValueType& value, const MvpOutcome& outcome,
                        bool acknowledged = true, MvpRequest::Done done = {}, MvpRequest::Failed failed = {})
    {
        MvpRequest request = heldWrites.makeWrite(parameter, value, outcome, acknowledged);
        request.done = std::move(done);
        request.failed = std::move(failed);
        queueRequest(std::move(request));
    }
    void queueHeldWrite(mvp::ParameterBase& parameter, const MvpAskedValues& asked, const MvpOutcome& outcome)
    {
        queueRequest(heldWrites.makeWrite(parameter, asked, outcome));
    }
    // One client's write of one parameter as a request of its own; its outcome keeps the value left.
    template <typename P>
    MvpOutcome writeAsked(P& parameter, const typename P::ValueType& value)
    {
        auto outcome = std::make_shared<MvpWriteOutcome>();
        endWithProxy(outcome);
        queueHeldWrite(parameter, value, outcome);
        queueDone(outcome, {&parameter});
        return outcome;
    }
    // A client's request on this proxy: should the proxy go (the device left) before the request is
    // through, its outcome ends failed with MVP_NO_NODE, since its steps go with the queue.
    void endWithProxy(const MvpOutcome& outcome);
    // Marks `outcome` done once everything queued before has completed, keeping in it the values the
    // `shown` parameters then have.
    void queueDone(const MvpOutcome& outcome, std::vector<const mvp::ParameterBase*> shown = {});
    // Withdraws a request whose turn has come: its writes still queued are not sent, and it is
    // answered with `code`.
    static void withdraw(MvpWriteOutcome& outcome, mvp_error_t code);
    const std::deque<MvpRequest>& getRequests() const { return requests; }
    // Acknowledged writes past the queue still waiting for their outcome.
    size_t countDirectWrites() const { return directWrites.size(); }
    // The values clients asked for that are not written yet.
    const MvpHeldWrites& getHeldWrites() const { return heldWrites; }
    // The parameter as the device holds it or will hold it: a copy with the value asked for and not yet
    // written, else the mirror's. What a write request's answer shows.
    template <typename P>
    P toBe(const P& parameter) const
    {
        P copy(parameter);
        copy.setValue(heldWrites.wanted(parameter));
        return copy;
    }

    // Completes the head when it is in flight and reads or writes the parameter `id`: `failed` (code)
    // for a non-zero code, `done` for 0, then the head is removed. Otherwise nothing.
    void completeRequest(uint32_t id, mvp_error_t code);

    // Reads "canBitrate" and "radioPlugged", and with a radio plugged "radioState", and with the radio
    // on its channel, network id and power level; nothing while such a read runs (radioBusy).
    void readRadioState();
    // The interface settings a request asks for; those left out are written as the device holds them
    // when the write goes out.
    struct InterfaceSettings {
        std::optional<uint32_t> canBitrate;
        std::optional<bool> radioOn;
        std::optional<uint32_t> radioChannel;
        std::optional<uint32_t> radioNetworkId;
    };
    // Writes the interface settings (those asked for held until written), then reads the radio state
    // back right behind them, no other request's step between; the outcome is done when that read is
    // through and keeps what it read ("canBitrate", "radioPlugged", "radioState", "radioChannel",
    // "radioNetworkId"): what these writes left. interfaceBusy counts the writes not yet through.
    MvpOutcome setInterface(const InterfaceSettings& settings);
    void checkRadio();
    void setRadioToMvUart();

    uint32_t radioBusy = 0;      // radio-state reads queued and not yet through
    uint32_t interfaceBusy = 0;  // interface writes queued and not yet through with their read-back
    uint32_t answerTimeoutMs = ANSWER_TIMEOUT_MS;

protected:
    // Hands a read to the engine, addressed by MVUID; the engine's code comes back.
    uint32_t sendRead(const mvp::ParameterBase& parameter);
    // A write past the queue, at once. An acknowledged one is sent again on a time-out at most
    // DIRECT_RESENDS times; `failed` gets the code when it is refused, answered with an error or
    // still unanswered after that. Refused with 33 while MAX_DIRECT_WRITES wait for their outcome.
    // `resends`: fewer for a write that must not reach the device twice.
    uint32_t sendWrite(const mvp::ParameterBase& parameter, const uint8_t* bytes, bool acknowledged,
                       MvpRequest::Failed failed = {}, uint32_t resends = DIRECT_RESENDS);
    // The device restarted: what the writes past the queue still waiting were for is gone from it, and
    // sent again they would apply to what it holds now. None of them is sent again; each still ends on
    // its outcome (a time-out fails it), and holds its place among MAX_DIRECT_WRITES until then.
    void endDirectResends();

    MorvikComCpp& engine;
    // Declared before the queue and the radio block, whose requests hold values in it.
    MvpHeldWrites heldWrites;

private:
    struct DirectWrite {
        uint32_t id = 0;
        uint8_t length = 0;
        std::array<uint8_t, MVP_MAX_DATA> bytes{};
        uint32_t resendsLeft = 0;
        MvpRequest::Failed failed;
    };

    uint32_t transmitWrite(const mvp::ParameterBase& parameter, const uint8_t* bytes, bool acknowledged,
                           bool changesByItself = false);
    // Whether an outcome of this kind for `id` is the head's: for a write, the bytes it reports must be
    // the head's own.
    bool isHeadOutcome(MvpRequest::Kind kind, uint32_t id, const MvpResponseInfo& info) const;
    void handleHeadOutcome(mvp::ParameterBase& parameter, const MvpResponseInfo& info);
    // The write past the queue an outcome belongs to; end() when none.
    std::deque<DirectWrite>::iterator findDirectWrite(uint32_t id, const MvpResponseInfo& info);
    void handleDirectOutcome(mvp::ParameterBase& parameter, std::deque<DirectWrite>::iterator write,
                             const MvpResponseInfo& info);
    // "stackVersion", then the radio-state chain.
    void queueFirstReads();
    // Runs the head's callback for `code` and removes the head, also when the callback throws.
    void finishHead(mvp_error_t code);
    // Sets `busy` and counts a batch of the list; the callable queued by closeBatchWhenThrough clears
    // `busy` when the list's last batch is through.
    void openBatch(bool& busy);
    void closeBatchWhenThrough(bool& busy);
    // The radio-state read; `whenThrough` runs at its end, whichever way it ends. `unbroken`: each step
    // that waits for an answer goes right behind it, so that nothing queued meanwhile comes between.
    void queueRadioStateRead(MvpRequest::Done whenThrough, bool unbroken);
    // From a head's callback: the request goes right behind the head, before everything queued already
    // (several in the order they are queued here).
    void queueBehindHead(MvpRequest request);
    // The first queued request that is not paced (end() when none is).
    std::deque<MvpRequest>::const_iterator firstNotPaced() const;

    const uint32_t mvuid;
    QueueClock queueClock;
    // Declared before the parameters: the radio block is handed the queue at construction.
    std::deque<MvpRequest> requests;
    // What the callbacks of the head now finishing queue behind it (queueBehindHead).
    std::vector<MvpRequest> behindHead;
    // Read and write batches queued and not yet through, per list (by its busy flag).
    std::map<const bool*, uint32_t> openBatches;
    // Acknowledged writes past the queue whose outcome has not come yet, oldest first.
    std::deque<DirectWrite> directWrites;
    // Clients' requests that end with this proxy if they are not through by then (endWithProxy).
    std::vector<std::weak_ptr<MvpWriteOutcome>> clientOutcomes;

public:
    mvp::Parameter<uint32_t> error;
    mvp::Parameter<uint32_t> stackVersion;  // packed version
    mvp::Parameter<uint32_t> canBitrate;
    mvp::Parameter<uint8_t> radioPlugged;
    mvp::Parameter<uint8_t> radioState;  // 1 radio on, 0 off
    mvp::Parameter<uint16_t> multicastGroup;
    RadioParameterBlock radio;
    mvp::Parameter<uint32_t> flashCounter;
};
