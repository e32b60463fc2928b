// Interrupts and DMA from a device model's own thread racing with the
// driver's unbind and with hot-unplug: no handler runs after its driver's
// remove has freed it, and the model is cut off cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kernel_fixture.h"
#include "sim_wait.h"

#include <sim/kernel.h>
#include <sim/pci.h>

#include <linux/kallsyms.h>
#include <linux/pci.h>

#include <hw/dma.h>
#include <hw/pci.h>
#include <hw/regbank.h>

#include "simtest_pci.h"

namespace {

using simtest::g_bugs;

// Two VFs with one vector each, as many as the VF test enables.
hw_pci_desc engine_desc()
{
    hw_pci_desc d{};
    d.name = "engine";
    d.vendor = SIMTEST_PCI_VENDOR;
    d.device = SIMTEST_PCI_PF;
    d.bars[0] = {0x1000, HW_PCI_BAR_MEM};
    d.msix_vectors = 4;
    d.sriov.total_vfs = 2;
    d.sriov.vf_device = SIMTEST_PCI_VF;
    d.sriov.bars[0] = {0x1000, HW_PCI_BAR_MEM};
    d.sriov.vf_msix_vectors = 1;
    return d;
}

// Raises vector 0 and writes the status block until told to stop; counts
// what the host took.
struct storm {
    hw_pci_dev *hw;
    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0}, refused{0};
    std::thread t;
    explicit storm(hw_pci_dev *h) : hw(h)
    {
        // Started from the body, once the members above are set. The driver must have written the
        // status address by now, as the thread reads it just once, before its loop.
        t = std::thread([this] {
            uint64_t status = hw_regbank_peek64(hw_pci_bar_bank(hw, 0), SIMTEST_PCI_REG_STATUS_ADDR);
            uint32_t v = 0;
            while (!stop) {
                int rc = hw_pci_raise(hw, 0);
                (rc > 0 ? delivered : refused)++;
                // Also tried after a raise has returned -ENODEV, so a write is aimed at the
                // unplugged device before the loop ends.
                hw_dma_write(hw_pci_dma_port(hw), status, &v, 4);
                if (rc == -ENODEV)
                    break;
            }
        });
    }
    // Has to run before the storm is destroyed: a joinable std::thread ends the program in its
    // destructor. Setting stop first lets the loop finish when the device is still present.
    void join()
    {
        stop = true;
        t.join();
    }
};

class PciRaceTest : public simtest::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        desc_ = engine_desc();
        hw_ = hw_pci_dev_create(&desc_);
        ASSERT_NE(nullptr, hw_);
        ASSERT_EQ(0, sim_module_load("simtest_pci"));
        auto *p = __symbol_get("simtest_pci_stats");
        ASSERT_NE(nullptr, p);
        // The reference is returned at once so that the module can be unloaded; stats_ points into
        // the module and is good only while it is loaded.
        __symbol_put("simtest_pci_stats");
        stats_ = static_cast<struct simtest_pci_stats *>(p);
        pdev_ = sim_pci_add(hw_);
        ASSERT_NE(nullptr, pdev_);
        ASSERT_EQ(1, stats_->probed);
    }
    void wait_for_irqs(int n)
    {
        ASSERT_TRUE(simtest::wait_until(
            [&] { return __atomic_load_n(&stats_->irqs, __ATOMIC_SEQ_CST) >= n; }, "the interrupts raised"));
    }
    hw_pci_desc desc_{};
    hw_pci_dev *hw_ = nullptr;
    pci_dev *pdev_ = nullptr;
    struct simtest_pci_stats *stats_ = nullptr;
};

TEST_F(PciRaceTest, InterruptsAndDmaRaceHotUnplug)
{
    storm s(hw_);
    // Ten handled interrupts prove that the thread is running before the unplug starts.
    wait_for_irqs(10);
    sim_pci_hot_unplug(pdev_);
    s.join();
    EXPECT_EQ(1, stats_->removed);
    EXPECT_EQ(-ENODEV, hw_pci_raise(hw_, 0));
    EXPECT_EQ(0, g_bugs.load());
}

TEST_F(PciRaceTest, InterruptsRaceDriverUnload)
{
    storm s(hw_);
    wait_for_irqs(10);
    sim_time_hold(false);
    EXPECT_EQ(0, sim_module_unload("simtest_pci"));
    sim_time_hold(true);
    s.join();
    EXPECT_LT(hw_pci_raise(hw_, 0), 1);  // after remove no handler takes it
    EXPECT_EQ(0, g_bugs.load());
}

TEST_F(PciRaceTest, VfInterruptsRaceVfRemoval)
{
    ASSERT_EQ(0, pci_enable_sriov(pdev_, 2));
    ASSERT_EQ(2u, hw_pci_num_vfs(hw_));
    ASSERT_EQ(2, stats_->vfs_bound);
    std::vector<std::thread> raisers;
    std::atomic<bool> stop{false};
    for (unsigned i = 0; i < 2; i++) {
        hw_pci_dev *vf = hw_pci_vf(hw_, i);
        // vf is captured by value because its scope ends with each loop pass; stop is shared by
        // reference and outlives the threads, which are joined below.
        raisers.emplace_back([vf, &stop] {
            while (!stop)
                hw_pci_raise(vf, 0);
        });
    }
    wait_for_irqs(10);
    // The raisers still run during both removals; that overlap is the race.
    for (unsigned i = 0; i < 2; i++)
        sim_pci_remove(sim_pci_find(hw_pci_vf(hw_, i)));
    // Cut off: the VFs' raises reach no handler now.
    EXPECT_LT(hw_pci_raise(hw_pci_vf(hw_, 0), 0), 1);
    stop = true;
    for (auto &t : raisers)
        t.join();
    EXPECT_EQ(0, stats_->vfs_bound);
    // Only after the joins, since the raisers use the VF pointers that this takes away.
    pci_disable_sriov(pdev_);
    EXPECT_EQ(0u, hw_pci_num_vfs(hw_));
    EXPECT_EQ(0, g_bugs.load());
}

}  // namespace
