#pragma once
// Ioctl records built with the system's <linux/i2c.h> and <linux/i2c-dev.h>
// (compiled apart from the kernel layer's headers), so the tests speak to the
// driver exactly as an i2c-dev client does.
#include <cstddef>
#include <cstdint>

struct i2c_ref_layout {
    unsigned i2c_smbus;
    unsigned i2c_rdwr;
    unsigned m_rd;
    size_t smbus_size, smbus_data_off, smbus_block_size;
    size_t msg_size, msg_flags_off, msg_len_off, msg_buf_off;
    size_t rdwr_size, rdwr_nmsgs_off;
};
i2c_ref_layout i2c_ref(void);
// Fills the 16-byte records.
void i2c_ref_smbus(void *rec, uint8_t read_write, uint8_t command, uint32_t size, void *data);
void i2c_ref_msg(void *rec, uint16_t addr, uint16_t flags, uint16_t len, void *buf);
void i2c_ref_rdwr(void *rec, void *msgs, uint32_t nmsgs);
