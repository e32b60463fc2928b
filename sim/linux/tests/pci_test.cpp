// The PCI bus and the DMA API: a test driver module on a copy-engine
// model, configuration space, interrupts, DMA views and their faults,
// SR-IOV, removal and hot-unplug.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel_fixture.h"
#include "sim_wait.h"

#include <sim/kernel.h>
#include <sim/pci.h>

#include <linux/dma-buf.h>
#include <linux/dma-mapping.h>
#include <linux/scatterlist.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <linux/interrupt.h>
#include <linux/completion.h>
#include <linux/kthread.h>
#include <linux/workqueue.h>
#include <linux/kallsyms.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/pci.h>
#include <linux/platform_device.h>

#include <hw/dma.h>
#include <hw/pci.h>
#include <hw/regbank.h>

#include "simtest_pci.h"

namespace {

using simtest::g_bugs;

// The tests check against these numbers, such as 8 MSI-X and 4 MSI vectors, 4 VFs and 0x1000 bytes
// of BAR per VF, so a change here has to be carried into their tables.
hw_pci_desc engine_desc()
{
    hw_pci_desc d{};
    d.name = "engine";
    d.vendor = SIMTEST_PCI_VENDOR;
    d.device = SIMTEST_PCI_PF;
    d.subvendor = 0x1d7a;
    d.subdevice = 0x0100;
    d.class_code = 0x120000;
    d.revision = 3;
    // A 64-bit BAR takes two slots, so slot 1 stays empty and the next BAR is number 2.
    d.bars[0] = {0x1000, HW_PCI_BAR_MEM | HW_PCI_BAR_64};
    d.bars[2] = {0x100000, HW_PCI_BAR_MEM | HW_PCI_BAR_64 | HW_PCI_BAR_PREFETCH};
    d.irq_pin = 1;
    d.msi_vectors = 4;
    d.msix_vectors = 8;
    d.msix_bar = 0;
    // Eight table entries of 16 bytes end at 0x880, clear of the pending bits at 0xc00 and of the
    // engine's registers, which lie below 0x28.
    d.msix_table_offset = 0x800;
    d.msix_pba_offset = 0xc00;
    d.sriov.total_vfs = 4;
    d.sriov.vf_device = SIMTEST_PCI_VF;
    d.sriov.first_vf_offset = 1;
    d.sriov.vf_stride = 1;
    d.sriov.bars[0] = {0x1000, HW_PCI_BAR_MEM | HW_PCI_BAR_64};
    d.sriov.vf_msix_vectors = 2;
    return d;
}

// The copy engine behind BAR 0: the doorbell only records the request; run()
// does the work through the DMA port and raises MSI-X vector 0, as the
// device's own thread would.
struct engine {
    hw_pci_dev *hw;
    int doorbells = 0;
    // Stores the value itself, so that run() can read the registers back, and takes any width but
    // 8 as a 32-bit write. ctx is the engine given to wire().
    static void on_write(hw_regbank *bank, uint64_t off, uint64_t v, unsigned width, void *ctx)
    {
        if (width == 8)
            hw_regbank_poke64(bank, off, v);
        else
            hw_regbank_poke32(bank, off, (uint32_t)v);
        if (off == SIMTEST_PCI_REG_DOORBELL)
            static_cast<engine *>(ctx)->doorbells++;
    }
    explicit engine(hw_pci_dev *h) : hw(h) { wire(hw, 0x5e5e0001, this); }
    // The bank keeps the engine's address for its hook, so the engine must not move or go away
    // while the driver can still write registers.
    static void wire(hw_pci_dev *h, uint32_t id, engine *e)
    {
        hw_regbank *bank = hw_pci_bar_bank(h, 0);
        hw_regbank_poke32(bank, SIMTEST_PCI_REG_ID, id);
        hw_regbank_set_hooks(bank, nullptr, on_write, e);
    }
    // 0, or the first DMA error.
    int run()
    {
        hw_regbank *bank = hw_pci_bar_bank(hw, 0);
        hw_dma_port *port = hw_pci_dma_port(hw);
        uint64_t src = hw_regbank_peek64(bank, SIMTEST_PCI_REG_SRC), dst = hw_regbank_peek64(bank, SIMTEST_PCI_REG_DST);
        uint64_t status = hw_regbank_peek64(bank, SIMTEST_PCI_REG_STATUS_ADDR);
        uint32_t len = hw_regbank_peek32(bank, SIMTEST_PCI_REG_LEN);
        std::vector<uint8_t> buf(len);
        // A failure here or in the steps below returns before the interrupt is raised, so a broken
        // copy is not announced to the driver.
        int rc = hw_dma_read(port, src, buf.data(), len);
        if (rc)
            return rc;
        // Wraps at the top of the range: 255 becomes 0.
        for (auto &b : buf)
            b++;
        if ((rc = hw_dma_write(port, dst, buf.data(), len)))
            return rc;
        // The count goes out after the data and before the interrupt, so a driver that wakes on
        // vector 0 finds both in place. It is read first because the driver's block holds the
        // running total.
        uint32_t done = 0;
        if ((rc = hw_dma_read(port, status, &done, 4)))
            return rc;
        done++;
        if ((rc = hw_dma_write(port, status, &done, 4)))
            return rc;
        // hw_pci_raise gives a positive number when a handler took the interrupt; a pended one (0)
        // counts as a failure here.
        return hw_pci_raise(hw, 0) > 0 ? 0 : -EIO;
    }
};

// Looks a module export up by name and gives null if there is none. The reference is dropped at
// once so that tests can unload the module, which makes the pointer good only until then.
template <class F>
F *ksym(const char *name)
{
    auto *p = reinterpret_cast<F *>(__symbol_get(name));
    if (p)
        __symbol_put(name);
    return p;
}

class PciTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        desc_ = engine_desc();
        hw_ = hw_pci_dev_create(&desc_);
        ASSERT_NE(nullptr, hw_);
    }
    // Enumerates the model with the test driver loaded.
    void with_driver()
    {
        // The driver goes in first, so that sim_pci_add finds it and probes the device straight
        // away. The test reaches the module's functions through looked-up pointers.
        ASSERT_EQ(0, sim_module_load("simtest_pci"));
        stats_ = ksym<struct simtest_pci_stats>("simtest_pci_stats");
        start_ = ksym<decltype(simtest_pci_start)>("simtest_pci_start");
        finish_ = ksym<decltype(simtest_pci_finish)>("simtest_pci_finish");
        ASSERT_TRUE(stats_ && start_ && finish_);
        pdev_ = sim_pci_add(hw_);
        ASSERT_NE(nullptr, pdev_);
    }
    hw_pci_desc desc_{};
    hw_pci_dev *hw_ = nullptr;
    pci_dev *pdev_ = nullptr;
    struct simtest_pci_stats *stats_ = nullptr;
    decltype(&simtest_pci_start) start_ = nullptr;
    decltype(&simtest_pci_finish) finish_ = nullptr;
};

