// The router with the resources behind it: any URI, method and body yields a resource or none, and
// every operation the HTTP front would call runs without fault. A failure raised as an exception is
// allowed (the front answers it with an error status); anything else is not.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "devices/device_registry.h"
#include "protocol/morvik_com.h"
#include "server/resource.h"
#include "server/router.h"

namespace {

class Callback final : public MvpQuietCallback {};

// One device of every model the registry knows: their resources are behind the router too.
constexpr uint32_t kDevices[] = {
    (100u << 24) | (1u << 16) | 5u,  // 100-001-5, a PC interface
    (80u << 24) | (1u << 16) | 1u,   // 080-001-1, a PM 75
    (200u << 24) | (1u << 16) | 5u,  // 200-001-5, a KD 28
};

MorvikComCpp& engine() {
    static Callback callback;
    static MorvikComCpp instance(0x01010064, &callback);
    return instance;
}

void exercise(MvRessource& resource, uint8_t method, const std::string& uri, const std::string& body) {
    int status = 200;
    switch (method % 5) {
        case 0: status = resource.onGet(body); break;
        case 1:
            // A simulation PUT starts emulation threads with sockets: not for a fuzzer's every input.
            if (std::string_view(uri).starts_with("/api/simulation")) {
                return;
            }
            status = resource.onPut(body);
            break;
        case 2: status = resource.onPost(body); break;
        case 3: status = resource.onDelete(body); break;
        default: break;  // OPTIONS and unknown methods call no operation
    }
    (void)resource.allowsPut();
    (void)resource.allowsPost();
    (void)resource.allowsDelete();
    (void)resource.getPath();
    if ((status == 200 || status == 201 || status == 202) && resource.isValid() && resource.isDone()) {
        (void)resource.getContent();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    for (const uint32_t mvuid : kDevices) {
        DeviceRegistry::instance().addDevice(mvuid, engine());
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const size_t lineEnd = text.find('\n');
    const std::string uri(text.substr(0, lineEnd));
    const std::string body(lineEnd == std::string_view::npos ? std::string_view() : text.substr(lineEnd + 1));
    try {
        if (std::unique_ptr<MvRessource> resource = createResource(DeviceRegistry::instance(), uri)) {
            exercise(*resource, data[0], uri, body);
        }
    } catch (...) {
        // answered with an error status by the front
    }
    DeviceRegistry::instance().process();
    engine().process(10);
    MvpFrame out;
    for (uint8_t port = 0; port < MVP_PORT_COUNT; ++port) {
        while (engine().popTransmitFrame(out, port) == MVP_OK) {
        }
    }
    return 0;
}
