#pragma once
// How main reports an exception that ended a pass, and how a request that raised one is answered.

#include <exception>
#include <iostream>
#include <string>
#include <string_view>

// The texts of main's four handlers, followed by the reason (none for the last).
inline constexpr std::string_view kPmExceptionCaught = "PmException catched in main with reason ";
inline constexpr std::string_view kExceptionCaught = "Exception catched in main with reason ";
inline constexpr std::string_view kStringCaught = "Exception catched in main with string ";
inline constexpr std::string_view kUnknownCaught = "Exception catched in main ";

// The line in red and bold (colour only on a terminal), then a line end.
void printFailure(std::string_view text, std::ostream& out = std::cout);

// The line main prints for the exception: one of the texts above with its reason.
std::string failureText(std::exception_ptr error);

// For an exception raised while one HTTP request was handled: prints its line as main would and
// returns the status of the error reply. 404 when the request named a device that is not there (a
// failed registry look-up, or a device URI whose serial is out of range), 500 otherwise.
int answerRequestFailure(std::exception_ptr error, std::ostream& out = std::cout);
