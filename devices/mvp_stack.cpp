#include "devices/mvp_stack.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <utility>

#include "devices/device_registry.h"
#include "devices/mvuid.h"
#include "devices/strip_sensor_supervisor.h"
#include "protocol/pm_exception.h"
#include "protocol/time.h"

namespace {

constexpr int32_t kBindFailed = 11;  // PmException code "can't bind socket"

[[noreturn]] void failToBind(uint16_t port)
{
    std::cerr << "Error starting MVP socket server on port " << port << std::endl;
    throw PmException(kBindFailed);
}

// Drops a frame that a proxy could not take. The parameter model has already printed its own line
// for a value of the wrong length; anything else gets one here.
void reportDroppedFrame(const char* message, uint32_t mvuid, uint8_t group, uint32_t index)
{
    if (std::strcmp(message, "Length missmatch") == 0) {
        return;
    }
    std::cout << "Frame dropped: " << message << " (MVUID: " << formatMvuid(mvuid)
              << ", Parameter: " << static_cast<unsigned>(group) << "," << index << ")" << std::endl;
}

}  // namespace

MvpStack::MvpStack(uint32_t ownMvuid, uint16_t socketPort, bool socketServer, bool enableSocket, bool enableUsb,
                   Clock clock)
    : engine(ownMvuid, this),
      ownMvuid(ownMvuid),
      clock(clock ? std::move(clock) : Clock{tickCountMs}),
      usb(engine),
      registry(DeviceRegistry::instance()),
      supervisor(StripSensorSupervisor::instance()),
      usbEnabled(enableUsb)
{
    if (enableSocket) {
        setupSocket(socketServer, socketPort);
    }
    registry.clear();

    // The server is the network's master: address 1, hands out 2..126, reports the nodes.
    engine.masterFlag = 1;
    engine.setPeriod(500);
    engine.relayFlag = 1;
    engine.msPerNode = 250;
    engine.announceSelector = 0;
    engine.managementExclusionMask = 0;
    engine.nodeLifetime = 3;
    engine.clearNodeTable();
    engine.setState(MVP_STATE_NO_ADDRESS);  // a master-capable node becomes master at once

    lastTick = this->clock();
}

MvpStack::~MvpStack()
{
    registry.clear();
    socket.reset();
}

void MvpStack::setupSocket(bool server, uint16_t port)
{
    socket.reset();
    if (server) {
        // The port is most likely held by another instance: a restart would meet it again, so the
        // failure ends the program like a busy HTTP port does.
        try {
            // Silence is measured on the clock that times the rounds it is counted in.
            socket = std::make_unique<MvSocketServer>(
                port, engine, [this] { return connectionSilenceLimit(); },
                [this] { return std::chrono::steady_clock::time_point{std::chrono::milliseconds{clockRunMs}}; });
        } catch (const char*) {
            failToBind(port);
        } catch (const std::string&) {
            failToBind(port);
        }
    } else {
        socket = std::make_unique<MvSocketClient>("localhost", port, engine);
    }
}

// A node confirms its address once per round and asks for one once per round while it has none, so
// a connection that has sent nothing for more rounds than a node lives in the table carries no node.
// While the server follows another master, the rounds are that master's, as long as it announces
// them, and the engine gives that master up only after its loss time-out: its link and the nodes'
// links may be silent as long. Never below 10 s, so that a busy machine's late turns cannot cut a
// healthy connection.
std::chrono::milliseconds MvpStack::connectionSilenceLimit() const
{
    constexpr std::chrono::milliseconds kShortest{10000};
    const std::chrono::milliseconds rounds{engine.getState() == MVP_STATE_MASTER
                                               ? uint64_t{engine.nodeLifetime + 1} * engine.period
                                               : uint64_t{engine.getMasterLossTimeoutMs()}};
    return std::max(kShortest, rounds);
}

