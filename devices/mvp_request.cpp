/*
 * Builds the steps a device's request queue runs, and keeps the table of values clients asked for
 * until they are written. Reads and callables carry only their callbacks; each write factory goes
 * through one helper that stores the value's bytes in the payload and marks the write
 * acknowledged. A held write records an Ask under its parameter, with an order number that keeps
 * rising, and puts a shared Hold object into the request. When the last copy of that request is
 * destroyed, the Hold removes exactly that Ask. standing() looks through a parameter's asks from
 * newest to oldest and returns the first whose outcome still stands.
 */
#include "devices/mvp_request.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace {

// The value is stored least significant byte first. For example, writing 0x1234 to a 2-byte
// parameter gives a payload of 34 12 00 ...
MvpRequest makeWriteOfBytes(mvp::ParameterBase& parameter, uint64_t littleEndianBits, MvpRequest::Done done,
                            MvpRequest::Failed failed)
{
    MvpRequest request;
    request.kind = MvpRequest::Kind::write;
    request.parameter = &parameter;
    request.done = std::move(done);
    request.failed = std::move(failed);
    request.acknowledged = true;
    // The payload holds all 8 bytes; the queue sends the first getSize() of them.
    mvp::storeLittleEndian(littleEndianBits, request.payload.data());
    return request;
}

}  // namespace

MvpRequest MvpRequest::makeRead(mvp::ParameterBase& parameter, Done done, Failed failed)
{
    MvpRequest request;
    request.kind = Kind::read;
    request.parameter = &parameter;
    request.done = std::move(done);
    request.failed = std::move(failed);
    return request;
}

MvpRequest MvpRequest::makeCall(Done callable)
{
    MvpRequest request;
    request.kind = Kind::call;
    request.done = std::move(callable);
    return request;
}

MvpRequest MvpRequest::makeWrite(mvp::ParameterBase& parameter, uint32_t value, Done done, Failed failed)
{
    return makeWriteOfBytes(parameter, value, std::move(done), std::move(failed));
}

MvpRequest MvpRequest::makeWriteValue(mvp::ParameterBase& parameter, uint64_t value, Done done, Failed failed)
{
    return makeWriteOfBytes(parameter, value, std::move(done), std::move(failed));
}

MvpRequest MvpRequest::makeWriteFloat(mvp::ParameterBase& parameter, float value, Done done, Failed failed)
{
    // bit_cast keeps the float's bit pattern, so the device receives the float's own four bytes
    // and not a converted integer.
    return makeWriteOfBytes(parameter, std::bit_cast<uint32_t>(value), std::move(done), std::move(failed));
}

MvpRequest MvpRequest::makeWriteAtSend(mvp::ParameterBase& parameter, std::function<uint64_t()> valueNow,
                                       Done done, Failed failed)
{
    // The payload stays zero until prepare runs at the first transmission. Re-sends reuse the
    // bytes prepare stored, so every copy on the wire carries the same clock value.
    MvpRequest request = makeWriteOfBytes(parameter, 0, std::move(done), std::move(failed));
    request.prepare = [valueNow = std::move(valueNow)](MvpRequest& self) {
        mvp::storeLittleEndian(valueNow(), self.payload.data());
    };
    request.changesByItself = true;  // a reading of a clock that runs on in the device
    return request;
}

MvpRequest MvpRequest::makeWithFailedHandler(mvp::ParameterBase& parameter, Kind kind, Failed failed)
{
    // This is always an acknowledged request; only the failure callback is set, and done is left
    // empty.
    MvpRequest request = makeFromParameter(kind, parameter, true);
    request.failed = std::move(failed);
    return request;
}

MvpRequest MvpRequest::makeFromParameter(Kind kind, mvp::ParameterBase& parameter, bool acknowledged)
{
    MvpRequest request;
    request.kind = kind;
    request.parameter = &parameter;
    request.acknowledged = acknowledged;
    parameter.serialize(request.payload.data());  // a parameter's value never exceeds 8 bytes
    return request;
}

// --- values asked for --------------------------------------------------------------------------------

const uint8_t* MvpValues::find(const mvp::ParameterBase& parameter) const
{
    const auto found = values.find(&parameter);
    return found == values.end() ? nullptr : found->second.data();
}

MvpRequest MvpHeldWrites::makeWrite(mvp::ParameterBase& parameter, const uint8_t* bytes, const MvpOutcome& outcome,
                                    bool acknowledged)
{
    MvpRequest request;
    request.kind = MvpRequest::Kind::write;
    request.parameter = &parameter;
    request.acknowledged = acknowledged;
    request.outcome = outcome;
    // At most MVP_MAX_DATA bytes are copied, so the copy never runs past the payload. Payload
    // bytes beyond the parameter's size stay 0.
    std::copy_n(bytes, std::min<size_t>(parameter.getSize(), MVP_MAX_DATA), request.payload.begin());

    // Each ask gets its own order number, so release() removes only this ask, even when another
    // request asked for the same bytes on the same parameter.
    const uint64_t order = nextOrder++;
    held[&parameter].push_back({order, request.payload, outcome});  // the last one asked for wins
    // Released when the request goes: through, failed, withdrawn, or dropped with its batch.
    class Hold {
    public:
        Hold(MvpHeldWrites& table, const mvp::ParameterBase& parameter, uint64_t order)
            : table(table), parameter(parameter), order(order)
        {
        }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { table.release(parameter, order); }

    private:
        MvpHeldWrites& table;
        const mvp::ParameterBase& parameter;
        const uint64_t order;
    };
    // Copies of the request share this pointer, so the ask is released only when the last copy is
    // destroyed. The table must therefore outlive every request that holds one.
    request.hold = std::make_shared<Hold>(*this, parameter, order);
    return request;
}

MvpRequest MvpHeldWrites::makeWrite(mvp::ParameterBase& parameter, const MvpAskedValues& asked,
                                    const MvpOutcome& outcome)
{
    if (const uint8_t* bytes = asked.find(parameter)) {
        return makeWrite(parameter, bytes, outcome);
    }
    // No value was asked for, so no ask is recorded: holds() stays false for this parameter, and
    // wanted() keeps returning the mirror's value.
    MvpRequest request = MvpRequest::makeFromParameter(MvpRequest::Kind::write, parameter, true);
    request.outcome = outcome;
    // Not the value to be as it stands now: a request ahead may still fail, and its value must not go
    // out with this one.
    request.prepare = [](MvpRequest& write) { write.parameter->serialize(write.payload.data()); };
    return request;
}

const MvpHeldWrites::Ask* MvpHeldWrites::standing(const mvp::ParameterBase& parameter) const
{
    const auto found = held.find(&parameter);
    if (found == held.end()) {
        return nullptr;
    }
    // An ask without an outcome always stands. If ask A stands and a newer ask B on the same
    // parameter has failed, A is returned again.
    for (auto ask = found->second.rbegin(); ask != found->second.rend(); ++ask) {
        if (!ask->outcome || ask->outcome->standing()) {
            return &*ask;
        }
    }
    return nullptr;
}

void MvpHeldWrites::release(const mvp::ParameterBase& parameter, uint64_t order)
{
    const auto found = held.find(&parameter);
    if (found == held.end()) {
        return;
    }
    // When the parameter's last ask is removed, its entry is erased too, so standing() then
    // returns null at the first lookup.
    std::erase_if(found->second, [order](const Ask& ask) { return ask.order == order; });
    if (found->second.empty()) {
        held.erase(found);
    }
}
