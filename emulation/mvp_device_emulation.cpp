#include "emulation/mvp_device_emulation.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <limits>
#include <ratio>
#include <string>

#include "devices/mvuid.h"
#include "protocol/pm_exception.h"

namespace {

constexpr std::chrono::milliseconds kFirstWait{25};
// Longest sleep between passes even when nothing is due: a safety net that costs nothing.
constexpr std::chrono::milliseconds kLongestWait{500};
constexpr int64_t kTicksPerMs = 10000;
constexpr uint8_t kKd28Type = 200;

// Text of whatever a pass threw.
std::string describeCurrentException()
{
    try {
        throw;
    } catch (const PmException& e) {
        return e.message().empty() ? e.what() : e.message();
    } catch (const std::exception& e) {
        return e.what();
    } catch (const char* text) {
        return text ? text : "(null)";
    } catch (const std::string& text) {
        return text;
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace

uint64_t emulationClockTicks()
{
    using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>;
    return static_cast<uint64_t>(
        std::chrono::floor<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count());
}

uint32_t passElapsedMs(uint64_t now, uint64_t& last)
{
    const auto difference = static_cast<int64_t>(now - last);
    if (difference < 0) {
        last = now;
        return 0;
    }
    const int64_t elapsed = difference / kTicksPerMs;
    // Only the whole milliseconds counted move `last`: the rest below one counts in the next pass.
    // Dropped, it would slow the engine's timers by up to a millisecond per pass, so a node woken by
    // many frames would confirm its address late and fall out of the network.
    last += static_cast<uint64_t>(elapsed) * kTicksPerMs;
    return elapsed > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                          : static_cast<uint32_t>(elapsed);
}

MvpDeviceEmulation::MvpDeviceEmulation(uint32_t mvuid, uint16_t socketPort)
    : mvuid(mvuid),
      error(0x00000000, "Error"),
      stackVersion(0x00000002, "Stack Version"),
      wirelessPlugged(0x00000004, "Wireless plugged"),
      wirelessState(0x00000005, "Wireless state"),
      xbeeChannel(0x02000001, "XBee Channel"),
      xbeeNetworkId(0x02000002, "XBee Network ID"),
      xbeePowerLevel(0x02000005, "XBee Power Level"),
      canBitrate(0x00000003, "CAN Bitrate"),
      flashCounter(0x09000000, "Flash Counter"),
      multicastGroups(0x00000006, "Multicast Groups"),
      engine(mvuid, this),
      socketClient("localhost", socketPort, engine),
      lastProcessTime(emulationClockTicks()),
      stopFuture(stopPromise.get_future())
{
    error.value = 0;
    stackVersion.value = 0x01050000;  // 1.5.0
    wirelessPlugged.value = 0;
    wirelessState.value = 0;
    xbeeChannel.value = 15;
    xbeeNetworkId.value = 1;
    xbeePowerLevel.value = 4;
    canBitrate.value = 500000;
    flashCounter.value = 1;
    multicastGroups.value = 0;
}

MvpDeviceEmulation::~MvpDeviceEmulation()
{
    stop();
}

void MvpDeviceEmulation::start()
{
    if (worker.joinable() || stopSignalled) {
        return;
    }
    worker = std::thread([this] { workerLoop(); });
}

void MvpDeviceEmulation::requestStop()
{
    if (!stopSignalled) {
        stopSignalled = true;
        stopPromise.set_value();
        wakeSignal.notify();
    }
}

void MvpDeviceEmulation::stop()
{
    requestStop();
    if (worker.joinable()) {
        worker.join();
    }
}

bool MvpDeviceEmulation::stopGiven() const
{
    return stopFuture.wait_for(std::chrono::seconds::zero()) != std::future_status::timeout;
}

void MvpDeviceEmulation::workerLoop()
{
    // Waiting on the stop signal rather than sleeping lets a stop end the wait at once.
    if (stopFuture.wait_for(kFirstWait) != std::future_status::timeout) {
        return;
    }
    for (;;) {
        uint32_t ownDueMs = MorvikComCpp::NOTHING_DUE;
        {
            const std::lock_guard lock(valuesMutex);
            // Looked at again under the lock: a stop given while the main thread held it means no pass.
            if (stopGiven()) {
                return;
            }
            try {
                static_cast<Proccessable&>(*this).process();
                lastFailure.clear();
            } catch (...) {
                // A pass that fails must not end the process; the next pass starts afresh.
                reportFailedPass(describeCurrentException());
            }
            ownDueMs = msUntilOwnWork();
        }
        try {
            linkTurn();
        } catch (...) {
            reportFailedPass(describeCurrentException());
        }
        if (stopGiven()) {
            return;
        }
        // Only the worker touches the engine, so its timers can be read without the lock.
        const uint32_t dueMs = std::min(ownDueMs, engine.msUntilDue());
        socketClient.wait(std::min(kLongestWait, std::chrono::milliseconds{dueMs}), &wakeSignal);
        wakeSignal.clear();  // a stop stays visible through its signal, looked at before every pass
    }
}

void MvpDeviceEmulation::linkTurn()
{
    socketClient.process();
    linked.store(socketClient.isConnected(), std::memory_order_relaxed);
}

void MvpDeviceEmulation::reportFailedPass(const std::string& what)
{
    if (what == lastFailure) {
        return;  // the same failure in every pass would flood the console
    }
    lastFailure = what;
    // One write, so that the line is not torn by output of other threads.
    std::cout << ("Emulation " + formatMvuid(mvuid) + ": pass failed: " + what + '\n') << std::flush;
}

mvp::ParameterBase* MvpDeviceEmulation::getParameter(uint32_t id)
{
    switch (id) {
    case 0x00000000: return &error;
    case 0x00000002: return &stackVersion;
    case 0x00000003: return &canBitrate;
    case 0x00000004: return &wirelessPlugged;
    case 0x00000005: return &wirelessState;
    case 0x00000006: return &multicastGroups;
    case 0x02000001: return &xbeeChannel;
    case 0x02000002: return &xbeeNetworkId;
    case 0x02000005: return &xbeePowerLevel;
    case 0x09000000: return &flashCounter;
    default: throw "Parameter Unknown";
    }
}

void MvpDeviceEmulation::process()
{
    const uint32_t elapsed = passElapsedMs(emulationClockTicks(), lastProcessTime);
    engine.process(elapsed);
    engine.groupMembershipMask = multicastGroups.value;
}

uint32_t MvpDeviceEmulation::onReadRequest(const MvpReadRequestInfo& info)
{
    MvpReadAnswerArgs answer;
    answer.requesterMvuid = info.requesterMvuid;
    answer.group = info.group;
    answer.index = info.index;
    try {
        const mvp::ParameterBase* parameter = getParameter(mvp::makeParameterId(info.group, info.index));
        parameter->serialize(answer.data);
        answer.length = parameter->getSize();
    } catch (...) {
        answer.length = 0;
        answer.result = ANSWER_ERROR_CODE;
    }
    engine.sendReadResponse(&answer);
    return 0;
}

uint32_t MvpDeviceEmulation::onWriteRequest(const MvpWriteRequestInfo& info)
{
    MvpWriteAnswerArgs answer;
    answer.requesterMvuid = info.requesterMvuid;
    answer.group = info.group;
    answer.index = info.index;
    try {
        getParameter(mvp::makeParameterId(info.group, info.index))
            ->receive(info.group, info.index, info.data, info.length);
    } catch (...) {
        answer.result = ANSWER_ERROR_CODE;
    }
    if (info.answerExpected != 0) {
        engine.sendWriteResponse(&answer);
    }
    return 0;
}

EmulationList& getEmulations()
{
    static EmulationList emulations;
    return emulations;
}

void stopAllEmulations()
{
    removeEmulations(getEmulations(), [](const MvpDeviceEmulation&) { return true; });
}

MvpDeviceEmulation* findEmulation(const EmulationList& list, uint32_t mvuid)
{
    if ((mvuid >> 24) == kKd28Type) {
        for (const auto& emulation : list) {
            if (emulation->mvuid == mvuid) {
                return emulation.get();
            }
        }
    }
    throw "MVUID not emulated";
}
