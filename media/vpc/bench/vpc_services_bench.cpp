// Decoder post-processing frames per second through the channel layer's
// export slots (a record taken, a 1920 x 1080 NV12 frame queued for a
// 1280 x 720 NV12 destination, the decoder's callback, the record given
// back), beside the same conversion through the user ioctls (resize and
// get-result) and the core model alone fed the registers the decoder's
// task ran with, in the same run.
// Ratios: divide the items_per_second of the pairs.
//
// The stack runs in the layer's virtual time, so the modelled duration of
// a frame costs no real time; the model alone runs on a clock that is
// always past its deadlines.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <hw/dma.h>
#include <sim/user_fixed.h>

#include "vpc_alone.h"
#include "vpc_services_fixture.h"
// After the test framework's headers.
#include <sim_wait.h>

#include "vpc_qfbc.h"

namespace {

using vpctest::Rec;

constexpr u32 kW = 1920, kH = 1080, kOW = 1280, kOH = 720, kVdec = 0;
constexpr size_t kInBytes = (size_t)kW * kH * 3 / 2, kOutBytes = (size_t)kOW * kOH * 3 / 2;

std::atomic<u32> g_callbacks{0};
void on_done(u32, u32, u32, void *, void *) { g_callbacks++; }

class Rig : public vpctest::VpcServicesBase {
public:
    using VpcServicesBase::proc_;
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (HasFailure())
            return false;
        auto in = pool(kInBytes);
        for (size_t i = 0; i < kInBytes; i++)
            in.first[i] = (uint8_t)(i * 7 + (i >> 11));
        src = in.second;
        dst = pool(kOutBytes).second;
        dst2 = pool(kOutBytes).second;
        if (slot(VPC_EXP_CREATE_QFBC_CHNL, (s32(*)(u32, u32, u32)) nullptr)(kVdec, 1, 0) != 0)
            return false;
        f = proc_->open("/dev/vpc");
        if (!f || create(*proc_, f, 0) != 0)
            return false;
        id = (u32 *)proc_->alloc(4096);
        resize = Rec(VPC_TASK_RECORD_SIZE);
        resize.put<u32>(0x0, 2);
        resize.put<u64>(0x8, (uint64_t)(uintptr_t)id);
        resize.put<s32>(0x10, -1);
        resize.put<u32>(0x14, 1);
        resize.put<u64>(0x18, vpctest::put_desc(*proc_, src, (u32)kInBytes, kW, kH, 1));
        resize.put<u64>(0x20, vpctest::put_desc(*proc_, dst2, (u32)kOutBytes, kOW, kOH, 1));
        resize.put<u32>(0x828, kW);
        resize.put<u32>(0x82C, kH);
        resize.put<u16>(0x1820, (u16)kOW);
        resize.put<u16>(0x1822, (u16)kOH);
        task.assign(VPC_QFBC_TASK_SIZE, 0);
        auto put = [this](u32 off, auto v) { memcpy(&task[off], &v, sizeof(v)); };
        const u32 s = VPC_QFBC_SRC, d = VPC_QFBC_DST;
        put(VPC_QFBC_SRC_WS, kW), put(VPC_QFBC_SRC_HS, kH);
        put(s + DVPP_PIC_WIDTH, kW), put(s + DVPP_PIC_HEIGHT, kH), put(s + DVPP_PIC_ALIGN_W, 16u);
        put(s + DVPP_PIC_ALIGN_H, 2u), put(s + DVPP_PIC_RAW_ADDR, src);
        put(d + DVPP_PIC_WIDTH, kOW), put(d + DVPP_PIC_HEIGHT, kOH), put(d + DVPP_PIC_FORMAT, 1u);
        put(d + DVPP_PIC_STRIDE_W, kOW), put(d + DVPP_PIC_STRIDE_H, kOH), put(d + DVPP_PIC_LUMA_DATA, dst);
        put(VPC_QFBC_CALLBACK, (uint64_t)(uintptr_t)&on_done), put(VPC_QFBC_MOD_ID, VPC_QFBC_CALLER_VDEC);
        put(VPC_QFBC_CHN, kVdec), put(VPC_QFBC_NEED, (u32)kOutBytes), put(VPC_QFBC_AVAIL, (u32)kOutBytes);
        put(VPC_QFBC_DECOMPRESS, 1u), put(VPC_QFBC_COUNT, 1u), put(VPC_QFBC_STATUS, 3u);
        return true;
    }
    template <typename F>
    F *slot(int s, F *decl) { return media_slot(QM_ID_VPC, s, decl); }
    // One frame through the decoder's slots; false when it failed.
    bool frame()
    {
        void *rec = slot(VPC_EXP_GET_TASK_DATA_FROM_FREE, (void *(*)(u32)) nullptr)(kVdec);
        if (!rec)
            return false;
        u32 before = g_callbacks.load();
        proc_->enter();
        if (slot(VPC_EXP_ADD_QFBC_TASK, (s32(*)(void *, const void *)) nullptr)(rec, task.data()) != 0)
            return false;
        {
            simtest::clock_released cr;
            if (!simtest::wait_until([&] { return g_callbacks.load() > before; }, "the decoder's callback"))
                return false;
        }
        return slot(VPC_EXP_PUT_TASK_DATA_TO_FREE, (s32(*)(u32, void *)) nullptr)(kVdec, rec) == 0;
    }
    // The same conversion through the user ioctls.
    bool by_ioctl()
    {
        if (io(*proc_, f, VPC_IOC_RESIZE, resize.bytes.data(), resize.bytes.size()) != 0)
            return false;
        vpc_get_result_attr a = {60000, *id};
        return io(*proc_, f, VPC_IOC_GET_RESULT, &a, sizeof(a)) == 0;
    }
    // The registers a core last started with (the decoder's frame, or the
    // same conversion from the ioctls: either is the frame's work).
    std::vector<uint32_t> ran()
    {
        for (u32 c = 0; c < 2; c++) {
            std::vector<uint32_t> r = start_regs(c);
            if (r.size() == HW_VPC_STRIDE / 4 && r[HW_VPC_RD_START1 / 4] != 0)
                return r;
        }
        return {};
    }
    std::string log() { return log_text(); }

