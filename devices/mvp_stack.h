#pragma once
// The server's side of the device network: the master engine, the USB dongles and the TCP endpoint,
// pumped once per main-loop turn, and the engine's reports turned into device proxies in the
// DeviceRegistry.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "protocol/morvik_com.h"
#include "protocol/mv_socket.h"
#include "protocol/mvp_frame.h"
#include "protocol/usb_hid.h"

class DeviceRegistry;
class StripSensorSupervisor;

class MvpStack final : public MvpCallback {
public:
    // Milliseconds from a steady source, wrapping at 2^32.
    using Clock = std::function<uint32_t()>;

    // Without a clock the steady tick count is used. A socket server that cannot bind its port throws
    // PmException code 11 (see setupSocket).
    MvpStack(uint32_t ownMvuid, uint16_t socketPort, bool socketServer, bool enableSocket, bool enableUsb,
             Clock clock = {});
    // Deletes every device proxy (each prints its disconnected line), then closes socket and dongles.
    ~MvpStack();
    MvpStack(const MvpStack&) = delete;
    MvpStack& operator=(const MvpStack&) = delete;

    // Replaces the TCP endpoint: a server on "localhost":port, or a client connecting to it. A server
    // that cannot bind the port writes "Error starting MVP socket server on port <port>" to standard
    // error and throws PmException code 11. A client looks "localhost" up here, once; a failed look-up and
    // its connect failures are left to its turns.
    void setupSocket(bool server, uint16_t port);
    // One turn of the device network.
    void process();
    // Adds what the main loop's wait should watch so that the next turn comes as soon as the device
    // network has work: the MVP sockets (listener, connections, or the client's link), and work due
    // now or soon: frames waiting in the engine, a request to send, the engine's timers, a device
    // queue's next step (a paced read from its time on), a dongle with more to do. A dongle gives no
    // descriptor to wait on; it is looked at once per turn.
    void watch(SocketPoll& poll) const;
    std::string getMvuidText() const;
    MorvikComCpp& getEngine() { return engine; }

    // MvpCallback. Frames that a proxy cannot take (a parameter it does not hold, a value of the wrong
    // length) are dropped with one console line: they are the network's input, not a reason to stop.
    uint32_t onWriteRequest(const MvpWriteRequestInfo& info) override;
    void onWriteResponse(const MvpResponseInfo& info) override;
    uint32_t onDataReceived(const MvpWriteRequestInfo& info) override;
    void onDataResponse(const MvpResponseInfo& info) override;
    uint32_t onReadRequest(const MvpReadRequestInfo& info) override;
    void onReadResponse(const MvpResponseInfo& info) override;
    void onDeviceConnected(uint32_t mvuid) override;
    void onDeviceDisconnected(uint32_t mvuid) override;
    // The device restarted while its proxy was kept: the proxy runs its set-up again.
    void onDeviceReaddressed(uint32_t mvuid) override;
    void onManagementReceived() override;
    void onManagementSend() override;
    void onFrameReceived() override;
    void onFrameSend() override;
    void onError(uint32_t code) override;
    void onAnnounceReceived() override;

private:
    std::chrono::milliseconds connectionSilenceLimit() const;
    // Hands an answer to the proxy of its MVUID. An answer the proxy rejects still ends its request:
    // the head fails with MVP_WRONG_FRAME instead of waiting for an answer that will not come again.
    template <typename Deliver>
    void deliverResponse(const MvpResponseInfo& info, Deliver deliver);

    MorvikComCpp engine;
    const uint32_t ownMvuid;
    Clock clock;
    uint32_t lastTick = 0;
    uint64_t clockRunMs = 0;  // how far the clock has run since the stack was made; does not wrap
    std::unique_ptr<MvSocketInterface> socket;  // null while the socket is disabled
    UsbHidManager usb;
    DeviceRegistry& registry;
    StripSensorSupervisor& supervisor;
    const bool usbEnabled;
};