// Follows one device from probe through two copies to unplug. The engine has no thread: the test
// calls run() between start_ and finish_, so the steps happen in a known order.
TEST_F(PciTest, DriverBindsMapsTakesMsixDmasAndUnbindsOnHotUnplug)
{
    with_driver();
    engine eng(hw_);
    ASSERT_EQ(1, stats_->probed);
    EXPECT_STREQ("0000:01:00.0", pci_name(pdev_));
    EXPECT_TRUE(pdev_->msix_enabled);
    EXPECT_TRUE(hw_pci_bus_master(hw_));
    EXPECT_EQ(1, hw_regbank_map_count(hw_pci_bar_bank(hw_, 0)));

    // 3000 bytes run through all 256 values more than eleven times, including 255, where the
    // engine's increment wraps.
    std::vector<uint8_t> src(3000), dst(3000, 0);
    for (size_t i = 0; i < src.size(); i++)
        src[i] = (uint8_t)i;
    for (int round = 1; round <= 2; round++) {
        ASSERT_EQ(0, start_(pdev_, src.data(), dst.data(), src.size()));
        // Bus addresses are the layer's own, not the buffers' CPU addresses.
        hw_regbank *bank = hw_pci_bar_bank(hw_, 0);
        EXPECT_NE((uint64_t)(uintptr_t)src.data(), hw_regbank_peek64(bank, SIMTEST_PCI_REG_SRC));
        EXPECT_NE(0u, hw_regbank_peek64(bank, SIMTEST_PCI_REG_STATUS_ADDR));
        ASSERT_EQ(0, eng.run());
        // The status count is cumulative, so the second round reports 2. dst may be compared only
        // after this call, which unmaps it.
        EXPECT_EQ(round, finish_(pdev_));
        for (size_t i = 0; i < src.size(); i++)
            ASSERT_EQ((uint8_t)(src[i] + 1), dst[i]) << i;
    }
    EXPECT_EQ(2, stats_->irqs);
    EXPECT_EQ(1u, sim_dma_mapping_count(&pdev_->dev));  // the status block only

    // This reference keeps the pci_dev readable after the unplug has removed the device.
    pci_dev *held = pci_dev_get(pdev_);
    sim_pci_hot_unplug(pdev_);
    EXPECT_EQ(1, stats_->removed);
    EXPECT_EQ(0xffffffffu, stats_->last_id);  // remove's MMIO read of a device that is gone
    EXPECT_FALSE(pci_device_is_present(held));
    u16 vendor = 0;
    EXPECT_EQ(PCIBIOS_DEVICE_NOT_FOUND, pci_read_config_word(held, PCI_VENDOR_ID, &vendor));
    EXPECT_EQ(0xffff, vendor);
    pci_dev_put(held);
    EXPECT_EQ(0, hw_regbank_map_count(hw_pci_bar_bank(hw_, 0)));
    EXPECT_EQ(-ENODEV, hw_pci_raise(hw_, 0));
    EXPECT_EQ(nullptr, sim_pci_find(hw_));
    EXPECT_EQ(0, g_bugs.load());
}

// After an unload the device is still on the bus, so pdev_ stays readable. stats_ points into the
// unloaded module and must not be read after that step.
TEST_F(PciTest, DriverUnloadRunsRemove)
{
    with_driver();
    ASSERT_EQ(1, stats_->probed);
    EXPECT_EQ(0, sim_module_unload("simtest_pci"));
    EXPECT_EQ(nullptr, pdev_->driver);
    EXPECT_EQ(0, hw_regbank_map_count(hw_pci_bar_bank(hw_, 0)));
    EXPECT_FALSE(pdev_->msix_enabled);
    EXPECT_FALSE(hw_pci_bus_master(hw_));
    EXPECT_EQ(0u, sim_dma_mapping_count(&pdev_->dev));
    EXPECT_EQ(0, g_bugs.load());
}

