#pragma once
// The KD 25 serial link: one link per FTDI adapter. A link reads the adapter's byte stream, cuts it
// into the two telegram forms the scales send, hands every decoded record to its scale in the device
// registry (creating the scale when its number is new), prints each record, and writes request
// telegrams (the zero command among them) back to the line. main keeps the list for one pass and, on
// every turn, refreshes it and polls each link.

#include <bitset>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "devices/ftdi_library.h"
#include "devices/kd25.h"

class DeviceRegistry;

// What one step of the telegram scan found.
struct Kd25ScanResult {
    enum class Form { None, A, B };
    Form form = Form::None;  // the telegram form that was completed, if any
    std::vector<Kd25Reading> readings;
};

// The record of data block b0..b3 received on link `linkIndex`.
Kd25Reading decodeKd25Block(uint32_t linkIndex, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3);

// One step of the telegram scan over the received bytes: consumes what it has dealt with and leaves
// the rest (an unfinished telegram) for a later step. Every step either waits for more bytes or
// removes at least one.
Kd25ScanResult scanKd25Telegram(std::vector<uint8_t>& buffer, uint32_t linkIndex);

// The request telegrams a link writes.
extern const std::vector<uint8_t> kd25PeriodicRequest;
extern const std::vector<uint8_t> kd25ZeroCommandRequest;
extern const std::vector<uint8_t> kd25ZeroTelegram;

class Kd25FtdiDevice {
public:
    static constexpr uint32_t BAUD_RATE = 4800;
    static constexpr uint64_t REQUEST_PERIOD_US = 700'000;
    // The pause before an adapter that failed (to open, to take its line settings, to report its
    // status or to be read) is opened again.
    static constexpr uint64_t OPEN_RETRY_US = 700'000;
    // Received bytes kept at most: a telegram is at most a hundred bytes, and an adapter that streams
    // garbage must not grow memory.
    static constexpr size_t MAX_BUFFERED = 4096;
    // Read from the adapter in one go at most.
    static constexpr uint32_t MAX_READ = 65536;

    // Takes the lowest free link index and opens that adapter. Throws "TOO MANY Devices" when the
    // index is not below `attached`, the adapters the list counted last. Periods run on `clock`.
    Kd25FtdiDevice(FtdiLibrary& library, DeviceRegistry& registry, std::vector<bool>& usedDeviceNumbers,
                   uint32_t attached, Kd25Clock clock);
    // Closes the adapter and frees the index.
    ~Kd25FtdiDevice();
    Kd25FtdiDevice(const Kd25FtdiDevice&) = delete;
    Kd25FtdiDevice& operator=(const Kd25FtdiDevice&) = delete;

    // One turn: read, one scan step, the request due, and a new open attempt when the adapter is shut.
    void poll();
    // One step of the telegram scan over the buffer, applied to the registry's scales.
    void processInput();

    uint32_t getIndex() const { return index; }
    bool hasHandle() const { return handle != nullptr; }
    // 0 after a form-A telegram, 1 after a form-B telegram (the scales then wait to be asked).
    uint32_t getRequestMode() const { return requestMode; }
    size_t getBufferedSize() const { return buffer.size(); }

private:
    void openAdapter();
    void closeHandle();
    // Shuts the adapter after a failed call; it is opened again after the pause.
    void shutAfterFailure(const char* call);
    std::vector<uint8_t> readAdapter();
    bool writeAdapter(const std::vector<uint8_t>& bytes);
    void apply(const Kd25Reading& reading);

    uint32_t index = 0;
    d2xx::FT_HANDLE handle = nullptr;
    FtdiLibrary& library;
    std::vector<uint8_t> buffer;
    uint64_t lastRequestUs = 0;  // on `clock`
    uint64_t lastOpenTryUs = 0;  // on `clock`
    DeviceRegistry& registry;
    std::vector<bool>& usedDeviceNumbers;
    uint32_t requestMode = 0;
    std::bitset<256> heardScales;  // scale numbers that came in on this adapter
    Kd25Clock clock;
};

class Kd25FtdiDeviceList {
public:
    // Loads the FTDI library; without it the list stays empty for the pass, silently. Periods run on
    // `clock` (the steady clock when none is given).
    explicit Kd25FtdiDeviceList(const char* libraryFileName = FtdiLibrary::FILE_NAME, Kd25Clock clock = {});
    // Closes every link, then unloads the library.
    ~Kd25FtdiDeviceList();
    Kd25FtdiDeviceList(const Kd25FtdiDeviceList&) = delete;
    Kd25FtdiDeviceList& operator=(const Kd25FtdiDeviceList&) = delete;

    // A scale's number is its link's index x 100 + its own number (1 to 16), kept in a byte: links 0
    // to 4 give distinct numbers (link 3: 45 to 60, link 4: 145 to 160), a sixth link would give its
    // scales the numbers of link 0.
    static constexpr size_t MAX_LINKS = 5;
    // Counting the adapters is a USB enumeration in FTDI's library: it is asked once a second, not on
    // every turn.
    static constexpr uint64_t SCAN_PERIOD_US = 1'000'000;

    // Counts the adapters when a second has passed since the last count (the first call counts at
    // once) and then drops the links whose adapter went away; adds a link while more adapters were
    // counted than listed (at most one per call, at most MAX_LINKS).
    void refresh();

    bool hasLibrary() const { return library != nullptr; }
    const std::vector<std::unique_ptr<Kd25FtdiDevice>>& getLinks() const { return links; }

private:
    void scan();

    std::unique_ptr<FtdiLibrary> library;
    std::vector<bool> usedDeviceNumbers;  // link indexes in use
    std::vector<std::unique_ptr<Kd25FtdiDevice>> links;
    Kd25Clock clock;
    bool scanned = false;     // the adapters have been counted in this pass
    uint64_t lastScanUs = 0;  // on `clock`
    uint32_t attached = 0;    // adapters at the last count
    bool tooManyReported = false;  // the line about adapters beyond MAX_LINKS is printed once
};

// Versions for the status resource, as JSON values: "a.b.c" in double quotes, or null when unknown.
std::string getFtdiLibraryVersion();
std::string getFtdiDriverVersion();
// The JSON value of a D2XX version word (bits 16-23, 8-15 and 0-7): null for 0.
std::string ftdiVersionText(uint32_t version);