    uint64_t src = 0, dst = 0, dst2 = 0;
    struct file *f = nullptr;
    u32 *id = nullptr;
    Rec resize{0};
    std::vector<uint8_t> task;
};

Rig *rig()
{
    static Rig *r = [] {
        auto *x = new Rig();
        if (!x->up()) {
            fprintf(stderr, "the stack did not come up\n%s", x->log().c_str());
            abort();
        }
        return x;
    }();
    return r;
}

void BM_DecoderFrameThroughTheSlots(benchmark::State &st)
{
    Rig *r = rig();
    for (auto _ : st)
        if (!r->frame()) {
            st.SkipWithError("frame failed");
            break;
        }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_DecoderFrameThroughTheSlots)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SameConversionThroughTheIoctls(benchmark::State &st)
{
    Rig *r = rig();
    for (auto _ : st)
        if (!r->by_ioctl()) {
            st.SkipWithError("task failed");
            break;
        }
    st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SameConversionThroughTheIoctls)->Unit(benchmark::kMillisecond)->UseRealTime();

std::atomic<uint64_t> g_clock{0};
uint64_t ahead_now(void *) { return g_clock.fetch_add(1000000000ULL) + 1000000000ULL; }

void BM_ModelAlone(benchmark::State &st)
{
    Rig *r = rig();
    if (!r->frame()) {
        st.SkipWithError("frame failed");
        return;
    }
    std::vector<uint32_t> regs = r->ran();
    if (regs.size() != HW_VPC_STRIDE / 4) {
        st.SkipWithError("no registers kept");
        return;
    }
    hw_engine_env e{};
    e.set_line = [](void *, unsigned, bool) { return 1; };
    e.wait = [](void *, bool (*pred)(void *), void *arg, uint64_t) {
        if (!pred(arg))
            std::this_thread::yield();
    };
    e.wake = [](void *) {};
    e.now_ns = ahead_now;
    vpc_run_model_alone(
        st, regs, e,
        [](void *ctx, uint64_t addr, void *buf, size_t len, bool write) {
            auto *p = static_cast<mediatest::UserProcess *>(ctx);
            p->enter();
            size_t n = write ? sim_user_write((void *)(uintptr_t)addr, buf, len)
                             : sim_user_read((const void *)(uintptr_t)addr, buf, len);
            return n == len ? 0 : -14;
        },
        r->proc_.get());
}
BENCHMARK(BM_ModelAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
