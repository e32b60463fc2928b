// Frames of the board-controller link: CRC-8, request frames and the
// checks of user records and answers.
#include <linux/crc8.h>
#include <linux/errno.h>
#include <linux/string.h>

#include "spi_smbus_frame.h"

#define SPI_SMBUS_CRC_POLY 0x07

DECLARE_CRC8_TABLE(g_spi_smbus_crc_table);

void spi_smbus_crc_init(void) { crc8_populate_msb(g_spi_smbus_crc_table, SPI_SMBUS_CRC_POLY); }

// init arrives by value and *crc is written last, so a caller may pass the same variable for both,
// as the request builder does. A refused call leaves *crc untouched.
int spi_smbus_crc(const u8 *data, size_t len, u8 init, u8 *crc)
{
    if (data == NULL || len == 0 || crc == NULL)
        return -EINVAL;
    *crc = crc8(g_spi_smbus_crc_table, data, len, init);
    return 0;
}

int spi_smbus_build_req(u8 command, const u8 *block, u8 *frame)
{
    u8 len = block[0];
    u8 crc = 0;
    u32 n = 0;

    // Checked before the copy: the length byte can say up to 255, while a request carries at most
    // 32 data bytes and its frame 37 bytes in all.
    if (len > SPI_SMBUS_REQ_MAX_LEN)
        return -EINVAL;
    frame[n++] = command;
    frame[n++] = len;
    memcpy(frame + n, block + 1, len);
    n += len;
    // The command's CRC, continued over the length and the data bytes.
    (void)spi_smbus_crc(&command, 1, 0, &crc);
    (void)spi_smbus_crc(block, (size_t)len + 1, crc, &crc);
    frame[n++] = crc;
    frame[n++] = SPI_SMBUS_END_1;
    frame[n++] = SPI_SMBUS_END_2;
    return (int)n;
}

void spi_smbus_build_len_query(u8 command, u8 frame[2])
{
    u8 crc = 0;

    (void)spi_smbus_crc(&command, 1, 0, &crc);
    frame[0] = command;
    frame[1] = crc;
}

int spi_smbus_check_smbus_arg(const struct i2c_smbus_ioctl_data *arg)
{
    if (arg->read_write > I2C_SMBUS_READ)
        return SPI_SMBUS_ARG_MODE;
    if (arg->data == NULL)
        return SPI_SMBUS_ARG_NO_DATA;
    return SPI_SMBUS_ARG_OK;
}

int spi_smbus_check_rdwr_arg(const struct i2c_rdwr_ioctl_data *arg)
{
    // Exactly one message is read from the array: a count of 0 passes none.
    if (arg->nmsgs == 0)
        return SPI_SMBUS_RDWR_NONE;
    return arg->nmsgs > 1 ? SPI_SMBUS_RDWR_COUNT : SPI_SMBUS_RDWR_OK;
}

int spi_smbus_check_read_msg(const struct i2c_msg *msg)
{
    // Equality, not a bit test: the read flag combined with another flag is refused too.
    if (msg->flags != I2C_M_RD)
        return SPI_SMBUS_RDWR_NOT_READ;
    if (!spi_smbus_rsp_len_valid(msg->len))
        return SPI_SMBUS_RDWR_LEN;
    return SPI_SMBUS_RDWR_OK;
}

int spi_smbus_check_rsp(const u8 *buf, u32 n, u8 *calc)
{
    u8 crc = 0;

    // The range check comes first because n is used as an index below. From 13 up, bytes 9 to 12
    // lie before the CRC at buf[n], so buf holds n + 1 bytes.
    if (!spi_smbus_rsp_len_valid(n) || buf[0] != n)
        return SPI_SMBUS_RSP_LEN;
    // For N = 17 byte 9 must be 4, the payload size; the other 13 are 12 header bytes and the CRC.
    if ((u32)buf[SPI_SMBUS_RSP_PAYLOAD_LEN_BYTE] + SPI_SMBUS_RSP_MIN_LEN != n || buf[10] != 0 || buf[11] != 0 ||
        buf[12] != 0)
        return SPI_SMBUS_RSP_LEN;
    (void)spi_smbus_crc(buf, n, 0, &crc);
    *calc = crc;
    return crc == buf[n] ? SPI_SMBUS_RSP_OK : SPI_SMBUS_RSP_CRC;
}
