#pragma once
// The KD 28's float adjustment coefficients: names and parameter ids, shared by the proxy and the
// emulation so that both speak of the same parameters.

#include <cstddef>
#include <cstdint>

struct Kd28CoefficientId {
    const char* name;
    uint32_t id;
};

// In id order. "V0" (0x15000000), the u16 coefficient, stands between "go" and "RNi0".
inline constexpr Kd28CoefficientId KD28_FLOAT_COEFFICIENTS[] = {
    {"f1", 0x14000000},  {"f10", 0x14000001}, {"f11", 0x14000002}, {"f12", 0x14000003}, {"f20", 0x14000004},
    {"f21", 0x14000005}, {"f24", 0x14000006}, {"f30", 0x14000007}, {"f31", 0x14000008}, {"a1", 0x14000009},
    {"a2", 0x1400000A},  {"a3", 0x1400000B},  {"a20", 0x1400000C}, {"a21", 0x1400000D}, {"a22", 0x1400000E},
    {"ga", 0x1400000F},  {"go", 0x14000010},
    {"RNi0", 0x15000001}, {"f2", 0x15000002}, {"f3", 0x15000003}, {"f22", 0x15000004}, {"f23", 0x15000005},
};

// How many of them come before "V0" in id order.
inline constexpr std::size_t KD28_FLOAT_COEFFICIENTS_BEFORE_V0 = 17;
static_assert(KD28_FLOAT_COEFFICIENTS[KD28_FLOAT_COEFFICIENTS_BEFORE_V0 - 1].id < 0x15000000 &&
              KD28_FLOAT_COEFFICIENTS[KD28_FLOAT_COEFFICIENTS_BEFORE_V0].id > 0x15000000);
