// The SPI driver core over the sim/hw bus model.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"

#include <hw/regbank.h>
#include <hw/spi.h>
#include <linux/io.h>
#include <linux/completion.h>
#include <linux/device.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/spi/spi.h>
#include <linux/sysfs.h>
#include <linux/workqueue.h>

namespace {

using simtest::g_bugs;

// The tests share g_log, g_mcu_driver and kBoard at file scope. A test that reads g_log resets it
// first, and tests that change the driver's callbacks do so on a local copy. Drivers held in local
// variables are unregistered before the test returns, so no registration outlives its storage.
class BusTest : public simtest::KernelTest {};

// The bus number gives the device names: chip select 0 on bus 1 becomes spi1.0. The three children
// cover a match by compatible string, a match by ACPI id, and a disabled node that must yield no
// device although its compatible string matches.
const char *kBoard =
    "/spi@a4000000\n"
    "    compatible = \"sim,spi-controller\"\n"
    "    bus-num = <1>\n"
    "    num-cs = <4>\n"
    "/spi@a4000000/mcu@0\n"
    "    compatible = \"vendor,spi_mcu\"\n"
    "    reg = <0>\n"
    "    spi-max-frequency = <1000000>\n"
    "    spi-cpha\n"
    "/spi@a4000000/acpi-mcu@2\n"
    "    acpi = \"SPSM0000\"\n"
    "    reg = <2>\n"
    "/spi@a4000000/off@3\n"
    "    compatible = \"vendor,spi_mcu\"\n"
    "    reg = <3>\n"
    "    status = \"disabled\"\n";

// A driver as a module would write it.
struct probe_log {
    std::vector<std::string> probed, removed;
    // Nonzero makes mcu_probe return this value before it records or creates anything.
    int fail = 0;
};
probe_log g_log;
// Prints the name of whichever device it is read through, so one attribute serves both the SPI and
// the platform tests: reading it gives "spi1.0" under one and "board_ctl" under the other.
ssize_t status_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", dev_name(dev));
}
DEVICE_ATTR(mcu_status, 0444, status_show, NULL);

// The failure check comes first, so a refused device leaves no entry in the log and no attribute
// behind. The private data is device-managed, which is why mcu_remove takes down the attribute but
// has no matching free.
int mcu_probe(struct spi_device *spi)
{
    if (g_log.fail)
        return g_log.fail;
    g_log.probed.push_back(dev_name(&spi->dev));
    int *priv = (int *)devm_kzalloc(&spi->dev, sizeof(int), GFP_KERNEL);
    if (!priv)
        return -ENOMEM;
    spi_set_drvdata(spi, priv);
    return device_create_file(&spi->dev, &dev_attr_mcu_status);
}
int mcu_remove(struct spi_device *spi)
{
    g_log.removed.push_back(dev_name(&spi->dev));
    device_remove_file(&spi->dev, &dev_attr_mcu_status);
    return 0;
}
// The empty last entry ends the table; matching walks the entries until it meets one.
const struct of_device_id mcu_of[] = {{"", "", "vendor,spi_mcu", NULL}, {}};
const struct acpi_device_id mcu_acpi[] = {{"SPSM0000", 0, 0, 0}, {}};
// The members are set by position, so their order must follow the struct declarations. The name
// "spi_smbus" does double duty: it prefixes the probe failure message, and it is what a board-info
// modalias has to equal to bind without a table match.
struct spi_driver g_mcu_driver = {NULL, mcu_probe, mcu_remove, NULL,
                                  {"spi_smbus", NULL, NULL, mcu_of, mcu_acpi, NULL, NULL, NULL, NULL, NULL}};

