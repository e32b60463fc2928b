// SPI driver of the board's management controller, offered to the
// management service as an SMBus-like character device "spi_smbus": block
// writes send CRC-8 framed requests, the SMBus read asks for the length of
// the pending answer and I2C_RDWR reads the answer back. Every byte on the
// wire is its own 1-byte SPI transfer.
#include <linux/cdev.h>
#include <linux/delay.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/kernel.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "spi_smbus_frame.h"
#include "yarlow.h"

#define SPI_SMBUS_TAG "spi_smbus"
// The level, prefix and format are joined as adjacent string literals, so fmt has to be a literal.
// The newline is added here, and each line carries the calling process and thread.
#define SPI_SMBUS_LOG(lvl, pre, fmt, ...)                                                                        \
    printk(lvl "[torvel] " pre "[%s] [%s %d] <%s:%d:%d> " fmt "\n", SPI_SMBUS_TAG, __func__, __LINE__,           \
           current->comm, current->tgid, current->pid, ##__VA_ARGS__)
#define smbus_err(fmt, ...) SPI_SMBUS_LOG(KERN_ERR, "[ERROR] ", fmt, ##__VA_ARGS__)
#define smbus_warn(fmt, ...) SPI_SMBUS_LOG(KERN_WARNING, "[WARN] ", fmt, ##__VA_ARGS__)
#define smbus_info(fmt, ...) SPI_SMBUS_LOG(KERN_INFO, "", fmt, ##__VA_ARGS__)

#define SPI_SMBUS_DEV_NAME "spi_smbus"
#define SPI_SMBUS_CLASS_NAME "spi_smbus"
#define SPI_SMBUS_WAIT_MS 1U
#define SPI_SMBUS_RESET_WAIT_MS 2U

// One record per probed SPI device, allocated zeroed in probe and freed in remove. The cdev is
// embedded so that open can get from the inode back to the record.
struct spi_smbus_dev {
    struct spi_device *spi;
    struct kclass *dev_class;
    dev_t devt;
    struct cdev cdev;
    struct device *node;
    // One ioctl at a time per device; the counters change under it too.
    struct mutex lock;
    u64 tx_request;
    u64 rx_response;
    u64 tx_error;
    u16 tx_error_cmd;
    u64 rx_error;
    u16 rx_error_cmd;
    // The byte counters cover everything that crosses the bus, including CRCs, end bytes, length
    // queries and the bytes dropped while draining.
    u64 tx_byte;
    u64 rx_byte;
    // Set only after a request has gone out whole. Both error_cmd fields are copied from it.
    u16 last_cmd;
};

static const char *g_spi_smbus_whitelist[] = {"quastel"};

// ---- single bytes on the bus --------------------------------------------------
// One message of one 1-byte transfer; the direction not given clocks zeros
// out or discards what comes in.
static int spi_smbus_xfer_byte(struct spi_smbus_dev *sd, const u8 *tx, u8 *rx)
{
    struct spi_transfer t;
    struct spi_message m;

    // Clears the transfer fields that are not set below, so that the SPI core does not read stack
    // leftovers as options.
    memset(&t, 0, sizeof(t));
    t.tx_buf = tx;
    t.rx_buf = rx;
    t.len = 1;
    t.speed_hz = sd->spi->max_speed_hz;
    spi_message_init(&m);
    spi_message_add_tail(&t, &m);
    // Sleeps until the transfer is done, which is why the transfer and message can live on this
    // stack and why callers must be able to sleep.
    return spi_sync(sd->spi, &m);
}

static int spi_smbus_reg_write(struct spi_smbus_dev *sd, u8 value)
{
    if (sd->spi == NULL) {
        smbus_err("Read smbus reg failed.");
        return -EINVAL;
    }
    if (spi_smbus_xfer_byte(sd, &value, NULL) != 0) {
        smbus_err("Spi sync failed.");
        return -EINVAL;
    }
    // Counts only bytes that went out. Whatever error the SPI core gave, the caller sees -EINVAL.
    sd->tx_byte++;
    return 0;
}

static int spi_smbus_reg_read(struct spi_smbus_dev *sd, u8 *value)
{
    if (sd->spi == NULL) {
        smbus_err("Read smbus reg failed.");
        return -EINVAL;
    }
    if (spi_smbus_xfer_byte(sd, NULL, value) != 0) {
        smbus_err("Sync spi failed.");
        return -EINVAL;
    }
    sd->rx_byte++;
    return 0;
}

// Drains what the controller still has queued for us: 65 bytes read and
// dropped after a pause.
static int spi_smbus_reset_mcu_rx_buffer(struct spi_smbus_dev *sd)
{
    u8 b;
    u32 i;
    int ret;

    msleep(SPI_SMBUS_RESET_WAIT_MS);
    for (i = 0; i < SPI_SMBUS_RESET_READS; i++) {
        // The values are not looked at. The first failed read ends the drain, and what is still
        // queued then stays there.
        ret = spi_smbus_reg_read(sd, &b);
        if (ret != 0) {
            smbus_err("Read smbus reg failed. (ret=%d)", ret);
            return -EFAULT;
        }
    }
    return 0;
}

// ---- send a request -------------------------------------------------------
static int spi_smbus_send_req_crc(struct spi_smbus_dev *sd, const u8 *frame, int n)
{
    int ret;
    int i;

    // command, length and data bytes, then CRC and the two end bytes
    for (i = 0; i < n; i++) {
        // The first failed byte ends the loop, leaving the controller with a partial frame;
        // nothing is sent again from here.
        ret = spi_smbus_reg_write(sd, frame[i]);
        if (ret == 0)
            continue;
        // The position tells which part of the frame failed. With 10 data bytes n is 15: 0 is the
        // command, 1 the length, 2 to 11 the data, 12 the CRC, 13 and 14 the end bytes. The logged
        // j counts from the first data byte.
        if (i == 0)
            smbus_err("Write command to smbus reg failed. (ret=%d)", ret);
        else if (i == 1)
            smbus_err("Write smbus reg failed. (ret=%d)", ret);
        else if (i < n - 3)
            smbus_err("Write smbus reg failed. (j=%u; ret=%d)", (u32)(i - 2), ret);
        else if (i == n - 3)
            smbus_err("Write crc to smbus reg failed. (ret=%d)", ret);
        else if (i == n - 2)
            smbus_err("Write end flag-1 to smbus reg failed. (ret=%d)", ret);
        else
            smbus_err("Write end flag-2 to smbus reg failed. (ret=%d)", ret);
        // A failure in the last three bytes gets a second message for the tail as a whole.
        if (i >= n - 3)
            smbus_err("Write smbus req crc failed. (ret=%d)", ret);
        return ret;
    }
    return 0;
}

static int spi_smbus_handle_send_req(struct spi_smbus_dev *sd, const struct i2c_smbus_ioctl_data *arg)
{
    u8 block[SPI_SMBUS_BLOCK_SIZE];
    u8 frame[SPI_SMBUS_REQ_FRAME_MAX];
    unsigned long left;
    int n;
    int ret;

    // The full block is copied whatever length its first byte gives, so the caller has to provide
    // SPI_SMBUS_BLOCK_SIZE readable bytes even for a short request. The result is the number of
    // bytes not copied.
    left = copy_from_user(block, arg->data, sizeof(block));
    if (left != 0) {
        smbus_err("Copy data from user failed. (error=%d; datasize=%u)", (int)left, (u32)sizeof(block));
        ret = -EFAULT;
        goto fail;
    }
    // Takes block[0] as the data length and returns block[0] + 5, the data plus command, length,
    // CRC and two end bytes. A length above SPI_SMBUS_REQ_MAX_LEN gives -EINVAL before anything
    // reaches the bus.
    n = spi_smbus_build_req(arg->command, block, frame);
    if (n < 0) {
        smbus_err("Spi smbus req msg length invalid. (len=%u, max_len=%d)", block[0], SPI_SMBUS_REQ_MAX_LEN);
        ret = -EINVAL;
        goto fail;
    }
    ret = spi_smbus_send_req_crc(sd, frame, n);
    if (ret != 0)
        goto fail;
    // Counts requests sent, not answered: nothing is read back here, and the answer is fetched by
    // later ioctls.
    sd->tx_request++;
    sd->last_cmd = spi_smbus_req_cmd(block);
    return 0;
fail:
    smbus_warn("Send msg request failed. (ret=%d)", ret);
    // Copy and length failures count as well as bus failures, so a rising counter does not by
    // itself point to the wire.
    sd->tx_error++;
    sd->tx_error_cmd = sd->last_cmd;
    return ret;
}

// ---- length of the pending answer -------------------------------------------
static int spi_smbus_read_rcv_len(struct spi_smbus_dev *sd, u8 command, u8 *len)
{
    u8 query[2];
    int ret;
    int tries;

    msleep(SPI_SMBUS_WAIT_MS);
    // The query is the command followed by the CRC-8 of that one byte.
    spi_smbus_build_len_query(command, query);
    ret = spi_smbus_reg_write(sd, query[0]);
    if (ret != 0) {
        smbus_err("Write command to smbus reg failed. (ret=%d)", ret);
        return ret;
    }
    ret = spi_smbus_reg_write(sd, query[1]);
    if (ret != 0) {
        smbus_err("Write crc to smbus reg failed. (ret=%d)", ret);
        return ret;
    }
    // The length is read at most twice, with a pause before each read, and the query is not
    // repeated. If the first byte is not a valid length and the second is, the second is used.
    for (tries = 0; tries < 2; tries++) {
        msleep(SPI_SMBUS_WAIT_MS);
        ret = spi_smbus_reg_read(sd, len);
        if (ret != 0) {
            smbus_err("Read smbus read failed. (ret=%d)", ret);
            ret = -EFAULT;
            // A failed transfer skips the drain below, which would need the same bus.
            goto fail;
        }
        if (spi_smbus_rsp_len_valid(*len))
            return 0;
    }
    // Neither byte was a valid length, so the queued bytes are dropped to keep them from being
    // taken for the start of a later answer. The result is -ETIMEDOUT if the drain works and the
    // drain's own error if not.
    ret = spi_smbus_reset_mcu_rx_buffer(sd);
    if (ret != 0)
        smbus_err("Reset mcu failed, (ret=%d)", ret);
    else
        ret = -ETIMEDOUT;
fail:
    smbus_warn("Read response msg length from MCU timeout.");
    return ret;
}

static int spi_smbus_handle_read_req(struct spi_smbus_dev *sd, const struct i2c_smbus_ioctl_data *arg)
{
    u8 block[SPI_SMBUS_BLOCK_SIZE];
    u8 len = 0;
    int ret;

    ret = spi_smbus_read_rcv_len(sd, arg->command, &len);
    if (ret != 0)
        goto fail;
    // The whole block goes to the user though only its first byte carries the length. Without the
    // clearing the rest would be old kernel stack.
    memset(block, 0, sizeof(block));
    block[0] = len;
    if (copy_to_user(arg->data, block, sizeof(block)) != 0) {
        ret = -EFAULT;
        smbus_err("Copy to usersize failed. (ret=%d)", ret);
        goto fail;
    }
    return 0;
fail:
    smbus_warn("Read msg request failed. (ret=%d)", ret);
    return ret;
}

static long spi_smbus_ioctl_smbus(struct spi_smbus_dev *sd, unsigned long arg)
{
    struct i2c_smbus_ioctl_data data;

    if (copy_from_user(&data, (const void __user *)arg, sizeof(data)) != 0) {
        smbus_err("Copy from user fail.");
        return -EFAULT;
    }
    // Past this switch read_write is 0 or 1 and the data pointer is not null, so whatever is not a
    // write below is a read.
    switch (spi_smbus_check_smbus_arg(&data)) {
    case SPI_SMBUS_ARG_MODE:
        smbus_err("Mode out of range. (mode=%u)", data.read_write);
        return -EINVAL;
    case SPI_SMBUS_ARG_NO_DATA:
        smbus_err("Data is NULL.");
        return -EINVAL;
    default:
        break;
    }
    if (data.read_write == I2C_SMBUS_WRITE)
        return spi_smbus_handle_send_req(sd, &data);
    return spi_smbus_handle_read_req(sd, &data);
}

// ---- read the answer --------------------------------------------------------
static int spi_smbus_check_msg_crc(struct spi_smbus_dev *sd, const u8 *buf, u32 n)
{
    u8 calc = 0;
    // The answer passes if buf[9] + 13 equals n, buf[10] to buf[12] are zero and buf[n] is the
    // CRC-8 of buf[0] to buf[n - 1]. With 7 payload bytes n is 20: 7 + 13 matches and the CRC sits
    // in buf[20].
    int fault = spi_smbus_check_rsp(buf, n, &calc);
    int ret;

    if (fault == SPI_SMBUS_RSP_OK)
        return 0;
    if (fault == SPI_SMBUS_RSP_LEN)
        smbus_warn("Read response msg length check failed. (read len=%d; msg len=%d)", (int)buf[0],
                   (int)buf[SPI_SMBUS_RSP_PAYLOAD_LEN_BYTE] + (int)SPI_SMBUS_RSP_MIN_LEN);
    // Both a length and a CRC fault mean the byte stream may be out of step, so the rest is
    // dropped before the next exchange. A length fault thus logs both warnings, and either fault
    // ends as -EPROTO unless the drain itself fails.
    ret = spi_smbus_reset_mcu_rx_buffer(sd);
    if (ret != 0) {
        smbus_err("Reset mcu failed. (ret=%d)", ret);
        return ret;
    }
    smbus_warn("Read response msg check crc failed. (calc_crc=0x%x; rcv_crc=0x%x)", calc, buf[n]);
    return -EPROTO;
}

static int spi_smbus_ioctl_rd(struct spi_smbus_dev *sd, unsigned long arg)
{
    struct i2c_rdwr_ioctl_data rdwr;
    struct i2c_msg msg;
    // One byte more than the longest answer, because index 0 holds the length and the bytes read
    // start at index 1.
    u8 buf[SPI_SMBUS_RSP_MAX_LEN + 1];
    u32 n;
    u32 i;
    int ret;

    if (copy_from_user(&rdwr, (const void __user *)arg, sizeof(rdwr)) != 0) {
        smbus_err("Copy from user fail.");
        ret = -EFAULT;
        goto fail;
    }
    // Only a count of exactly one message passes, so the single i2c_msg copied below is the whole
    // list.
    ret = spi_smbus_check_rdwr_arg(&rdwr);
    if (ret == SPI_SMBUS_RDWR_NONE) {
        ret = -EINVAL;
        smbus_err("No message to read. (ret=%d)", ret);
        goto fail;
    }
    if (ret == SPI_SMBUS_RDWR_COUNT) {
        ret = -EINVAL;
        smbus_err("Read len more than 1 byte. (ret=%d)", ret);
        goto fail;
    }
    if (copy_from_user(&msg, rdwr.msgs, sizeof(msg)) != 0) {
        smbus_err("Failed to copy rdwr_pa to kernel from user.");
        ret = -EFAULT;
        goto fail;
    }
    // The flags have to be exactly I2C_M_RD, with no other bit set, and the length 13 to 33. The
    // check works on the kernel copy, so the user cannot change the length between check and use.
    ret = spi_smbus_check_read_msg(&msg);
    if (ret == SPI_SMBUS_RDWR_NOT_READ) {
        smbus_err("Not support !I2C_M_RD.");
        ret = -EFAULT;
        goto fail;
    }
    if (ret == SPI_SMBUS_RDWR_LEN) {
        smbus_err("Length of msg out of range. (len=%u)", msg.len);
        ret = -EFAULT;
        goto fail;
    }
    // At most 33 here, which keeps the loop below inside buf.
    n = msg.len;
    // The caller's buffer holds n bytes; none beyond them is touched.
    if (copy_from_user(buf + 1, msg.buf, n) != 0) {
        smbus_err("Failed to copy data_buf to kernel from user.");
        ret = -EFAULT;
        goto fail;
    }
    // The answer's CRC covers its length byte, which the earlier SMBus read took off the bus. It
    // is put back here from the caller's length, so a caller asking for another length than it was
    // told fails the check.
    buf[0] = (u8)n;
    for (i = 1; i <= n; i++) {
        ret = spi_smbus_reg_read(sd, &buf[i]);
        if (ret != 0) {
            smbus_err("Read reg failed.");
            // A bus error part way through hands no data to the user.
            goto fail;
        }
    }
    ret = spi_smbus_check_msg_crc(sd, buf, n);
    if (ret != 0)
        goto fail;
    // header and payload, without the CRC
    if (copy_to_user(msg.buf, buf + 1, n - 1) != 0) {
        smbus_err("Read data copy to user failed.");
        ret = -EFAULT;
        goto fail;
    }
    // Counted only once the user has the data. The ioctl then returns 0, where i2c-dev's own
    // I2C_RDWR returns the number of messages.
    sd->rx_response++;
    return 0;
fail:
    smbus_warn("Ioctl failed. (ret=%d)", ret);
    // Refused arguments land here too, so this counts failed I2C_RDWR calls and not only bad
    // answers.
    sd->rx_error++;
    sd->rx_error_cmd = sd->last_cmd;
    return ret;
}

// ---- character device -------------------------------------------------------
static int spi_smbus_open(struct inode *inode, struct file *filp)
{
    struct spi_smbus_dev *sd;
    int ret;

    if (inode == NULL || filp == NULL) {
        smbus_err("Invalid parameter. (inode=%d)", inode != NULL);
        return -EINVAL;
    }
    ret = whitelist_process_handler(g_spi_smbus_whitelist, ARRAY_SIZE(g_spi_smbus_whitelist));
    if (ret != 0) {
        smbus_err("White list process handler failed. (ret=%d)", ret);
        return -EPERM;
    }
    // The inode points at the cdev inside the record. The pointer is kept in private_data, where
    // ioctl finds it.
    sd = container_of(inode->i_cdev, struct spi_smbus_dev, cdev);
    filp->private_data = sd;
    return 0;
}

static int spi_smbus_release(struct inode *inode, struct file *filp)
{
    (void)inode;
    // Only the link to the record is dropped; the record itself belongs to probe and remove.
    if (filp != NULL)
        filp->private_data = NULL;
    return 0;
}

static long spi_smbus_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    struct spi_smbus_dev *sd = filp != NULL ? (struct spi_smbus_dev *)filp->private_data : NULL;
    long ret;

    if (arg == 0 || sd == NULL) {
        smbus_err("Param is null. (spi_smbus=0x%pK)", (void *)sd);
        return -ENOMEM;
    }
    // Held across the sleeps and the whole byte sequence, so that two callers cannot mix their
    // bytes on the bus. It covers one ioctl, not the request, length query and answer together;
    // keeping those in order is up to the callers.
    mutex_lock(&sd->lock);
    switch (cmd) {
    case I2C_SMBUS:
        ret = spi_smbus_ioctl_smbus(sd, arg);
        break;
    case I2C_RDWR:
        ret = spi_smbus_ioctl_rd(sd, arg);
        break;
    default:
        smbus_err("Ioctl msg error.");
        ret = -ENOTTY;
        break;
    }
    mutex_unlock(&sd->lock);
    return ret;
}

