#pragma once
// The message devices of two virtual functions of one accelerator model,
// with the guest peer of each VF on its window. The fixture plays the
// owner of the virtual functions: it builds the unit records, attaches the
// guests to the virtualisation stub under the units' handles, takes the
// guests' doorbells from the VFs' interrupt and passes them to the module.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <sim/kernel.h>
#include <sim/pci.h>

#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/module.h>
#include <linux/pci.h>

#include <devdrv_pci_ids.h>
#include <hw/accel.h>
#include <hw/accel_vf.h>
#include <hw/pci.h>

#include <crellin.h>
#include <tamsolt.h>

#include <ka_memory_mng.h>

#include "delmire_vf_accel.h"
#include "sim_wait.h"
#include "vmng_msg.h"

namespace delmire_test {

template <typename F>
F sym(const char *name)
{
    void *p = __symbol_get(name);
    EXPECT_NE(nullptr, p) << name;
    if (p)
        __symbol_put(name);
    return reinterpret_cast<F>(p);
}
#define DM(fn) ::delmire_test::sym<decltype(&fn)>(#fn)

constexpr u32 kVectorOffset = 3;
constexpr u32 kDevId = 2;

// The guest's procedure for host requests, per test.
using guest_fn = std::function<int(unsigned chan, u32 a, u32 b, u8 *payload, u32 in, u32 out, u32 *real)>;

struct vf_owner {
    struct vmngh_unit unit {};
    u8 msix_info[64] = {};
    hw_accel_vf *guest = nullptr;
    pci_dev *vf = nullptr;
    u8 __iomem *win = nullptr;
    int irq = -1;
    guest_fn fn;
    std::atomic<struct vmng_msg_dev *> dev{nullptr};

    u8 __iomem *host_tx(unsigned c) { return win + (size_t)c * ACCEL_VF_PAIR_BYTES + ACCEL_VF_AREA_BYTES; }
    u8 __iomem *host_rx(unsigned c) { return win + (size_t)c * ACCEL_VF_PAIR_BYTES; }
};

inline irqreturn_t owner_doorbell(int irq, void *ctx)
{
    (void)irq;
    auto *o = static_cast<vf_owner *>(ctx);
    for (;;) {
        u32 db = readl(o->win + ACCEL_VF_DB_POP);
        if (db == 0xffffffffu)
            break;
        struct vmng_msg_dev *dev = o->dev.load();
        if (dev)
            DM(vmngh_msg_db_hanlder)(dev, db);
    }
    return IRQ_HANDLED;
}

inline int guest_trampoline(void *ctx, unsigned chan, uint32_t a, uint32_t b, uint8_t *payload, uint32_t in,
                            uint32_t out, uint32_t *real)
{
    auto *o = static_cast<vf_owner *>(ctx);
    if (!o->fn)
        return -ENOSYS;
    return o->fn(chan, a, b, payload, in, out, real);
}

// The default guest: answers with the request, every byte plus one.
inline int guest_echo(unsigned, u32, u32, u8 *payload, u32 in, u32, u32 *real)
{
    for (u32 i = 0; i < in; i++)
        payload[i] = (u8)(payload[i] + 1);
    *real = in;
    return 0;
}

inline u32 ring_count(const char *needle)
{
    u32 n = 0;
    u32 count = DM(tamsolt_line_count)();
    auto get = DM(tamsolt_line_get);
    for (u32 i = 0; i < count; i++) {
        tamsolt_line l;
        if (!get(i, &l) && strstr(l.text, needle))
            n++;
    }
    return n;
}

class DelmireTest : public ::testing::Test {
protected:
    hw_accel *acc = nullptr;
    pci_dev *pf = nullptr;
    vf_owner owner[2];
    bool sriov_mode = false;  // the units name the PF, which reports its VFs
    bool real_time = false;

    void SetUp() override
    {
        sim_reset();
        if (real_time)
            sim_time_set_mode(SIM_TIME_REAL);
        ASSERT_EQ(0, sim_module_load("tamsolt"));
        ASSERT_EQ(0, sim_module_load("sarnvik_host"));
        ASSERT_EQ(0, sim_module_load("crellin"));
        ASSERT_EQ(0, sim_module_load("delmire"));
        acc = vf_accel_create("accel-vmng", 2, &pf);
        ASSERT_NE(nullptr, acc);
        for (unsigned i = 0; i < 2; i++) {
            vf_owner &o = owner[i];
            hw_pci_dev *hv = hw_pci_vf(hw_accel_pci(acc), i);
            ASSERT_NE(nullptr, hv);
            o.guest = hw_accel_vf_attach(hv);
            ASSERT_NE(nullptr, o.guest);
            o.fn = guest_echo;
            hw_accel_vf_set_handler(o.guest, guest_trampoline, &o);
            o.vf = sim_pci_find(hv);
            ASSERT_NE(nullptr, o.vf);
            ASSERT_EQ(0, pci_enable_device(o.vf));
            o.win = (u8 __iomem *)pci_iomap(o.vf, 0, 0);
            ASSERT_NE(nullptr, o.win);
            ASSERT_GE(pci_alloc_irq_vectors(o.vf, 1, 2, PCI_IRQ_MSIX), 1);
            o.irq = pci_irq_vector(o.vf, 0);
            ASSERT_EQ(0, request_irq((unsigned)o.irq, owner_doorbell, 0, "vmngh_db", &o));
            o.unit.inject_handle = 0x5000 + i;
            o.unit.addr_word = 0x1234;
            o.unit.msg_base = o.win;
            u32 off = kVectorOffset;
            memcpy(o.msix_info + VMNGH_MSIX_OFFSET_AT, &off, 4);
            o.unit.msix_info = o.msix_info;
            o.unit.dev_id = kDevId;
            o.unit.fid = i + 1;
            ASSERT_EQ(0, DM(crellin_attach_guest)(o.unit.inject_handle, o.guest, kVectorOffset));
        }
    }

