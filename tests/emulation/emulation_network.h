#pragma once
// The server side of an emulation test, driven by the test thread: a master-capable engine behind a
// real MvSocketServer on a free 127.0.0.1 port, run on the steady clock. The emulations under test
// run on their own worker threads and reach it over TCP like any device.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/test_support.h"
#include "protocol/morvik_com.h"
#include "protocol/mv_socket.h"

namespace emulation_test {

constexpr uint32_t kMasterMvuid = 0x01010064;
constexpr auto kDeadline = std::chrono::seconds(30);  // generous: sanitizer builds on a busy machine

using test_support::freePort;

// Polls done() until it holds or the deadline passes, pausing 1 ms between looks.
template <typename Done>
bool waitUntil(Done&& done, std::chrono::steady_clock::duration limit = kDeadline)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class Master final : public MvpQuietCallback {
public:
    explicit Master(uint16_t port) : port(port) { start(); }
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;

    // A fresh engine behind a fresh server, as after a restart of the server's pass.
    void start()
    {
        engine = std::make_unique<MorvikComCpp>(kMasterMvuid, this);
        engine->masterFlag = 1;
        engine->clearNodeTable();
        engine->setState(0);
        server = std::make_unique<MvSocketServer>(port, *engine);
        connected.clear();
        lastTurn = std::chrono::steady_clock::now();
        carried = {};
    }
    // The server socket goes away with its engine: every connection is closed.
    void stop()
    {
        server.reset();
        engine.reset();
    }

    void turn()
    {
        const auto now = std::chrono::steady_clock::now();
        carried += now - lastTurn;
        lastTurn = now;
        const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(carried);
        carried -= elapsed;
        engine->process(static_cast<uint32_t>(elapsed.count()));
        server->process();
    }

    // Turns until done() holds or the deadline passes.
    template <typename Done>
    bool turnUntil(Done&& done)
    {
        return waitUntil([&] {
            turn();
            return done();
        });
    }

    bool isConnected(uint32_t mvuid) const
    {
        for (const uint32_t known : connected) {
            if (known == mvuid) return true;
        }
        return false;
    }

    // Sends a request and turns until its outcome arrives; nothing when the engine refuses it or no
    // outcome comes before the deadline.
    std::optional<MvpResponseInfo> read(uint32_t targetMvuid, uint8_t targetGroup, uint32_t id,
                                        uint32_t answerTimeoutMs = 3000)
    {
        MvpReadArgs args;
        args.targetMvuid = targetMvuid;
        args.targetGroup = targetGroup;
        args.group = static_cast<uint8_t>(id >> 24);
        args.index = id & 0xFFFFFF;
        args.answerTimeoutMs = answerTimeoutMs;
        args.answerCount = 1;
        readResponses.clear();
        if (engine->sendReadRequest(&args) != MVP_OK) return std::nullopt;
        if (!turnUntil([&] { return !readResponses.empty(); })) return std::nullopt;
        return readResponses.front();
    }

    std::optional<MvpResponseInfo> write(uint32_t targetMvuid, uint32_t id, const std::vector<uint8_t>& value)
    {
        const MvpWriteArgs args = writeArgs(targetMvuid, id, value, 3000);
        writeResponses.clear();
        if (engine->sendWriteRequest(&args) != MVP_OK) return std::nullopt;
        if (!turnUntil([&] { return !writeResponses.empty(); })) return std::nullopt;
        return writeResponses.front();
    }

    // An unsolicited value that asks for an answer.
    std::optional<MvpResponseInfo> sendData(uint32_t targetMvuid, uint32_t id, const std::vector<uint8_t>& value,
                                            uint32_t answerTimeoutMs)
    {
        const MvpWriteArgs args = writeArgs(targetMvuid, id, value, answerTimeoutMs);
        dataResponses.clear();
        if (engine->sendData(&args) != MVP_OK) return std::nullopt;
        if (!turnUntil([&] { return !dataResponses.empty(); })) return std::nullopt;
        return dataResponses.front();
    }

    void onWriteResponse(const MvpResponseInfo& info) override { writeResponses.push_back(info); }
    void onDataResponse(const MvpResponseInfo& info) override { dataResponses.push_back(info); }
    void onReadResponse(const MvpResponseInfo& info) override { readResponses.push_back(info); }
    void onDeviceConnected(uint32_t mvuid) override { connected.push_back(mvuid); }

    const uint16_t port;
    std::unique_ptr<MorvikComCpp> engine;
    std::unique_ptr<MvSocketServer> server;  // after the engine: goes first
    std::vector<uint32_t> connected;
    std::vector<MvpResponseInfo> readResponses;
    std::vector<MvpResponseInfo> writeResponses;
    std::vector<MvpResponseInfo> dataResponses;

private:
    static MvpWriteArgs writeArgs(uint32_t targetMvuid, uint32_t id, const std::vector<uint8_t>& value,
                                  uint32_t answerTimeoutMs)
    {
        MvpWriteArgs args;
        args.targetMvuid = targetMvuid;
        args.group = static_cast<uint8_t>(id >> 24);
        args.index = id & 0xFFFFFF;
        for (const uint8_t byte : value) args.data[args.length++] = byte;
        args.answerTimeoutMs = answerTimeoutMs;
        args.answerCount = 1;
        return args;
    }

    std::chrono::steady_clock::time_point lastTurn;
    std::chrono::steady_clock::duration carried{};
};

}  // namespace emulation_test
