// Statistics written by the task road while their readers run, in real
// time: two threads submit crops on channels of their own and fetch the
// results, a third submits on a channel that delivers completion events
// and takes them, so the scheduling thread, the scheduler's interrupt
// path, the tasklet and get-result all update counters, stage times,
// windows and fault records, while a reader shows the proc entry, takes
// the diagnostics dump and copies the statistics until the writers are
// done.
#include <atomic>
#include <thread>

#include "marlusk.h"
#include "sim_wait.h"
#include "ulvaris.h"
#include "vpc_services_fixture.h"
#include "vpc_vf_fixture.h"

namespace {

using vpctest::Rec;
using vpctest::VpcServicesBase;

constexpr u32 kW = 64, kH = 32, kTasks = 20;

class VpcServicesConcurrent : public VpcServicesBase {
protected:
    VpcServicesConcurrent() { real_time_ = true; }
    struct Lane {
        struct file *f;
        Rec rec{0};
        uint8_t *scratch;
        u32 *id;
    };
    // A channel of its own file; with events, completions come as events.
    Lane lane(u32 chn, bool events = false)
    {
        Lane l;
        l.f = proc_->open("/dev/vpc");
        EXPECT_NE(l.f, nullptr);
        if (events) {
            vpc_chn_attr_ex ex = {};
            ex.queue_len = 32;
            ex.chn_id = chn;
            ex.user_chn_id = chn;
            ex.user_data = 0x55;
            EXPECT_EQ(io(*proc_, l.f, VPC_IOC_CREATE_CHN_EX, &ex, sizeof(ex)), 0u);
        } else {
            EXPECT_EQ(create(*proc_, l.f, chn, 0, 0), 0u);
        }
        l.id = (u32 *)proc_->alloc(4096);
        l.scratch = proc_->alloc(VPC_TASK_RECORD_SIZE);
        auto in = pool(kW * kH), out = pool(kW * kH);
        l.rec = crop_record(in.second, kW, kH, out.second, kW, kH, l.id);
        return l;
    }
    long ioc(Lane &l, unsigned cmd, const void *rec, size_t n)
    {
        proc_->enter();
        memcpy(l.scratch, rec, n);
        return sim_ioctl(l.f, cmd, (unsigned long)l.scratch);
    }
};

TEST_F(VpcServicesConcurrent, ReadersRunWhileTheTaskRoadWrites)
{
    Lane a = lane(0), b = lane(1), e = lane(2, true);
    int pid = proc_->task()->tgid;
    std::atomic<int> done{0}, failures{0};
    auto worker = [&](Lane *l) {
        for (u32 i = 0; i < kTasks; i++) {
            if (ioc(*l, VPC_IOC_CROP, l->rec.bytes.data(), l->rec.bytes.size()) != 0) {
                failures++;
                break;
            }
            vpc_get_result_attr r = {-1, *l->id};
            if (ioc(*l, VPC_IOC_GET_RESULT, &r, sizeof(r)) != 0)
                failures++;
        }
        done++;
    };
    std::atomic<u32> reads{0};
    std::thread reader([&] {
        mediatest::UserProcess rp("vpc_reader");
        rp.enter();
        std::vector<char> buf(64 * 1024);
        while (done.load() < 3) {
            std::string t;
            if (sim_read_file("/proc/umap/vpc", &t) == 0 && t.find("\n VPC PROC\n\n") != std::string::npos)
                reads++;
            u32 off = 0;
            (void)SIM_EXPORT(vpc_bbox_dump_dfx_ret)(buf.data(), (u32)buf.size(), &off);
            vpc_chn_stat s{};
            SIM_EXPORT(vpc_stat_read)(0, &s);
            vpc_ras_fault_info f{};
            (void)SIM_EXPORT(vpc_get_ras_fault_info)(0, 0, &f);
        }
        sim_set_current(nullptr);
    });
    auto listener = [&] {
        for (u32 i = 0; i < kTasks; i++)
            if (ioc(e, VPC_IOC_CROP, e.rec.bytes.data(), e.rec.bytes.size()) != 0)
                failures++;
        u32 got = 0;
        auto until = std::chrono::steady_clock::now() + simtest::kWaitLimit;
        while (got < kTasks && std::chrono::steady_clock::now() < until) {
            uint8_t ev[DVPP_SCHED_EVENT_SIZE], msg[64];
            u32 dev = 0;
            if (SIM_EXPORT(marlusk_test_take)(pid, ev, &dev, msg, sizeof(msg)) == 40)
                got++;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (got != kTasks)
            failures++;
        done++;
    };
    sim_time_hold(false);
    std::thread ta(worker, &a), tb(worker, &b), te(listener);
    ta.join();
    tb.join();
    te.join();
    reader.join();
    EXPECT_EQ(failures.load(), 0) << log_text();
    EXPECT_GT(reads.load(), 0u);
    for (u32 chn : {0u, 1u, 2u}) {
        EXPECT_EQ(SIM_EXPORT(vpc_get_task_count_record)(chn, VPC_CNT_ADD), kTasks);
        EXPECT_EQ(SIM_EXPORT(vpc_get_task_count_record)(chn, VPC_CNT_PUT_EVT), kTasks);
        EXPECT_EQ(SIM_EXPORT(vpc_get_task_count_record)(chn, VPC_CNT_GET_RESULT), chn == 2 ? 0u : kTasks);
        vpc_chn_stat s{};
        SIM_EXPORT(vpc_stat_read)(chn, &s);
        EXPECT_EQ(s.total_cnt, kTasks);
        EXPECT_LE(s.total.min, s.total.max);
    }
}

// A VF-0 channel runs crops while its colour-space sets change through
// the system device and (in the second test) VFs come and go through the
// virtual-device manager: the crops all finish with the right bytes.
class VpcVfConcurrent : public vpctest::VpcVfBase {
protected:
    VpcVfConcurrent() : VpcVfBase(3) { real_time_ = true; }
    static int send(u32 vf, u32 cores, int which)
    {
        std::vector<uint8_t> r = vpctest::vf_instance(vf, cores);
        return SIM_EXPORT(vdevmgr_send_record)(DVPP_ESKARN_CLIENT_TYPE, which, r.data(), r.size());
    }
    void run(bool with_vfs)
    {
        struct file *f = proc_->open("/dev/vpc");
        ASSERT_EQ(create(*proc_, f, 0), 0u);
        auto in = pool(kW * kH), out = pool(kW * kH);
        for (u32 i = 0; i < kW * kH; i++)
            in.first[i] = (uint8_t)(i * 5 + 1);
        u32 *id = (u32 *)proc_->alloc(4096);
        Rec rec = crop_record(in.second, kW, kH, out.second, kW, kH, id);
        uint8_t *scratch = proc_->alloc(VPC_TASK_RECORD_SIZE);
        struct file *sys = proc_->open("/dev/sys");
        ASSERT_NE(sys, nullptr);
        std::atomic<int> failures{0};
        std::atomic<bool> stop{false};
        sim_time_hold(false);
        std::thread vfs([&] {
            for (u32 k = 0; with_vfs && k < 10; k++) {
                if (send(1, 1, VDEVMGR_INSTANCE_INIT) != 0)
                    failures++;
                if (send(1, 1, VDEVMGR_INSTANCE_UNINIT) != 0)
                    failures++;
            }
            if (with_vfs)
                stop = true;
        });
        std::thread csc([&] {
            mediatest::UserProcess p("csc_user");
            struct file *s2 = p.open("/dev/sys");
            for (u32 m = 0; !stop.load(); m = (m + 1) % 6) {
                qm_csc_conf c = {};
                c.mod_id = QM_ID_VPC;
                c.chn = 0;
                c.mode = m;
                if (p.ioctl(s2, SYS_IOC_SET_CSC, &c) != 0)
                    failures++;
            }
            p.close(s2);
            sim_set_current(nullptr);
        });
        u32 crops = 0;
        while (with_vfs ? !stop.load() || crops < kTasks : crops < 2 * kTasks) {
            proc_->enter();
            memcpy(scratch, rec.bytes.data(), rec.bytes.size());
            memset(out.first, 0, kW * kH);
            if (sim_ioctl(f, VPC_IOC_CROP, (unsigned long)scratch) != 0) {
                failures++;
                break;
            }
            vpc_get_result_attr r = {-1, *id};
            memcpy(scratch, &r, sizeof(r));
            if (sim_ioctl(f, VPC_IOC_GET_RESULT, (unsigned long)scratch) != 0 || memcmp(out.first, in.first, kW * kH))
                failures++;
            crops++;
        }
        stop = true;
        vfs.join();
        csc.join();
        EXPECT_EQ(failures.load(), 0) << log_text();
        EXPECT_EQ(SIM_EXPORT(vpc_vf_thread)(0, 1), nullptr);
    }
};

TEST_F(VpcVfConcurrent, ColourSpaceChangesWhileAChannelRuns) { run(false); }

// The channel scheduler's VF step writes a core's VF and timer CPUs under
// its reservation lock while the core's timers and interrupt path read
// them without it: those words are read and written whole (relaxed
// atomics), which ThreadSanitizer checks here.
TEST_F(VpcVfConcurrent, VfsComeAndGoWhileVfZeroChannelsRun) { run(true); }

}  // namespace