TEST_F(PciTest, ConfigSpaceAndResourcesFollowTheFixture)
{
    // No driver module is loaded here, so the test acts as the driver and the device starts
    // disabled.
    pci_dev *pdev = sim_pci_add(hw_);
    ASSERT_NE(nullptr, pdev);
    EXPECT_EQ(SIMTEST_PCI_VENDOR, pdev->vendor);
    EXPECT_EQ(SIMTEST_PCI_PF, pdev->device);
    EXPECT_EQ(0x0100, pdev->subsystem_device);
    EXPECT_EQ(0x120000u, pdev->class_);
    EXPECT_EQ(3, pdev->revision);
    EXPECT_TRUE(pdev->is_physfn);

    // BAR 1 is the upper half of the 64-bit BAR 0 and reports length 0. The SR-IOV resource spans
    // all VFs: 4 times 0x1000 bytes.
    struct {
        int bar;
        uint64_t len;
        unsigned long flags;
    } bars[] = {
        {0, 0x1000, IORESOURCE_MEM | IORESOURCE_MEM_64},
        {1, 0, 0},
        {2, 0x100000, IORESOURCE_MEM | IORESOURCE_MEM_64 | IORESOURCE_PREFETCH},
        {PCI_IOV_RESOURCES, 4 * 0x1000, IORESOURCE_MEM | IORESOURCE_MEM_64},
    };
    for (auto &b : bars) {
        EXPECT_EQ(b.len, pci_resource_len(pdev, b.bar)) << b.bar;
        EXPECT_EQ(b.flags, pci_resource_flags(pdev, b.bar)) << b.bar;
    }
    EXPECT_EQ(hw_pci_bar_address(hw_, 2), pci_resource_start(pdev, 2));

    // 0 means the capability was not found; the power-management and error-reporting ones are
    // expected to be absent.
    struct {
        int cap;
        bool ext;
        int want;
    } caps[] = {
        {PCI_CAP_ID_EXP, false, HW_PCI_CAP_EXP_OFFSET},   {PCI_CAP_ID_MSI, false, HW_PCI_CAP_MSI_OFFSET},
        {PCI_CAP_ID_MSIX, false, HW_PCI_CAP_MSIX_OFFSET}, {PCI_CAP_ID_PM, false, 0},
        {PCI_EXT_CAP_ID_SRIOV, true, HW_PCI_EXT_SRIOV_OFFSET}, {PCI_EXT_CAP_ID_ERR, true, 0},
    };
    for (auto &c : caps)
        EXPECT_EQ(c.want, c.ext ? pci_find_ext_capability(pdev, c.cap) : pci_find_capability(pdev, c.cap)) << c.cap;
    EXPECT_EQ(8, pci_msix_vec_count(pdev));
    EXPECT_EQ(4, pci_msi_vec_count(pdev));
    EXPECT_EQ(4, pci_sriov_get_totalvfs(pdev));

    // Read-only registers keep their value; misaligned or out-of-range
    // accesses are refused.
    EXPECT_EQ(PCIBIOS_SUCCESSFUL, pci_write_config_word(pdev, PCI_VENDOR_ID, 0x1234));
    u16 v = 0;
    pci_read_config_word(pdev, PCI_VENDOR_ID, &v);
    EXPECT_EQ(SIMTEST_PCI_VENDOR, v);
    // A word at offset 1 is misaligned; in the next check 4096 is the first offset past the 4 KiB
    // configuration space.
    EXPECT_EQ(PCIBIOS_BAD_REGISTER_NUMBER, pci_read_config_word(pdev, 1, &v));
    u32 d = 0;
    EXPECT_EQ(PCIBIOS_BAD_REGISTER_NUMBER, pci_read_config_dword(pdev, 4096, &d));
    EXPECT_EQ(-ENODEV, pcibios_err_to_errno(PCIBIOS_DEVICE_NOT_FOUND));

    // Registers decode only once the device is enabled.
    void __iomem *regs = pci_iomap(pdev, 0, 0x100);
    ASSERT_NE(nullptr, regs);
    // Written from the device's side, which works while the driver's view through regs still reads
    // all ones. The same mapping gives the value after pci_enable_device.
    hw_regbank_poke32(hw_pci_bar_bank(hw_, 0), 0, 0xabcd);
    EXPECT_EQ(0xffffffffu, readl(regs));
    ASSERT_EQ(0, pci_enable_device(pdev));
    EXPECT_EQ(0xabcdu, readl(regs));
    EXPECT_EQ(0, pci_request_regions(pdev, "t"));
    EXPECT_EQ(-EBUSY, pci_request_region(pdev, 0, "again"));
    pci_release_regions(pdev);
    pci_iounmap(pdev, regs);
    pci_disable_device(pdev);

    std::string s;
    ASSERT_EQ(0, sim_read_file("/sys/devices/pci0000:00/0000:01:00.0/vendor", &s));
    EXPECT_EQ("0x1d7a\n", s);
    ASSERT_EQ(0, sim_read_file("/sys/devices/pci0000:00/0000:01:00.0/class", &s));
    EXPECT_EQ("0x120000\n", s);
}

TEST_F(PciTest, VectorsAreAllocatedByKindAndMaskedOnesPend)
{
    pci_dev *pdev = sim_pci_add(hw_);
    ASSERT_NE(nullptr, pdev);
    ASSERT_EQ(0, pci_enable_device(pdev));
    // The count is the lesser of max and what the device has: 16 asked for gives 8 with MSI-X or 4
    // with MSI, and MSI-X is chosen when both are allowed. A legacy interrupt is one vector, so it
    // cannot meet a minimum of 9. A minimum above the maximum is invalid.
    struct {
        unsigned min, max, flags;
        int want;
        bool msix, msi;
    } cases[] = {
        {1, 16, PCI_IRQ_MSIX | PCI_IRQ_MSI, 8, true, false},
        {1, 16, PCI_IRQ_MSI, 4, false, true},
        {9, 16, PCI_IRQ_MSIX, -ENOSPC, false, false},
        {9, 16, PCI_IRQ_MSIX | PCI_IRQ_LEGACY, -ENOSPC, false, false},
        {1, 1, PCI_IRQ_LEGACY, 1, false, false},
        {2, 1, PCI_IRQ_ALL_TYPES, -EINVAL, false, false},
    };
    for (auto &c : cases) {
        EXPECT_EQ(c.want, pci_alloc_irq_vectors(pdev, c.min, c.max, c.flags)) << c.min << " " << c.flags;
        EXPECT_EQ(c.msix, (bool)pdev->msix_enabled);
        EXPECT_EQ(c.msi, (bool)pdev->msi_enabled);
        pci_free_irq_vectors(pdev);
    }

    // Three of the eight vectors, so the valid indexes are 0 to 2 and table entry 7 stays unused.
    ASSERT_EQ(3, pci_alloc_irq_vectors(pdev, 3, 3, PCI_IRQ_MSIX));
    EXPECT_EQ(-EINVAL, pci_irq_vector(pdev, 3));
    // Static because the handler is a lambda without captures, which it has to be to convert to a
    // plain function pointer. The vector's index travels in the data pointer.
    static std::atomic<int> hits[3];
    for (auto &h : hits)
        h = 0;
    auto handler = [](int, void *data) -> irqreturn_t {
        hits[(intptr_t)data]++;
        return IRQ_HANDLED;
    };
    for (intptr_t i = 0; i < 3; i++)
        ASSERT_EQ(0, request_irq((unsigned)pci_irq_vector(pdev, (unsigned)i), handler, 0, "t", (void *)i));
    // 1 means a handler has run before the call returned, so the count can be checked without
    // waiting.
    EXPECT_EQ(1, hw_pci_raise(hw_, 2));
    EXPECT_EQ(1, hits[2].load());
    EXPECT_EQ(-EINVAL, hw_pci_raise(hw_, 7));  // a table entry the driver did not take

    // A vector the driver disabled pends until it is enabled again.
    unsigned irq1 = (unsigned)pci_irq_vector(pdev, 1);
    disable_irq(irq1);
    EXPECT_EQ(0, hw_pci_raise(hw_, 1));
    EXPECT_EQ(0, hits[1].load());
    enable_irq(irq1);
    sim_run_pending();
    EXPECT_EQ(1, hits[1].load());

    // So does every vector while the function is masked.
    int pos = pdev->msix_cap;
    u16 ctrl = 0;
    // ctrl keeps the register without the mask bit, so writing it back unmasks the function. The
    // pended interrupt is expected to arrive within that write, with no sim_run_pending.
    pci_read_config_word(pdev, pos + PCI_MSIX_FLAGS, &ctrl);
    pci_write_config_word(pdev, pos + PCI_MSIX_FLAGS, ctrl | PCI_MSIX_FLAGS_MASKALL);
    EXPECT_EQ(0, hw_pci_raise(hw_, 0));
    EXPECT_EQ(0, hits[0].load());
    pci_write_config_word(pdev, pos + PCI_MSIX_FLAGS, ctrl);
    EXPECT_EQ(1, hits[0].load());

    // Freeing vectors under a handler is a bug.
    pci_free_irq_vectors(pdev);
    EXPECT_EQ(1, g_bugs.load());
    // The vectors are already freed, so their numbers are worked out from irq1 instead of being
    // asked for. They are consecutive and irq1 belongs to vector 1, so irq1 - 1 is vector 0. The
    // data pointer must match the one given to request_irq.
    for (intptr_t i = 0; i < 3; i++)
        free_irq(irq1 - 1 + (unsigned)i, (void *)i);
    pci_disable_device(pdev);
}

