// The dongle transport: arbitrary input reports (any length, any records) are unpacked into frames for
// the engine, and whatever the engine then sends is packed into reports again, without fault.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "protocol/fake_hidapi.h"
#include "protocol/morvik_com.h"
#include "protocol/usb_hid.h"

namespace {

class Callback final : public MvpQuietCallback {};

constexpr uint32_t kDongleMvuid = (100u << 24) | (1u << 16) | 42u;  // MVUID-100-001-42

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fake_hid::reset();
    fake_hid::Dongle dongle;
    dongle.serial = L"MVUID-100-001-42";
    const int id = fake_hid::plug(dongle);

    Callback callback;
    MorvikComCpp engine(0x01010064, &callback);
    UsbHidDevice device(kDongleMvuid, 1, engine);
    if (!device.isOpen()) {
        std::abort();
    }

    // Each report: one length byte (0..80, so short, empty and overlong reports all occur), then its bytes.
    size_t at = 0;
    while (at < size) {
        const size_t wanted = data[at++] % 81;
        const size_t length = std::min(wanted, size - at);
        fake_hid::queueRead(id, fake_hid::Report(data + at, data + at + length));
        at += length;
        device.service();
        engine.process(100);
        device.service();
    }
    // Straight into the unpacking as well, without the report number in front.
    device.readReport(std::span<const uint8_t>(data, size));
    engine.process(100);
    device.service();
    for (const fake_hid::Report& written : fake_hid::writes(id)) {
        if (written.size() != MVP_HID_REPORT_SIZE) {
            std::abort();
        }
    }
    return 0;
}
