#include "devices/mvp_request.h"

#include <bit>
#include <utility>

namespace {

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
    return makeWriteOfBytes(parameter, std::bit_cast<uint32_t>(value), std::move(done), std::move(failed));
}

MvpRequest MvpRequest::makeWithFailedHandler(mvp::ParameterBase& parameter, Kind kind, Failed failed)
{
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