void MvpStack::process()
{
    const uint32_t now = clock();
    const uint32_t elapsed = now - lastTick;  // wraps with the tick count
    clockRunMs += elapsed;

    engine.processReceived();
    engine.tick(elapsed);
    for (uint16_t slot = 0; slot < MorvikComCpp::TRANSACTION_SLOTS; ++slot) {
        if (engine.isTransactionInUse(slot)) {
            engine.tickTransaction(slot, elapsed);
        }
    }
    if (usbEnabled) {
        usb.poll(elapsed);
    }
    lastTick = now;
    if (socket) {
        socket->process();
    }
    registry.process();
    supervisor.update();
}

void MvpStack::watch(SocketPoll& poll) const
{
    if (socket) {
        socket->watch(poll);
    }
    if (const uint32_t due = engine.msUntilDue(); due != MorvikComCpp::NOTHING_DUE) {
        poll.dueIn(std::chrono::milliseconds{due});
    }
    if (usbEnabled && usb.hasWorkNow()) {
        poll.dueIn(std::chrono::milliseconds{0});
    }
    // A paced read counts only from its time on.
    if (const std::optional<uint64_t> next = registry.msUntilNextStep()) {
        poll.dueIn(std::chrono::milliseconds{*next});
    }
}

std::string MvpStack::getMvuidText() const
{
    return formatMvuid(ownMvuid);
}

// --- engine reports ----------------------------------------------------------------------------------

template <typename Deliver>
void MvpStack::deliverResponse(const MvpResponseInfo& info, Deliver deliver)
{
    MvpDevice* device = registry.findDevice(info.responderMvuid);
    if (device == nullptr) {
        return;
    }
    try {
        deliver(*device);
    } catch (const char* message) {
        reportDroppedFrame(message, info.responderMvuid, info.group, info.index);
        device->completeRequest(mvp::makeParameterId(info.group, info.index), MVP_WRONG_FRAME);
    }
}

void MvpStack::onWriteResponse(const MvpResponseInfo& info)
{
    deliverResponse(info, [&info](MvpDevice& device) { device.onWriteResponse(info); });
}

void MvpStack::onReadResponse(const MvpResponseInfo& info)
{
    deliverResponse(info, [&info](MvpDevice& device) { device.onReadResponse(info); });
}

uint32_t MvpStack::onDataReceived(const MvpWriteRequestInfo& info)
{
    if (MvpDevice* device = registry.findDevice(info.requesterMvuid)) {
        try {
            device->onDataReceived(info);
        } catch (const char* message) {
            reportDroppedFrame(message, info.requesterMvuid, info.group, info.index);
        }
    }
    return 0;
}

void MvpStack::onDeviceConnected(uint32_t mvuid)
{
    registry.addDevice(mvuid, engine);
    if (MvpDevice* device = registry.findDevice(mvuid)) {
        // Paced reads count on the clock the engine's timers run on: the turn's time.
        device->setQueueClock([this] { return clockRunMs; });
    }
}

void MvpStack::onDeviceDisconnected(uint32_t mvuid)
{
    registry.removeDevice(mvuid);
}

void MvpStack::onDeviceReaddressed(uint32_t mvuid)
{
    if (MvpDevice* device = registry.findDevice(mvuid)) {
        device->setUpAgain();
    }
}

// The server serves no parameters of its own: requests to it are left to expire.
uint32_t MvpStack::onWriteRequest(const MvpWriteRequestInfo&)
{
    return 0;
}

uint32_t MvpStack::onReadRequest(const MvpReadRequestInfo&)
{
    return 0;
}

void MvpStack::onDataResponse(const MvpResponseInfo&) {}
void MvpStack::onManagementReceived() {}
void MvpStack::onManagementSend() {}
void MvpStack::onFrameReceived() {}
void MvpStack::onFrameSend() {}
void MvpStack::onError(uint32_t) {}
void MvpStack::onAnnounceReceived() {}
