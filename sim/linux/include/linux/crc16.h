#pragma once
#include <linux/types.h>
// CRC-16 with polynomial 0x8005, bits reflected (0xA001), as lib/crc16.
extern const u16 crc16_table[256];
u16 crc16(u16 crc, const u8 *buffer, size_t len);
static inline u16 crc16_byte(u16 crc, const u8 data) { return (crc >> 8) ^ crc16_table[(crc ^ data) & 0xff]; }
