/*
 * Computes the CRC bit by bit, with no lookup table: each byte is XORed into the high byte, then
 * eight shift-and-conditional-XOR steps follow.
 */
#include "devices/crc16.h"

uint16_t Crc16(const uint8_t* data, uint32_t length)
{
    uint16_t crc = 0xFFFF;
    for (uint32_t i = 0; i < length; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            const bool carry = (crc & 0x8000u) != 0;
            crc = static_cast<uint16_t>(crc << 1);
            if (carry) {
                crc = static_cast<uint16_t>(crc ^ 0x1021u);
            }
        }
    }
    return crc;
}
