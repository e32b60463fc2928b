#pragma once
// The SPI driver core: controllers, devices on their chip selects, drivers
// bound by device tree, ACPI, id table or name, and messages of transfers.
// Controllers come from device-tree fixture nodes (see the README of
// sim/linux); their transfers go to the sim/hw SPI bus model of the same
// bus number.
#include <linux/device.h>
#include <linux/list.h>
#include <linux/mod_devicetable.h>
#include <linux/module.h>

#define SPI_NAME_SIZE 32
#define SPI_CPHA 0x01
#define SPI_CPOL 0x02
#define SPI_MODE_0 (0 | 0)
#define SPI_MODE_1 (0 | SPI_CPHA)
#define SPI_MODE_2 (SPI_CPOL | 0)
#define SPI_MODE_3 (SPI_CPOL | SPI_CPHA)
#define SPI_CS_HIGH 0x04
#define SPI_LSB_FIRST 0x08
#define SPI_3WIRE 0x10
#define SPI_LOOP 0x20
#define SPI_NO_CS 0x40
#define SPI_READY 0x80

struct spi_controller {
    struct device dev;
    s16 bus_num;
    u16 num_chipselect;
    u32 max_speed_hz;
    u32 min_speed_hz;
    u16 mode_bits;
    void *sim;  // the layer's record
};
#define spi_master spi_controller

struct spi_device {
    struct device dev;
    struct spi_controller *controller;
    struct spi_controller *master;
    u32 max_speed_hz;
    u8 chip_select;
    u8 bits_per_word;
    bool rt;
    u32 mode;
    int irq;
    void *controller_state;
    void *controller_data;
    char modalias[SPI_NAME_SIZE];
};
#define to_spi_device(d) container_of((d), struct spi_device, dev)
static inline void spi_set_drvdata(struct spi_device *spi, void *data) { dev_set_drvdata(&spi->dev, data); }
static inline void *spi_get_drvdata(struct spi_device *spi) { return dev_get_drvdata(&spi->dev); }
static inline struct spi_device *spi_dev_get(struct spi_device *spi)
{
    return spi && get_device(&spi->dev) ? spi : NULL;
}
static inline void spi_dev_put(struct spi_device *spi)
{
    if (spi)
        put_device(&spi->dev);
}

struct spi_driver {
    const struct spi_device_id *id_table;
    int (*probe)(struct spi_device *spi);
    int (*remove)(struct spi_device *spi);
    void (*shutdown)(struct spi_device *spi);
    struct device_driver driver;
};
#define to_spi_driver(d) container_of((d), struct spi_driver, driver)
int __spi_register_driver(struct module *owner, struct spi_driver *sdrv);
#define spi_register_driver(driver) __spi_register_driver(THIS_MODULE, driver)
void spi_unregister_driver(struct spi_driver *sdrv);
#define module_spi_driver(__spi_driver)                                                       \
    static int __init __spi_driver##_init(void) { return spi_register_driver(&(__spi_driver)); } \
    module_init(__spi_driver##_init);                                                         \
    static void __exit __spi_driver##_exit(void) { spi_unregister_driver(&(__spi_driver)); }    \
    module_exit(__spi_driver##_exit)
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev);

struct spi_delay {
    u16 value;
    u8 unit;
};
#define SPI_DELAY_UNIT_USECS 0
#define SPI_DELAY_UNIT_NSECS 1

struct spi_transfer {
    const void *tx_buf;
    void *rx_buf;
    unsigned len;
    dma_addr_t tx_dma;
    dma_addr_t rx_dma;
    unsigned cs_change : 1;
    unsigned tx_nbits : 3;
    unsigned rx_nbits : 3;
    u8 bits_per_word;
    u16 delay_usecs;
    struct spi_delay delay;
    u32 speed_hz;
    struct list_head transfer_list;
};

struct spi_message {
    struct list_head transfers;
    struct spi_device *spi;
    unsigned is_dma_mapped : 1;
    void (*complete)(void *context);
    void *context;
    unsigned frame_length;
    unsigned actual_length;
    int status;
    struct list_head queue;
    void *state;
};

static inline void spi_message_init_no_memset(struct spi_message *m)
{
    INIT_LIST_HEAD(&m->transfers);
    INIT_LIST_HEAD(&m->queue);
}
static inline void spi_message_init(struct spi_message *m)
{
    memset(m, 0, sizeof(*m));
    spi_message_init_no_memset(m);
}
static inline void spi_message_add_tail(struct spi_transfer *t, struct spi_message *m)
{
    list_add_tail(&t->transfer_list, &m->transfers);
}
static inline void spi_transfer_del(struct spi_transfer *t) { list_del(&t->transfer_list); }
static inline void spi_message_init_with_transfers(struct spi_message *m, struct spi_transfer *xfers,
                                                   unsigned int num_xfers)
{
    spi_message_init(m);
    for (unsigned int i = 0; i < num_xfers; ++i)
        spi_message_add_tail(&xfers[i], m);
}
// A message with ntrans zeroed transfers in one allocation.
struct spi_message *spi_message_alloc(unsigned ntrans, gfp_t flags);
void spi_message_free(struct spi_message *m);

int spi_setup(struct spi_device *spi);
// Runs the message to its end (may sleep): 0 or the first transfer's
// error; m->status and m->actual_length tell the same.
int spi_sync(struct spi_device *spi, struct spi_message *message);
int spi_sync_locked(struct spi_device *spi, struct spi_message *message);
// Queues the message; its complete(context) runs later from the
// controller's work (the system workqueue). May be called in atomic context.
int spi_async(struct spi_device *spi, struct spi_message *message);
static inline int spi_sync_transfer(struct spi_device *spi, struct spi_transfer *xfers, unsigned int num_xfers)
{
    struct spi_message msg;
    spi_message_init_with_transfers(&msg, xfers, num_xfers);
    return spi_sync(spi, &msg);
}
static inline int spi_write(struct spi_device *spi, const void *buf, size_t len)
{
    struct spi_transfer t;
    memset(&t, 0, sizeof(t));
    t.tx_buf = buf;
    t.len = (unsigned)len;
    return spi_sync_transfer(spi, &t, 1);
}
static inline int spi_read(struct spi_device *spi, void *buf, size_t len)
{
    struct spi_transfer t;
    memset(&t, 0, sizeof(t));
    t.rx_buf = buf;
    t.len = (unsigned)len;
    return spi_sync_transfer(spi, &t, 1);
}
// Sends n_tx bytes, then clocks in n_rx bytes, in one message.
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx);
// One command byte out, then one byte (or a 16-bit word in host order) in:
// the value, or a negative errno.
static inline ssize_t spi_w8r8(struct spi_device *spi, u8 cmd)
{
    u8 result;
    int status = spi_write_then_read(spi, &cmd, 1, &result, 1);
    return status < 0 ? status : result;
}
static inline ssize_t spi_w8r16(struct spi_device *spi, u8 cmd)
{
    u16 result;
    int status = spi_write_then_read(spi, &cmd, 1, &result, 2);
    return status < 0 ? status : result;
}

// Devices made by code rather than the device tree.
struct spi_board_info {
    char modalias[SPI_NAME_SIZE];
    const void *platform_data;
    void *controller_data;
    int irq;
    u32 max_speed_hz;
    u16 bus_num;
    u16 chip_select;
    u32 mode;
};
struct spi_controller *spi_busnum_to_master(u16 bus_num);
struct spi_device *spi_new_device(struct spi_controller *ctlr, struct spi_board_info *chip);
void spi_unregister_device(struct spi_device *spi);
