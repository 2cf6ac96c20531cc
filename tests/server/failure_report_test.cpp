// The lines printed for a failure, and the error reply of a request that raised one.

#include "server/failure_report.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "protocol/pm_exception.h"
#include "server/router.h"

namespace {

// One row of the table: a name for the test title, a callable that throws, the exact line
// failureText must give, and the status answerRequestFailure must return.
struct FailureCase {
    const char* name;
    std::function<void()> raise;
    const char* line;
    int status;
};

// Google Test prints a parameter through this when a test fails; printing only the name keeps the
// message short, since the std::function member cannot be shown.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class RequestFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(RequestFailure, PrintsMainsLineAndAnswersWithTheStatus) {
    const FailureCase& c = GetParam();
    std::exception_ptr error;
    // The throw is caught and kept as an exception_ptr because both functions under test take the
    // captured exception, not the thrown value.
    try {
        c.raise();
    } catch (...) {
        error = std::current_exception();
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(failureText(error), c.line);
    std::ostringstream out;
    EXPECT_EQ(answerRequestFailure(error, out), c.status);
    // The reply written to the stream is the same line plus one newline; an ostringstream is no
    // terminal, so no colour escape codes may appear.
    EXPECT_EQ(out.str(), std::string(c.line) + "\n");  // no colour codes off a terminal
}

// Four listed string messages answer 404 and any other string 500; DeviceUriOutOfRange answers 404
// with its stoi text while a plain out_of_range answers 500; a thrown int gets only the bare
// prefix. The last argument names each instance after its row.
INSTANTIATE_TEST_SUITE_P(
    FailureReport, RequestFailure,
    testing::Values(
        FailureCase{"not_connected", [] { throw "MVUID not connected"; },
                    "Exception catched in main with string MVUID not connected", 404},
        FailureCase{"kd25_not_connected", [] { throw "KD 25 not connected"; },
                    "Exception catched in main with string KD 25 not connected", 404},
        FailureCase{"wrong_type", [] { throw "NOT Static Scale"; },
                    "Exception catched in main with string NOT Static Scale", 404},
        FailureCase{"not_a_scale", [] { throw "Device is not a Scale"; },
                    "Exception catched in main with string Device is not a Scale", 404},
        FailureCase{"other_string", [] { throw "Parameter Unknown"; },
                    "Exception catched in main with string Parameter Unknown", 500},
        FailureCase{"uri_serial", [] { throw DeviceUriOutOfRange(); },
                    "Exception catched in main with reason stoi argument out of range", 404},
        FailureCase{"other_out_of_range", [] { throw std::out_of_range("vector"); },
                    "Exception catched in main with reason vector", 500},
        FailureCase{"pm_exception", [] { throw PmException(11); },
                    "PmException catched in main with reason can't bind socket", 500},
        FailureCase{"anything_else", [] { throw 42; }, "Exception catched in main ", 500}),
    [](const testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