TEST_F(BusTest, DriversBindThroughTheDeviceTreeAndAcpi)
{
    g_log = probe_log();
    ASSERT_EQ(0, sim_of_load_string(kBoard));
    // Neither the controller nor its children are platform devices; the
    // SPI devices appear under the controller.
    EXPECT_TRUE(sim_path_exists("/sys/devices/spi1/spi1.0"));
    EXPECT_TRUE(sim_path_exists("/sys/devices/spi1/spi1.2"));
    EXPECT_FALSE(sim_path_exists("/sys/devices/spi1/spi1.3"));  // status disabled

    ASSERT_EQ(0, spi_register_driver(&g_mcu_driver));
    // Both children existed before the driver did, so registering it probes them within the call,
    // in chip-select order. The disabled chip select 3 is absent.
    EXPECT_EQ((std::vector<std::string>{"spi1.0", "spi1.2"}), g_log.probed);
    std::string v;
    EXPECT_EQ(0, sim_read_file("/sys/devices/spi1/spi1.0/mcu_status", &v));
    EXPECT_EQ("spi1.0\n", v);
    // The driver is still registered, so a second registration is refused and probes nothing
    // again.
    EXPECT_EQ(-EBUSY, spi_register_driver(&g_mcu_driver));

    // The lookup takes a reference on the controller, which the put_device further down gives back
    // once the controller is no longer used.
    struct spi_controller *c = spi_busnum_to_master(1);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(4, c->num_chipselect);
    // A device added by code binds by name.
    struct spi_board_info info = {};
    strcpy(info.modalias, "spi_smbus");
    info.chip_select = 1;
    info.max_speed_hz = 500000;
    struct spi_device *extra = spi_new_device(c, &info);
    ASSERT_NE(nullptr, extra);
    // The driver is already registered, so adding the device probes it before spi_new_device
    // returns, and its name is the newest entry in the log.
    EXPECT_EQ("spi1.1", g_log.probed.back());
    EXPECT_EQ(nullptr, spi_new_device(c, &info));  // chip select in use
    info.chip_select = 9;
    // With num-cs at 4 the valid chip selects are 0 to 3, so 9 is refused.
    EXPECT_EQ(nullptr, spi_new_device(c, &info));  // beyond num-cs
    EXPECT_TRUE(sim_printk_contains("chipselect 1 already in use"));
    put_device(&c->dev);

    spi_unregister_driver(&g_mcu_driver);
    // The three are spi1.0, spi1.2 and the added spi1.1. Unregistering the driver unbinds the
    // devices but does not delete them, so the added one still has to be unregistered by itself
    // below.
    EXPECT_EQ(3U, g_log.removed.size());
    EXPECT_FALSE(sim_path_exists("/sys/devices/spi1/spi1.0/mcu_status"));
    spi_unregister_device(extra);
    EXPECT_FALSE(sim_path_exists("/sys/devices/spi1/spi1.1"));

    // A failing probe leaves the device unbound with the driver core's line.
    g_log = probe_log();
    g_log.fail = -ENOMEM;
    // Registration succeeds even though the probes fail: a probe error concerns one device, not
    // the driver. As nothing was bound, unregistering calls no remove and the log stays empty.
    ASSERT_EQ(0, spi_register_driver(&g_mcu_driver));
    EXPECT_TRUE(sim_printk_contains("spi_smbus: probe of spi1.0 failed with error -12"));
    spi_unregister_driver(&g_mcu_driver);
    EXPECT_TRUE(g_log.removed.empty());
}

// Registers the driver with a probe that remembers the device at chip select 0, and returns that
// device, or null if none was bound. This relies on registration probing synchronously. The device
// at chip select 2 binds too but is ignored. It overwrites the caller's callbacks, so pass a copy
// of a shared driver.
struct spi_device *bind_one(struct spi_driver *drv)
{
    // Static because the probe lambda must convert to a plain function pointer and so cannot
    // capture. It is cleared on each call, so a device from an earlier test is never returned.
    static struct spi_device *found;
    found = nullptr;
    drv->probe = [](struct spi_device *spi) -> int {
        if (spi->chip_select == 0)
            found = spi;
        return 0;
    };
    // The copied remove would delete an attribute that this probe never creates, and would write
    // to g_log.
    drv->remove = nullptr;
    EXPECT_EQ(0, spi_register_driver(drv));
    return found;
}

