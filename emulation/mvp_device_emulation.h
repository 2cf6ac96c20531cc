#pragma once
// An emulation is a simulated MVP device inside the server process: its own non-master engine, its own
// TCP client to the server's socket port and its own worker thread, so that the server meets it as it
// meets a real device. It answers read and write requests from its parameter objects.
//
// Life of an emulation: built (no thread yet) -> start() -> passes -> stop (signal, then join) ->
// destroyed. Between passes the worker sleeps until a frame arrives, its engine has work due, its
// link has (a retry, a connect's outcome) or the stop signal comes; an idle emulation costs next to
// nothing. Create emulations with makeEmulation<T>(), which starts the worker only once the
// most-derived object is complete, and hold them as EmulationPtr, whose deleter stops and joins the
// worker before any part of the object is destroyed.

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/morvik_com.h"
#include "protocol/mv_socket.h"
#include "protocol/parameter.h"

// Work run once per pass of a worker thread.
class Proccessable {
public:
    virtual void process() = 0;

protected:
    ~Proccessable() = default;  // never deleted through this interface
};

// The system clock in 100-nanosecond units since 1970-01-01 UTC.
uint64_t emulationClockTicks();

// Whole milliseconds from `last` to `now` (100-ns units) for the engine; `last` moves on by exactly
// those milliseconds, so that the rest below one is counted in a later pass and the engine's time
// keeps pace with the clock however often the worker passes. The clock went back: 0, and `last`
// becomes `now`, so that the engine's time runs on from here instead of standing still until the
// clock has caught up. Clamped to 32 bits.
uint32_t passElapsedMs(uint64_t now, uint64_t& last);

class MvpDeviceEmulation : public MvpQuietCallback, public Proccessable {
public:
    static constexpr uint32_t ANSWER_ERROR_CODE = 10;  // any request the emulation cannot serve

    // Builds the parameters, the engine (not master) and the socket client to "localhost":socketPort
    // (not connected yet). The worker does not run until start().
    MvpDeviceEmulation(uint32_t mvuid, uint16_t socketPort);
    MvpDeviceEmulation(const MvpDeviceEmulation&) = delete;
    MvpDeviceEmulation& operator=(const MvpDeviceEmulation&) = delete;
    // Stops the worker if it still runs. A derived kind whose pass uses its own members must be
    // stopped before its members go: EmulationPtr does so, as does every kind's own destructor here.
    virtual ~MvpDeviceEmulation();

    // Starts the worker: the first pass comes 25 ms later, then one whenever work is due. Call once
    // the most-derived object is built (makeEmulation does). Later calls, and calls after a stop, do
    // nothing.
    void start();
    // Gives the stop signal and ends the worker's wait; no pass begins after this returns (one may
    // still be running, never for long: nothing in a pass blocks).
    void requestStop();
    // Gives the stop signal and joins the worker; afterwards no pass runs. Main thread only, never
    // while holding lockValues().
    void stop();

    // The lock held by the worker for a whole pass (the engine's up-calls, and so every answer and
    // every onChange, run inside the pass). The main thread holds it while it reads or writes values
    // that the worker also uses.
    [[nodiscard]] std::unique_lock<std::mutex> lockValues() const { return std::unique_lock{valuesMutex}; }

    // The parameter with this id; throws "Parameter Unknown" for any other id.
    virtual mvp::ParameterBase* getParameter(uint32_t id);

    // One pass (worker thread, under lockValues()): the engine's turn with the milliseconds since the
    // last counted pass, then "Multicast Groups" into the engine's group membership mask. The socket
    // client's turn follows each pass outside the lock (linkTurn): a connect or a name look-up
    // never keeps the main thread waiting for the lock.
    void process() override;
    // The socket client's turn (worker thread, without the lock): sends what the engine queued, takes
    // in what arrived, connects when there is no link.
    void linkTurn();
    // Milliseconds after which the kind's own work in process() is due even if no frame arrives
    // (worker thread, under the lock, right after a pass); the engine's timers are counted apart.
    // MorvikComCpp::NOTHING_DUE when there is none, as for the base.
    virtual uint32_t msUntilOwnWork() const { return MorvikComCpp::NOTHING_DUE; }
    // Ends the worker's sleep so that a pass runs at once (any thread): for work handed over from
    // outside that the pass must send without waiting for the next due time.
    void wakeWorker() noexcept { wakeSignal.notify(); }
    // Whether the socket client held a connection after its last turn (any thread).
    bool isLinked() const { return linked.load(std::memory_order_relaxed); }

