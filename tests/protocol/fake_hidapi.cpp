// The hidapi functions the dongle transport calls, as a scripted fake (no machine here has a dongle).

#include "protocol/fake_hidapi.h"

#include <hidapi/hidapi.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <stdexcept>

// The struct behind hidapi's opaque hid_device; it holds only the index, in the fake's list, of
// the dongle it was opened on.
struct hid_device_ {
    int dongle = -1;
};

namespace fake_hid {
namespace {

// failWrite and failRead last for one call and are cleared by the next write or read, while broken
// lasts until setBroken clears it. reads is handed out front first, and writes records every write
// that succeeded.
struct AttachedDongle {
    Dongle description;
    bool attached = true;
    bool openable = true;
    bool failWrite = false;
    bool failRead = false;
    bool broken = false;
    int opens = 0;
    std::deque<Report> reads;
    std::vector<Report> writes;
};

// One listed entry; the strings live beside the entry that points into them.
struct EnumerationEntry {
    // The info's string pointers point into the members below, and the entry lives on the heap
    // behind a unique_ptr, so moving it into the map keeps those addresses valid.
    hid_device_info info{};
    std::string path;
    std::optional<std::wstring> manufacturer;
    std::optional<std::wstring> product;
    std::optional<std::wstring> serial;
};

struct State {
    std::vector<AttachedDongle> dongles;
    // Owns each open handle, keyed by its raw pointer; hid_close erases it, after which known()
    // rejects that pointer.
    std::map<const hid_device*, std::unique_ptr<hid_device>> handles;
    std::map<const hid_device_info*, std::unique_ptr<EnumerationEntry>> entries;
    // Counts lists returned non-null by hid_enumerate and not yet freed.
    int lists = 0;
    int inits = 0;
    int exits = 0;
    int blockingReads = 0;
    int openAttempts = 0;
};

State& state() {
    static State instance;
    return instance;
}

AttachedDongle& dongle(int id) {
    // at() throws for an id plug never returned; after reset every earlier id is out of range.
    return state().dongles.at(static_cast<size_t>(id));
}

wchar_t* textOf(std::optional<std::wstring>& text) {
    return text ? text->data() : nullptr;
}

// A handle the fake never gave out (or already took back) means the code under test passed junk.
hid_device* known(hid_device* handle) {
    if (state().handles.count(handle) == 0) {
        throw std::logic_error("unknown hid_device handle");
    }
    return handle;
}

}  // namespace

void reset() {
    // Any handle or list still held by the code under test becomes unknown here.
    state() = State{};
}

int plug(const Dongle& description) {
    AttachedDongle added;
    added.description = description;
    state().dongles.push_back(std::move(added));
    // The id is the index: the first plug after a reset gets 0. unplug only marks a dongle, so ids
    // are never reused.
    return static_cast<int>(state().dongles.size() - 1);
}

void unplug(int id) {
    dongle(id).attached = false;
}

void setOpenable(int id, bool openable) {
    dongle(id).openable = openable;
}

void failNextWrite(int id) {
    dongle(id).failWrite = true;
}

void failNextRead(int id) {
    dongle(id).failRead = true;
}

void setBroken(int id, bool broken) {
    dongle(id).broken = broken;
}

void queueRead(int id, const Report& report) {
    dongle(id).reads.push_back(report);
}

const std::vector<Report>& writes(int id) {
    return dongle(id).writes;
}

int initCount() {
    return state().inits;
}

int exitCount() {
    return state().exits;
}

int openHandles() {
    return static_cast<int>(state().handles.size());
}

int openCount(int id) {
    return dongle(id).opens;
}

int outstandingEnumerations() {
    return state().lists;
}

int blockingReads() {
    return state().blockingReads;
}

int openAttempts() {
    return state().openAttempts;
}

}  // namespace fake_hid

using fake_hid::state;

