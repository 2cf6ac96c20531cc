#pragma once
// Control of the scripted hidapi fake linked into the dongle tests in place of the real library: a set
// of attached dongles, reports queued for reading, recorded writes, failures on demand.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fake_hid {

struct Dongle {
    std::optional<std::wstring> manufacturer = L"MORVIK Instruments Inc.";
    std::optional<std::wstring> product = L"MORVIK PC-Interface";
    std::optional<std::wstring> serial;
    uint16_t vendorId = 0x0483;
    uint16_t productId = 0x5744;
};

using Report = std::vector<uint8_t>;

// Forgets every dongle, handle, counter and pending failure.
void reset();

// Attaches a dongle; the id names it in the calls below.
int plug(const Dongle& dongle);
// Detaches it: it is no longer listed or opened, and its open handles fail to read and write.
void unplug(int dongle);

// Whether hid_open finds the dongle (while attached).
void setOpenable(int dongle, bool openable);
// The next hid_write or hid_read_timeout on the dongle returns -1.
void failNextWrite(int dongle);
void failNextRead(int dongle);
// While broken, the dongle still opens but every hid_write and hid_read_timeout on it returns -1.
void setBroken(int dongle, bool broken);

// Bytes returned by a later hid_read_timeout, oldest first.
void queueRead(int dongle, const Report& report);
// Every report written to the dongle so far.
const std::vector<Report>& writes(int dongle);

int initCount();
int exitCount();
int openHandles();
int openCount(int dongle);
int outstandingEnumerations();
// Calls of hid_open, whether they found a dongle or not.
int openAttempts();
// Reads that would have waited for a report: a time-out other than 0.
int blockingReads();

}  // namespace fake_hid
