#pragma once
// CRC-16 with polynomial 0x1021, bits most significant first, no
// reflection, as lib/crc-itu-t. Started at 0xFFFF (and without a final XOR)
// it is the CRC-16/CCITT-FALSE of many firmware records.
#include <linux/types.h>
#include <stddef.h>

u16 crc_itu_t(u16 crc, const u8 *buffer, size_t len);
static inline u16 crc_itu_t_byte(u16 crc, const u8 data)
{
    crc ^= (u16)data << 8;
    for (int b = 0; b < 8; b++)
        crc = (crc & 0x8000) ? (u16)((crc << 1) ^ 0x1021) : (u16)(crc << 1);
    return crc;
}