static const struct file_operations g_spi_smbus_fops = {
    .owner = THIS_MODULE,
    .unlocked_ioctl = spi_smbus_ioctl,
    .open = spi_smbus_open,
    .release = spi_smbus_release,
};

// The node is open to every user: who may use it is decided at open by the
// service whitelist (executable path, name and user id).
static char *spi_smbus_devnode(struct device *dev, umode_t *mode)
{
    (void)dev;
    // The driver core also asks for the name alone, with mode NULL, for example when the node is
    // deleted.
    if (mode != NULL)
        *mode = 0666;
    // NULL keeps the default node name, the name of the device.
    return NULL;
}

// ---- sysfs counters -----------------------------------------------------------
static ssize_t spi_smbus_status_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    struct spi_smbus_dev *sd = (struct spi_smbus_dev *)dev_get_drvdata(dev);
    int ret;

    (void)attr;
    // The pointer is null until probe stores it and again after remove clears it.
    if (sd == NULL) {
        smbus_err("Get driver data failed.");
        return -ENODEV;
    }
    // The counters are read without the lock, so a read during an ioctl can mix values from before
    // and after it. scnprintf returns what it stored, never more than the page.
    ret = scnprintf(buf, PAGE_SIZE,
                    "Tx request counter: %llu\nRx response counter: %llu\nTx error counter: %llu\n"
                    "Tx error cmd: 0x%x\nRx error counter: %llu\nRx error cmd: 0x%x\nTx byte counter: %llu\n"
                    "Rx byte counter: %llu\n",
                    (unsigned long long)sd->tx_request, (unsigned long long)sd->rx_response,
                    (unsigned long long)sd->tx_error, sd->tx_error_cmd, (unsigned long long)sd->rx_error,
                    sd->rx_error_cmd, (unsigned long long)sd->tx_byte, (unsigned long long)sd->rx_byte);
    if (ret <= 0) {
        smbus_err("Print spi smbus status failed. (ret=%d).", ret);
        return 0;
    }
    return ret;
}
static DEVICE_ATTR(spi_smbus_status, 0444, spi_smbus_status_show, NULL);

