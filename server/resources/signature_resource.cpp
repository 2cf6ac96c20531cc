/*
 * Checks the signature of a JSON document sent by PUT and reports {"valid":…}. All instances share
 * one ReplySpacing, so isDone holds back every reply until more than 5 s have passed since the
 * last body was built.
 */
#include "server/resources/signature_resource.h"

#include <utility>

#include "server/signed_json.h"

namespace {

// The spacing counts from program start, not from the first request.
[[maybe_unused]] const bool stampedAtLoad = (SignatureResource::replySpacing(), true);

}  // namespace

ReplySpacing& SignatureResource::replySpacing() {
    static ReplySpacing spacing;
    return spacing;
}

SignatureResource::SignatureResource(std::string path) : ApplicationResource(std::move(path)) {}

int SignatureResource::onGet(const std::string&) { return 200; }

int SignatureResource::onPut(const std::string& body) {
    hasResult_ = true;
    valid_ = verifySignedJson(body);
    return 200;
}

std::string SignatureResource::getContent() {
    // The stamp is set before the result is chosen, so even a "{}" body pushes the next signature
    // reply of any instance past another 5 s.
    replySpacing().stamp();
    if (!hasResult_) {
        return "{}";
    }
    return valid_ ? "{\"valid\":true}" : "{\"valid\":false}";
}

bool SignatureResource::isDone() { return replySpacing().isDue(); }


bool SignatureResource::allowsPut() const { return true; }