TEST_F(BusTest, MessagesGoToTheBusModel)
{
    hw_spi_bus *bus = hw_spi_bus_create(1);
    ASSERT_NE(nullptr, bus);
    ASSERT_EQ(0, sim_of_load_string(kBoard));
    struct spi_driver drv = g_mcu_driver;
    struct spi_device *spi = bind_one(&drv);
    ASSERT_NE(nullptr, spi);
    EXPECT_EQ(1000000U, spi->max_speed_hz);
    EXPECT_EQ((u32)SPI_CPHA, spi->mode);
    EXPECT_EQ(0, spi_setup(spi));

    // One full-duplex message of two transfers.
    const u8 answer[] = {0xA1, 0xA2, 0xA3, 0xA4};
    // The four queued bytes are spread over the message in order: the first transfer receives 0xA1
    // 0xA2 and the second 0xA3 0xA4.
    hw_spi_queue_rx(bus, 0, answer, sizeof(answer));
    u8 tx[2] = {0x11, 0x22}, rx[2] = {}, rx2[2] = {};
    struct spi_transfer x[2] = {};
    x[0].tx_buf = tx;
    x[0].rx_buf = rx;
    x[0].len = 2;
    x[1].rx_buf = rx2;
    x[1].len = 2;
    // Overrides the device's 1 MHz for this transfer alone. It runs last, so it is the speed the
    // bus model reports afterwards.
    x[1].speed_hz = 250000;
    struct spi_message m;
    spi_message_init_with_transfers(&m, x, 2);
    EXPECT_EQ(0, spi_sync(spi, &m));
    EXPECT_EQ(0, m.status);
    // The sum over both transfers, 2 + 2, whether a transfer has a transmit buffer or not.
    EXPECT_EQ(4U, m.actual_length);
    EXPECT_EQ(4U, m.frame_length);
    EXPECT_EQ(0xA1, rx[0]);
    EXPECT_EQ(0xA4, rx2[1]);
    EXPECT_EQ((std::vector<u8>{0x11, 0x22, 0, 0}), hw_spi_tx_log(bus, 0));  // no tx buffer: zeros
    EXPECT_EQ(1000000U, x[0].speed_hz);  // defaults to the device's speed
    EXPECT_EQ(250000U, hw_spi_last_speed(bus, 0));

    // Helpers; the queue empty, the device answers its fill byte.
    hw_spi_log_clear(bus, 0);
    hw_spi_set_fill(bus, 0, 0x5A);
    EXPECT_EQ(0x5A, spi_w8r8(spi, 0x9F));
    // Full duplex: the device answers during the command byte too.
    const u8 id[] = {0xFF, 0x12, 0x34, 0x56};
    // The 0xFF is clocked in while the command byte goes out and is discarded, so the caller's
    // three bytes are 0x12 0x34 0x56.
    hw_spi_queue_rx(bus, 0, id, 4);
    u8 cmd = 0x9F, got[3] = {};
    EXPECT_EQ(0, spi_write_then_read(spi, &cmd, 1, got, 3));
    EXPECT_EQ(0, memcmp(id + 1, got, 3));
    std::vector<u8> big(100, 0xEE), back(60);
    EXPECT_EQ(0, spi_write_then_read(spi, big.data(), 100, back.data(), 60));  // past the stack buffer
    EXPECT_EQ(0, spi_write(spi, "\x01\x02", 2));
    u8 r1 = 0;
    EXPECT_EQ(0, spi_read(spi, &r1, 1));
    EXPECT_EQ(0x5A, r1);

    // Error injection: the failing transfer ends the message.
    hw_spi_fail(bus, 0, 1, 1, -EIO);
    spi_message_init_with_transfers(&m, x, 2);
    EXPECT_EQ(-EIO, spi_sync(spi, &m));
    EXPECT_EQ(-EIO, m.status);
    EXPECT_EQ(2U, m.actual_length);
    EXPECT_EQ(0, spi_sync(spi, &m));
    sim_fail_alloc_after(1);
    // The same 100 + 60 bytes succeeded above. They do not fit the stack buffer, so the helper has
    // to allocate, and the injected failure comes back as its result.
    EXPECT_EQ(-ENOMEM, spi_write_then_read(spi, big.data(), 100, back.data(), 60));

    // Bad messages.
    struct spi_message empty;
    spi_message_init(&empty);
    EXPECT_EQ(-EINVAL, spi_sync(spi, &empty));
    struct spi_transfer odd = {};
    odd.tx_buf = tx;
    odd.len = 3;
    // Words of 16 bits take two bytes each, so a length of 3 would end in half a word and the
    // transfer is rejected.
    odd.bits_per_word = 16;
    EXPECT_EQ(-EINVAL, spi_sync_transfer(spi, &odd, 1));

    // A handler plays the device: it answers each byte plus one.
    hw_spi_set_handler(
        bus, 0,
        [](void *, unsigned, const uint8_t *t, uint8_t *r, size_t n, uint32_t) {
            for (size_t i = 0; i < n; i++)
                r[i] = (uint8_t)(t[i] + 1);
            return 0;
        },
        nullptr);
    // The command 0x0F is answered with 0x10, but that byte arrives during the write phase and is
    // dropped. The byte returned answers the zero sent in the read phase: 0 + 1 = 1.
    EXPECT_EQ(1, spi_w8r8(spi, 0x0F));  // the read phase sends zeros
    u8 echo[2] = {};
    u8 out[2] = {7, 8};
    struct spi_transfer ex = {};
    ex.tx_buf = out;
    ex.rx_buf = echo;
    ex.len = 2;
    EXPECT_EQ(0, spi_sync_transfer(spi, &ex, 1));
    EXPECT_EQ(8, echo[0]);
    EXPECT_EQ(9, echo[1]);

    // Sleeping in atomic context is reported.
    DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    // A synchronous transfer may sleep, which is forbidden under a spinlock. The result does not
    // matter here; the check is that exactly one bug is counted.
    spi_sync_transfer(spi, &ex, 1);
    spin_unlock(&lock);
    EXPECT_EQ(1, g_bugs.load());
    spi_unregister_driver(&drv);
}