TEST_F(PciTest, DmaViewFaultsOnBadDeviceAccesses)
{
    pci_dev *pdev = sim_pci_add(hw_);
    ASSERT_NE(nullptr, pdev);
    ASSERT_EQ(0, pci_enable_device(pdev));
    struct device *dev = &pdev->dev;
    hw_dma_port *port = hw_pci_dma_port(hw_);
    std::vector<uint8_t> to(256, 7), from(256, 0);
    dma_addr_t a_to = dma_map_single(dev, to.data(), to.size(), DMA_TO_DEVICE);
    dma_addr_t a_from = dma_map_single(dev, from.data(), from.size(), DMA_FROM_DEVICE);
    ASSERT_FALSE(dma_mapping_error(dev, a_to));
    ASSERT_FALSE(dma_mapping_error(dev, a_from));
    uint8_t buf[512] = {};

    // Without bus mastering nothing goes through.
    EXPECT_EQ(-EFAULT, hw_dma_read(port, a_to, buf, 4));
    pci_set_master(pdev);

    // fault is the text expected in the report, null where the access succeeds. Reading 100 bytes
    // from offset 200 would end at 300 in a mapping of 256, while the byte before a_to belongs to
    // no mapping at all.
    struct {
        const char *name;
        bool write;
        dma_addr_t addr;
        size_t len;
        const char *fault;
    } cases[] = {
        {"read of a to-device mapping", false, a_to, 256, nullptr},
        {"write of a from-device mapping", true, a_from + 16, 8, nullptr},
        {"nothing mapped", false, 0x1000, 4, "address not mapped"},
        {"past the end", false, a_to + 200, 100, "outside the mapping"},
        {"before the start in the first page", false, a_to - 1, 1, "address not mapped"},
        {"write into a to-device mapping", true, a_to, 4, "mapping is DMA_TO_DEVICE"},
        {"read of a from-device mapping", false, a_from, 4, "mapping is DMA_FROM_DEVICE"},
    };
    for (auto &c : cases) {
        sim_dma_faults_clear();
        int rc = c.write ? hw_dma_write(port, c.addr, buf, c.len) : hw_dma_read(port, c.addr, buf, c.len);
        auto faults = sim_dma_faults();
        if (!c.fault) {
            EXPECT_EQ(0, rc) << c.name;
            EXPECT_TRUE(faults.empty()) << c.name;
        } else {
            EXPECT_EQ(-EFAULT, rc) << c.name;
            ASSERT_EQ(1u, faults.size()) << c.name;
            EXPECT_NE(std::string::npos, faults[0].find(c.fault)) << faults[0];
            EXPECT_NE(std::string::npos, faults[0].find("0000:01:00.0")) << faults[0];
        }
    }
    EXPECT_TRUE(sim_printk_contains("DMA fault: 0000:01:00.0"));
    dma_unmap_single(dev, a_to, to.size(), DMA_TO_DEVICE);
    dma_unmap_single(dev, a_from, from.size(), DMA_FROM_DEVICE);
    // An unmapped address faults again.
    EXPECT_EQ(-EFAULT, hw_dma_read(port, a_to, buf, 4));
    pci_disable_device(pdev);
    EXPECT_EQ(0, g_bugs.load());
}

// A mapping behaves as a separate copy: data crosses between the CPU's buffer and the device's
// view only at map, sync and unmap, so a missing sync shows up as stale bytes.
TEST_F(PciTest, StreamingMappingsSyncInTheirDirection)
{
    pci_dev *pdev = sim_pci_add(hw_);
    ASSERT_NE(nullptr, pdev);
    ASSERT_EQ(0, pci_enable_device(pdev));
    pci_set_master(pdev);
    struct device *dev = &pdev->dev;
    hw_dma_port *port = hw_pci_dma_port(hw_);

    std::vector<uint8_t> mem(64, 1);
    dma_addr_t a = dma_map_single(dev, mem.data(), mem.size(), DMA_BIDIRECTIONAL);
    // The device sees what the CPU wrote before the map, not after it
    // until the CPU hands the buffer over again.
    mem[0] = 9;
    uint8_t b = 0;
    ASSERT_EQ(0, hw_dma_read(port, a, &b, 1));
    EXPECT_EQ(1, b);
    dma_sync_single_for_device(dev, a, mem.size(), DMA_BIDIRECTIONAL);
    ASSERT_EQ(0, hw_dma_read(port, a, &b, 1));
    EXPECT_EQ(9, b);
    // What the device writes reaches the CPU at the sync.
    uint8_t w = 0x55;
    ASSERT_EQ(0, hw_dma_write(port, a + 10, &w, 1));
    EXPECT_EQ(1, mem[10]);
    // Covers bytes 8 to 15 of the mapping, enough for the byte written at 10; a sync may take part
    // of a mapping.
    dma_sync_single_for_cpu(dev, a + 8, 8, DMA_BIDIRECTIONAL);
    EXPECT_EQ(0x55, mem[10]);
    dma_unmap_single(dev, a, mem.size(), DMA_BIDIRECTIONAL);

    // Scatter-gather: one mapping per entry.
    std::vector<uint8_t> p1(100, 0), p2(50, 0);
    struct sg_table sgt;
    ASSERT_EQ(0, sg_alloc_table(&sgt, 2, GFP_KERNEL));
    sg_set_buf(&sgt.sgl[0], p1.data(), (unsigned)p1.size());
    sg_set_buf(&sgt.sgl[1], p2.data(), (unsigned)p2.size());
    ASSERT_EQ(0, dma_map_sgtable(dev, &sgt, DMA_FROM_DEVICE, 0));
    struct scatterlist *sg;
    unsigned int i;
    for_each_sgtable_dma_sg(&sgt, sg, i) {
        // Entry 0 is filled with 0xa0 and entry 1 with 0xa1, so the last byte of p1 and the first
        // of p2 show that each entry reached its own buffer.
        std::vector<uint8_t> fill(sg_dma_len(sg), (uint8_t)(0xa0 + i));
        ASSERT_EQ(0, hw_dma_write(port, sg_dma_address(sg), fill.data(), fill.size()));
    }
    dma_unmap_sgtable(dev, &sgt, DMA_FROM_DEVICE, 0);
    sg_free_table(&sgt);
    EXPECT_EQ(0xa0, p1[99]);
    EXPECT_EQ(0xa1, p2[0]);
    EXPECT_EQ(0, g_bugs.load());

    // Misuse a debugging kernel reports.
    std::vector<uint8_t> m(32);
    // Each misuse has to count one bug and leave no mapping. The unmaps with a wrong size or
    // direction still remove the mapping; the last two cases leave it in place, so they end with a
    // correct unmap.
    struct {
        const char *name;
        void (*misuse)(struct device *, dma_addr_t, size_t);
    } misuses[] = {
        {"unmap with another size", [](struct device *d, dma_addr_t x, size_t n) { dma_unmap_single(d, x, n + 1, DMA_TO_DEVICE); }},
        {"unmap with another direction", [](struct device *d, dma_addr_t x, size_t n) { dma_unmap_single(d, x, n, DMA_FROM_DEVICE); }},
        {"unmap of what was never mapped", [](struct device *d, dma_addr_t x, size_t n) {
             dma_unmap_single(d, x + 4096 * 16, n, DMA_TO_DEVICE);
             dma_unmap_single(d, x, n, DMA_TO_DEVICE);
         }},
        {"sync in another direction", [](struct device *d, dma_addr_t x, size_t n) {
             dma_sync_single_for_cpu(d, x, n, DMA_FROM_DEVICE);
             dma_unmap_single(d, x, n, DMA_TO_DEVICE);
         }},
    };
    for (auto &c : misuses) {
        g_bugs = 0;
        dma_addr_t x = dma_map_single(dev, m.data(), m.size(), DMA_TO_DEVICE);
        c.misuse(dev, x, m.size());
        EXPECT_EQ(1, g_bugs.load()) << c.name;
        EXPECT_EQ(0u, sim_dma_mapping_count(dev)) << c.name;
    }
    pci_disable_device(pdev);
}

