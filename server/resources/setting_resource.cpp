/*
 * Builds the status code and failure body of a setting route from outcome_: when a PUT's write
 * reports a nonzero error, the route answers 500 with {"mvuid":"…","error":code}. Otherwise it
 * answers 200 and the body is left to the subclass.
 */
#include "server/resources/setting_resource.h"

#include <utility>

namespace {

constexpr int kOk = 200;
constexpr int kInternalError = 500;

}  // namespace

SettingResource::SettingResource(std::string path, uint32_t mvuid) : DeviceResource(std::move(path), mvuid) {}

int SettingResource::getStatus() const { return outcome_ && outcome_->error != 0 ? kInternalError : kOk; }

std::string SettingResource::failureBody(const std::string& mvuidText) const
{
    if (!outcome_ || outcome_->error == 0) {
        return {};
    }
    return "{\"mvuid\":\"" + mvuidText + "\",\"error\":" + std::to_string(outcome_->error) + "}";
}
