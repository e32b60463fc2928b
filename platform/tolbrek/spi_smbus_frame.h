#pragma once
// Frames of the board-controller link, without any bus access: the CRC-8
// (polynomial 0x07, MSB first), the request frame of a block write, and the
// checks of the user records and of an answer read back. The driver and the
// fuzz programs share them.
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/types.h>

#define SPI_SMBUS_BLOCK_SIZE (I2C_SMBUS_BLOCK_MAX + 2)  // 34
#define SPI_SMBUS_REQ_MAX_LEN I2C_SMBUS_BLOCK_MAX        // 32 data bytes
// command, length, data, CRC, two end bytes
#define SPI_SMBUS_REQ_FRAME_MAX (SPI_SMBUS_REQ_MAX_LEN + 5)
#define SPI_SMBUS_END_1 0xA5
#define SPI_SMBUS_END_2 0x5A
#define SPI_SMBUS_RSP_MIN_LEN 13U
#define SPI_SMBUS_RSP_MAX_LEN 33U
#define SPI_SMBUS_RSP_HEAD_LEN 12U
#define SPI_SMBUS_RSP_PAYLOAD_LEN_BYTE 9U
#define SPI_SMBUS_RESET_READS 65U

// Builds the table once; the driver calls it at load.
void spi_smbus_crc_init(void);
// CRC-8 of len bytes continued from init: 0 and *crc, or -EINVAL when
// there is nothing to compute over.
int spi_smbus_crc(const u8 *data, size_t len, u8 init, u8 *crc);

// The bytes of a block write of `command` with the 34-byte block (block[0]
// is the data length): their count (len + 5), or -EINVAL when the length is
// above 32. frame holds at least SPI_SMBUS_REQ_FRAME_MAX bytes.
int spi_smbus_build_req(u8 command, const u8 *block, u8 *frame);
// The length query: command and its CRC.
void spi_smbus_build_len_query(u8 command, u8 frame[2]);
static inline bool spi_smbus_rsp_len_valid(u32 len)
{
    return len >= SPI_SMBUS_RSP_MIN_LEN && len <= SPI_SMBUS_RSP_MAX_LEN;
}
// The command code a request carries (data bytes 2 and 3 of the block).
static inline u16 spi_smbus_req_cmd(const u8 *block) { return (u16)(block[3] | block[4] << 8); }

// What is wrong with an I2C_SMBUS record (0: nothing).
enum spi_smbus_arg_fault {
    SPI_SMBUS_ARG_OK = 0,
    SPI_SMBUS_ARG_MODE,       // read_write above 1
    SPI_SMBUS_ARG_NO_DATA,    // null block pointer
};
int spi_smbus_check_smbus_arg(const struct i2c_smbus_ioctl_data *arg);

// What is wrong with an I2C_RDWR record or its message (0: nothing).
enum spi_smbus_rdwr_fault {
    SPI_SMBUS_RDWR_OK = 0,
    SPI_SMBUS_RDWR_NONE,      // no message
    SPI_SMBUS_RDWR_COUNT,     // more than one message
    SPI_SMBUS_RDWR_NOT_READ,  // flags other than exactly the read flag
    SPI_SMBUS_RDWR_LEN,       // length outside 13 to 33
};
int spi_smbus_check_rdwr_arg(const struct i2c_rdwr_ioctl_data *arg);
int spi_smbus_check_read_msg(const struct i2c_msg *msg);

// Checks an answer: buf[0] = N, buf[1..N] the bytes read (N from 13 to 33).
enum spi_smbus_rsp_fault {
    SPI_SMBUS_RSP_OK = 0,
    SPI_SMBUS_RSP_LEN,  // N is not byte 9 + 13, or bytes 10 to 12 are not zero
    SPI_SMBUS_RSP_CRC,  // the CRC of bytes 0 to N - 1 is not byte N
};
// *calc gets the computed CRC (when the length check passed).
int spi_smbus_check_rsp(const u8 *buf, u32 n, u8 *calc);