// Streaming mappings of vmalloc or stack memory given by address are driver
// bugs (no linear-map page lies behind them): reported and refused. Pages
// stay mappable, vmalloc pages included, as the kernel allows.
noinline void *stack_buffer_of(char *buf) { return buf; }

TEST_F(PciTest, StreamingMappingsOfVmallocOrStackMemoryAreRefused)
{
    pci_dev *pdev = sim_pci_add(hw_);
    ASSERT_NE(nullptr, pdev);
    ASSERT_EQ(0, pci_enable_device(pdev));
    pci_set_master(pdev);
    struct device *dev = &pdev->dev;
    void *kbuf = kmalloc(512, GFP_KERNEL);
    void *vbuf = vmalloc(2 * PAGE_SIZE);
    struct page *page = alloc_page(GFP_KERNEL);
    ASSERT_TRUE(kbuf && vbuf && page);
    char on_stack[128];
    // Passed through a function that is not inlined, so the compiler sees a plain pointer rather
    // than a local array.
    void *sbuf = stack_buffer_of(on_stack);

    // SINGLE and SG_BUF hand over an address, which must be in the linear map; PAGE and SG_PAGE
    // hand over a struct page, which is why a vmalloc page passes there.
    enum how { SINGLE, PAGE, SG_BUF, SG_PAGE };
    struct {
        const char *name;
        how h;
        void *buf;
        struct page *pg;
        const char *report;  // null: mapped as before
    } cases[] = {
        {"kmalloc, single", SINGLE, kbuf, nullptr, nullptr},
        {"kmalloc, sg_set_buf", SG_BUF, kbuf, nullptr, nullptr},
        {"page, map_page", PAGE, nullptr, page, nullptr},
        {"page, sg_set_page", SG_PAGE, nullptr, page, nullptr},
        {"vmalloc page, map_page", PAGE, nullptr, vmalloc_to_page(vbuf), nullptr},
        {"vmalloc page, sg_set_page", SG_PAGE, nullptr, vmalloc_to_page((char *)vbuf + PAGE_SIZE), nullptr},
        {"vmalloc, single", SINGLE, (char *)vbuf + 16, nullptr, "from vmalloc area"},
        {"vmalloc, sg_set_buf", SG_BUF, vbuf, nullptr, "from vmalloc area"},
        {"stack, single", SINGLE, sbuf, nullptr, "from stack"},
        {"stack, sg_set_buf", SG_BUF, sbuf, nullptr, "from stack"},
    };
    for (auto &c : cases) {
        g_bugs = 0;
        sim_printk_clear();
        const size_t len = 64;
        bool mapped = false;
        dma_addr_t a = DMA_MAPPING_ERROR;
        struct scatterlist sg[2];
        sg_init_table(sg, 2);
        sg_set_buf(&sg[0], kbuf, 32);  // a good entry before the one under test
        switch (c.h) {
        case SINGLE:
            a = dma_map_single(dev, c.buf, len, DMA_TO_DEVICE);
            mapped = !dma_mapping_error(dev, a);
            break;
        case PAGE:
            a = dma_map_page(dev, c.pg, 0, len, DMA_TO_DEVICE);
            mapped = !dma_mapping_error(dev, a);
            break;
        case SG_BUF:
        case SG_PAGE:
            if (c.h == SG_BUF)
                sg_set_buf(&sg[1], c.buf, len);
            else
                sg_set_page(&sg[1], c.pg, len, 0);
            // dma_map_sg returns the number of entries mapped or 0 on failure; one bad entry must
            // fail the whole list.
            mapped = dma_map_sg(dev, sg, 2, DMA_TO_DEVICE) == 2;
            break;
        }
        if (!c.report) {
            EXPECT_TRUE(mapped) << c.name;
            EXPECT_EQ(0, g_bugs.load()) << c.name;
        } else {
            EXPECT_FALSE(mapped) << c.name;
            EXPECT_EQ(1, g_bugs.load()) << c.name;
            EXPECT_TRUE(sim_printk_contains(c.report)) << c.name;
            EXPECT_TRUE(sim_printk_contains("0000:01:00.0")) << c.name;
        }
        // Nothing is left mapped by a refusal, not even the good entry.
        if (mapped) {
            if (c.h == SINGLE)
                dma_unmap_single(dev, a, len, DMA_TO_DEVICE);
            else if (c.h == PAGE)
                dma_unmap_page(dev, a, len, DMA_TO_DEVICE);
            else
                dma_unmap_sg(dev, sg, 2, DMA_TO_DEVICE);
        }
        EXPECT_EQ(0u, sim_dma_mapping_count(dev)) << c.name;
    }
    __free_page(page);
    vfree(vbuf);
    kfree(kbuf);
    pci_disable_device(pdev);
}

