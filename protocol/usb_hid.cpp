#include "protocol/usb_hid.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <optional>
#include <string_view>

namespace {

constexpr wchar_t MANUFACTURER_TEXT[] = L"MORVIK Instruments Inc.";
constexpr wchar_t PRODUCT_TEXT[] = L"MORVIK PC-Interface";

constexpr uint8_t RECORD_LENGTH_OFFSET = 4;  // a record's length byte is its data length + 4
constexpr size_t READ_SIZE = MVP_HID_REPORT_SIZE + 1;
constexpr uint8_t DONGLE_PORTS[] = {0, 3, 4};

// Process-wide count of dongle objects; the mutex keeps init and exit paired even if objects were
// ever made on more than one thread.
struct LibraryUsers {
    std::mutex mutex;
    size_t count = 0;
};

LibraryUsers& libraryUsers() {
    static LibraryUsers users;
    return users;
}

bool sameText(const wchar_t* text, const wchar_t* expected) {
    return text != nullptr && std::wcscmp(text, expected) == 0;
}

// Reads "MVUID-%03d-%03d-%d". Anything else (missing, short, too long, stray characters, a byte field
// above 255) is not a dongle serial and gives nothing.
std::optional<uint32_t> parseDongleSerial(const wchar_t* serial) {
    constexpr size_t MAX_TEXT = 20;
    if (serial == nullptr) {
        return std::nullopt;
    }
    char text[MAX_TEXT];
    size_t length = 0;
    for (; serial[length] != 0; ++length) {
        if (length == MAX_TEXT) {
            return std::nullopt;  // cutting it would give another MVUID
        }
        const wchar_t c = serial[length];
        text[length] = (c > 0 && c < 0x80) ? static_cast<char>(c) : '?';
    }
    const std::string_view view(text, length);
    if (view.size() < 15 || !view.starts_with("MVUID-") || view[9] != '-' || view[13] != '-') {
        return std::nullopt;
    }
    auto number = [&](size_t first, size_t last) -> std::optional<uint32_t> {
        uint32_t value = 0;
        const char* const end = text + last;
        const auto [stop, error] = std::from_chars(text + first, end, value);
        if (error != std::errc() || stop != end) {
            return std::nullopt;
        }
        return value;
    };
    const auto type = number(6, 9);
    const auto variant = number(10, 13);
    const auto serialNumber = number(14, length);
    if (!type || !variant || !serialNumber || *type > 0xFF || *variant > 0xFF) {
        return std::nullopt;
    }
    return (*type << 24) | (*variant << 16) | (*serialNumber & 0xFFFF);
}

void encodeRecord(const MvpFrame& frame, uint8_t* out) {
    out[0] = static_cast<uint8_t>(frame.length + RECORD_LENGTH_OFFSET);
    out[1] = frame.type;
    out[2] = static_cast<uint8_t>(((frame.requester & 0x7F) << 1) | ((frame.target >> 6) & 0x01));
    out[3] = static_cast<uint8_t>(((frame.target & 0x3F) << 2) | (frame.indexLength & 0x03));
    out[4] = frame.group;
    std::copy_n(frame.data, frame.length, out + UsbHidDevice::RECORD_HEADER_SIZE);
}

MvpFrame decodeRecord(const uint8_t* in) {
    MvpFrame frame;
    frame.length = static_cast<uint8_t>(in[0] - RECORD_LENGTH_OFFSET);
    frame.type = in[1];
    frame.requester = static_cast<uint8_t>(in[2] >> 1);
    frame.target = static_cast<uint8_t>(((in[2] & 0x01) << 6) | (in[3] >> 2));
    frame.indexLength = static_cast<uint8_t>(in[3] & 0x03);
    frame.group = in[4];
    std::copy_n(in + UsbHidDevice::RECORD_HEADER_SIZE, frame.length, frame.data);
    return frame;
}

}  // namespace

UsbHidDevice::LibraryUse::LibraryUse() {
    LibraryUsers& users = libraryUsers();
    const std::lock_guard lock(users.mutex);
    if (users.count++ == 0) {
        hid_init();  // a failure shows up as failed opens
    }
}

UsbHidDevice::LibraryUse::~LibraryUse() {
    LibraryUsers& users = libraryUsers();
    const std::lock_guard lock(users.mutex);
    if (--users.count == 0) {
        hid_exit();
    }
}