TEST_F(BusTest, AsyncMessagesCompleteFromWork)
{
    hw_spi_bus *bus = hw_spi_bus_create(1);
    ASSERT_EQ(0, sim_of_load_string(kBoard));
    struct spi_driver drv = g_mcu_driver;
    struct spi_device *spi = bind_one(&drv);
    ASSERT_NE(nullptr, spi);
    const u8 answer[] = {0x42};
    hw_spi_queue_rx(bus, 0, answer, 1);
    u8 rx = 0;
    struct spi_transfer x = {};
    x.rx_buf = &rx;
    x.len = 1;
    struct spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    struct completion done;
    init_completion(&done);
    // The callback gets m.context, here the completion. The message, its transfer, the receive
    // byte and the completion are all locals, so the work must have finished with them before the
    // test returns; sim_run_pending sees to that.
    m.complete = [](void *c) { complete((struct completion *)c); };
    m.context = &done;
    // Queued from atomic context; runs when the work does, on the queue's
    // own worker, which may already have run it by the time the call returns.
    DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    EXPECT_EQ(0, spi_async(spi, &m));
    spin_unlock(&lock);
    sim_run_pending();
    EXPECT_TRUE(completion_done(&done));
    EXPECT_EQ(0, m.status);
    EXPECT_EQ(0x42, rx);
    // Queueing under the spinlock counted no bug, in contrast to the synchronous transfer in the
    // test above.
    EXPECT_EQ(0, g_bugs.load());

    // Without a bus model the controller does not answer.
    hw_spi_bus_destroy(bus);
    EXPECT_EQ(-EIO, spi_w8r8(spi, 1));
    spi_unregister_driver(&drv);
}


// Platform devices have directories under /sys/devices/platform, where their
// drivers' device attributes appear.
int plat_probe(struct platform_device *pdev) { return device_create_file(&pdev->dev, &dev_attr_mcu_status); }
int plat_remove(struct platform_device *pdev)
{
    device_remove_file(&pdev->dev, &dev_attr_mcu_status);
    return 0;
}
const struct of_device_id plat_of[] = {{"", "", "vendor,plat", NULL}, {}};

