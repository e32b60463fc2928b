// CRC-16 over polynomial 0x1021, MSB first (lib/crc-itu-t), table-driven.
#include <linux/crc-itu-t.h>

namespace {
// Fills a 256-entry table once, during static initialisation, with the CRC of each single byte, so
// that crc_itu_t needs one lookup per input byte.
struct crc_itu_t_table {
    u16 v[256];
    crc_itu_t_table()
    {
        for (unsigned i = 0; i < 256; i++)
            v[i] = crc_itu_t_byte(0, (u8)i);
    }
};
const crc_itu_t_table g_table;
}  // namespace

u16 crc_itu_t(u16 crc, const u8 *buffer, size_t len)
{
    for (size_t i = 0; i < len; i++)
        crc = (u16)((crc << 8) ^ g_table.v[((crc >> 8) ^ buffer[i]) & 0xff]);
    return crc;
}
