// Sharing of the picture processor among VFs, driven as the virtual-device
// manager and the VFs' processes would: VFs created, changed and destroyed
// through the manager stand-in (the other engines played by a test module),
// channel quotas, the cores each VF owns, its scheduling thread on its
// CPUs, its interrupts bound by its first channel.
#include "vpc_services_fixture.h"
#include "vpc_vf_fixture.h"
// After the test framework's headers.
#include <sim/kernel.h>

#include "cadwenor.h"
#include "kaspind_vf.h"
#include "ulvaris.h"
#include "vdevmgr.h"
#include "vpc_rate.h"
#include "vpc_vf.h"

namespace {

using mediatest::UserProcess;
using vpctest::Rec;

class VpcVf : public vpctest::VpcVfBase {
protected:
    VpcVf() : VpcVfBase(12) {}
    void TearDown() override
    {
        std::vector<u32> live = live_;
        for (u32 vf : live)
            destroy_vf(vf);
        SIM_EXPORT(cadwenor_clear_host_pids)();
        if (p0_ && f0_)
            p0_->close(f0_);  // its channel goes before the stack
        // Its mappings of the pool, then the process, before the kernel goes.
        for (auto &m : also_mapped_) {
            m.first->enter();
            sim_user_unmap_fixed(m.second);
        }
        also_mapped_.clear();
        p0_.reset();
        VpcVfBase::TearDown();
    }
    int create_vf(u32 vf, u32 vpc, u32 vdec = 1, u32 jpegd = 1, u32 aicpu = 0x6)
    {
        std::vector<uint8_t> r = vpctest::vf_instance(vf, vpc, vdec, jpegd, aicpu);
        int ret = SIM_EXPORT(vdevmgr_send_record)(DVPP_ESKARN_CLIENT_TYPE, VDEVMGR_INSTANCE_INIT, r.data(), r.size());
        if (ret == 0)
            live_.push_back(vf);
        return ret;
    }
    int destroy_vf(u32 vf)
    {
        std::vector<uint8_t> r = vpctest::vf_instance(vf, 0);
        live_.erase(std::remove(live_.begin(), live_.end(), vf), live_.end());
        return SIM_EXPORT(vdevmgr_send_record)(DVPP_ESKARN_CLIENT_TYPE, VDEVMGR_INSTANCE_UNINIT, r.data(), r.size());
    }
    static vpc_vf_quota quota(u32 vf)
    {
        vpc_vf_quota q = {};
        EXPECT_EQ(SIM_EXPORT(vpc_get_vf_quota)(0, vf, &q), 0);
        return q;
    }
    static std::vector<u32> owners()
    {
        std::vector<u32> o;
        for (u32 c = 0; c < 12; c++)
            o.push_back(SIM_EXPORT(vpc_get_core_vf_id)(0, c));
        return o;
    }
    // The first CPU of VF `vf`'s mask, as the system module gives it.
    int vf_first_cpu(u32 vf)
    {
        auto get = media_slot(QM_ID_SYS, SYS_GET_VF_OR_VFG_MASK, (int (*)(u32, u32, unsigned long *, u32)) nullptr);
        unsigned long mask[OSAL_CPU_BITMAP_BYTES / sizeof(unsigned long)] = {};
        EXPECT_EQ(get(0, vf, mask, 1), 0);
        for (u32 i = 0; i < OSAL_CPU_BITMAP_BYTES * 8; i++)
            if (mask[i / (8 * sizeof(unsigned long))] & (1ul << (i % (8 * sizeof(unsigned long)))))
                return (int)i;
        return -1;
    }
    static int thread_cpu(u32 vf)
    {
        osal_task_t *t = SIM_EXPORT(vpc_vf_thread)(0, vf);
        return t ? sim_task_bound_cpu((struct task_struct *)t->task_struct) : -2;
    }
    // Makes `p` a process of VF `vf` (its host process as the device
    // manager reports it).
    static void join_vf(UserProcess &p, u32 vf)
    {
        ASSERT_EQ(SIM_EXPORT(cadwenor_add_host_pid)(p.task()->tgid, 0, vf, 4000 + vf, 1), 0);
    }
    // A crop of a w x h yuv400 picture by `p` on its channel `f`: its
    // result, the output checked against the input's top-left.
    u32 crop_by(UserProcess &p, struct file *f, u32 w, u32 h, u32 cw, u32 ch)
    {
        UserProcess *also = &p == proc_.get() ? nullptr : &p;
        auto in = pool((size_t)w * h, also), out = pool((size_t)cw * ch, also);
        for (size_t i = 0; i < (size_t)w * h; i++)
            in.first[i] = (uint8_t)(i * 13 + (i >> 8));
        u32 *id = (u32 *)p.alloc(4096);
        Rec r = crop_record(in.second, w, h, out.second, cw, ch, id, &p);
        u32 rc = io(p, f, VPC_IOC_CROP, r.bytes.data(), r.bytes.size());
        if (rc != 0)
            return rc;
        vpc_get_result_attr a = {-1, *id};
        rc = io(p, f, VPC_IOC_GET_RESULT, &a, sizeof(a));
        for (u32 y = 0; rc == 0 && y < ch; y++)
            EXPECT_EQ(memcmp(out.first + (size_t)y * cw, in.first + (size_t)y * w, cw), 0) << "row " << y;
        return rc;
    }
    std::vector<u32> live_;
    std::unique_ptr<UserProcess> p0_;  // outlives the pool mappings it shares
    struct file *f0_ = nullptr;
};

TEST_F(VpcVf, QuotasFollowEachVfsCoresAndTheDeviceRunsOutOfChannels)
{
    const u32 dn = SIM_EXPORT(vdec_get_ip_num_per_device)(), jn = SIM_EXPORT(jpegd_get_ip_num_per_device)();
    ASSERT_GT(dn + jn, 0u);
    ASSERT_EQ(create_vf(1, 3, 2, 1), 0) << log_text();
    vpc_vf_quota q = quota(1);
    EXPECT_EQ(q.max_chn, 64u);  // 3 of 12 cores
    EXPECT_EQ(q.max_vdec_chn, 3 * 256 / (dn + jn));
    EXPECT_EQ(quota(0).max_chn, 256u);
    EXPECT_NE(SIM_EXPORT(vpc_vf_thread)(0, 1), nullptr);

    ASSERT_EQ(create_vf(2, 9), 0) << log_text();
    EXPECT_EQ(quota(2).max_chn, 192u);
    std::vector<u32> own = owners();
    EXPECT_EQ(std::count(own.begin(), own.end(), 1u), 3);
    EXPECT_EQ(std::count(own.begin(), own.end(), 2u), 9);

    // The device's 256 channels are given out: a third VF with a core is
    // refused and holds nothing; one without cores is accepted, no thread.
    sim_printk_clear();
    EXPECT_NE(create_vf(3, 1), 0);
    EXPECT_TRUE(sim_printk_contains(
        "chn resource is not enough, dev_id = 0, vfid = 3, need chn_num = 21, left chn_num = 0"));
    EXPECT_EQ(quota(3).max_chn, 0u);
    EXPECT_EQ(SIM_EXPORT(vpc_vf_thread)(0, 3), nullptr);
    ASSERT_EQ(create_vf(4, 0), 0) << log_text();
    EXPECT_EQ(quota(4).max_chn, 0u);
    EXPECT_EQ(SIM_EXPORT(vpc_vf_thread)(0, 4), nullptr);

    // Destroying VF 2 gives back its cores, channels and thread.
    ASSERT_EQ(destroy_vf(2), 0);
    EXPECT_EQ(quota(2).max_chn, 0u);
    EXPECT_EQ(SIM_EXPORT(vpc_vf_thread)(0, 2), nullptr);
    own = owners();
    EXPECT_EQ(std::count(own.begin(), own.end(), 2u), 0);
    ASSERT_EQ(create_vf(3, 1), 0) << log_text();
    EXPECT_EQ(quota(3).max_chn, 21u);
    // Each VF holds the module while it lives.
    EXPECT_EQ(sim_module_refcount("vpc"), 3);
    for (u32 vf : {1u, 3u, 4u})
        EXPECT_EQ(destroy_vf(vf), 0) << vf;
    EXPECT_EQ(sim_module_refcount("vpc"), 0);
}

TEST_F(VpcVf, AVfsChannelsStopAtItsQuotaAndItsFirstChannelBindsItsInterrupts)
{
    ASSERT_EQ(create_vf(1, 3), 0) << log_text();
    UserProcess p("vf1_user");
    join_vf(p, 1);
    struct file *f[66];
    for (u32 i = 0; i < 65; i++) {
        f[i] = p.open("/dev/vpc");
        ASSERT_NE(f[i], nullptr);
    }
    for (u32 i = 0; i < 64; i++)
        ASSERT_EQ(create(p, f[i], i, 2), 0u) << i << log_text();
    vpc_vf_quota q = quota(1);
    EXPECT_EQ(q.used_chn, 64u);
    EXPECT_EQ(q.irq_bound, 1u);
    EXPECT_EQ(listing(0).at(4), 1u);  // the listing's VF column
    sim_printk_clear();
    EXPECT_EQ(create(p, f[64], 64, 2), 0xA0078009u);
    EXPECT_TRUE(sim_printk_contains("vf_id 1 has reached max chn num 64!"));
    EXPECT_EQ(quota(1).used_chn, 64u);
    // A destroyed channel makes room; VF 0 is not touched by any of it.
    EXPECT_EQ(io(p, f[3], VPC_IOC_DESTROY_CHN), 0u);
    EXPECT_EQ(create(p, f[64], 64, 2), 0u);
    EXPECT_EQ(quota(0).used_chn, 0u);
    for (u32 i = 0; i < 65; i++) {
        if (i != 3) {
            EXPECT_EQ(io(p, f[i], VPC_IOC_DESTROY_CHN), 0u) << i;
        }
    }
    EXPECT_EQ(quota(1).used_chn, 0u);
}

TEST_F(VpcVf, AVfsTasksRunOnItsCoresWithItsThreadOnItsCpus)
{
    ASSERT_EQ(create_vf(1, 3, 1, 1, 0x6), 0) << log_text();
    std::vector<u32> own = owners();
    int want = vf_first_cpu(1);
    ASSERT_GE(want, 0);
    EXPECT_EQ(thread_cpu(1), want);

    UserProcess &p = *proc_;
    join_vf(p, 1);
    struct file *f = p.open("/dev/vpc");
    ASSERT_EQ(create(p, f, 5, 2), 0u) << log_text();
    std::vector<u32> before;
    for (u32 c = 0; c < 12; c++)
        before.push_back(stats(c).frames);
    for (int k = 0; k < 6; k++)
        ASSERT_EQ(crop_by(p, f, 64, 32, 32, 16), 0u) << log_text();
    u32 on_vf = 0;
    for (u32 c = 0; c < 12; c++) {
        u32 ran = stats(c).frames - before[c];
        if (own[c] == 1) {
            on_vf += ran;
        } else {
            EXPECT_EQ(ran, 0u) << "core " << c << " is VF " << own[c] << "'s";
        }
    }
    EXPECT_EQ(on_vf, 6u);

    // A VF-0 process still runs on the cores VF 1 left.
    p0_ = std::make_unique<UserProcess>("vf0_user");
    UserProcess &p0 = *p0_;
    struct file *f0 = f0_ = p0.open("/dev/vpc");
    join_vf(p0, 0);
    ASSERT_EQ(create(p0, f0, 6, 2), 0u);
    for (u32 c = 0; c < 12; c++)
        before[c] = stats(c).frames;
    ASSERT_EQ(crop_by(p0, f0, 64, 32, 32, 16), 0u);
    for (u32 c = 0; c < 12; c++) {
        if (own[c] == 1) {
            EXPECT_EQ(stats(c).frames, before[c]) << c;
        }
    }

    // The manager moves the VF to other CPUs: its thread follows.
    ASSERT_EQ(SIM_EXPORT(vdevmgr_update_vf)(DVPP_ESKARN_CLIENT_TYPE, 0, 1, 0x18, 0x18), 0);
    int moved = vf_first_cpu(1);
    ASSERT_GE(moved, 0);
    EXPECT_NE(moved, want);
    EXPECT_EQ(thread_cpu(1), moved);
    ASSERT_EQ(crop_by(p, f, 64, 32, 32, 16), 0u);
    EXPECT_EQ(io(p, f, VPC_IOC_DESTROY_CHN), 0u);
    EXPECT_EQ(io(p0, f0, VPC_IOC_DESTROY_CHN), 0u);
}

TEST_F(VpcVf, AFailedInterruptBindIsUndoneAndTheNextChannelBindsAgain)
{
    ASSERT_EQ(create_vf(1, 3), 0) << log_text();
    UserProcess p("vf1_user");
    join_vf(p, 1);
    struct file *f = p.open("/dev/vpc");
    // With one CPU online no line can go to the VF's CPUs.
    sim_set_online_cpus(1);
    sim_printk_clear();
    EXPECT_EQ(create(p, f, 7, 2), 0xA0078015u);
    sim_set_online_cpus(32);
    EXPECT_TRUE(sim_printk_contains("chn 7 bind irq fail!"));
    vpc_vf_quota q = quota(1);
    EXPECT_EQ(q.used_chn, 0u);
    EXPECT_EQ(q.irq_bound, 0u);
    EXPECT_TRUE(listing(7).empty());

    ASSERT_EQ(create(p, f, 7, 2), 0u) << log_text();
    q = quota(1);
    EXPECT_EQ(q.used_chn, 1u);
    EXPECT_EQ(q.irq_bound, 1u);
    // Each core of the VF has its lines on the VF's AI CPUs.
    auto aicpu = media_slot(QM_ID_SYS, SYS_GET_IRQ_AICPU_ID_BY_INDEX, (u32(*)(u32, u32, u32)) nullptr);
    std::vector<u32> own = owners();
    u32 k = 0;
    for (u32 c = 0; c < 12; c++)
        if (own[c] == 1) {
            int cpu = (int)aicpu(0, 1, k++);
            EXPECT_EQ(sim_irq_affinity(kVpcIrq + 2 * c), cpu) << c;
            EXPECT_EQ(sim_irq_affinity(kVpcIrq + 2 * c + 1), cpu) << c;
        }
    EXPECT_EQ(k, 3u);
    EXPECT_EQ(io(p, f, VPC_IOC_DESTROY_CHN), 0u);
}

}  // namespace
