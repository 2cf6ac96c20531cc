#include "devices/kd25_ftdi.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <sstream>

#include "devices/device_registry.h"
#include "protocol/time.h"

namespace {

constexpr uint8_t kSync = 0x55;
constexpr uint8_t kStart = 0xAA;
constexpr uint8_t kEnd = '*';

// 0x55 x5, 0xAA, 0xAA, b0..b3, four ignored bytes, '*', '*'.
constexpr std::array<uint8_t, 7> kFormAHeader{kSync, kSync, kSync, kSync, kSync, kStart, kStart};
constexpr size_t kFormALength = 17;
constexpr size_t kFormADataAt = 7;
// 0x55 x4, 0xAA, then records 0xAA b0 b1 b2 b3 sum, then '*'.
constexpr std::array<uint8_t, 5> kFormBHeader{kSync, kSync, kSync, kSync, kStart};
constexpr size_t kFormBMinimum = 11;
constexpr size_t kFormBWalkFrom = 4;
constexpr size_t kRecordLength = 6;
constexpr size_t kShortestHeader = 7;
// The weight word of a record that carries no weight.
constexpr uint16_t kNoWeight = 0xD8EF;

constexpr uint8_t kDataBits = 8;
constexpr uint8_t kStopBits2 = 2;
constexpr uint8_t kParityEven = 2;

template <size_t N>
bool startsWith(const std::vector<uint8_t>& buffer, const std::array<uint8_t, N>& header)
{
    return buffer.size() >= N && std::equal(header.begin(), header.end(), buffer.begin());
}

void consume(std::vector<uint8_t>& buffer, size_t count)
{
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(std::min(count, buffer.size())));
}

uint16_t weightWord(const Kd25Reading& reading)
{
    return static_cast<uint16_t>(reading.weight);
}

// The library of the pass, for the status resource; null while no list exists or the library is missing.
FtdiLibrary* currentLibrary = nullptr;
// Read on the first successful open; it stays known for the life of the process.
uint32_t ftdiDriverVersion = 0;

// Zero requests are kept by the scales. A zero command reaches every scale on one adapter's line, so a
// link sends it for the scales it has heard and clears only their requests: a scale on another adapter
// keeps its request until its own link has sent it.
bool anyZeroRequested(const DeviceRegistry& registry, const std::bitset<256>& heard)
{
    const auto& scales = registry.getKd25List();
    return std::any_of(scales.begin(), scales.end(), [&heard](const auto& scale) {
        return scale->zeroRequested && heard.test(scale->getSerialNumber() & 0xFF);
    });
}

void clearZeroRequests(const DeviceRegistry& registry, const std::bitset<256>& heard)
{
    for (const auto& scale : registry.getKd25List()) {
        if (heard.test(scale->getSerialNumber() & 0xFF)) {
            scale->zeroRequested = false;
        }
    }
}

bool succeeded(d2xx::FT_STATUS status)
{
    return status == d2xx::FT_OK;
}

}  // namespace

const std::vector<uint8_t> kd25PeriodicRequest{0x55, 0x55, 0x55, 0x55, 0xAA, 0xDF, 0x00, 0x00, 0x00, 0xDF};
const std::vector<uint8_t> kd25ZeroCommandRequest{0x55, 0x55, 0x55, 0x55, 0xAA, 0xD0, 0x00, 0xEF, 0xD8, 0x97};
const std::vector<uint8_t> kd25ZeroTelegram{0x55, 0x55, 0x55, 0x55, 0x55, 0xAA, 0xAA, 0xD0, 0x00,
                                            0xEF, 0xD8, 0xD0, 0x00, 0xEF, 0xD8, 0xDF, 0x00};

Kd25Reading decodeKd25Block(uint32_t linkIndex, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3)
{
    Kd25Reading reading;
    reading.mode = b0 >> 4;
    reading.number = static_cast<uint8_t>(linkIndex * 100 + (b0 & 0x0F) + 1);
    if (b1 <= 128) {
        reading.overload = b1 & 0x01;
        reading.underload = (b1 >> 1) & 0x01;
        reading.transmissionError = b1 & 0xFC;
    } else {
        reading.error = static_cast<uint8_t>(b1 - 128);
    }
    reading.weight = static_cast<int16_t>(static_cast<uint16_t>(b3 << 8 | b2));
    return reading;
}

