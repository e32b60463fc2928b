/*
 * Reports the request codes, sizes and field offsets of the i2c-dev records, and builds such
 * records for a caller that does not include the system headers itself. Each builder fills a local
 * struct and copies its bytes to an untyped destination, which needs room for the whole struct but
 * no alignment. Pointers go in as given, so their targets must outlive the record's use.
 */
#include "i2c_ref.h"

#include <cstring>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

i2c_ref_layout i2c_ref(void)
{
    i2c_ref_layout l;
    l.i2c_smbus = I2C_SMBUS;
    l.i2c_rdwr = I2C_RDWR;
    l.m_rd = I2C_M_RD;
    l.smbus_size = sizeof(struct i2c_smbus_ioctl_data);
    l.smbus_data_off = offsetof(struct i2c_smbus_ioctl_data, data);
    l.smbus_block_size = sizeof(union i2c_smbus_data);
    l.msg_size = sizeof(struct i2c_msg);
    l.msg_flags_off = offsetof(struct i2c_msg, flags);
    l.msg_len_off = offsetof(struct i2c_msg, len);
    l.msg_buf_off = offsetof(struct i2c_msg, buf);
    l.rdwr_size = sizeof(struct i2c_rdwr_ioctl_data);
    l.rdwr_nmsgs_off = offsetof(struct i2c_rdwr_ioctl_data, nmsgs);
    return l;
}

void i2c_ref_smbus(void *rec, uint8_t read_write, uint8_t command, uint32_t size, void *data)
{
    struct i2c_smbus_ioctl_data d;
    // Clears the padding as well, so the copied record has no indeterminate bytes; the other two
    // builders do the same.
    memset(&d, 0, sizeof(d));
    d.read_write = read_write;
    d.command = command;
    d.size = size;
    d.data = (union i2c_smbus_data *)data;
    memcpy(rec, &d, sizeof(d));
}

void i2c_ref_msg(void *rec, uint16_t addr, uint16_t flags, uint16_t len, void *buf)
{
    struct i2c_msg m;
    memset(&m, 0, sizeof(m));
    m.addr = addr;
    m.flags = flags;
    m.len = len;
    m.buf = (__u8 *)buf;
    memcpy(rec, &m, sizeof(m));
}

void i2c_ref_rdwr(void *rec, void *msgs, uint32_t nmsgs)
{
    struct i2c_rdwr_ioctl_data r;
    memset(&r, 0, sizeof(r));
    r.msgs = (struct i2c_msg *)msgs;
    r.nmsgs = nmsgs;
    memcpy(rec, &r, sizeof(r));
}