UsbHidDevice::UsbHidDevice(uint32_t mvuid, uint8_t port, MvpPortInterface& engine)
    : mvuid_(mvuid), port_(port), engine_(engine) {
    reopen();
    if (!isOpen()) {
        retryPauseMs_ = retryInMs_ = FIRST_RETRY_MS;
    }
}

UsbHidDevice::~UsbHidDevice() {
    close();
    engine_.resetPort(port_);
}

void UsbHidDevice::reopen() {
    if (handle_ != nullptr) {
        return;
    }
    wchar_t serial[32];
    std::swprintf(serial, std::size(serial), L"MVUID-%03u-%03u-%u", static_cast<unsigned>(mvuid_ >> 24),
                  static_cast<unsigned>((mvuid_ >> 16) & 0xFF), static_cast<unsigned>(mvuid_ & 0xFFFF));
    handle_ = hid_open(MVP_HID_VENDOR_ID, MVP_HID_PRODUCT_ID, serial);
    if (handle_ != nullptr) {
        // After every open, not just the first: no handle of ours is ever left blocking.
        hid_set_nonblocking(handle_, 1);
        workedMs_ = 0;
        // Whatever waits on the port was meant for the network as it was before this dongle: old
        // announces, requests for nodes that may hold other addresses by now.
        engine_.resetPort(port_);
    }
}

void UsbHidDevice::close() {
    if (handle_ != nullptr) {
        hid_close(handle_);
        handle_ = nullptr;
    }
}

void UsbHidDevice::service(uint32_t elapsedMs) {
    if (!isOpen()) {
        if (retryInMs_ > elapsedMs) {
            retryInMs_ -= elapsedMs;
        } else {
            reopen();
            if (!isOpen()) {
                lengthenPause();
            }
        }
        if (!isOpen()) {
            engine_.resetPort(port_);  // nobody takes them, so they must not pile up
            return;
        }
    } else {
        workedMs_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{workedMs_} + elapsedMs, STEADY_MS));
        if (workedMs_ >= STEADY_MS) {
            retryPauseMs_ = 0;
        }
    }

    // One report out per turn. The handle reads without waiting; a write returns when the report is out
    // or the system's USB time-out has passed, and a dongle that fails it is paced by its pause.
    MvpHidReport report;
    if (writeReport(report) && hid_write(handle_, report.data(), report.size()) < 0) {
        fail();
        return;
    }

    reportsMayWait_ = false;
    for (size_t taken = 0; taken < MAX_REPORTS_PER_TURN; ++taken) {
        // Time-out 0 whatever the handle's mode: the main loop never waits for a report.
        std::array<uint8_t, READ_SIZE> input{};
        const int received = hid_read_timeout(handle_, input.data(), input.size(), 0);
        if (received < 0) {
            fail();
            return;
        }
        if (received == 0) {
            return;
        }
        // The first returned byte is not part of the records.
        const size_t used = std::min(static_cast<size_t>(received), MVP_HID_REPORT_SIZE);
        if (used > 1) {
            readReport(std::span<const uint8_t>(input).subspan(1, used - 1));
        }
    }
    reportsMayWait_ = true;
}

bool UsbHidDevice::hasWorkNow() const {
    uint8_t waiting = 0;
    return isOpen() && (reportsMayWait_ || engine_.peekTransmitLength(&waiting, port_) == MVP_OK);
}

void UsbHidDevice::fail() {
    close();
    lengthenPause();
}

void UsbHidDevice::lengthenPause() {
    retryPauseMs_ = retryPauseMs_ == 0 ? FIRST_RETRY_MS : std::min(2 * retryPauseMs_, LONGEST_RETRY_MS);
    retryInMs_ = retryPauseMs_;
}

