#pragma once
// One step of a device's request queue: a read or a write of one of the device's parameters, or a
// callable that runs when everything queued before it has completed. Beside it, what a client's write
// request needs: its outcome, the values it asks for, and the device's table of values held until
// written.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "protocol/mvp_frame.h"
#include "protocol/parameter.h"

// Parameter values in wire form, by parameter: those a client asked for, or those a request's writes
// left on the device.
class MvpValues {
public:
    template <typename P>
    void set(P& parameter, const typename P::ValueType& value)
    {
        P encoder(parameter);
        encoder.setValue(value);
        encoder.serialize(values[&parameter].data());
    }
    // The parameter's value as the mirror holds it now.
    void take(const mvp::ParameterBase& parameter) { parameter.serialize(values[&parameter].data()); }
    // The values of `other` for the parameters this one does not name.
    void keepFrom(const MvpValues& other) { values.insert(other.values.begin(), other.values.end()); }
    // The bytes held; null when the parameter was not named.
    const uint8_t* find(const mvp::ParameterBase& parameter) const;
    bool empty() const { return values.empty(); }
    // A copy of the parameter with the value held here, else as it is.
    template <typename P>
    P apply(const P& parameter) const
    {
        P copy(parameter);
        if (const uint8_t* bytes = find(parameter)) {
            copy.setRaw(bytes, copy.getSize());
        }
        return copy;
    }

private:
    std::map<const mvp::ParameterBase*, std::array<uint8_t, MVP_MAX_DATA>> values;
};
using MvpAskedValues = MvpValues;

// What one client request's writes came to. The request and the device's queue share it: `done` once
// the request's own steps are through, `error` the first code one of its writes failed with. A withdrawn
// request's writes still queued are not sent. `left` holds, from the moment it is done, the values its
// writes left on the device for the parameters its answer shows: requests queued behind it do not
// change what it answers.
struct MvpWriteOutcome {
    bool done = false;
    bool withdrawn = false;
    mvp_error_t error = 0;
    MvpValues left;

    void fail(mvp_error_t code)
    {
        if (error == 0) {
            error = code;
        }
    }
    // Whether the values it asked for still stand: none of its writes failed and it was not withdrawn.
    bool standing() const { return error == 0 && !withdrawn; }
};
using MvpOutcome = std::shared_ptr<MvpWriteOutcome>;

struct MvpRequest {
    enum class Kind : uint32_t { read = 0, write = 1, call = 2 };

    using Done = std::function<void()>;
    using Failed = std::function<void(mvp_error_t)>;
    // Settles a write's bytes as it first goes out (a clock value, a member another request may still
    // change); re-sends carry the same bytes, so that their answers stay equal.
    using Prepare = std::function<void(MvpRequest&)>;

    static MvpRequest makeRead(mvp::ParameterBase& parameter, Done done = {}, Failed failed = {});
    static MvpRequest makeCall(Done callable);
    // Acknowledged writes of the value's first getSize() bytes, least significant first (bytes beyond
    // the value's own width are 0).
    static MvpRequest makeWrite(mvp::ParameterBase& parameter, uint32_t value, Done done = {}, Failed failed = {});
    static MvpRequest makeWriteValue(mvp::ParameterBase& parameter, uint64_t value, Done done = {}, Failed failed = {});
    static MvpRequest makeWriteFloat(mvp::ParameterBase& parameter, float value, Done done = {}, Failed failed = {});
    // A write of a value that is only known when it goes out, such as a clock reading: `valueNow` is
    // called then, once (re-sends carry the same value).
    static MvpRequest makeWriteAtSend(mvp::ParameterBase& parameter, std::function<uint64_t()> valueNow,
                                      Done done = {}, Failed failed = {});
    // An acknowledged write (or a read) of the parameter's current local value.
    static MvpRequest makeWithFailedHandler(mvp::ParameterBase& parameter, Kind kind, Failed failed);
    static MvpRequest makeFromParameter(Kind kind, mvp::ParameterBase& parameter, bool acknowledged);

