/*
 * Turns floats, booleans and a static scale's state into the texts that resource bodies embed; the
 * functions share no state, and floatParameterText only forwards to floatToText.
 */
#include "server/resources/value_text.h"

#include <cmath>
#include <cstdio>
#include <ios>
#include <sstream>

#include "devices/pm_scale.h"

std::string floatToText(float value)
{
    if (!std::isfinite(value)) {
        return "null";
    }
    std::ostringstream text;
    text << std::showpoint;
    // With the default float format, precision counts significant digits, not digits after the
    // point.
    text.precision(12);
    text << value;
    return text.str();
}

std::string floatParameterText(const mvp::Parameter<float>& parameter) { return floatToText(parameter.value); }

std::string boolToText(bool value) { return value ? "true" : "false"; }

std::string indicationText(const PmStaticScale& scale)
{
    // A nonzero error wins over every load state, so an overloaded scale with error 5 still shows
    // "E 05".
    const uint32_t error = scale.getError();
    if (error != 0) {
        char text[16];
        // Codes above 99 print in full; 16 bytes hold "E " plus any 32-bit value's 10 digits.
        std::snprintf(text, sizeof text, "E %02u", static_cast<unsigned>(error));
        return text;
    }
    if (!scale.isLoadValid()) {
        return "";
    }
    // Checked only after a valid load, so an overloaded scale without a valid load shows nothing.
    if (scale.isOverload()) {
        return "Overload";
    }
    return std::to_string(scale.getLoad()) + " " + scale.getUnitText();
}
