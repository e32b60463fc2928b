// The owner of the virtual functions (the virtual-device manager's VF
// driver): message devices made at probe, doorbells passed on, the
// functions announced as virtual machines' devices, and removal (orderly
// and surprise) with a sender waiting.
#include <thread>

#include <gtest/gtest.h>

#include <atomic>

#include <sim/kernel.h>
#include <sim/pci.h>

#include "sim_wait.h"

#include <linux/delay.h>
#include <linux/io.h>
#include <linux/pci.h>

#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/accel_vf.h>
#include <hw/pci.h>

#include <crellin.h>
#include <polvarik.h>
#include <yorbane.h>

#include "delmire_fixture.h"

using namespace delmire_test;

namespace {

int guest_plus_one(void *, unsigned, uint32_t, uint32_t, uint8_t *p, uint32_t in, uint32_t, uint32_t *real)
{
    for (u32 i = 0; i < in; i++)
        p[i] = (u8)(p[i] + 1);
    *real = in;
    return 0;
}

class DelmireOwnerTest : public ::testing::Test {
protected:
    hw_accel *acc = nullptr;
    pci_dev *pf = nullptr;
    hw_accel_vf *guest[2] = {};
    bool unplugged = false;
    u32 pf_dev_id = 0;
    u64 handles[2] = {};

    void SetUp() override
    {
        sim_reset();
        for (const char *m : {"tamsolt", "sarnvik_host", "crellin", "delmire", "yorbane"})
            ASSERT_EQ(0, sim_module_load(m)) << m;
        acc = vf_accel_create("accel-owner", 2, &pf);
        ASSERT_NE(nullptr, acc);
        pf_dev_id = pf->bus->number - 1u;
        // The hypervisor's part: the guests, under the VFs' routing ids.
        for (unsigned i = 0; i < 2; i++) {
            hw_pci_dev *hv = hw_pci_vf(hw_accel_pci(acc), i);
            guest[i] = hw_accel_vf_attach(hv);
            ASSERT_NE(nullptr, guest[i]);
            hw_accel_vf_set_handler(guest[i], guest_plus_one, nullptr);
            pci_dev *vf = sim_pci_find(hv);
            ASSERT_NE(nullptr, vf);
            handles[i] = ((u64)vf->bus->number << 8) | vf->devfn;
            ASSERT_EQ(0, DM(crellin_attach_guest)(handles[i], guest[i], kVectorOffset));
        }
        // The owner binds the VFs as it loads.
        ASSERT_EQ(0, sim_module_load("polvarik", "vf_msix_offset=3"));
    }

    void TearDown() override
    {
        sim_module_unload("polvarik");
        for (const char *m : {"yorbane", "delmire", "crellin", "sarnvik_host", "tamsolt"})
            sim_module_unload(m);
        detach_guests();
        if (pf && !unplugged) {
            pci_disable_sriov(pf);
            sim_pci_remove(pf);
        }
        hw_accel_destroy(acc);
        sim_reset();
    }

    u32 dev_id() { return pf_dev_id; }

    // The guests go before their VFs do.
    void detach_guests()
    {
        for (auto *&g : guest) {
            if (!g)
                continue;
            if (sim_module_loaded("crellin"))
                DM(crellin_detach_guest)(handles[&g - guest]);
            hw_accel_vf_detach(g);
            g = nullptr;
        }
    }

    bool listed(u32 fid)
    {
        struct vmng_msg_dev *d = DM(vmngh_get_msg_dev_by_id)(dev_id(), fid);
        if (d)
            DM(vmngh_put_msg_dev)(d);
        return d != nullptr;
    }

    bool announced(u32 fid)
    {
        uda_mia_dev_para p{};
        return DM(uda_udevid_to_mia_devid)(100 + dev_id() * 16 + fid - 1, &p) == 0 && p.phy_devid == dev_id() &&
               p.sub_devid == fid - 1;
    }
};

}  // namespace

TEST_F(DelmireOwnerTest, EachVfGetsAMessageDeviceAndIsAnnounced)
{
    vmngh_common_msg_client cc{2, 0, host_not};
    for (u32 fid = 1; fid <= 2; fid++) {
        ASSERT_TRUE(listed(fid)) << fid;
        EXPECT_TRUE(announced(fid)) << fid;
        ASSERT_EQ(0, DM(vmngh_register_common_msg_client)(dev_id(), fid, &cc));
        // Host to guest, through the owner's handle and vector offset.
        u8 buf[32];
        memset(buf, 4, sizeof(buf));
        vmng_msg_tx_info tx{buf, 32, 32, 0};
        EXPECT_EQ(0, DM(vmngh_common_msg_send)(dev_id(), fid, 1, &tx));
        EXPECT_EQ(5, buf[0]);
        // Guest to host, through the VF's doorbell interrupt.
        u8 req[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        ASSERT_EQ(0, hw_accel_vf_post(guest[fid - 1], 2, 1, 2, req, 8, 8));
        u8 ans[8] = {};
        u32 real = 0;
        int st = -ETIMEDOUT;
        // Each step sleeps on the layer's clock, which moves while the host
        // works; the bound is real time.
        for (simtest::deadline d; d.running() && st == -ETIMEDOUT;) {
            st = hw_accel_vf_wait(guest[fid - 1], 2, ans, 8, &real, 0);
            if (st == -ETIMEDOUT)
                msleep(1);
        }
        ASSERT_EQ(ACCEL_VF_ST_DONE, st);
        EXPECT_EQ((u8)~1, ans[0]);
    }
}

TEST_F(DelmireOwnerTest, RemovalWithASenderWaiting)
{
    struct {
        bool surprise;
    } cases[] = {{false}, {true}};
    for (auto &c : cases) {
        if (c.surprise) {
            // Bind the VFs again for the surprise removal.
            sim_module_unload("polvarik");
            ASSERT_EQ(0, sim_module_load("polvarik", "vf_msix_offset=3"));
        }
        ASSERT_TRUE(listed(1));
        hw_accel_vf_set_fault(guest[0], HW_ACCEL_VF_FAULT_NO_ANSWER, true);
        std::atomic<int> result{1};
        // Holds the clock from its start, so that its budget runs only once
        // it waits for the answer.
        simtest::held_thread t([&] {
            u8 buf[16] = {};
            vmng_msg_tx_info tx{buf, 16, 16, 0};
            result = DM(vmngh_common_msg_send)(dev_id(), 1, 1, &tx);
        });
        // The request is posted (the host's transmit channel 8); posting
        // takes no time, so the clock stays held meanwhile.
        ASSERT_TRUE(simtest::wait_until([&] { return hw_accel_vf_injected(guest[0], 9) != 0; }, "the posted request"));
        unsigned long t0 = jiffies;
        if (c.surprise) {
            detach_guests();
            sim_pci_hot_unplug(pf);
            unplugged = true;
        } else {
            sim_module_unload("polvarik");
        }
        t.join();
        EXPECT_EQ(-EINVAL, result.load()) << c.surprise;
        EXPECT_LT(jiffies - t0, (unsigned long)HZ) << c.surprise;
        EXPECT_FALSE(listed(1));
        EXPECT_FALSE(listed(2));
        EXPECT_FALSE(announced(1));
        if (guest[0])
            hw_accel_vf_set_fault(guest[0], HW_ACCEL_VF_FAULT_NO_ANSWER, false);
    }
}