// ---- probe and remove -------------------------------------------------------
static int spi_smbus_probe(struct spi_device *spi)
{
    struct spi_smbus_dev *sd;
    int ret;

    // Zeroed memory gives counters that start at 0 and a last_cmd of 0 until a first request is
    // sent.
    sd = (struct spi_smbus_dev *)kzalloc(sizeof(*sd), GFP_KERNEL);
    if (sd == NULL) {
        smbus_err("Kzalloc error.");
        return -ENOMEM;
    }
    sd->spi = spi;
    mutex_init(&sd->lock);
    ret = alloc_chrdev_region(&sd->devt, 0, 1, SPI_SMBUS_DEV_NAME);
    if (ret != 0) {
        smbus_err("Alloc cdev failed. (ret=%d)", ret);
        goto free_record;
    }
    // The class name is fixed, so a second device probed while one is bound fails here on the name
    // already in use.
    sd->dev_class = class_create(THIS_MODULE, SPI_SMBUS_CLASS_NAME);
    if (IS_ERR_OR_NULL(sd->dev_class)) {
        smbus_err("Create class faild. (ret=%pK)", (void *)sd->dev_class);
        goto free_region;
    }
    // Has to be set before device_create, which is when the node is made and its mode asked for.
    sd->dev_class->devnode = spi_smbus_devnode;
    sd->node = device_create(sd->dev_class, NULL, sd->devt, NULL, SPI_SMBUS_DEV_NAME);
    if (IS_ERR_OR_NULL(sd->node)) {
        smbus_err("Create device failed. (ret=%ld)", sd->node == NULL ? 0L : PTR_ERR(sd->node));
        goto free_class;
    }
    cdev_init(&sd->cdev, &g_spi_smbus_fops);
    sd->cdev.owner = THIS_MODULE;
    // Opens can reach the driver as soon as this returns, so the SPI device and the lock are set
    // up well before it.
    ret = cdev_add(&sd->cdev, sd->devt, 1);
    if (ret != 0) {
        smbus_err("Add dev failed. (ret=%d)", ret);
        goto free_node;
    }
    // Must come before the status file, whose show method finds the record through this pointer.
    spi_set_drvdata(spi, sd);
    ret = device_create_file(&spi->dev, &dev_attr_spi_smbus_status);
    if (ret != 0) {
        smbus_err("Create spi smbus status file failed. (ret=%d)", ret);
        smbus_err("Init spi smbus status dev failed. (ret=%d)", ret);
        // Undoes every step here instead of jumping to the labels, which do not cover the driver
        // data and the cdev. The caller gets -ENOMEM whatever the cause.
        spi_set_drvdata(spi, NULL);
        cdev_del(&sd->cdev);
        device_destroy(sd->dev_class, sd->devt);
        class_destroy(sd->dev_class);
        unregister_chrdev_region(sd->devt, 1);
        mutex_destroy(&sd->lock);
        kfree(sd);
        return -ENOMEM;
    }
    return 0;
// The labels undo the steps in reverse and fall through, so a failure jumps to the last step that
// succeeded: a failed device_create enters at free_class and leaves the node alone.
free_node:
    device_destroy(sd->dev_class, sd->devt);
free_class:
    class_destroy(sd->dev_class);
free_region:
    unregister_chrdev_region(sd->devt, 1);
free_record:
    mutex_destroy(&sd->lock);
    kfree(sd);
    return -1;
}