Kd25ScanResult scanKd25Telegram(std::vector<uint8_t>& buffer, uint32_t linkIndex)
{
    Kd25ScanResult result;
    if (buffer.size() < kShortestHeader) {
        return result;
    }
    if (startsWith(buffer, kFormAHeader)) {
        if (buffer.size() < kFormALength) {
            return result;
        }
        // Without its two end marks the telegram is dropped whole.
        if (buffer[kFormALength - 2] == kEnd && buffer[kFormALength - 1] == kEnd) {
            const uint8_t* data = &buffer[kFormADataAt];
            result.form = Kd25ScanResult::Form::A;
            result.readings.push_back(decodeKd25Block(linkIndex, data[0], data[1], data[2], data[3]));
        }
        consume(buffer, kFormALength);
        return result;
    }
    if (startsWith(buffer, kFormBHeader)) {
        if (buffer.size() < kFormBMinimum) {
            return result;
        }
        std::vector<Kd25Reading> collected;
        size_t position = kFormBWalkFrom;
        while (position < buffer.size()) {
            const uint8_t byte = buffer[position];
            if (byte == kEnd) {
                for (const Kd25Reading& reading : collected) {
                    if (weightWord(reading) != kNoWeight) {
                        result.readings.push_back(reading);
                    }
                }
                result.form = Kd25ScanResult::Form::B;
                // The '*' stays; a later step drops it as a stray byte.
                consume(buffer, position);
                return result;
            }
            if (byte == kStart) {
                if (buffer.size() - position < kRecordLength) {
                    return result;  // the record is not complete yet
                }
                const uint8_t* record = &buffer[position + 1];
                const uint8_t sum = static_cast<uint8_t>(record[0] + record[1] + record[2] + record[3]);
                if (sum == record[4]) {
                    collected.push_back(decodeKd25Block(linkIndex, record[0], record[1], record[2], record[3]));
                    position += kRecordLength;
                    continue;
                }
            }
            // Neither a record nor the end, or a record with a bad sum: step over the byte, so that a
            // damaged telegram cannot hold the scan forever.
            ++position;
        }
        return result;  // the end mark has not come yet: walk the telegram again with more bytes
    }
    consume(buffer, 1);
    return result;
}

// ---- One link ------------------------------------------------------------------------------------

Kd25FtdiDevice::Kd25FtdiDevice(FtdiLibrary& library, DeviceRegistry& registry,
                               std::vector<bool>& usedDeviceNumbers, uint32_t attached, Kd25Clock clock)
    : library(library),
      registry(registry),
      usedDeviceNumbers(usedDeviceNumbers),
      clock(clock ? std::move(clock) : Kd25Clock{steadyMicros})
{
    const auto firstFree = std::find(usedDeviceNumbers.begin(), usedDeviceNumbers.end(), false);
    index = static_cast<uint32_t>(firstFree - usedDeviceNumbers.begin());
    lastRequestUs = lastOpenTryUs = this->clock();

    if (attached <= index) {
        throw "TOO MANY Devices";
    }
    openAdapter();
    if (index >= usedDeviceNumbers.size()) {
        usedDeviceNumbers.resize(index + 1, false);
    }
    usedDeviceNumbers[index] = true;
}

Kd25FtdiDevice::~Kd25FtdiDevice()
{
    closeHandle();
    if (index >= usedDeviceNumbers.size()) {
        std::cout << "used devices problem..." << std::endl;
    } else if (!usedDeviceNumbers[index]) {
        std::cout << "too many destructors..." << std::endl;
    } else {
        usedDeviceNumbers[index] = false;
    }
    std::cout << "closed. " << std::endl;
    buffer.clear();
}

