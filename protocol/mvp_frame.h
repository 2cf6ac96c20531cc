#pragma once
// The MVP frame record, the engine's return codes and the two interfaces through which transports,
// devices and the engine meet. Plain data only: nothing here allocates.

#include <cstdint>

// Engine return codes (0 = success). Asynchronous errors reach MvpCallback::onError with the same values.
enum MvpCode : uint32_t {
    MVP_OK = 0,
    MVP_RING_FULL = 1,
    MVP_RING_EMPTY = 2,
    MVP_TIMEOUT = 20,
    MVP_TARGET_UNKNOWN = 21,
    MVP_NO_NODE = 22,
    MVP_INDEX_TOO_WIDE = 23,
    MVP_DATA_TOO_LONG = 24,
    MVP_BAD_PORT_IN = 25,
    MVP_BAD_PORT_OUT = 26,
    MVP_NO_TRANSACTION = 27,
    MVP_BAD_SUBTYPE = 29,
    MVP_NO_FREE_ADDRESS = 30,
    MVP_TARGET_IS_SELF = 31,
    MVP_NO_FREE_SLOT = 33,
    MVP_SUPERSEDED = 34,  // a newer value of the parameter went out first: this older one is not sent
    MVP_NOT_READY = 200,
    MVP_NULL_ARGUMENT = 201,
    MVP_BAD_ARGUMENT = 202,
    MVP_UNKNOWN_TYPE = 203,
    MVP_WRONG_FRAME = 204,
};

// Outcome of an own request as reported to the application: 0 answer received, 20 no answer in time,
// any other value the code carried by a type-18 error answer of the device.
using mvp_error_t = uint32_t;

constexpr uint8_t MVP_PORT_COUNT = 9;
constexpr uint8_t MVP_MAX_DATA = 8;
constexpr uint8_t MVP_NO_ADDRESS = 127;
constexpr uint8_t MVP_MASTER_ADDRESS = 1;
constexpr uint8_t MVP_TCP_PORT = 8;  // all TCP traffic is engine port 8

// Frame types.
enum MvpFrameType : uint8_t {
    MVP_T_MANAGEMENT = 0,
    MVP_T_GROUP_READ = 2,
    MVP_T_GROUP_WRITE = 3,
    MVP_T_GROUP_WRITE_NA = 4,
    MVP_T_GROUP_DATA = 5,
    MVP_T_GROUP_DATA_NA = 6,
    MVP_T_GROUP_READ_ANSWER = 7,
    MVP_T_GROUP_WRITE_ANSWER = 8,
    MVP_T_GROUP_DATA_ANSWER = 9,
    MVP_T_READ = 10,
    MVP_T_WRITE = 11,
    MVP_T_WRITE_NA = 12,
    MVP_T_DATA = 13,
    MVP_T_DATA_NA = 14,
    MVP_T_READ_ANSWER = 15,
    MVP_T_WRITE_ANSWER = 16,
    MVP_T_DATA_ANSWER = 17,
    MVP_T_ERROR_ANSWER = 18,
};

// One frame in memory. The wire forms (TCP "MVP" packets, HID report records) carry the index bytes
// at the end of `data`; `index` is filled in on receipt and kept in memory only.
struct MvpFrame {
    uint8_t type = 0;
    uint8_t requester = 0;
    uint8_t target = 0;
    uint8_t group = 0;
    uint8_t indexLength = 0;
    uint32_t index = 0;
    uint8_t data[MVP_MAX_DATA] = {};
    uint8_t length = 0;   // used bytes of data, index bytes included (0..8)
    uint16_t ports = 0;   // bit p = engine port p
};

// What transports (and the devices above them) see of an engine.
class MvpPortInterface {
public:
    virtual uint32_t receiveFrame(MvpFrame& frame, uint8_t port) = 0;
    virtual uint32_t popTransmitFrame(MvpFrame& out, uint8_t port) = 0;
    virtual uint32_t peekTransmitLength(uint8_t* out, uint8_t port) = 0;
    virtual uint32_t clearReceiveRing() = 0;
    virtual uint32_t resetPort(uint8_t port) = 0;
    virtual uint32_t getOwnMvuid() = 0;
    virtual uint8_t getOwnAddress() = 0;
    virtual void sendErrorResponse(const MvpFrame& received, uint32_t code, uint16_t ports) = 0;
    virtual void sendErrorResponseTo(uint32_t mvuid, uint32_t code, uint16_t ports) = 0;
    virtual void sendErrorToMaster(uint32_t code, uint16_t ports) = 0;

protected:
    ~MvpPortInterface() = default;  // engines are owned by their embedding object, never deleted through this
};