    // The engine calls these inside a pass. Every other report is ignored: unsolicited values change
    // nothing, and the node's own table and errors concern no one here.
    uint32_t onWriteRequest(const MvpWriteRequestInfo& info) override;
    uint32_t onReadRequest(const MvpReadRequestInfo& info) override;

    const uint32_t mvuid;  // type byte in bits 24-31; never changes

    mvp::Parameter<uint32_t> error;
    mvp::Parameter<uint32_t> stackVersion;
    mvp::Parameter<uint8_t> wirelessPlugged;
    mvp::Parameter<uint8_t> wirelessState;
    mvp::Parameter<uint32_t> xbeeChannel;
    mvp::Parameter<uint32_t> xbeeNetworkId;
    mvp::Parameter<uint32_t> xbeePowerLevel;
    mvp::Parameter<uint32_t> canBitrate;
    mvp::Parameter<uint32_t> flashCounter;
    mvp::Parameter<uint16_t> multicastGroups;  // bit g-1 = member of group g

protected:
    MorvikComCpp engine;
    MvSocketClient socketClient;  // after the engine: it feeds the engine and goes first

private:
    void workerLoop();
    bool stopGiven() const;
    void reportFailedPass(const std::string& what);

    mutable std::mutex valuesMutex;
    uint64_t lastProcessTime;
    std::string lastFailure;  // worker only: a failure repeated pass after pass is reported once

    std::promise<void> stopPromise;
    std::future<void> stopFuture;
    WakeSignal wakeSignal;  // ends the worker's wait: a stop, or work handed over
    std::atomic<bool> linked{false};
    bool stopSignalled = false;  // main thread only
    std::thread worker;
};

// Deleter for emulations: stops and joins the worker first, so that no pass runs while any part of
// the object, the derived kind's members included, is destroyed.
struct EmulationDeleter {
    void operator()(MvpDeviceEmulation* emulation) const
    {
        emulation->stop();
        delete emulation;
    }
};

template <typename T = MvpDeviceEmulation>
using EmulationPtr = std::unique_ptr<T, EmulationDeleter>;

// Builds an emulation of kind T and then starts its worker.
template <typename T, typename... Args>
EmulationPtr<T> makeEmulation(Args&&... args)
{
    EmulationPtr<T> emulation(new T(std::forward<Args>(args)...));
    emulation->start();
    return emulation;
}

// The process-wide list of emulations (main thread only). It owns them: removing an entry stops and
// deletes its emulation, and at exit the list stops and joins every emulation still in it.
using EmulationList = std::vector<EmulationPtr<>>;
EmulationList& getEmulations();

// Stops every emulation of the list (all signalled first, then joined one by one) and empties it.
void stopAllEmulations();

// Removes the emulations for which `drop` holds: all of them are signalled before the first is
// joined, so that their workers wind down side by side.
template <typename Drop>
void removeEmulations(EmulationList& list, Drop&& drop)
{
    for (const auto& emulation : list) {
        if (drop(*emulation)) {
            emulation->requestStop();
        }
    }
    std::erase_if(list, [&drop](const EmulationPtr<>& emulation) { return drop(*emulation); });
}

// The first emulation with this MVUID, provided its type byte is 200 (the KD 28 kind); throws
// "MVUID not emulated" otherwise. An emulated PC interface is never found.
MvpDeviceEmulation* findEmulation(const EmulationList& list, uint32_t mvuid);
