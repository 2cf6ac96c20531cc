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

#include "protocol/mvp_frame.h"
#include "protocol/parameter.h"

// What one client request's writes came to. The request and the device's queue share it: `done` once
// the request's own steps are through, `error` the first code one of its writes failed with. A withdrawn
// request's writes still queued are not sent.
struct MvpWriteOutcome {
    bool done = false;
    bool withdrawn = false;
    mvp_error_t error = 0;

    void fail(mvp_error_t code)
    {
        if (error == 0) {
            error = code;
        }
    }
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
    bool sent = false;          // handed to the engine, waiting for the answer
    bool acknowledged = false;  // writes: wait for the device's answer; otherwise done once sent
    std::array<uint8_t, MVP_MAX_DATA> payload{};
    // A client's write: the outcome its failure goes to, and the hold that keeps its value apart as
    // the value asked for for as long as the request exists (queued, in flight, or held in a batch).
    MvpOutcome outcome;
    std::shared_ptr<void> hold;
};

// Values a client asked for, in wire form, by parameter.
class MvpAskedValues {
public:
    template <typename P>
    void set(P& parameter, const typename P::ValueType& value)
    {
        P encoder(parameter);
        encoder.setValue(value);
        encoder.serialize(values[&parameter].data());
    }
    // The bytes asked for; null when the parameter was not named.
    const uint8_t* find(const mvp::ParameterBase& parameter) const;
    bool empty() const { return values.empty(); }

private:
    std::map<const mvp::ParameterBase*, std::array<uint8_t, MVP_MAX_DATA>> values;
};

// The values clients asked for whose writes are not through yet, held apart from the mirror: an
// answer of the device (a read still running) never replaces them, and a write built later for a
// request that leaves the parameter out starts from them. Of several, the last one asked for wins.
class MvpHeldWrites {
public:
    MvpHeldWrites() = default;
    MvpHeldWrites(const MvpHeldWrites&) = delete;
    MvpHeldWrites& operator=(const MvpHeldWrites&) = delete;

    bool holds(const mvp::ParameterBase& parameter) const { return held.count(&parameter) != 0; }
    // The parameter's value to be: the held one, else the mirror's.
    template <typename P>
    typename P::ValueType wanted(const P& parameter) const
    {
        const auto found = held.find(&parameter);
        if (found == held.end()) {
            return parameter.value;
        }
        P decoder(parameter);
        decoder.setRaw(found->second.bytes.data(), decoder.getSize());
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
    // A write of the value asked for in `asked`, else of the parameter's value to be.
    MvpRequest makeWrite(mvp::ParameterBase& parameter, const MvpAskedValues& asked, const MvpOutcome& outcome);

private:
    struct Held {
        std::array<uint8_t, MVP_MAX_DATA> bytes{};
        uint32_t writes = 0;
    };
    void release(const mvp::ParameterBase& parameter);

    std::map<const mvp::ParameterBase*, Held> held;
};