static int spi_smbus_remove(struct spi_device *spi)
{
    struct spi_smbus_dev *sd = (struct spi_smbus_dev *)spi_get_drvdata(spi);

    // No stored record means there is nothing to take down.
    if (sd == NULL) {
        smbus_err("Remmove failed.");
        return -ENODEV;
    }
    // The status file goes first because its show method reads the record, and cdev_del then stops
    // new opens. The record is freed last, as each step in between still takes its handles from
    // it.
    device_remove_file(&spi->dev, &dev_attr_spi_smbus_status);
    cdev_del(&sd->cdev);
    device_destroy(sd->dev_class, sd->devt);
    class_destroy(sd->dev_class);
    unregister_chrdev_region(sd->devt, 1);
    spi_set_drvdata(spi, NULL);
    mutex_destroy(&sd->lock);
    kfree(sd);
    return 0;
}

// Binds by device tree or, with the table below, by ACPI id. The empty entry ends each table.
static const struct of_device_id g_spi_smbus_of_match[] = {
    {.compatible = "spi_mcu"},
    {},
};
MODULE_DEVICE_TABLE(of, g_spi_smbus_of_match);

static const struct acpi_device_id g_spi_smbus_acpi_match[] = {
    {"SPSM0000", 0},
    {},
};
MODULE_DEVICE_TABLE(acpi, g_spi_smbus_acpi_match);

static struct spi_driver g_spi_smbus_driver = {
    .probe = spi_smbus_probe,
    .remove = spi_smbus_remove,
    .driver =
        {
            .name = SPI_SMBUS_DEV_NAME,
            .of_match_table = g_spi_smbus_of_match,
            .acpi_match_table = g_spi_smbus_acpi_match,
        },
};

static int __init spi_smbus_init(void)
{
    // Has to run before the driver is registered: registering can probe a device at once, and
    // requests, length queries and answer checks all need the CRC.
    spi_smbus_crc_init();
    return spi_register_driver(&g_spi_smbus_driver);
}

// Unregistering runs remove for a bound device, so nothing else is left to free here.
static void __exit spi_smbus_exit(void) { spi_unregister_driver(&g_spi_smbus_driver); }

module_init(spi_smbus_init);
module_exit(spi_smbus_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("SPI/SMBus link to the board controller");
