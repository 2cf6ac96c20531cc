// Signed JSON and access files: any text verifies or not, extracts, signs and loads without fault, and
// whatever signJson produces verifies.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "server/access_rights.h"
#include "server/signed_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);

    const bool valid = verifySignedJson(text);
    const std::string extracted = extractSignedData(text);
    if (!valid && extracted != "{}") {
        std::abort();
    }

    const std::string signedText = signJson(text);
    if (signedText != "{}" && !verifySignedJson(signedText)) {
        std::abort();
    }

    AccessRights& rights = AccessRights::instance();
    rights.loadFile(text);
    rights.loadFile(signedText);
    for (const AccessEntry& entry : rights.entries()) {
        if (rights.find(entry.mvuid) != &entry) {
            std::abort();
        }
    }
    if (rights.entries().size() > 4096) {
        rights.clear();  // keeps every run short; the cap itself has its own test
    }
    return 0;
}
