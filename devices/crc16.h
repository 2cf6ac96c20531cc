#pragma once
// The 16-bit checksum that signs the scales' load records (KD 28, KD 60) and the emulated KD 28's.

#include <cstdint>

// CRC-16/CCITT-FALSE: polynomial 0x1021, start 0xFFFF, most significant bit first, no reflection, no
// final inversion. No bytes give 0xFFFF. Keeps no state, so any thread may call it.
uint16_t Crc16(const uint8_t* data, uint32_t length);

// A record is signed with the CRC of its packed block, except that a CRC of 0 becomes 0xE40B: a
// signature of 0 therefore never matches any block.
constexpr uint16_t RECORD_SIGNATURE_FOR_ZERO_CRC = 0xE40B;

constexpr uint16_t recordSignature(uint16_t crc)
{
    return crc == 0 ? RECORD_SIGNATURE_FOR_ZERO_CRC : crc;
}
