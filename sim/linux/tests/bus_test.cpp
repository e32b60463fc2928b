// The SPI driver core over the sim/hw bus model.
#include <gtest/gtest.h>

#include <atomic>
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

class BusTest : public simtest::KernelTest {};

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
    int fail = 0;
};
probe_log g_log;
ssize_t status_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sysfs_emit(buf, "%s\n", dev_name(dev));
}
DEVICE_ATTR(mcu_status, 0444, status_show, NULL);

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
const struct of_device_id mcu_of[] = {{"", "", "vendor,spi_mcu", NULL}, {}};
const struct acpi_device_id mcu_acpi[] = {{"SPSM0000", 0, 0, 0}, {}};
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
    EXPECT_EQ((std::vector<std::string>{"spi1.0", "spi1.2"}), g_log.probed);
    std::string v;
    EXPECT_EQ(0, sim_read_file("/sys/devices/spi1/spi1.0/mcu_status", &v));
    EXPECT_EQ("spi1.0\n", v);
    EXPECT_EQ(-EBUSY, spi_register_driver(&g_mcu_driver));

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
    EXPECT_EQ("spi1.1", g_log.probed.back());
    EXPECT_EQ(nullptr, spi_new_device(c, &info));  // chip select in use
    info.chip_select = 9;
    EXPECT_EQ(nullptr, spi_new_device(c, &info));  // beyond num-cs
    EXPECT_TRUE(sim_printk_contains("chipselect 1 already in use"));
    put_device(&c->dev);

    spi_unregister_driver(&g_mcu_driver);
    EXPECT_EQ(3U, g_log.removed.size());
    EXPECT_FALSE(sim_path_exists("/sys/devices/spi1/spi1.0/mcu_status"));
    spi_unregister_device(extra);
    EXPECT_FALSE(sim_path_exists("/sys/devices/spi1/spi1.1"));

    // A failing probe leaves the device unbound with the driver core's line.
    g_log = probe_log();
    g_log.fail = -ENOMEM;
    ASSERT_EQ(0, spi_register_driver(&g_mcu_driver));
    EXPECT_TRUE(sim_printk_contains("spi_smbus: probe of spi1.0 failed with error -12"));
    spi_unregister_driver(&g_mcu_driver);
    EXPECT_TRUE(g_log.removed.empty());
}

struct spi_device *bind_one(struct spi_driver *drv)
{
    static struct spi_device *found;
    found = nullptr;
    drv->probe = [](struct spi_device *spi) -> int {
        if (spi->chip_select == 0)
            found = spi;
        return 0;
    };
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
    hw_spi_queue_rx(bus, 0, answer, sizeof(answer));
    u8 tx[2] = {0x11, 0x22}, rx[2] = {}, rx2[2] = {};
    struct spi_transfer x[2] = {};
    x[0].tx_buf = tx;
    x[0].rx_buf = rx;
    x[0].len = 2;
    x[1].rx_buf = rx2;
    x[1].len = 2;
    x[1].speed_hz = 250000;
    struct spi_message m;
    spi_message_init_with_transfers(&m, x, 2);
    EXPECT_EQ(0, spi_sync(spi, &m));
    EXPECT_EQ(0, m.status);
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
    EXPECT_EQ(-ENOMEM, spi_write_then_read(spi, big.data(), 100, back.data(), 60));

    // Bad messages.
    struct spi_message empty;
    spi_message_init(&empty);
    EXPECT_EQ(-EINVAL, spi_sync(spi, &empty));
    struct spi_transfer odd = {};
    odd.tx_buf = tx;
    odd.len = 3;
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
    m.complete = [](void *c) { complete((struct completion *)c); };
    m.context = &done;
    // Queued from atomic context; runs when the work does.
    DEFINE_SPINLOCK(lock);
    spin_lock(&lock);
    EXPECT_EQ(0, spi_async(spi, &m));
    spin_unlock(&lock);
    EXPECT_FALSE(completion_done(&done));
    sim_run_pending();
    EXPECT_TRUE(completion_done(&done));
    EXPECT_EQ(0, m.status);
    EXPECT_EQ(0x42, rx);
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
    std::vector<u64> irqs;
};
TEST_F(BusTest, PlatformResourcesComeFromTheDevicesOwnArray)
{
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
        sim_reset();
        ASSERT_EQ(0, sim_of_load_string(c.board)) << c.name;
        struct device_node *np = of_find_compatible_node(NULL, NULL, "vendor,res");
        ASSERT_NE(nullptr, np) << c.name;
        struct platform_device *pdev = of_find_device_by_node(np);
        ASSERT_NE(nullptr, pdev) << c.name;
        std::vector<struct resource *> got;
        for (unsigned i = 0; i < c.mem.size(); i++)
            got.push_back(platform_get_resource(pdev, IORESOURCE_MEM, i));
        for (unsigned i = 0; i < c.mem.size(); i++) {
            ASSERT_NE(nullptr, got[i]) << c.name << " " << i;
            EXPECT_EQ(c.mem[i].first, got[i]->start) << c.name << " " << i;
            EXPECT_EQ(c.mem[i].second, resource_size(got[i])) << c.name << " " << i;
        }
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

}  // namespace