    Kind kind = Kind::call;
    mvp::ParameterBase* parameter = nullptr;  // points into the owning device; none for a call
    Done done;                                // for a call, the callable itself
    Failed failed;
    Prepare prepare;            // writes: run once, right before the first transmission
    // Writes: on a time-out the head goes out again with the same bytes. A clock's value would be behind
    // by then (the engine holds the re-send until the first one's answer can no longer come): its owner
    // sends a fresh one instead, and the time-out ends the request.
    bool sendAgainOnTimeout = true;
    bool sent = false;          // handed to the engine, waiting for the answer
    bool acknowledged = false;  // writes: wait for the device's answer; otherwise done once sent
    // Writes: the device changes the value by itself (a clock it runs on): a read-back cannot tell
    // whether the write arrived.
    bool changesByItself = false;
    // Not to go out before this time of the device's queue clock (ms); until then a request without
    // such a time queued behind it goes first: a paced read holds up no other request. None: as soon as
    // its turn comes.
    std::optional<uint64_t> notBeforeMs;
    std::array<uint8_t, MVP_MAX_DATA> payload{};
    // A client's write: the outcome its failure goes to, and the hold that keeps its value apart as
    // the value asked for for as long as the request exists (queued, in flight, or held in a batch).
    MvpOutcome outcome;
    std::shared_ptr<void> hold;
};

// The values clients asked for whose writes are not through yet, held apart from the mirror: an
// answer of the device (a read still running) never replaces them. Of several, the last one asked for
// that still stands wins; the value of a request that failed or was withdrawn stops being held at once,
// and is gone with its write. A write built for a request that leaves a parameter out takes none of
// them: it settles its bytes as it goes out, to what the device then holds (every request queued before
// it is through by then), so it never carries the value of another request that may still fail.
class MvpHeldWrites {
public:
    MvpHeldWrites() = default;
    MvpHeldWrites(const MvpHeldWrites&) = delete;
    MvpHeldWrites& operator=(const MvpHeldWrites&) = delete;

    bool holds(const mvp::ParameterBase& parameter) const { return standing(parameter) != nullptr; }
    // The parameter's value to be: the held one, else the mirror's.
    template <typename P>
    typename P::ValueType wanted(const P& parameter) const
    {
        const Ask* ask = standing(parameter);
        if (ask == nullptr) {
            return parameter.value;
        }
        P decoder(parameter);
        decoder.setRaw(ask->bytes.data(), decoder.getSize());
        return decoder.value;
    }
    // A write of `bytes` (the parameter's size of them) that holds them until the request is gone; its
    // failure goes to `outcome`. An unacknowledged one leaves its value in the mirror once sent.
    MvpRequest makeWrite(mvp::ParameterBase& parameter, const uint8_t* bytes, const MvpOutcome& outcome,
                         bool acknowledged = true);
    template <typename P>
    MvpRequest makeWrite(P& parameter, const typename P::ValueType& value, const MvpOutcome& outcome,
                         bool acknowledged = true)
    {
        MvpAskedValues asked;
        asked.set(parameter, value);
        return makeWrite(parameter, asked.find(parameter), outcome, acknowledged);
    }
    // A write of the value asked for in `asked`, held; else a write of what the device holds as it goes
    // out, held by nobody.
    MvpRequest makeWrite(mvp::ParameterBase& parameter, const MvpAskedValues& asked, const MvpOutcome& outcome);

private:
    struct Ask {
        uint64_t order = 0;
        std::array<uint8_t, MVP_MAX_DATA> bytes{};
        MvpOutcome outcome;  // null: a request without an outcome, which stands until it is gone
    };
    // The last ask for the parameter that still stands; null when none does.
    const Ask* standing(const mvp::ParameterBase& parameter) const;
    void release(const mvp::ParameterBase& parameter, uint64_t order);

    std::map<const mvp::ParameterBase*, std::vector<Ask>> held;  // oldest ask first
    uint64_t nextOrder = 0;
};
