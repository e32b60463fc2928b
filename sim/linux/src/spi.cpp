// The SPI driver core. Controllers and their devices come from device-tree
// fixture nodes; a controller's transfers go to the sim/hw bus model with
// its bus number.
#include "internal.h"

#include <linux/acpi.h>
#include <linux/delay.h>
#include <linux/of.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/workqueue.h>
#include <sim/kernel.h>

#include <hw/spi.h>

namespace {
// The controller is embedded here and its sim field points back to the record, so both are
// allocated and freed as one.
struct ctlr_rec {
    struct spi_controller ctlr;
    std::mutex bus_lock;  // one message at a time on the bus
};

// These three lists are read and changed under simk::dev_lock(). That mutex is recursive, so a
// thread already holding it, for instance in a probe, can enter the functions below again.
std::vector<ctlr_rec *> g_ctlrs;
std::vector<struct spi_device *> g_spi_devs;
std::vector<struct spi_driver *> g_spi_drvs;

ctlr_rec *rec_of(struct spi_controller *c) { return (ctlr_rec *)c->sim; }

// Frees the whole record, and with it the device being released, so nothing may touch the
// controller after its last reference is dropped.
void ctlr_release(struct device *dev)
{
    auto *c = container_of(dev, struct spi_controller, dev);
    delete rec_of(c);
}
void spidev_release(struct device *dev) { delete to_spi_device(dev); }

// Offers one device to one driver. A device that already has a driver is skipped, so the first to
// bind keeps it. A driver without a probe function binds as if probe had returned 0.
void try_probe(struct spi_driver *drv, struct spi_device *spi)
{
    const struct spi_device_id *id;
    if (spi->dev.driver || !simk::bus_match(&drv->driver, &spi->dev, drv->id_table, spi->modalias, &id))
        return;
    simk::bind_driver(&spi->dev, &drv->driver, [&] { return drv->probe ? drv->probe(spi) : 0; });
}

void unbind(struct spi_device *spi)
{
    if (!spi->dev.driver)
        return;
    struct spi_driver *drv = to_spi_driver(spi->dev.driver);
    simk::unbind_driver(&spi->dev, [&] {
        if (drv->remove)
            drv->remove(spi);
    });
}

struct spi_device *find_cs(struct spi_controller *c, unsigned cs)
{
    for (auto *d : g_spi_devs)
        if (d->controller == c && d->chip_select == cs)
            return d;
    return nullptr;
}

// Makes, names and registers a device; the caller fills the rest first.
struct spi_device *add_device(struct spi_controller *c, unsigned cs)
{
    // Valid chip selects run from 0 to num_chipselect - 1: with the default of 8, cs 7 passes and
    // cs 8 is refused.
    if (cs >= c->num_chipselect) {
        printk(KERN_ERR "%s: cs%u >= max %u\n", dev_name(&c->dev), cs, c->num_chipselect);
        return nullptr;
    }
    if (find_cs(c, cs)) {
        printk(KERN_ERR "%s: chipselect %u already in use\n", dev_name(&c->dev), cs);
        return nullptr;
    }
    // The device returned from here is not in g_spi_devs yet. The caller sets modalias, mode,
    // speed and irq and then calls register_device, because drivers are matched and probed there.
    auto *spi = new spi_device();
    memset(spi, 0, sizeof(*spi));
    // Has to follow the memset, which would wipe what it sets up.
    device_initialize(&spi->dev);
    spi->dev.parent = &c->dev;
    spi->dev.release = spidev_release;
    spi->controller = spi->master = c;
    spi->chip_select = (u8)cs;
    spi->bits_per_word = 8;
    snprintf(spi->dev.sim_name, sizeof(spi->dev.sim_name), "spi%d.%u", c->bus_num, cs);
    return spi;
}
// Takes over the device: on failure the reference from device_initialize is dropped, which frees
// spi through spidev_release, so the caller must not use it again. Success means the device was
// added, whether or not a driver took it.
int register_device(struct spi_device *spi)
{
    int rc = device_add(&spi->dev);
    if (rc) {
        put_device(&spi->dev);
        return rc;
    }
    // Listed before any probe runs, so find_cs already reports the chip select as taken.
    g_spi_devs.push_back(spi);
    // The loop walks a copy because a probe may register or unregister drivers, which would
    // invalidate iterators into g_spi_drvs.
    std::vector<struct spi_driver *> drvs = g_spi_drvs;
    for (auto *drv : drvs)
        try_probe(drv, spi);
    return 0;
}

// Checks and completes the transfers as the kernel's validation does.
int validate(struct spi_device *spi, struct spi_message *m)
{
    if (!spi || !m || list_empty(&m->transfers))
        return -EINVAL;
    m->frame_length = 0;
    struct spi_controller *c = spi->controller;
    struct spi_transfer *x;
    list_for_each_entry(x, &m->transfers, transfer_list) {
        m->frame_length += x->len;
        // The word size comes from the transfer, else from the device, else it is 8. Defaults are
        // written into the caller's transfers, so a message sent again keeps them even if the
        // device's settings have changed since.
        if (!x->bits_per_word)
            x->bits_per_word = spi->bits_per_word ? spi->bits_per_word : 8;
        // A transfer without a speed, on a 10 MHz device behind a 5 MHz controller, first gets 10
        // MHz and is then capped to 5. A controller limit of 0 means no cap.
        if (!x->speed_hz)
            x->speed_hz = spi->max_speed_hz;
        if (c->max_speed_hz && x->speed_hz > c->max_speed_hz)
            x->speed_hz = c->max_speed_hz;
        if (x->bits_per_word > 32)
            return -EINVAL;
        // Words of 9 to 16 bits occupy two bytes in the buffer and longer ones four. So 12-bit
        // words with a length of 3 fail, as do 24-bit words with a length of 6, while 24-bit words
        // with a length of 8 pass.
        if (x->bits_per_word > 16 ? x->len % 4 : x->bits_per_word > 8 ? x->len % 2 : 0)
            return -EINVAL;
        if (x->speed_hz && c->min_speed_hz && x->speed_hz < c->min_speed_hz)
            return -EINVAL;
    }
    m->spi = spi;
    m->actual_length = 0;
    // Stands until run_message stores the real result.
    m->status = -EINPROGRESS;
    return 0;
}

// Runs a checked message on the bus model.
int run_message(struct spi_device *spi, struct spi_message *m)
{
    struct spi_controller *c = spi->controller;
    // Held for the whole message, delays included, so the transfers of two messages never
    // interleave on one bus.
    std::lock_guard<std::mutex> g(rec_of(c)->bus_lock);
    hw_spi_bus *bus = hw_spi_bus_find((unsigned)c->bus_num);
    int status = 0;
    if (!bus) {
        status = -EIO;
    } else {
        struct spi_transfer *x;
        list_for_each_entry(x, &m->transfers, transfer_list) {
            // A transfer of length 0 moves no data, but its delay below still applies.
            if (x->len) {
                status = hw_spi_transfer(bus, spi->chip_select, (const uint8_t *)x->tx_buf, (uint8_t *)x->rx_buf,
                                         x->len, x->speed_hz);
                // The first failure ends the message. actual_length then counts only the transfers
                // completed before it.
                if (status)
                    break;
                m->actual_length += x->len;
            }
            // delay_usecs wins over the delay structure. Nanoseconds are rounded up so the wait is
            // never shorter than asked: 1500 ns becomes 2 us.
            unsigned long us = x->delay_usecs;
            if (!us && x->delay.value)
                us = x->delay.unit == SPI_DELAY_UNIT_NSECS ? DIV_ROUND_UP(x->delay.value, 1000) : x->delay.value;
            if (us)
                udelay(us);
        }
    }
    m->status = status;
    return status;
}

// Carries one message from spi_async to the worker. It owns neither the device nor the message, so
// both must stay valid until the completion callback is called.
struct async_rec {
    struct work_struct work;
    struct spi_device *spi;
    struct spi_message *m;
};
void async_work(struct work_struct *w)
{
    auto *a = container_of(w, async_rec, work);
    run_message(a->spi, a->m);
    // By now run_message has let go of the bus lock, so the callback can send another message on
    // the same bus. The message is not touched afterwards, so the callback may also free it.
    if (a->m->complete)
        a->m->complete(a->m->context);
    kfree(a);
}
}  // namespace

