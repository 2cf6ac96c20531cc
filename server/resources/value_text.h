#pragma once
// The texts in which the hand-built resource bodies show values: floats as bare JSON numbers (null
// when the value is no number), booleans, and a static scale's display text.

#include <string>

#include "protocol/parameter.h"

class PmStaticScale;

// 12 significant digits with trailing zeros kept (1.0 gives 1.00000000000); "null" for NaN and for
// the infinities, which JSON cannot carry.
std::string floatToText(float value);
// floatToText of the parameter's current value.
std::string floatParameterText(const mvp::Parameter<float>& parameter);
// "true" or "false".
std::string boolToText(bool value);
// What the scale's display shows: "E 05" for error 5, nothing without a valid load, "Overload", or
// the load with its unit ("1500 kg").
std::string indicationText(const PmStaticScale& scale);
