/*
 * Maps an error code to a fixed text and builds PmException from a code or a message; what()
 * returns the text looked up for the code.
 */
#include "protocol/pm_exception.h"

namespace {

constexpr const char* undefinedError = "undefined error";

// Index = code; entries 0 and 1 have no own text.
constexpr const char* errorTexts[] = {
    undefinedError,
    undefinedError,
    "impossible to mount SD card",
    "impossible to open file",
    "impossible to read file",
    "impossible to write file",
    "impossible to open directory",
    "MVP parameter length missmatch",
    "cannot access realtime clock",
    "logic error",
    "multiple keyboards started",
    "can't bind socket",
    "error in USB Mass Storage driver",
    "IT Error HF",
    "IT Error MM",
    "IT Error BF",
    "IT Error UF",
    "Printer Error",
    "Font File",
};

// 19 entries, so code 11 gives "can't bind socket", while codes 0, 1, -1 and 19 all read
// "undefined error".
constexpr int32_t errorTextCount = static_cast<int32_t>(sizeof(errorTexts) / sizeof(errorTexts[0]));

}  // namespace

const char* errorText(int32_t code)
{
    if (code < 0 || code >= errorTextCount) {
        return undefinedError;
    }
    return errorTexts[code];
}

// A null message is stored as empty; the text and code are those of code 1, so what() reports
// "undefined error", not the message.
PmException::PmException(const char* message)
    : message_(message != nullptr ? message : ""), text_(errorText(1)), code_(1)
{
}

PmException::PmException(int32_t code) : text_(errorText(code)), code_(code)
{
}

const char* PmException::what() const noexcept
{
    return text_.c_str();
}