// ---------------------------------------------------------------- fixtures
bool __sim_spi_is_controller_node(const struct device_node *np)
{
    return np && of_device_is_compatible(np, "sim,spi-controller");
}

void __sim_spi_add_controller(struct device_node *np)
{
    // Values that stay in force when the node lacks the optional properties: eight chip selects
    // and no speed limit. Only bus-num is required.
    u32 bus = 0, ncs = 8, max = 0;
    if (of_property_read_u32(np, "bus-num", &bus)) {
        printk(KERN_ERR "%s: SPI controller without a bus-num\n", np->full_name);
        return;
    }
    of_property_read_u32(np, "num-cs", &ncs);
    of_property_read_u32(np, "spi-max-frequency", &max);
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    for (auto *r : g_ctlrs)
        if (r->ctlr.bus_num == (s16)bus) {
            printk(KERN_ERR "%s: SPI bus %u already registered\n", np->full_name, bus);
            return;
        }
    auto *r = new ctlr_rec();
    struct spi_controller *c = &r->ctlr;
    memset(c, 0, sizeof(*c));
    // Set after the memset, which clears the controller; rec_of, and through it the release
    // function, depend on this pointer.
    c->sim = r;
    device_initialize(&c->dev);
    c->dev.of_node = np;
    c->dev.fwnode = &np->fwnode;
    // Must be in place before device_add, since the put_device on its failure path frees the
    // record through it.
    c->dev.release = ctlr_release;
    c->bus_num = (s16)bus;
    c->num_chipselect = (u16)ncs;
    c->max_speed_hz = max;
    // The modes that spi_setup accepts on this controller.
    c->mode_bits = SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST | SPI_3WIRE;
    snprintf(c->dev.sim_name, sizeof(c->dev.sim_name), "spi%u", bus);
    if (device_add(&c->dev)) {
        put_device(&c->dev);
        return;
    }
    g_ctlrs.push_back(r);
}

