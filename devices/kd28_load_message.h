#pragma once
// The KD 28's periodic signed load ("Load Periodically", 7 bytes) and the 30-byte block over which
// its signature is computed. The proxy checks what the emulation and the real scale produce.

#include <array>
#include <cstdint>

using Kd28LoadValue = std::array<uint8_t, 7>;

// Bits of byte 6 of the load message.
constexpr uint8_t KD28_FLAG_MOTION = 0x01;
constexpr uint8_t KD28_FLAG_ZERO = 0x02;
constexpr uint8_t KD28_FLAG_ERROR = 0x04;
constexpr uint8_t KD28_FLAG_OVERLOAD = 0x08;
constexpr uint8_t KD28_FLAG_UNDERLOAD = 0x10;
constexpr uint8_t KD28_FLAG_MINLOAD = 0x20;

// Everything the signature covers, as it enters the block.
struct Kd28SignedFields {
    uint32_t mvuid = 0;
    uint32_t adjustmentCounter = 0;
    uint8_t unit = 0;
    uint8_t division = 0;
    uint32_t capacity = 0;
    uint16_t checksum = 0;
    uint32_t timeSeconds = 0;  // the signer's millisecond clock (low 32 bits) / 1000
    uint32_t loadOrError = 0;  // the error code when the error flag is set, else the load's bits
    uint8_t zero = 0;
    uint8_t motion = 0;
    uint8_t error = 0;
    uint8_t overload = 0;
    uint8_t underload = 0;
    uint8_t minload = 0;
};

using Kd28SignatureBlock = std::array<uint8_t, 30>;

// Packed, little-endian, in the field order above.
Kd28SignatureBlock packSignatureBlock(const Kd28SignedFields& fields);
// CRC-16 of the block; a CRC of 0 becomes the record signature for zero.
uint16_t kd28Signature(const Kd28SignedFields& fields);

// The seconds value T of a millisecond clock: its low 32 bits, unsigned, divided by 1000.
constexpr uint32_t kd28SignatureTime(uint64_t millis)
{
    return static_cast<uint32_t>(millis) / 1000u;
}

Kd28LoadValue makeKd28LoadValue(uint32_t loadOrError, uint16_t signature, uint8_t flags);