    // Creates the message device of VF i (and, with prepare, its groups).
    int create(unsigned i, bool prepare = true)
    {
        vf_owner &o = owner[i];
        o.unit.pdev = sriov_mode ? pf : o.vf;
        int ret = DM(vmngh_init_vpc_msg)(&o.unit);
        if (ret)
            return ret;
        o.dev.store(o.unit.msg_dev);
        return prepare ? DM(vmngh_prepare_msg_chan)(o.unit.msg_dev) : 0;
    }

    void destroy(unsigned i)
    {
        vf_owner &o = owner[i];
        if (!o.unit.msg_dev)
            return;
        // The doorbells stop before the groups go.
        disable_irq((unsigned)o.irq);
        struct vmng_msg_dev *dev = o.unit.msg_dev;
        o.dev.store(nullptr);
        DM(vmngh_unprepare_msg_chan)(dev);
        DM(vmngh_uninit_vpc_msg)(&o.unit);
        enable_irq((unsigned)o.irq);
    }

    struct vmng_msg_dev *dev(unsigned i) { return owner[i].unit.msg_dev; }

    void TearDown() override
    {
        for (unsigned i = 0; i < 2; i++)
            destroy(i);
        for (auto &o : owner) {
            if (o.irq >= 0)
                free_irq((unsigned)o.irq, &o);
            if (o.vf)
                pci_free_irq_vectors(o.vf);
            if (o.win)
                pci_iounmap(o.vf, o.win);
            if (o.vf)
                pci_disable_device(o.vf);
        }
        sim_module_unload("delmire");
        sim_module_unload("crellin");
        sim_module_unload("sarnvik_host");
        sim_module_unload("tamsolt");
        for (auto &o : owner)
            hw_accel_vf_detach(o.guest);
        if (pf) {
            pci_disable_sriov(pf);
            sim_pci_remove(pf);
        }
        hw_accel_destroy(acc);
        sim_reset();
    }

    // Waits, in virtual time, for the guest's request on its channel to be
    // answered: the final status (or -ETIMEDOUT).
    int guest_wait(unsigned i, unsigned chan, std::vector<u8> &ans, u32 room)
    {
        ans.assign(room, 0);
        // Each step sleeps on the layer's clock, which moves while the host
        // works; the bound is real time.
        for (simtest::deadline d; d.running();) {
            u32 real = 0;
            int st = hw_accel_vf_wait(owner[i].guest, chan, ans.data(), room, &real, 0);
            if (st != -ETIMEDOUT) {
                if (st == ACCEL_VF_ST_DONE)
                    ans.resize(real);
                return st;
            }
            msleep(1);
        }
        return -ETIMEDOUT;
    }

    // Waits until the host's transmit area of channel c on VF i shows
    // `status`. The clock is left as the caller has it: a sender's post
    // takes no time, so a test thread holding the clock keeps every
    // deadline where it is meanwhile.
    ::testing::AssertionResult wait_host_tx_status(unsigned i, unsigned c, u32 status)
    {
        const std::string what = "status " + std::to_string(status) + " on transmit channel " + std::to_string(c);
        return simtest::wait_until([&] { return readl(owner[i].host_tx(c) + ACCEL_VF_DESC_STATUS) == status; },
                                   what.c_str());
    }

    // The group of VF i's message device that holds transmit channel c.
    struct vmng_msg_cluster *group_of_tx(unsigned i, unsigned c)
    {
        struct vmng_msg_dev *d = owner[i].unit.msg_dev;
        if (!d)
            return nullptr;
        for (struct vmng_msg_cluster &g : d->clusters)
            if (g.tx_num && c >= g.tx_base && c < g.tx_base + g.tx_num)
                return &g;
        return nullptr;
    }

    // Waits until n senders wait for a channel of the group holding
    // transmit channel c (counted before they sleep; the clock is left as
    // the caller has it).
    ::testing::AssertionResult wait_channel_waiters(unsigned i, unsigned c, int n)
    {
        struct vmng_msg_cluster *g = group_of_tx(i, c);
        if (!g)
            return ::testing::AssertionFailure() << "no group holds transmit channel " << c;
        const std::string what = std::to_string(n) + " sender(s) waiting for a channel";
        return simtest::wait_until([&] { return atomic_read(&g->alloc_waiters) == n; }, what.c_str());
    }

    // Answers the host's request on channel c in the guest's place.
    void answer_host_tx(unsigned i, unsigned c, u32 status = ACCEL_VF_ST_DONE)
    {
        writel(0, owner[i].host_tx(c) + ACCEL_VF_DESC_REAL_OUT);
        writel(status, owner[i].host_tx(c) + ACCEL_VF_DESC_STATUS);
    }

    u32 inject_calls()
    {
        crellin_record r{};
        DM(crellin_get_record)(&r);
        return r.calls[CRELLIN_INJECT];
    }

    u32 last_vector()
    {
        crellin_record r{};
        DM(crellin_get_record)(&r);
        return r.last_vector;
    }
};

}  // namespace delmire_test