void __sim_spi_add_device(struct device_node *np)
{
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    struct spi_controller *c = nullptr;
    // The controller is found by the parent node, so it has to be added before its devices; a node
    // whose parent is no registered controller is ignored.
    for (auto *r : g_ctlrs)
        if (r->ctlr.dev.of_node == np->parent)
            c = &r->ctlr;
    if (!c)
        return;
    u32 cs;
    if (of_property_read_u32(np, "reg", &cs)) {
        printk(KERN_ERR "%s: %s has no valid 'reg' property\n", dev_name(&c->dev), np->full_name);
        return;
    }
    struct spi_device *spi = add_device(c, cs);
    if (!spi)
        return;
    const char *hid = (const char *)of_get_property(np, "acpi", nullptr);
    const char *compat = (const char *)of_get_property(np, "compatible", nullptr);
    if (hid) {
        // The ACPI companion is the node itself, as for platform devices.
        static_assert(sizeof(struct acpi_device) > 0, "");
        // Freed by spi_reset or spi_unregister_device, after the driver is unbound. If the
        // allocation fails, the device goes on without a companion but still gets its modalias.
        spi->dev.acpi_companion = (struct acpi_device *)kzalloc(sizeof(struct acpi_device), GFP_KERNEL);
        if (spi->dev.acpi_companion) {
            spi->dev.acpi_companion->node = np;
            spi->dev.acpi_companion->hid = hid;
        }
        np->fwnode.is_acpi = 1;
        strscpy(spi->modalias, hid, sizeof(spi->modalias));
    } else {
        spi->dev.of_node = np;
        if (compat) {
            const char *comma = strchr(compat, ',');
            // Drops the vendor prefix, so "vendor,chip" gives the modalias "chip"; a string
            // without a comma is used whole.
            strscpy(spi->modalias, comma ? comma + 1 : compat, sizeof(spi->modalias));
        }
    }
    spi->dev.fwnode = &np->fwnode;
    // Without the property max_speed_hz stays 0, and a transfer that sets no speed of its own then
    // reaches the bus with 0.
    of_property_read_u32(np, "spi-max-frequency", &spi->max_speed_hz);
    const struct { const char *prop; u32 bit; } modes[] = {
        {"spi-cpha", SPI_CPHA}, {"spi-cpol", SPI_CPOL}, {"spi-cs-high", SPI_CS_HIGH},
        {"spi-3wire", SPI_3WIRE}, {"spi-lsb-first", SPI_LSB_FIRST},
    };
    for (const auto &m : modes)
        if (of_property_read_bool(np, m.prop))
            spi->mode |= m.bit;
    u32 irq;
    if (!of_property_read_u32_index(np, "interrupts", 0, &irq))
        spi->irq = (int)irq;
    // Comes last because it may probe the device at once, and the probe must see the mode, speed
    // and irq set above.
    register_device(spi);
}

