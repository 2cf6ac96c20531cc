/*
 * Turns an exception pointer into main's failure line and, for one HTTP request, picks the reply
 * status. Both functions rethrow the stored exception: failureText to pick main's prefix,
 * answerRequestFailure to print that line and then sort the exception into 404 or 500.
 */
#include "server/failure_report.h"

#include <rang.hpp>

#include "protocol/pm_exception.h"
#include "server/router.h"

namespace {

constexpr int kNotFound = 404;
constexpr int kInternalError = 500;

// The registry's look-up failures: the URI names no connected device of that kind.
bool isLookupFailure(std::string_view message) {
    // Exact texts, plus any text starting with "NOT ".
    return message == "MVUID not connected" || message == "KD 25 not connected" || message.starts_with("NOT ") ||
           message == "Device is not a Scale";
}

}  // namespace

void printFailure(std::string_view text, std::ostream& out) {
    out << rang::fg::red << rang::style::bold << text << rang::style::reset << std::endl;
}

std::string failureText(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const PmException& exception) {
        return std::string(kPmExceptionCaught) + exception.what();
    } catch (const std::exception& exception) {
        return std::string(kExceptionCaught) + exception.what();
    } catch (const char* text) {
        // A null text still yields the prefix alone.
        return std::string(kStringCaught) + (text != nullptr ? text : "");
    } catch (...) {
        return std::string(kUnknownCaught);
    }
}

int answerRequestFailure(std::exception_ptr error, std::ostream& out) {
    printFailure(failureText(error), out);
    try {
        std::rethrow_exception(error);
    } catch (const DeviceUriOutOfRange&) {
        return kNotFound;
    } catch (const char* text) {
        // A null text counts as no look-up failure, so it gives 500.
        return text != nullptr && isLookupFailure(text) ? kNotFound : kInternalError;
    } catch (...) {
        return kInternalError;
    }
}