void Kd25FtdiDevice::openAdapter()
{
    std::cout << "open index: " << index << std::endl;
    if (library.open == nullptr || !succeeded(library.open(static_cast<int>(index), &handle))) {
        handle = nullptr;  // tried again from poll
        return;
    }
    // An adapter that cannot take the line settings is shut again and tried once more later: a
    // failure here must not end the server's pass (which would be restarted, and fail again).
    const char* failure = nullptr;
    if (library.setBaudRate == nullptr || !succeeded(library.setBaudRate(handle, BAUD_RATE))) {
        failure = "BAUDRATE";
    } else if (library.setDataCharacteristics == nullptr ||
               !succeeded(library.setDataCharacteristics(handle, kDataBits, kStopBits2, kParityEven))) {
        failure = "DATA Charecteristics";
    }
    if (failure != nullptr) {
        shutAfterFailure(failure);
        return;
    }
    if (ftdiDriverVersion == 0 && library.getDriverVersion != nullptr) {
        d2xx::DWORD version = 0;
        if (succeeded(library.getDriverVersion(handle, &version))) {
            ftdiDriverVersion = version;
        }
    }
}

void Kd25FtdiDevice::closeHandle()
{
    if (handle != nullptr && library.close != nullptr) {
        library.close(handle);
    }
    handle = nullptr;
}

void Kd25FtdiDevice::shutAfterFailure(const char* call)
{
    // One line per failure: the adapter stays shut for the pause, so a dead adapter is not opened,
    // failed and closed again on every turn.
    std::cout << call << " failed on index: " << index << std::endl;
    closeHandle();
    buffer.clear();  // a telegram cut by the failure is not continued by the next opening's bytes
    lastOpenTryUs = clock();
}

std::vector<uint8_t> Kd25FtdiDevice::readAdapter()
{
    if (handle == nullptr) {
        return {};
    }
    d2xx::DWORD queued = 0;
    d2xx::DWORD transmitQueue = 0;
    d2xx::DWORD events = 0;
    if (library.getStatus == nullptr || !succeeded(library.getStatus(handle, &queued, &transmitQueue, &events))) {
        shutAfterFailure("FT_GetStatus");
        return {};
    }
    if (queued == 0 || library.read == nullptr) {
        return {};
    }
    // What lies beyond comes on the next turn.
    std::vector<uint8_t> bytes(std::min<d2xx::DWORD>(queued, MAX_READ));
    d2xx::DWORD received = 0;
    if (!succeeded(library.read(handle, bytes.data(), static_cast<d2xx::DWORD>(bytes.size()), &received))) {
        shutAfterFailure("FT_Read");
        return {};
    }
    bytes.resize(std::min<size_t>(received, bytes.size()));
    return bytes;
}

bool Kd25FtdiDevice::writeAdapter(const std::vector<uint8_t>& bytes)
{
    if (handle == nullptr || library.write == nullptr) {
        return false;
    }
    std::vector<uint8_t> copy = bytes;  // the library takes a non-const buffer
    d2xx::DWORD written = 0;
    // Only a telegram that went out whole counts as sent: a zero request stays pending otherwise.
    return succeeded(library.write(handle, copy.data(), static_cast<d2xx::DWORD>(copy.size()), &written)) &&
           written == copy.size();
}

void Kd25FtdiDevice::apply(const Kd25Reading& reading)
{
    if (!registry.hasKd25(reading.number)) {
        registry.addKd25(reading.number, clock);
    }
    registry.getKd25(reading.number).update(reading);
    heardScales.set(reading.number);
    std::cout << reading << std::endl;
}

void Kd25FtdiDevice::processInput()
{
    const Kd25ScanResult result = scanKd25Telegram(buffer, index);
    for (const Kd25Reading& reading : result.readings) {
        apply(reading);
    }
    if (result.form == Kd25ScanResult::Form::A) {
        requestMode = 0;
    } else if (result.form == Kd25ScanResult::Form::B) {
        requestMode = 1;
    }
}