// Takes everything down in dependency order: devices first, while their controller and driver
// still exist for the remove callbacks, then controllers, then the driver list.
void simk::spi_reset()
{
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    std::vector<struct spi_device *> devs = g_spi_devs;
    // Emptied before the callbacks run, so a remove function that unregisters a device finds
    // nothing listed and cannot release it a second time.
    g_spi_devs.clear();
    for (auto *spi : devs) {
        unbind(spi);
        kfree(spi->dev.acpi_companion);
        spi->dev.acpi_companion = nullptr;
        device_unregister(&spi->dev);
    }
    std::vector<ctlr_rec *> ctlrs = g_ctlrs;
    g_ctlrs.clear();
    for (auto *r : ctlrs)
        device_unregister(&r->ctlr.dev);
    g_spi_drvs.clear();
}

// ---------------------------------------------------------------- drivers
int __spi_register_driver(struct module *owner, struct spi_driver *sdrv)
{
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    // Besides the same driver twice, a second driver with an equal name is refused.
    for (auto *d : g_spi_drvs)
        if (d == sdrv || (sdrv->driver.name && d->driver.name && strcmp(d->driver.name, sdrv->driver.name) == 0))
            return -EBUSY;
    if (simk::alloc_should_fail())
        return -ENOMEM;
    sdrv->driver.owner = owner;
    // Devices already present are tried here, and later ones in register_device, so drivers and
    // devices may arrive in either order. A probe that fails does not fail the registration.
    g_spi_drvs.push_back(sdrv);
    std::vector<struct spi_device *> devs = g_spi_devs;
    for (auto *spi : devs)
        try_probe(sdrv, spi);
    return 0;
}
void spi_unregister_driver(struct spi_driver *sdrv)
{
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    // Devices are unbound but stay registered, so a driver registered later can take them.
    for (auto *spi : g_spi_devs)
        if (spi->dev.driver == &sdrv->driver)
            unbind(spi);
    for (size_t i = 0; i < g_spi_drvs.size(); i++)
        if (g_spi_drvs[i] == sdrv) {
            g_spi_drvs.erase(g_spi_drvs.begin() + (long)i);
            break;
        }
}
const struct spi_device_id *spi_get_device_id(const struct spi_device *sdev)
{
    if (!sdev->dev.driver)
        return nullptr;
    // The table ends at an entry with an empty name; a driver without a table yields null.
    for (const struct spi_device_id *id = to_spi_driver(sdev->dev.driver)->id_table; id && id->name[0]; id++)
        if (strcmp(id->name, sdev->modalias) == 0)
            return id;
    return nullptr;
}

struct spi_controller *spi_busnum_to_master(u16 bus_num)
{
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    for (auto *r : g_ctlrs)
        if (r->ctlr.bus_num == (s16)bus_num) {
            // The caller owns this reference and has to drop it with put_device.
            get_device(&r->ctlr.dev);
            return &r->ctlr;
        }
    return nullptr;
}
struct spi_device *spi_new_device(struct spi_controller *ctlr, struct spi_board_info *chip)
{
    if (!ctlr || !chip)
        return nullptr;
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    struct spi_device *spi = add_device(ctlr, chip->chip_select);
    if (!spi)
        return nullptr;
    strscpy(spi->modalias, chip->modalias, sizeof(spi->modalias));
    spi->max_speed_hz = chip->max_speed_hz;
    spi->mode = chip->mode;
    spi->irq = chip->irq;
    spi->controller_data = chip->controller_data;
    spi->dev.platform_data = const_cast<void *>(chip->platform_data);
    // On failure register_device has already dropped the device, so there is nothing left to free
    // here.
    return register_device(spi) ? nullptr : spi;
}
void spi_unregister_device(struct spi_device *spi)
{
    if (!spi)
        return;
    std::lock_guard<std::recursive_mutex> g(simk::dev_lock());
    // Acts only on a device still in the list, which makes a repeated call for one already removed
    // do nothing.
    for (size_t i = 0; i < g_spi_devs.size(); i++)
        if (g_spi_devs[i] == spi) {
            // Taken off the list before unbinding, so a remove function that comes back here for
            // the same device finds nothing to do.
            g_spi_devs.erase(g_spi_devs.begin() + (long)i);
            unbind(spi);
            kfree(spi->dev.acpi_companion);
            spi->dev.acpi_companion = nullptr;
            device_unregister(&spi->dev);
            return;
        }
}