TEST_F(BusTest, PlatformDevicesHaveSysfsDirectories)
{
    // The node has no unit address and its parent is the root, so the device takes the bare node
    // name.
    ASSERT_EQ(0, sim_of_load_string("/board_ctl\n  compatible = \"vendor,plat\"\n"));
    EXPECT_TRUE(sim_path_exists("/sys/devices/platform/board_ctl"));
    struct platform_driver drv = {};
    drv.probe = plat_probe;
    drv.remove = plat_remove;
    drv.driver.name = "plat";
    drv.driver.of_match_table = plat_of;
    ASSERT_EQ(0, platform_driver_register(&drv));
    std::string v;
    EXPECT_EQ(0, sim_read_file("/sys/devices/platform/board_ctl/mcu_status", &v));
    EXPECT_EQ("board_ctl\n", v);
    platform_driver_unregister(&drv);
    EXPECT_FALSE(sim_path_exists("/sys/devices/platform/board_ctl/mcu_status"));

    // A device registered by code gets its directory, which goes with it;
    // failures a test injects are left to the code under test.
    sim_fail_alloc_after(0);
    // The registration must succeed with an allocation failure armed, which shows that the layer's
    // own allocations do not use up failures meant for the code under test. The failure is cleared
    // straight after, so that it cannot hit a later call.
    struct platform_device *pdev = platform_device_register_simple("simple", 3, NULL, 0);
    sim_fail_alloc_clear();
    ASSERT_NE(nullptr, pdev);
    EXPECT_TRUE(sim_path_exists("/sys/devices/platform/simple.3"));
    platform_device_unregister(pdev);
    EXPECT_FALSE(sim_path_exists("/sys/devices/platform/simple.3"));
    EXPECT_EQ(0, g_bugs.load());
}

// Resources come from the device's own array, one entry per "reg" region in
// the parent's cell counts, so two resources of one device stay apart.
struct res_case {
    const char *name;
    const char *board;
    std::vector<std::pair<u64, u64>> mem;  // start, size
    // May be empty, in which case no interrupt is looked up for the case.
    std::vector<u64> irqs;
};
TEST_F(BusTest, PlatformResourcesComeFromTheDevicesOwnArray)
{
    // With two-by-two cells a region takes four cells, high half first: <0 0x10000000 0 0x1000> is
    // start 0x10000000, size 0x1000. With one-by-one cells a region takes two. The eight cells of
    // the first case and the four of the second therefore both describe two regions.
    const res_case cases[] = {
        {"default two-by-two cells",
         "/dev@10000000\n  compatible = \"vendor,res\"\n  reg = <0 0x10000000 0 0x1000 0 0x10002000 0 0x100>\n"
         "  interrupts = <33 34>\n",
         {{0x10000000, 0x1000}, {0x10002000, 0x100}}, {33, 34}},
        {"one address cell, one size cell",
         "/bus\n  #address-cells = <1>\n  #size-cells = <1>\n"
         "/bus/dev@20000000\n  compatible = \"vendor,res\"\n  reg = <0x20000000 0x40 0x20001000 0x80>\n",
         {{0x20000000, 0x40}, {0x20001000, 0x80}}, {}},
        {"no reg", "/dev\n  compatible = \"vendor,res\"\n", {}, {}},
    };
    for (const auto &c : cases) {
        // The cases use the same compatible string, so the previous board has to go before the
        // lookup by that string can find this one's node.
        sim_reset();
        ASSERT_EQ(0, sim_of_load_string(c.board)) << c.name;
        struct device_node *np = of_find_compatible_node(NULL, NULL, "vendor,res");
        ASSERT_NE(nullptr, np) << c.name;
        struct platform_device *pdev = of_find_device_by_node(np);
        ASSERT_NE(nullptr, pdev) << c.name;
        // All pointers are collected before any is checked. If lookups shared one result buffer,
        // the second would overwrite the first, and got[0] would then show the second region's
        // start.
        std::vector<struct resource *> got;
        for (unsigned i = 0; i < c.mem.size(); i++)
            got.push_back(platform_get_resource(pdev, IORESOURCE_MEM, i));
        for (unsigned i = 0; i < c.mem.size(); i++) {
            ASSERT_NE(nullptr, got[i]) << c.name << " " << i;
            EXPECT_EQ(c.mem[i].first, got[i]->start) << c.name << " " << i;
            EXPECT_EQ(c.mem[i].second, resource_size(got[i])) << c.name << " " << i;
        }
        // One index past the last region must give null. For the case without "reg" this is index
        // 0.
        EXPECT_EQ(nullptr, platform_get_resource(pdev, IORESOURCE_MEM, (unsigned)c.mem.size())) << c.name;
        for (unsigned i = 0; i < c.irqs.size(); i++) {
            struct resource *r = platform_get_resource(pdev, IORESOURCE_IRQ, i);
            ASSERT_NE(nullptr, r) << c.name;
            EXPECT_EQ(c.irqs[i], r->start) << c.name;
        }
    }
}

