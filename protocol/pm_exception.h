#pragma once
// The program-wide controller error: a code from a fixed table, or a free message.

#include <cstdint>
#include <exception>
#include <string>

// Text of a controller error code; any code outside the table (1 included) is "undefined error".
const char* errorText(int32_t code);

class PmException : public std::exception {
public:
    // A free message; the code stays 1 ("undefined error").
    explicit PmException(const char* message);
    explicit PmException(int32_t code);

    // The table text of the code, never the message.
    const char* what() const noexcept override;

    const std::string& message() const noexcept { return message_; }
    int32_t code() const noexcept { return code_; }

private:
    std::string message_;
    std::string text_;
    int32_t code_;
};