// ---------------------------------------------------------------- messages
int spi_setup(struct spi_device *spi)
{
    if (!spi->bits_per_word)
        spi->bits_per_word = 8;
    if (spi->bits_per_word > 32)
        return -EINVAL;
    // Keeps the mode bits that neither the controller supports nor the three named here excuse. On
    // a fixture controller SPI_CPOL | SPI_TX_DUAL leaves SPI_TX_DUAL and is refused.
    u32 bad = spi->mode & ~(u32)spi->controller->mode_bits & ~(u32)(SPI_NO_CS | SPI_READY | SPI_LOOP);
    if (bad) {
        dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad);
        return -EINVAL;
    }
    return 0;
}
// Runs the message in the calling thread, so the result is ready on return; the message's complete
// callback is not called. A rejected message gets the error in its status too.
int spi_sync(struct spi_device *spi, struct spi_message *message)
{
    might_sleep();
    int rc = validate(spi, message);
    if (rc) {
        if (message)
            message->status = rc;
        return rc;
    }
    return run_message(spi, message);
}
int spi_sync_locked(struct spi_device *spi, struct spi_message *message) { return spi_sync(spi, message); }
int spi_async(struct spi_device *spi, struct spi_message *message)
{
    // An error found here or in the allocation below is only returned: the completion callback
    // does not run for it.
    int rc = validate(spi, message);
    if (rc)
        return rc;
    // GFP_ATOMIC because callers may be in a context that cannot sleep.
    auto *a = (async_rec *)kzalloc(sizeof(async_rec), GFP_ATOMIC);
    if (!a)
        return -ENOMEM;
    a->spi = spi;
    a->m = message;
    INIT_WORK(&a->work, async_work);
    schedule_work(&a->work);
    return 0;
}
int spi_write_then_read(struct spi_device *spi, const void *txbuf, unsigned n_tx, void *rxbuf, unsigned n_rx)
{
    // Small exchanges use a buffer on the stack; larger ones allocate.
    u8 small[32];
    // Widened before adding, so two large lengths do not wrap in unsigned arithmetic on a 64-bit
    // build. A total of 32 still fits the stack buffer; 33 allocates.
    size_t total = (size_t)n_tx + n_rx;
    u8 *buf = small;
    if (total > sizeof(small)) {
        buf = (u8 *)kmalloc(total, GFP_KERNEL | GFP_DMA);
        if (!buf)
            return -ENOMEM;
    }
    struct spi_message m;
    struct spi_transfer x[2];
    spi_message_init(&m);
    memset(x, 0, sizeof(x));
    if (n_tx) {
        x[0].len = n_tx;
        x[0].tx_buf = buf;
        memcpy(buf, txbuf, n_tx);
        spi_message_add_tail(&x[0], &m);
    }
    // Received bytes go behind the sent ones in the same buffer. With both lengths 0 the message
    // has no transfers, and spi_sync returns -EINVAL.
    if (n_rx) {
        x[1].len = n_rx;
        x[1].rx_buf = buf + n_tx;
        spi_message_add_tail(&x[1], &m);
    }
    int status = spi_sync(spi, &m);
    // rxbuf is left untouched when the exchange fails.
    if (status == 0 && n_rx)
        memcpy(rxbuf, buf + n_tx, n_rx);
    if (buf != small)
        kfree(buf);
    return status;
}
// Allocates the message and its transfers as one zeroed block, the transfers right behind the
// message and already linked to it. The caller only fills them in, and spi_message_free releases
// all of it with one kfree.
struct spi_message *spi_message_alloc(unsigned ntrans, gfp_t flags)
{
    size_t size = sizeof(struct spi_message) + (size_t)ntrans * sizeof(struct spi_transfer);
    auto *m = (struct spi_message *)kzalloc(size, flags);
    if (!m)
        return nullptr;
    spi_message_init_no_memset(m);
    auto *t = (struct spi_transfer *)(m + 1);
    for (unsigned i = 0; i < ntrans; i++)
        spi_message_add_tail(&t[i], m);
    return m;
}
void spi_message_free(struct spi_message *m) { kfree(m); }
