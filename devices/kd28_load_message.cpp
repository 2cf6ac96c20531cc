/*
 * Packs the signed fields into the 30-byte block, signs it with its CRC-16 through
 * recordSignature, and lays a load, signature and flag byte into the 7-byte load message.
 */
#include "devices/kd28_load_message.h"

#include "devices/crc16.h"
#include "protocol/parameter.h"

Kd28SignatureBlock packSignatureBlock(const Kd28SignedFields& fields)
{
    // Each of bytes 0 to 29 is written below: 4+4+1+1+4+2+4+4 bytes, then six flag bytes.
    Kd28SignatureBlock block{};
    uint8_t* out = block.data();
    mvp::storeLittleEndian(fields.mvuid, out + 0);
    mvp::storeLittleEndian(fields.adjustmentCounter, out + 4);
    out[8] = fields.unit;
    out[9] = fields.division;
    mvp::storeLittleEndian(fields.capacity, out + 10);
    mvp::storeLittleEndian(fields.checksum, out + 14);
    mvp::storeLittleEndian(fields.timeSeconds, out + 16);
    mvp::storeLittleEndian(fields.loadOrError, out + 20);
    out[24] = fields.zero;
    out[25] = fields.motion;
    out[26] = fields.error;
    out[27] = fields.overload;
    out[28] = fields.underload;
    out[29] = fields.minload;
    return block;
}

uint16_t kd28Signature(const Kd28SignedFields& fields)
{
    const Kd28SignatureBlock block = packSignatureBlock(fields);
    return recordSignature(Crc16(block.data(), static_cast<uint32_t>(block.size())));
}

Kd28LoadValue makeKd28LoadValue(uint32_t loadOrError, uint16_t signature, uint8_t flags)
{
    Kd28LoadValue value{};
    // Message layout: bytes 0–3 hold the load or error code, 4–5 the signature, 6 the KD28_FLAG_
    // bits.
    mvp::storeLittleEndian(loadOrError, value.data());
    mvp::storeLittleEndian(signature, value.data() + 4);
    value[6] = flags;
    return value;
}