// Argument records of the send and answer operations.
struct MvpWriteArgs {
    uint32_t targetMvuid = 0;   // 0 = address by group
    uint8_t targetGroup = 0;    // 0..16; must be 0 when an MVUID is given
    uint8_t group = 0;
    uint32_t index = 0;
    uint8_t data[MVP_MAX_DATA] = {};
    uint8_t length = 0;
    uint32_t answerTimeoutMs = 0;
    uint8_t answerCount = 0;
    // The device changes the parameter by itself (a clock, a counter): reading it back cannot tell
    // whether this write arrived, so a doubt about its answer is never settled that way.
    uint8_t changesByItself = 0;
};

struct MvpReadArgs {
    uint32_t targetMvuid = 0;
    uint8_t targetGroup = 0;
    uint8_t group = 0;
    uint32_t index = 0;
    uint32_t answerTimeoutMs = 0;
    uint8_t answerCount = 0;
};

struct MvpWriteAnswerArgs {
    uint32_t requesterMvuid = 0;
    uint8_t group = 0;
    uint32_t index = 0;
    uint32_t result = 0;  // 0 = success
};

struct MvpReadAnswerArgs {
    uint32_t requesterMvuid = 0;
    uint8_t group = 0;
    uint32_t index = 0;
    uint8_t data[MVP_MAX_DATA] = {};
    uint8_t length = 0;
    uint32_t result = 0;
};

// Records handed to the callback; valid only during the call.
struct MvpReadRequestInfo {
    uint32_t requesterMvuid = 0;
    uint8_t group = 0;
    uint32_t index = 0;
};

struct MvpWriteRequestInfo {
    uint8_t answerExpected = 0;
    uint32_t requesterMvuid = 0;
    uint8_t group = 0;
    uint32_t index = 0;
    uint8_t data[MVP_MAX_DATA] = {};  // value bytes only
    uint8_t length = 0;
};

struct MvpResponseInfo {
    uint32_t responderMvuid = 0;
    uint8_t group = 0;
    uint32_t index = 0;
    uint8_t data[MVP_MAX_DATA] = {};  // value bytes only
    uint8_t length = 0;
    mvp_error_t error = 0;
};

// What the engine reports upward. The three request slots return how long (ms) the engine keeps the
// incoming request open for the application's answer.
class MvpCallback {
public:
    virtual uint32_t onWriteRequest(const MvpWriteRequestInfo& info) = 0;
    virtual void onWriteResponse(const MvpResponseInfo& info) = 0;
    virtual uint32_t onDataReceived(const MvpWriteRequestInfo& info) = 0;
    virtual void onDataResponse(const MvpResponseInfo& info) = 0;
    virtual uint32_t onReadRequest(const MvpReadRequestInfo& info) = 0;
    virtual void onReadResponse(const MvpResponseInfo& info) = 0;
    virtual void onDeviceConnected(uint32_t mvuid) = 0;
    virtual void onDeviceDisconnected(uint32_t mvuid) = 0;
    // A known node asked for an address again while its entry lived (it restarted) and was given one,
    // its old or a lower free one: the same device, to be set up afresh.
    virtual void onDeviceReaddressed(uint32_t mvuid) = 0;
    virtual void onManagementReceived() = 0;
    virtual void onManagementSend() = 0;
    virtual void onFrameReceived() = 0;
    virtual void onFrameSend() = 0;
    virtual void onError(uint32_t code) = 0;
    virtual void onAnnounceReceived() = 0;

protected:
    ~MvpCallback() = default;
};

// An MvpCallback that ignores every report; owners that care about a few slots override just those.
class MvpQuietCallback : public MvpCallback {
public:
    uint32_t onWriteRequest(const MvpWriteRequestInfo&) override { return 0; }
    void onWriteResponse(const MvpResponseInfo&) override {}
    uint32_t onDataReceived(const MvpWriteRequestInfo&) override { return 0; }
    void onDataResponse(const MvpResponseInfo&) override {}
    uint32_t onReadRequest(const MvpReadRequestInfo&) override { return 0; }
    void onReadResponse(const MvpResponseInfo&) override {}
    void onDeviceConnected(uint32_t) override {}
    void onDeviceDisconnected(uint32_t) override {}
    void onDeviceReaddressed(uint32_t) override {}
    void onManagementReceived() override {}
    void onManagementSend() override {}
    void onFrameReceived() override {}
    void onFrameSend() override {}
    void onError(uint32_t) override {}
    void onAnnounceReceived() override {}

protected:
    ~MvpQuietCallback() = default;
};
