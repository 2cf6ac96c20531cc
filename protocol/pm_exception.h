#pragma once
// Stand-in until the foundations land: only what the HTTP front raises and its tests read.

#include <cstdint>
#include <exception>

class PmException : public std::exception {
public:
    explicit PmException(int32_t code) : code_(code) {}
    const char* what() const noexcept override { return code_ == 11 ? "can't bind socket" : "undefined error"; }
    int32_t code() const { return code_; }

private:
    int32_t code_;
};
