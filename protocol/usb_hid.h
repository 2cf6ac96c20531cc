#pragma once
// The PC-interface dongle: MVP frames packed into 64-byte USB HID reports, one engine port per dongle.
// This room is the only code that talks to hidapi; the handle type is only forward declared here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "protocol/mvp_frame.h"

struct hid_device_;

constexpr uint16_t MVP_HID_VENDOR_ID = 0x0483;
constexpr uint16_t MVP_HID_PRODUCT_ID = 0x5744;
constexpr size_t MVP_HID_REPORT_SIZE = 64;

// Byte 0 is the report number (0), bytes 1..63 hold the packed frame records.
using MvpHidReport = std::array<uint8_t, MVP_HID_REPORT_SIZE>;

// One attached dongle, bound to one engine port for the whole life of the object.
class UsbHidDevice {
public:
    static constexpr size_t RECORD_HEADER_SIZE = 5;  // length, type, two address bytes, group
    static constexpr size_t RECORDS_SIZE = MVP_HID_REPORT_SIZE - 1;

    // A dongle that could not be opened, or failed a read or a write, is opened again after a pause
    // that starts here and doubles with every further failure up to the longest: an open makes the
    // HID library list every device of the machine, and a hung dongle may hold up each write until the
    // system's USB time-out. The pause starts afresh only once a handle has worked for STEADY_MS.
    static constexpr uint32_t FIRST_RETRY_MS = 250;
    static constexpr uint32_t LONGEST_RETRY_MS = 8000;
    static constexpr uint32_t STEADY_MS = 10000;
    // Reports taken in per turn: enough to keep the system's report buffer from overflowing, few
    // enough that their frames fit the engine's input ring beside the other transports'.
    static constexpr size_t MAX_REPORTS_PER_TURN = 8;

    // Opens the dongle whose serial is built from the MVUID; a failed open leaves the object closed
    // and the next attempt FIRST_RETRY_MS away.
    UsbHidDevice(uint32_t mvuid, uint8_t port, MvpPortInterface& engine);
    // Closes the handle and drops the frames left on the port: nobody takes them any more.
    ~UsbHidDevice();
    UsbHidDevice(const UsbHidDevice&) = delete;
    UsbHidDevice& operator=(const UsbHidDevice&) = delete;

    void reopen();
    void close();

    // One turn, `elapsedMs` after the previous one: if closed, reopen once the pause is over; write
    // one report of what waits on the port; take in the reports that have arrived, up to
    // MAX_REPORTS_PER_TURN, without waiting. While closed, the port's frames are dropped, and an open
    // starts the port afresh, so a dongle never sends frames queued before it was there.
    void service(uint32_t elapsedMs = 0);

    // Packs waiting frames of the port into `report`; false when the report holds no record.
    bool writeReport(MvpHidReport& report);

    // Unpacks the records of one received report (bytes after its first) and hands them to the engine.
    void readReport(std::span<const uint8_t> records);

    uint32_t mvuid() const { return mvuid_; }
    uint8_t port() const { return port_; }
    bool isOpen() const { return handle_ != nullptr; }
    // The next turn has work now: the dongle is open and frames wait on its port beyond the report
    // just written, or the last turn took the most reports it takes and more may wait. (The library
    // gives no descriptor to wait on: an open dongle is otherwise looked at once per turn.)
    bool hasWorkNow() const;

private:
    // The HID library is shared by all dongle objects of the process: the first initialises it, the
    // last releases it. Declared first so it outlives the handle.
    class LibraryUse {
    public:
        LibraryUse();
        ~LibraryUse();
        LibraryUse(const LibraryUse&) = delete;
        LibraryUse& operator=(const LibraryUse&) = delete;
    };

    // Closes after a failed read or write and starts the pause before the next open.
    void fail();
    void lengthenPause();

    LibraryUse library_;
    hid_device_* handle_ = nullptr;
    uint32_t retryPauseMs_ = 0;  // after the last failure; 0 while the dongle is steady
    uint32_t retryInMs_ = 0;     // until the next attempt
    uint32_t workedMs_ = 0;      // the open handle's time without a failure
    bool reportsMayWait_ = false;  // the last turn took MAX_REPORTS_PER_TURN reports
    const uint32_t mvuid_;
    const uint8_t port_;
    MvpPortInterface& engine_;
};

// Finds attached dongles, serves at most two of them, and forgets those that are closed and no longer
// attached. One that is attached but cannot be opened (no permission) stays listed, retried after its
// pause, instead of being made anew and opened at every rescan. The frames that the engine puts on a
// dongle port without a dongle are dropped on every turn.
class UsbHidManager {
public:
    static constexpr size_t MAX_DONGLES = 2;
    static constexpr uint32_t RESCAN_INTERVAL_MS = 200;

    explicit UsbHidManager(MvpPortInterface& engine);

    // One turn: service every dongle, drop the frames of the dongle ports no dongle has, then rescan
    // once more than 200 ms have accumulated.
    void poll(uint32_t elapsedMs);
    void rescan();
    // MVUIDs of the attached dongles, in enumeration order.
    std::vector<uint32_t> enumerate() const;
    // First of the engine ports 0, 3, 4 that no dongle uses; 0 when all are taken.
    uint8_t pickPort() const;

    const std::vector<std::unique_ptr<UsbHidDevice>>& devices() const { return devices_; }
    // Some dongle's next turn has work now (see UsbHidDevice::hasWorkNow).
    bool hasWorkNow() const;

private:
    MvpPortInterface& engine_;
    uint32_t accumulatedMs_ = 0;
    std::vector<std::unique_ptr<UsbHidDevice>> devices_;
};