TEST_F(BusTest, RegisterAccessLogIsABoundedRing)
{
    struct hw_regbank *bank = hw_regbank_create("ring", 0x30000000, 0x100);
    ASSERT_NE(nullptr, bank);
    hw_regbank_log_set_limit(bank, 8);
    void __iomem *base = ioremap(0x30000000, 0x100);
    ASSERT_NE(nullptr, base);
    // Twenty writes into a ring of eight drop the oldest twelve, values 0 to 11. Entry 0 is then
    // value 12 and entry 7 is value 19: entries are numbered from the oldest one kept, not from a
    // slot in the ring.
    for (u32 i = 0; i < 20; i++)
        writel(i, (u8 __iomem *)base + 4 * (i % 4));
    EXPECT_EQ(8u, hw_regbank_log_count(bank));
    EXPECT_EQ(12u, hw_regbank_log_dropped(bank));
    EXPECT_EQ(12u, hw_regbank_log_entry(bank, 0).value);  // the oldest kept
    EXPECT_EQ(19u, hw_regbank_log_entry(bank, 7).value);
    hw_regbank_log_clear(bank);
    EXPECT_EQ(0u, hw_regbank_log_dropped(bank));
    iounmap(base);
}

// The bulk copies against the same accesses made with readb and writeb:
// what lands in the bank, what the caller gets back, the access log and the
// faults of bytes outside every mapping must be the same.
enum class io_op { to, from, set };
enum class bank_kind { plain, byte_hooks, bulk_hooks, absent };

// What one run_io call leaves behind, in a form that two runs can be compared by. The received
// bytes stay zero for the write operations.
struct io_result {
    std::vector<u8> got;   // what memcpy_fromio gave
    std::vector<u8> bank;  // the bank's bytes afterwards
    std::vector<hw_access> log;
    uint64_t dropped = 0;
    int bugs = 0;
    int hook_calls = 0;
};

std::atomic<int> g_hook_calls{0};
// Changes the low byte on the way out, so a copy that read the storage directly would return
// different data: a stored 0x01 reads as 0x5b. The value starts at zero because only w bytes are
// filled in.
uint64_t hook_read(hw_regbank *b, uint64_t off, unsigned w, void *)
{
    g_hook_calls++;
    uint64_t v = 0;
    memcpy(&v, hw_regbank_storage(b) + off, w);
    return v ^ 0x5a;  // a model's own view of its bytes
}
// Uses a different mask from the read hook, so bytes that bypassed it show up in the bank: writing
// 0xc0 stores 0x65.
void hook_write(hw_regbank *b, uint64_t off, uint64_t v, unsigned w, void *)
{
    g_hook_calls++;
    v ^= 0xa5;
    memcpy(hw_regbank_storage(b) + off, &v, w);
}
// Goes through the byte hook so that both give the same data, then corrects the counter to one
// call per run: for 33 bytes, 33 added and 32 taken off.
void hook_read_bytes(hw_regbank *b, uint64_t off, uint8_t *dst, size_t n, void *ctx)
{
    for (size_t i = 0; i < n; i++)
        dst[i] = (u8)hook_read(b, off + i, 1, ctx);
    g_hook_calls -= (int)n - 1;
}
void hook_write_bytes(hw_regbank *b, uint64_t off, const uint8_t *src, size_t n, void *ctx)
{
    for (size_t i = 0; i < n; i++)
        hook_write(b, off + i, src[i], 1, ctx);
    g_hook_calls -= (int)n - 1;
}

