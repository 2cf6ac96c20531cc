#pragma once
// One step of a device's request queue: a read or a write of one of the device's parameters, or a
// callable that runs when everything queued before it has completed.

#include <array>
#include <cstdint>
#include <functional>

#include "protocol/mvp_frame.h"
#include "protocol/parameter.h"

struct MvpRequest {
    enum class Kind : uint32_t { read = 0, write = 1, call = 2 };

    using Done = std::function<void()>;
    using Failed = std::function<void(mvp_error_t)>;

    static MvpRequest makeRead(mvp::ParameterBase& parameter, Done done = {}, Failed failed = {});
    static MvpRequest makeCall(Done callable);
    // Acknowledged writes of the value's first getSize() bytes, least significant first (bytes beyond
    // the value's own width are 0).
    static MvpRequest makeWrite(mvp::ParameterBase& parameter, uint32_t value, Done done = {}, Failed failed = {});
    static MvpRequest makeWriteValue(mvp::ParameterBase& parameter, uint64_t value, Done done = {}, Failed failed = {});
    static MvpRequest makeWriteFloat(mvp::ParameterBase& parameter, float value, Done done = {}, Failed failed = {});
    // An acknowledged write (or a read) of the parameter's current local value.
    static MvpRequest makeWithFailedHandler(mvp::ParameterBase& parameter, Kind kind, Failed failed);
    static MvpRequest makeFromParameter(Kind kind, mvp::ParameterBase& parameter, bool acknowledged);

    Kind kind = Kind::call;
    mvp::ParameterBase* parameter = nullptr;  // points into the owning device; none for a call
    Done done;                                // for a call, the callable itself
    Failed failed;
    bool sent = false;          // handed to the engine, waiting for the answer
    bool acknowledged = false;  // writes: wait for the device's answer; otherwise done once sent
    std::array<uint8_t, MVP_MAX_DATA> payload{};
};