// A stack buffer usually reaches DMA on another thread than its owner's: a
// synchronous request on its caller's stack, mapped by the work item the
// caller waits for, or a buffer a kernel thread keeps on its stack. Any live
// thread's stack is refused, whoever maps it.
struct stack_request {
    // The request lives on the caller's stack, buf included, so the caller may not return before
    // done is completed.
    struct work_struct work;
    struct device *dev;
    bool sg;
    bool mapped;
    struct completion done;
    char buf[64];
};

// Maps `len` bytes at buf by address, as one mapping or one sg entry; true
// when it was mapped (and is unmapped again).
bool map_by_address(struct device *dev, void *buf, size_t len, bool sg)
{
    if (!sg) {
        dma_addr_t a = dma_map_single(dev, buf, len, DMA_TO_DEVICE);
        if (dma_mapping_error(dev, a))
            return false;
        dma_unmap_single(dev, a, len, DMA_TO_DEVICE);
        return true;
    }
    struct scatterlist one;
    sg_init_one(&one, buf, (unsigned int)len);
    if (dma_map_sg(dev, &one, 1, DMA_TO_DEVICE) == 0)
        return false;
    dma_unmap_sg(dev, &one, 1, DMA_TO_DEVICE);
    return true;
}

// container_of gets from the work item back to the request around it. complete() has to be the
// last use of r: the waiting caller may return at once, and its stack frame goes with it.
void map_request_work(struct work_struct *w)
{
    auto *r = container_of(w, stack_request, work);
    r->mapped = map_by_address(r->dev, r->buf, sizeof(r->buf), r->sg);
    complete(&r->done);
}

// The caller's side of the request: queues the work and waits for it.
bool request_from_stack(struct device *dev, bool sg)
{
    stack_request r;
    r.dev = dev;
    r.sg = sg;
    // Starts as true, the outcome the test rejects, so a work item that failed to set it would not
    // pass for a refusal.
    r.mapped = true;
    init_completion(&r.done);
    INIT_WORK(&r.work, map_request_work);
    schedule_work(&r.work);
    wait_for_completion(&r.done);
    return r.mapped;
}

// A kernel thread that shows a buffer of its stack until told to go.
struct stack_holder {
    char *buf = nullptr;
    // shown says that buf may be used; go lets the thread return, which ends the buffer's life.
    struct completion shown, go;
};
// own is a live stack buffer between the two completions. buf is set before shown is completed, so
// a waiter that wakes reads a valid pointer.
int stack_holder_fn(void *data)
{
    auto *h = static_cast<stack_holder *>(data);
    char own[64] = {};
    h->buf = own;
    complete(&h->shown);
    wait_for_completion(&h->go);
    h->buf = nullptr;
    return 0;
}

TEST_F(PciTest, StreamingMappingsOfAnotherThreadsStackAreRefused)
{
    pci_dev *pdev = sim_pci_add(hw_);
    ASSERT_NE(nullptr, pdev);
    ASSERT_EQ(0, pci_enable_device(pdev));
    pci_set_master(pdev);
    struct device *dev = &pdev->dev;

    stack_holder holder;
    init_completion(&holder.shown);
    init_completion(&holder.go);
    struct task_struct *k = kthread_run(stack_holder_fn, &holder, "stack_holder");
    ASSERT_FALSE(IS_ERR(k));
    wait_for_completion(&holder.shown);

    // The first two differ in whose stack holds the request, the test's own thread or an extra
    // one, and in both a work item does the mapping. For KTHREAD the test's thread maps a buffer
    // on the stack of the stack_holder thread.
    enum who { CALLER_MAIN, CALLER_TEST_THREAD, KTHREAD };
    struct {
        const char *name;
        who w;
        bool sg;
    } cases[] = {
        {"waiting caller, single", CALLER_MAIN, false},
        {"waiting caller, sg", CALLER_MAIN, true},
        {"waiting test thread, single", CALLER_TEST_THREAD, false},
        {"waiting test thread, sg", CALLER_TEST_THREAD, true},
        {"kthread's stack, single", KTHREAD, false},
        {"kthread's stack, sg", KTHREAD, true},
    };
    for (auto &c : cases) {
        g_bugs = 0;
        sim_printk_clear();
        bool mapped = true;
        if (c.w == CALLER_MAIN) {
            mapped = request_from_stack(dev, c.sg);
        } else if (c.w == CALLER_TEST_THREAD) {
            simtest::held_thread t([&] { mapped = request_from_stack(dev, c.sg); });
            t.join();
        } else {
            mapped = map_by_address(dev, holder.buf, 64, c.sg);
        }
        EXPECT_FALSE(mapped) << c.name;
        EXPECT_EQ(1, g_bugs.load()) << c.name;
        EXPECT_TRUE(sim_printk_contains("DMA-API: 0000:01:00.0: device driver maps memory from stack")) << c.name;
        EXPECT_EQ(0u, sim_dma_mapping_count(dev)) << c.name;
    }
    // Must come before kthread_stop, which waits for the thread to finish: stack_holder_fn waits
    // for go and does not look for a stop request.
    complete(&holder.go);
    kthread_stop(k);
    pci_disable_device(pdev);
}