// One operation on a fresh 0x100-byte bank of which 0x80 bytes from 0x40 on
// are mapped; `at` is relative to the mapping, `unmapped` aims at memory
// no mapping covers.
io_result run_io(bool bulk, io_op op, bank_kind kind, long at, size_t n, bool unmapped, size_t log_limit)
{
    io_result r;
    struct hw_regbank *bank = hw_regbank_create("bulk", 0x31000000, 0x100);
    EXPECT_NE(nullptr, bank);
    if (!bank)
        return r;
    // Multiplying by 7 gives each of the 256 offsets a different byte, so a copy from the wrong
    // offset is noticed. The bank is filled through its storage, before the hooks are set.
    for (unsigned i = 0; i < 0x100; i++)
        hw_regbank_storage(bank)[i] = (u8)(i * 7 + 1);
    if (kind == bank_kind::byte_hooks || kind == bank_kind::bulk_hooks)
        hw_regbank_set_hooks(bank, hook_read, hook_write, nullptr);
    if (kind == bank_kind::bulk_hooks)
        hw_regbank_set_bytes_hooks(bank, hook_read_bytes, hook_write_bytes);
    hw_regbank_set_present(bank, kind != bank_kind::absent);
    hw_regbank_log_set_limit(bank, log_limit);
    hw_regbank_log_clear(bank);
    // The mapping starts 0x40 into the bank, so an `at` of -4 is bank offset 0x3c: a byte the bank
    // has but the mapping does not cover.
    u8 *base = (u8 *)ioremap(0x31000040, 0x80);
    EXPECT_NE(nullptr, base);
    static u8 elsewhere[0x200];
    // Real memory that was never mapped for I/O. The 0x40 in front keeps a small negative `at`
    // inside the array.
    u8 *addr = unmapped ? elsewhere + 0x40 + at : base + at;
    std::vector<u8> src(n);
    for (size_t i = 0; i < n; i++)
        src[i] = (u8)(0xc0 + i);
    r.got.assign(n, 0);
    // The bug count is cumulative, so the result is the difference across the operation. The hook
    // counter is simply reset.
    int bugs0 = simtest::g_bugs;
    g_hook_calls = 0;
    if (bulk) {
        if (op == io_op::to)
            memcpy_toio(addr, src.data(), n);
        else if (op == io_op::from)
            memcpy_fromio(r.got.data(), addr, n);
        else
            memset_io(addr, 0x3c, n);
    } else {
        for (size_t i = 0; i < n; i++) {
            if (op == io_op::to)
                writeb(src[i], addr + i);
            else if (op == io_op::from)
                r.got[i] = readb(addr + i);
            else
                writeb(0x3c, addr + i);
        }
    }
    r.bugs = simtest::g_bugs - bugs0;
    r.hook_calls = g_hook_calls;
    // Read from the storage directly, which passes no hook and adds nothing to the log that is
    // copied next.
    r.bank.assign(hw_regbank_storage(bank), hw_regbank_storage(bank) + 0x100);
    for (size_t i = 0; i < hw_regbank_log_count(bank); i++)
        r.log.push_back(hw_regbank_log_entry(bank, i));
    r.dropped = hw_regbank_log_dropped(bank);
    iounmap(base);
    hw_regbank_destroy(bank);
    return r;
}

