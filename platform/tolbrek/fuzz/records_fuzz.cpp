// Fuzzes what the link takes from user space and from the controller: the
// I2C_SMBUS record and its block, the I2C_RDWR record and message, and the
// answer check, each against a plain bitwise CRC-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <linux/errno.h>

#include "spi_smbus_frame.h"

namespace {

uint8_t ref_crc8(const uint8_t *p, size_t n, uint8_t crc)
{
    while (n-- > 0) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++)
            crc = (uint8_t)(crc & 0x80 ? (crc << 1) ^ 0x07 : crc << 1);
    }
    return crc;
}

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool ready = false;
    if (!ready) {
        spi_smbus_crc_init();
        ready = true;
    }
    // record bytes | 34-byte block | rdwr fields | answer bytes
    uint8_t in[3 + SPI_SMBUS_BLOCK_SIZE + 8 + SPI_SMBUS_RSP_MAX_LEN + 1];
    memset(in, 0, sizeof(in));
    memcpy(in, data, size < sizeof(in) ? size : sizeof(in));
    const uint8_t *p = in;

    struct i2c_smbus_ioctl_data arg;
    memset(&arg, 0, sizeof(arg));
    arg.read_write = p[0];
    arg.command = p[1];
    arg.data = (p[2] & 1) ? (union i2c_smbus_data *)in : NULL;
    p += 3;
    const uint8_t *block = p;
    p += SPI_SMBUS_BLOCK_SIZE;
    int fault = spi_smbus_check_smbus_arg(&arg);
    check((fault == SPI_SMBUS_ARG_OK) == (arg.read_write <= 1 && arg.data != NULL));

    uint8_t frame[SPI_SMBUS_REQ_FRAME_MAX];
    int n = spi_smbus_build_req(arg.command, block, frame);
    if (block[0] > SPI_SMBUS_REQ_MAX_LEN) {
        check(n == -EINVAL);
    } else {
        check(n == block[0] + 5);
        check(frame[0] == arg.command && frame[1] == block[0]);
        check(memcmp(frame + 2, block + 1, block[0]) == 0);
        check(frame[n - 3] == ref_crc8(frame, (size_t)n - 3, 0));
        check(frame[n - 2] == SPI_SMBUS_END_1 && frame[n - 1] == SPI_SMBUS_END_2);
    }
    uint8_t q[2];
    spi_smbus_build_len_query(arg.command, q);
    check(q[0] == arg.command && q[1] == ref_crc8(&arg.command, 1, 0));

    struct i2c_rdwr_ioctl_data rdwr;
    struct i2c_msg msg;
    memset(&rdwr, 0, sizeof(rdwr));
    memset(&msg, 0, sizeof(msg));
    memcpy(&rdwr.nmsgs, p, 4);
    memcpy(&msg.flags, p + 4, 2);
    memcpy(&msg.len, p + 6, 2);
    p += 8;
    int rf = spi_smbus_check_rdwr_arg(&rdwr);
    check((rf == SPI_SMBUS_RDWR_OK) == (rdwr.nmsgs == 1));
    int mf = spi_smbus_check_read_msg(&msg);
    check((mf == SPI_SMBUS_RDWR_OK) == (msg.flags == I2C_M_RD && msg.len >= 13 && msg.len <= 33));

    // The answer as the driver holds it: N in byte 0, then N bytes read.
    uint8_t buf[SPI_SMBUS_RSP_MAX_LEN + 1];
    uint32_t len = SPI_SMBUS_RSP_MIN_LEN + p[0] % (SPI_SMBUS_RSP_MAX_LEN - SPI_SMBUS_RSP_MIN_LEN + 1);
    memcpy(buf + 1, p + 1, SPI_SMBUS_RSP_MAX_LEN);
    buf[0] = (uint8_t)len;
    if (p[0] & 0x80) {
        // Make well-formed answers common enough to reach the CRC compare.
        buf[9] = (uint8_t)(len - 13);
        buf[10] = buf[11] = buf[12] = 0;
        if (p[0] & 0x40)
            buf[len] = ref_crc8(buf, len, 0);
    }
    uint8_t calc = 0;
    int r = spi_smbus_check_rsp(buf, len, &calc);
    bool shape = buf[9] + 13u == len && buf[10] == 0 && buf[11] == 0 && buf[12] == 0;
    if (!shape)
        check(r == SPI_SMBUS_RSP_LEN);
    else
        check(calc == ref_crc8(buf, len, 0) && (r == SPI_SMBUS_RSP_OK) == (calc == buf[len]));
    return 0;
}