TEST_F(PciTest, CoherentBuffersHonourTheMask)
{
    pci_dev *pdev = sim_pci_add(hw_);
    ASSERT_NE(nullptr, pdev);
    struct device *dev = &pdev->dev;
    // A 16-bit mask reaches only 64 KiB and is refused.
    EXPECT_EQ(-EIO, dma_set_mask_and_coherent(dev, DMA_BIT_MASK(16)));
    // The order matters: going from 64 back to 28 bits shows that a lowered mask applies to the
    // next allocations. With the 64-bit mask the addresses are expected above 4 GiB.
    struct {
        u64 mask;
        bool above_4g;
    } cases[] = {{DMA_BIT_MASK(32), false}, {DMA_BIT_MASK(64), true}, {DMA_BIT_MASK(28), false}};
    for (auto &c : cases) {
        ASSERT_EQ(0, dma_set_mask_and_coherent(dev, c.mask));
        dma_addr_t h = 0, s = 0;
        void *p = dma_alloc_coherent(dev, 3 * PAGE_SIZE, &h, GFP_KERNEL);
        ASSERT_NE(nullptr, p);
        std::vector<uint8_t> buf(10);
        s = dma_map_single(dev, buf.data(), buf.size(), DMA_TO_DEVICE);
        // Both kinds of mapping, coherent and streaming, have to obey the mask. Ten bytes is the
        // streaming buffer's whole length.
        for (dma_addr_t a : {h, s}) {
            EXPECT_NE((dma_addr_t)(uintptr_t)p, a);
            EXPECT_LE(a + 10, c.mask);
            EXPECT_EQ(c.above_4g, a > DMA_BIT_MASK(32));
        }
        EXPECT_EQ(0u, h % (4 * PAGE_SIZE));  // aligned to the size's page order
        dma_unmap_single(dev, s, buf.size(), DMA_TO_DEVICE);
        // The device and the CPU share the buffer.
        ASSERT_EQ(0, pci_enable_device(pdev));
        pci_set_master(pdev);
        uint32_t v = 0x1234;
        // Byte offset 8 is the third 32-bit word, index 2 below; no sync is needed for coherent
        // memory.
        ASSERT_EQ(0, hw_dma_write(hw_pci_dma_port(hw_), h + 8, &v, 4));
        EXPECT_EQ(0x1234u, ((uint32_t *)p)[2]);
        pci_disable_device(pdev);
        dma_free_coherent(dev, 3 * PAGE_SIZE, p, h);
    }
    // A free with another handle is reported (and still frees).
    dma_addr_t h;
    void *p = dma_alloc_coherent(dev, 100, &h, GFP_KERNEL);
    dma_free_coherent(dev, 100, p, h + 1);
    EXPECT_EQ(1, g_bugs.load());
    EXPECT_EQ(0u, sim_dma_mapping_count(dev));
}

TEST_F(PciTest, SriovEnablesBoundVfsAndRemovesThem)
{
    with_driver();
    ASSERT_EQ(1, stats_->probed);
    const char *numvfs = "/sys/devices/pci0000:00/0000:01:00.0/sriov_numvfs";
    std::string s;
    ASSERT_EQ(0, sim_read_file("/sys/devices/pci0000:00/0000:01:00.0/sriov_totalvfs", &s));
    EXPECT_EQ("4\n", s);
    // Five VFs exceed the device's 4 and give -ERANGE. A successful write returns the number of
    // characters taken, 1 for a one-digit count.
    EXPECT_EQ(-ERANGE, sim_write_file(numvfs, "5"));
    ASSERT_EQ(1, sim_write_file(numvfs, "2"));
    EXPECT_EQ(2, pci_num_vf(pdev_));
    EXPECT_EQ(2, stats_->vfs_bound);
    ASSERT_EQ(2u, hw_pci_num_vfs(hw_));
    for (unsigned i = 0; i < 2; i++) {
        pci_dev *vf = sim_pci_find(hw_pci_vf(hw_, i));
        ASSERT_NE(nullptr, vf);
        EXPECT_TRUE(vf->is_virtfn);
        EXPECT_EQ(pdev_, vf->physfn);
        EXPECT_EQ((int)i, pci_iov_vf_id(vf));
        EXPECT_EQ(SIMTEST_PCI_VF, vf->device);
        EXPECT_EQ(PCI_DEVFN(0, 1 + i), vf->devfn);
        // Each VF's BAR 0 is a 0x1000-byte slice of the PF's SR-IOV resource, so VF 1 starts
        // 0x1000 further on.
        EXPECT_EQ(pci_resource_start(pdev_, PCI_IOV_RESOURCES) + i * 0x1000, pci_resource_start(vf, 0));
        EXPECT_TRUE(vf->msix_enabled);
    }
    // The count cannot go from one nonzero value to another; 0 has to be written in between.
    EXPECT_EQ(-EBUSY, sim_write_file(numvfs, "3"));
    ASSERT_EQ(1, sim_write_file(numvfs, "0"));
    EXPECT_EQ(0, stats_->vfs_bound);
    EXPECT_EQ(0u, hw_pci_num_vfs(hw_));
    EXPECT_EQ(2, stats_->removed);  // the VFs; the PF stays bound

    // VFs leave before their PF, on hot-unplug as on driver unload.
    ASSERT_EQ(1, sim_write_file(numvfs, "3"));
    EXPECT_EQ(3, stats_->vfs_bound);
    int removed = stats_->removed;
    sim_pci_hot_unplug(pdev_);
    // Three VFs and the PF make four removes. The counter already stood at 2, hence the
    // difference.
    EXPECT_EQ(removed + 4, stats_->removed);
    EXPECT_EQ(0, stats_->vfs_bound);
    EXPECT_EQ(0, g_bugs.load());
}

// The device comes from a device tree node rather than a hardware model, so the test plays the
// device through sim_dma_port. The buffer's bus address is expected within 32 bits although the
// test sets no mask.
TEST_F(PciTest, PlatformDevicesGetAPortOntoTheirView)
{
    ASSERT_EQ(0, sim_of_load_string("/dmaeng\n    compatible = \"t,dma\"\n"));
    struct device_node *np = of_find_node_by_path("/dmaeng");
    ASSERT_NE(nullptr, np);
    struct platform_device *pd = of_find_device_by_node(np);
    ASSERT_NE(nullptr, pd);
    dma_addr_t h;
    u8 *p = (u8 *)dma_alloc_coherent(&pd->dev, 64, &h, GFP_KERNEL);
    ASSERT_NE(nullptr, p);
    EXPECT_LE(h, DMA_BIT_MASK(32));
    u8 v = 0x42;
    ASSERT_EQ(0, hw_dma_write(sim_dma_port(&pd->dev), h + 3, &v, 1));
    EXPECT_EQ(0x42, p[3]);
    dma_free_coherent(&pd->dev, 64, p, h);
}

// An exporter of one page: importers map it into their own DMA view.
struct page_exporter {
    static inline int released = 0;
    // Maps for a->dev, the importer, so the addresses in the table belong to that device's view.
    // In the condition the comma runs sg_set_buf once the table exists and then takes
    // dma_map_sgtable's error as the result.
    static struct sg_table *map(struct dma_buf_attachment *a, enum dma_data_direction dir)
    {
        auto *sgt = new sg_table;
        if (sg_alloc_table(sgt, 1, GFP_KERNEL) ||
            (sg_set_buf(sgt->sgl, a->dmabuf->priv, (unsigned)a->dmabuf->size), dma_map_sgtable(a->dev, sgt, dir, 0))) {
            delete sgt;
            return nullptr;
        }
        return sgt;
    }
    static void unmap(struct dma_buf_attachment *a, struct sg_table *sgt, enum dma_data_direction dir)
    {
        dma_unmap_sgtable(a->dev, sgt, dir, 0);
        sg_free_table(sgt);
        delete sgt;
    }
    // Runs when the last reference to the buffer goes, and only then are the pages freed.
    static void release(struct dma_buf *b)
    {
        free_pages_exact(b->priv, b->size);
        released++;
    }
};