extern "C" {

int hid_init(void) {
    ++state().inits;
    return 0;
}

int hid_exit(void) {
    ++state().exits;
    return 0;
}

// A vendor or product id of 0 matches any. link always points at the slot to fill next, first the
// head and then the previous entry's next, so the list keeps plug order and ends with the null
// next of the last value-initialised info.
hid_device_info* hid_enumerate(unsigned short vendor_id, unsigned short product_id) {
    hid_device_info* first = nullptr;
    hid_device_info** link = &first;
    for (auto& attached : state().dongles) {
        const fake_hid::Dongle& d = attached.description;
        if (!attached.attached || (vendor_id != 0 && d.vendorId != vendor_id) ||
            (product_id != 0 && d.productId != product_id)) {
            continue;
        }
        auto entry = std::make_unique<fake_hid::EnumerationEntry>();
        entry->path = "/dev/hidraw-fake";
        entry->manufacturer = d.manufacturer;
        entry->product = d.product;
        entry->serial = d.serial;
        entry->info.path = entry->path.data();
        entry->info.vendor_id = d.vendorId;
        entry->info.product_id = d.productId;
        entry->info.manufacturer_string = fake_hid::textOf(entry->manufacturer);
        entry->info.product_string = fake_hid::textOf(entry->product);
        entry->info.serial_number = fake_hid::textOf(entry->serial);
        *link = &entry->info;
        link = &entry->info.next;
        state().entries.emplace(&entry->info, std::move(entry));
    }
    // An empty result is null and is not counted, matching hid_free_enumeration, which does not
    // count down on null.
    if (first != nullptr) {
        ++state().lists;
    }
    return first;
}

void hid_free_enumeration(hid_device_info* devs) {
    if (devs != nullptr) {
        --state().lists;
    }
    while (devs != nullptr) {
        hid_device_info* const next = devs->next;
        // A pointer that did not come from hid_enumerate, or a list freed twice, throws.
        if (state().entries.erase(devs) == 0) {
            throw std::logic_error("hid_free_enumeration of an unknown list");
        }
        devs = next;
    }
}

// The first matching dongle in plug order wins. A null serial matches any dongle, and a dongle
// without a serial never matches a given one.
hid_device* hid_open(unsigned short vendor_id, unsigned short product_id, const wchar_t* serial_number) {
    ++state().openAttempts;
    auto& dongles = state().dongles;
    for (size_t id = 0; id < dongles.size(); ++id) {
        fake_hid::AttachedDongle& d = dongles[id];
        const bool serialMatches =
            serial_number == nullptr || (d.description.serial && *d.description.serial == serial_number);
        if (d.attached && d.openable && d.description.vendorId == vendor_id &&
            d.description.productId == product_id && serialMatches) {
            auto handle = std::make_unique<hid_device>();
            handle->dongle = static_cast<int>(id);
            hid_device* const raw = handle.get();
            state().handles.emplace(raw, std::move(handle));
            ++d.opens;
            return raw;
        }
    }
    return nullptr;
}

// hid_read_timeout is always called with its own time-out, which overrides this mode.
int hid_set_nonblocking(hid_device* dev, int /*nonblock*/) {
    fake_hid::known(dev);
    return 0;
}

int hid_write(hid_device* dev, const unsigned char* data, size_t length) {
    fake_hid::AttachedDongle& d = fake_hid::dongle(fake_hid::known(dev)->dongle);
    // The one-shot failure is cleared even when the write failed because the dongle was unplugged
    // or broken.
    if (!d.attached || d.broken || d.failWrite) {
        d.failWrite = false;
        return -1;
    }
    d.writes.emplace_back(data, data + length);
    return static_cast<int>(length);
}

int hid_read_timeout(hid_device* dev, unsigned char* data, size_t length, int milliseconds) {
    hid_device* const handle = fake_hid::known(dev);
    fake_hid::AttachedDongle& d = fake_hid::dongle(handle->dongle);
    // Only a time-out of 0 counts as a poll; any other is counted as blocking, though the fake
    // still returns at once.
    if (milliseconds != 0) {
        ++state().blockingReads;
    }
    if (!d.attached || d.broken || d.failRead) {
        d.failRead = false;
        return -1;
    }
    // With nothing queued the read returns 0, as a read that timed out would.
    if (d.reads.empty()) {
        return 0;
    }
    const fake_hid::Report report = d.reads.front();
    d.reads.pop_front();
    // A report longer than the buffer is cut off and the rest is lost: an 80-byte report read into
    // 65 bytes returns 65.
    const size_t count = std::min(length, report.size());
    std::copy_n(report.begin(), count, data);  // an empty report has no bytes to copy (and a null data())
    return static_cast<int>(count);
}

void hid_close(hid_device* dev) {
    // Erasing destroys the handle, so closing it a second time throws.
    state().handles.erase(fake_hid::known(dev));
}

}  // extern "C"