TEST_F(BusTest, BulkIoCopiesMatchTheirByteAccesses)
{
    struct io_case {
        const char *name;
        io_op op;
        bank_kind kind;
        long at;
        size_t n;
        bool unmapped;
        size_t log_limit;
    };
    const io_case cases[] = {
        {"to", io_op::to, bank_kind::plain, 3, 61, false, 4096},
        {"from", io_op::from, bank_kind::plain, 0, 0x80, false, 4096},
        {"set", io_op::set, bank_kind::plain, 17, 9, false, 4096},
        {"to through byte hooks", io_op::to, bank_kind::byte_hooks, 5, 40, false, 4096},
        {"from through byte hooks", io_op::from, bank_kind::byte_hooks, 5, 40, false, 4096},
        {"set through byte hooks", io_op::set, bank_kind::byte_hooks, 1, 7, false, 4096},
        {"to through bulk hooks", io_op::to, bank_kind::bulk_hooks, 2, 33, false, 4096},
        {"from through bulk hooks", io_op::from, bank_kind::bulk_hooks, 2, 33, false, 4096},
        {"to an absent device", io_op::to, bank_kind::absent, 0, 16, false, 4096},
        {"from an absent device", io_op::from, bank_kind::absent, 0, 16, false, 4096},
        {"longer than the log ring", io_op::to, bank_kind::plain, 0, 0x80, false, 10},
        {"from, longer than the log ring", io_op::from, bank_kind::byte_hooks, 0, 0x80, false, 10},
        {"to past the mapping's end", io_op::to, bank_kind::plain, 0x70, 0x20, false, 4096},
        {"from past the mapping's end", io_op::from, bank_kind::plain, 0x78, 0x10, false, 4096},
        {"set from before the mapping", io_op::set, bank_kind::plain, -4, 8, false, 4096},
        {"from unmapped memory", io_op::from, bank_kind::plain, 0, 12, true, 4096},
        {"to unmapped memory", io_op::to, bank_kind::plain, 0, 12, true, 4096},
        {"nothing", io_op::from, bank_kind::plain, 0, 0, false, 4096},
    };
    for (const auto &c : cases) {
        // The byte-by-byte run is the reference, and the bulk run gets identical arguments.
        io_result bytes = run_io(false, c.op, c.kind, c.at, c.n, c.unmapped, c.log_limit);
        io_result bulk = run_io(true, c.op, c.kind, c.at, c.n, c.unmapped, c.log_limit);
        EXPECT_EQ(bytes.got, bulk.got) << c.name;
        EXPECT_EQ(bytes.bank, bulk.bank) << c.name;
        EXPECT_EQ(bytes.bugs, bulk.bugs) << c.name;
        EXPECT_EQ(bytes.dropped, bulk.dropped) << c.name;
        // Must stop the test on a mismatch, because the loop below indexes both logs with one
        // counter.
        ASSERT_EQ(bytes.log.size(), bulk.log.size()) << c.name;
        for (size_t i = 0; i < bytes.log.size(); i++) {
            const hw_access &a = bytes.log[i], &b = bulk.log[i];
            EXPECT_TRUE(a.write == b.write && a.offset == b.offset && a.value == b.value && a.width == b.width)
                << c.name << " entry " << i;
        }
        // A bank without bulk hooks sees every byte through its byte hook;
        // one with them sees the run once.
        if (c.kind == bank_kind::byte_hooks) {
            EXPECT_EQ(bytes.hook_calls, bulk.hook_calls) << c.name;
        }
        if (c.kind == bank_kind::bulk_hooks) {
            EXPECT_EQ(1, bulk.hook_calls) << c.name;
        }
    }
    // The faults are those of the bytes outside the mapping: 16 past its
    // end, 4 before its start, every byte of unmapped memory.
    EXPECT_EQ(16, run_io(true, io_op::to, bank_kind::plain, 0x70, 0x20, false, 4096).bugs);
    EXPECT_EQ(4, run_io(true, io_op::set, bank_kind::plain, -4, 8, false, 4096).bugs);
    io_result wild = run_io(true, io_op::from, bank_kind::plain, 0, 12, true, 4096);
    EXPECT_EQ(12, wild.bugs);
    // The buffer was filled with zeros beforehand, so 0xff shows that the read stored a value for
    // each unmapped byte instead of skipping it.
    EXPECT_EQ(std::vector<u8>(12, 0xff), wild.got);
    EXPECT_TRUE(wild.log.empty());
}

}  // namespace