// Two references are in play: the descriptor holds the exporter's and dma_buf_get adds the
// importer's. Both have to go before the buffer is released, so dma_buf_put leaves released at 0
// and closing the descriptor brings it to 1.
TEST_F(PciTest, DmaBufSharesABufferBetweenDevices)
{
    pci_dev *pdev = sim_pci_add(hw_);
    ASSERT_NE(nullptr, pdev);
    ASSERT_EQ(0, pci_enable_device(pdev));
    pci_set_master(pdev);
    // Static because the exported buffer keeps a pointer to its operations.
    static struct dma_buf_ops ops = {};
    ops.map_dma_buf = page_exporter::map;
    ops.unmap_dma_buf = page_exporter::unmap;
    ops.release = page_exporter::release;
    page_exporter::released = 0;
    struct dma_buf_export_info info = {};
    info.exp_name = "test";
    info.ops = &ops;
    info.size = PAGE_SIZE;
    info.priv = alloc_pages_exact(PAGE_SIZE, GFP_KERNEL | __GFP_ZERO);
    struct dma_buf *buf = dma_buf_export(&info);
    ASSERT_FALSE(IS_ERR(buf));
    int fd = dma_buf_fd(buf, O_CLOEXEC);  // takes over the exporter's reference
    ASSERT_GE(fd, 0);

    struct dma_buf *imp = dma_buf_get(fd);
    ASSERT_EQ(buf, imp);
    EXPECT_EQ(-EBADF, PTR_ERR(dma_buf_get(fd + 1)));
    struct dma_buf_attachment *at = dma_buf_attach(imp, &pdev->dev);
    ASSERT_FALSE(IS_ERR(at));
    struct sg_table *sgt = dma_buf_map_attachment(at, DMA_FROM_DEVICE);
    ASSERT_FALSE(IS_ERR_OR_NULL(sgt));
    uint32_t v = 0xfeedbeef;
    ASSERT_EQ(0, hw_dma_write(hw_pci_dma_port(hw_), sg_dma_address(sgt->sgl) + 4, &v, 4));
    dma_buf_unmap_attachment(at, sgt, DMA_FROM_DEVICE);
    EXPECT_EQ(0xfeedbeefu, ((uint32_t *)info.priv)[1]);
    dma_buf_detach(imp, at);
    dma_buf_put(imp);
    EXPECT_EQ(0, page_exporter::released);
    EXPECT_EQ(0, sim_fd_close(fd));
    EXPECT_EQ(1, page_exporter::released);
    EXPECT_EQ(-EBADF, sim_fd_close(fd));
    pci_disable_device(pdev);
    EXPECT_EQ(0, g_bugs.load());
}

// Drivers registered by the test itself: one that leaves everything to the
// managed forms, one that leaks a streaming mapping.
struct managed_driver {
    static inline bool leak = false;
    // The managed calls give back what they took when probe fails or the driver is unbound, so the
    // early returns undo nothing by hand. The interrupt vectors follow suit on a device enabled
    // with pcim_enable_device; a streaming mapping does not.
    static int probe(struct pci_dev *pdev, const struct pci_device_id *)
    {
        int rc = pcim_enable_device(pdev);
        if (!rc)
            rc = pcim_iomap_regions(pdev, 1 << 0, "managed");
        if (rc)
            return rc;
        dma_addr_t h;
        if (!dmam_alloc_coherent(&pdev->dev, 2 * PAGE_SIZE, &h, GFP_KERNEL))
            return -ENOMEM;
        if (pci_alloc_irq_vectors(pdev, 1, 2, PCI_IRQ_MSIX) < 0)
            return -ENOSPC;
        // Static, as a buffer on the stack would be refused by the mapping call.
        static u8 buf[64];
        // The mapping is made only when leak is set, and its address is dropped, so nothing can
        // unmap it later.
        if (leak && dma_mapping_error(&pdev->dev, dma_map_single(&pdev->dev, buf, sizeof(buf), DMA_TO_DEVICE)))
            return -ENOMEM;
        // 0x77 is the value the test put in the first register: reading it proves that BAR 0 is
        // mapped.
        return readl(pcim_iomap_table(pdev)[0]) == 0x77 ? 0 : -EIO;
    }
};

TEST_F(PciTest, ManagedResourcesGoAtUnbindAndLeaksAreReported)
{
    // Matches on the class alone, ignoring its lowest byte: 0x120000 under the mask 0xffff00. The
    // empty entry ends the table.
    static const struct pci_device_id ids[] = {{PCI_DEVICE_CLASS(0x120000, 0xffff00), .driver_data = 0}, {}};
    hw_regbank_poke32(hw_pci_bar_bank(hw_, 0), 0, 0x77);
    // The device is there before the driver, so registering the driver is what runs the probe, and
    // the register value and leak flag that probe reads have to be set earlier.
    pci_dev *pdev = sim_pci_add(hw_);
    ASSERT_NE(nullptr, pdev);
    // The leaking pass comes last because its mapping outlives the driver: it is still counted at
    // the end and would upset the counts of a pass after it.
    for (bool leak : {false, true}) {
        managed_driver::leak = leak;
        g_bugs = 0;
        struct pci_driver drv = {};
        drv.name = "managed";
        drv.id_table = ids;
        drv.probe = managed_driver::probe;
        ASSERT_EQ(0, __pci_register_driver(&drv, nullptr, "test"));
        ASSERT_EQ(&drv, pdev->driver) << leak;
        EXPECT_TRUE(pdev->msix_enabled);
        EXPECT_EQ(leak ? 2u : 1u, sim_dma_mapping_count(&pdev->dev));
        pci_unregister_driver(&drv);
        EXPECT_EQ(0, hw_regbank_map_count(hw_pci_bar_bank(hw_, 0))) << leak;
        EXPECT_FALSE(pci_is_enabled(pdev));
        EXPECT_FALSE(pdev->msix_enabled);
        EXPECT_EQ(0, pci_request_regions(pdev, "again"));  // released with the driver
        pci_release_regions(pdev);
        EXPECT_EQ(leak ? 1 : 0, g_bugs.load()) << leak;
        EXPECT_EQ(leak, sim_printk_contains("pending DMA allocations while released")) << leak;
        EXPECT_EQ(leak ? 1u : 0u, sim_dma_mapping_count(&pdev->dev));
    }
}

}  // namespace