void Kd25FtdiDevice::poll()
{
    const std::vector<uint8_t> received = readAdapter();
    buffer.insert(buffer.end(), received.begin(), received.end());
    if (buffer.size() > MAX_BUFFERED) {
        consume(buffer, buffer.size() - MAX_BUFFERED);
    }
    processInput();

    const uint64_t now = clock();
    if (requestMode == 1 && now > lastRequestUs + REQUEST_PERIOD_US) {
        lastRequestUs = now;
        // Scales that send form B speak only when asked; a pending zero rides on the next request.
        const bool zero = anyZeroRequested(registry, heardScales);
        if (writeAdapter(zero ? kd25ZeroCommandRequest : kd25PeriodicRequest) && zero) {
            clearZeroRequests(registry, heardScales);
        }
    } else if (requestMode == 0 && anyZeroRequested(registry, heardScales)) {
        // Sent once: the flags are cleared as soon as the telegram is out, or the line would be
        // flooded with zero telegrams on every turn for as long as the scales keep sending.
        if (writeAdapter(kd25ZeroTelegram)) {
            clearZeroRequests(registry, heardScales);
        }
    }

    if (handle == nullptr && now > lastOpenTryUs + OPEN_RETRY_US) {
        lastOpenTryUs = now;
        openAdapter();
    }
}

// ---- The list -------------------------------------------------------------------------------------

Kd25FtdiDeviceList::Kd25FtdiDeviceList(const char* libraryFileName, Kd25Clock clock)
    : clock(clock ? std::move(clock) : Kd25Clock{steadyMicros})
{
    try {
        library = std::make_unique<FtdiLibrary>(libraryFileName);
    } catch (...) {
        library.reset();  // no library: no KD 25 link in this pass, and nothing to say about it
    }
    currentLibrary = library.get();
}

Kd25FtdiDeviceList::~Kd25FtdiDeviceList()
{
    links.clear();
    if (currentLibrary == library.get()) {
        currentLibrary = nullptr;
    }
}

void Kd25FtdiDeviceList::refresh()
{
    if (library == nullptr) {
        return;
    }
    const uint64_t now = clock();
    if (!scanned || now - lastScanUs >= SCAN_PERIOD_US) {
        scanned = true;
        lastScanUs = now;
        scan();
    }
    if (attached > links.size() && links.size() < MAX_LINKS) {
        try {
            links.push_back(std::make_unique<Kd25FtdiDevice>(*library, DeviceRegistry::instance(),
                                                             usedDeviceNumbers, attached, clock));
        } catch (const char* message) {
            std::cout << message << std::endl;  // the next turn tries again
        }
    }
}

void Kd25FtdiDeviceList::scan()
{
    d2xx::DWORD count = 0;
    if (library->createDeviceInfoList == nullptr || !succeeded(library->createDeviceInfoList(&count))) {
        return;  // the links stay as they are until a count succeeds
    }
    attached = count;
    if (attached > MAX_LINKS && !tooManyReported) {
        tooManyReported = true;
        std::cout << "KD 25: " << attached << " adapters attached, only " << MAX_LINKS << " are read" << std::endl;
    }
    // A shut link whose adapter is gone is dropped: its index lies beyond the count, or the links that
    // hold an adapter already account for every one attached. A shut link of an attached adapter stays
    // and keeps trying to open it.
    const auto holding = static_cast<uint32_t>(
        std::count_if(links.begin(), links.end(), [](const auto& link) { return link->hasHandle(); }));
    std::erase_if(links, [this, holding](const auto& link) {
        return !link->hasHandle() && (link->getIndex() >= attached || attached <= holding);
    });
}

std::string ftdiVersionText(uint32_t version)
{
    if (version == 0) {
        return "null";
    }
    std::ostringstream text;
    text << '"' << ((version >> 16) & 0xFF) << '.' << ((version >> 8) & 0xFF) << '.' << (version & 0xFF) << '"';
    return text.str();
}

std::string getFtdiLibraryVersion()
{
    d2xx::DWORD version = 0;
    if (currentLibrary == nullptr || currentLibrary->getLibraryVersion == nullptr ||
        !succeeded(currentLibrary->getLibraryVersion(&version))) {
        return "null";
    }
    return ftdiVersionText(version);
}

std::string getFtdiDriverVersion()
{
    return ftdiVersionText(ftdiDriverVersion);
}
