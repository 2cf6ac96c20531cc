#pragma once
// What the adjustment routes of one setting share (a KD 28's sensitivity factor, division, unit and
// capacity, a KD 60's sensitivity factor and division): a PUT writes the setting as a request of its own
// and answers for that write alone.

#include <cstdint>
#include <string>

#include "devices/mvp_device.h"
#include "devices/mvp_request.h"
#include "server/resources/device_resource.h"

class SettingResource : public DeviceResource {
public:
    SettingResource(std::string path, uint32_t mvuid);

    // 500 when this PUT's write failed (its body then shows the "error").
    int getStatus() const override;

protected:
    // The body of a PUT whose write failed: the MVUID and the code. Empty when none failed.
    std::string failureBody(const std::string& mvuidText) const;
    // The setting as the answer shows it: as this PUT's write left it; without a write, as the device
    // holds it or will hold it once the writes still queued are through.
    template <typename P>
    P shown(const MvpDevice& device, const P& parameter) const
    {
        return outcome_ ? outcome_->left.apply(parameter) : device.toBe(parameter);
    }

    MvpOutcome outcome_;  // of a PUT's write; null when it writes nothing. The answer waits for it.
};