bool UsbHidDevice::writeReport(MvpHidReport& report) {
    report.fill(0);
    size_t used = 1;  // byte 0: report number 0
    uint8_t waiting = 0;
    while (engine_.peekTransmitLength(&waiting, port_) == MVP_OK &&
           used + RECORD_HEADER_SIZE + std::min(waiting, MVP_MAX_DATA) <= report.size()) {
        MvpFrame frame;
        if (engine_.popTransmitFrame(frame, port_) != MVP_OK) {
            break;
        }
        if (frame.length > MVP_MAX_DATA || used + RECORD_HEADER_SIZE + frame.length > report.size()) {
            break;  // no record can carry it; it is dropped rather than written past the report
        }
        encodeRecord(frame, report.data() + used);
        used += RECORD_HEADER_SIZE + frame.length;
    }
    return used > 1;
}

void UsbHidDevice::readReport(std::span<const uint8_t> records) {
    records = records.first(std::min(records.size(), RECORDS_SIZE));
    size_t position = 0;
    while (position < records.size()) {
        const uint8_t lengthByte = records[position];
        // 0 ends the records. Any other length that cannot be a frame means the rest of the report
        // cannot be trusted either.
        if (lengthByte < RECORD_LENGTH_OFFSET || lengthByte > RECORD_LENGTH_OFFSET + MVP_MAX_DATA) {
            break;
        }
        const size_t extent = RECORD_HEADER_SIZE + lengthByte - RECORD_LENGTH_OFFSET;
        if (position + extent > records.size()) {
            break;  // cut off by the end of the report
        }
        MvpFrame frame = decodeRecord(records.data() + position);
        // The engine takes the index from the last indexLength data bytes, so they must be there.
        if (frame.indexLength <= frame.length) {
            engine_.receiveFrame(frame, port_);
        }
        position += extent;
    }
}

UsbHidManager::UsbHidManager(MvpPortInterface& engine) : engine_(engine) {}

void UsbHidManager::poll(uint32_t elapsedMs) {
    for (const auto& device : devices_) {
        device->service(elapsedMs);
    }
    // The engine announces on every port; where no dongle is, nothing would ever take the frames.
    for (const uint8_t port : DONGLE_PORTS) {
        const bool served = std::any_of(devices_.begin(), devices_.end(),
                                        [port](const auto& device) { return device->port() == port; });
        if (!served) {
            engine_.resetPort(port);
        }
    }
    // Capped, so that a huge elapsed value cannot wrap the sum around and skip a rescan.
    accumulatedMs_ += std::min(elapsedMs, RESCAN_INTERVAL_MS + 1);
    if (accumulatedMs_ > RESCAN_INTERVAL_MS) {
        accumulatedMs_ = 0;
        rescan();
    }
}

bool UsbHidManager::hasWorkNow() const {
    return std::any_of(devices_.begin(), devices_.end(), [](const auto& device) { return device->hasWorkNow(); });
}

void UsbHidManager::rescan() {
    const std::vector<uint32_t> attached = enumerate();
    std::erase_if(devices_, [&attached](const auto& device) {
        return !device->isOpen() && std::find(attached.begin(), attached.end(), device->mvuid()) == attached.end();
    });
    for (const uint32_t mvuid : attached) {
        const bool listed = std::any_of(devices_.begin(), devices_.end(),
                                        [mvuid](const auto& device) { return device->mvuid() == mvuid; });
        if (!listed && devices_.size() < MAX_DONGLES) {
            // Kept even when the open fails: it is retried after its pause while it stays attached.
            devices_.push_back(std::make_unique<UsbHidDevice>(mvuid, pickPort(), engine_));
        }
    }
}

std::vector<uint32_t> UsbHidManager::enumerate() const {
    std::vector<uint32_t> found;
    hid_device_info* const list = hid_enumerate(MVP_HID_VENDOR_ID, MVP_HID_PRODUCT_ID);
    for (const hid_device_info* entry = list; entry != nullptr; entry = entry->next) {
        if (!sameText(entry->manufacturer_string, MANUFACTURER_TEXT) ||
            !sameText(entry->product_string, PRODUCT_TEXT)) {
            continue;
        }
        if (const auto mvuid = parseDongleSerial(entry->serial_number)) {
            found.push_back(*mvuid);
        }
    }
    hid_free_enumeration(list);
    return found;
}

uint8_t UsbHidManager::pickPort() const {
    for (const uint8_t port : DONGLE_PORTS) {
        const bool used = std::any_of(devices_.begin(), devices_.end(),
                                      [port](const auto& device) { return device->port() == port; });
        if (!used) {
            return port;
        }
    }
    return 0;
}
