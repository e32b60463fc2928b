// Fuzzes what the decoder and the system device hand the channel layer:
// post-processing tasks through export slot 1 (a valid task whose bytes
// the input rewrites, the decoder's callback kept, any channel ids),
// colour-space records through slots 6 and 7 and through the system
// device's commands 29 and 30, and writes of any bytes to "/proc/umap/vpc".
// The stack is the tests' one: the core model under the hardware module,
// the decoder's pictures in the share-pool window of a user process.
//
// After each input: every answer is 0, a module code or a negative errno;
// an accepted task came back through the callback exactly once; the
// internal channel's free queue holds all its records again; the kernel
// layer reported nothing.
//
// Input: byte 0 picks the kind; the rest is (offset low, offset high,
// value) triples over the task (kind 0) or the raw record or text.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

// The fixture (and the standard headers it takes) before the kernel
// layer's headers, whose min and max macros the standard headers cannot
// be read with.
#include "vpc_services_fixture.h"

#include <sim/fuzz.h>
#include <sim_wait.h>

#include "ulvaris.h"
#include "vpc_qfbc.h"

namespace {

constexpr u32 kW = 64, kH = 32, kVdec = 0, kInternal = 256 + kVdec;

std::atomic<u32> g_callbacks{0};
void on_done(u32, u32, u32, void *, void *) { g_callbacks++; }

class Rig : public vpctest::VpcServicesBase {
public:
    using VpcServicesBase::proc_;
    using VpcServicesBase::TearDown;
    void TestBody() override {}
    bool up()
    {
        SetUp();
        if (HasFailure())
            return false;
        if (exp(VPC_EXP_CREATE_QFBC_CHNL, (s32(*)(u32, u32, u32)) nullptr)(kVdec, 1, 0) != 0)
            return false;
        auto in = pool((size_t)kW * kH * 3 / 2);
        for (size_t i = 0; i < (size_t)kW * kH * 3 / 2; i++)
            in.first[i] = (uint8_t)(i * 13 + (i >> 6));
        src = in.second;
        dst = pool((size_t)kW * kH * 3 / 2).second;
        sys = proc_->open("/dev/sys");
        conf = (qm_csc_conf *)proc_->alloc(sizeof(qm_csc_conf));
        return sys != nullptr && conf != nullptr;
    }
    template <typename F>
    F *exp(int s, F *decl) { return media_slot(QM_ID_VPC, s, decl); }
    // A valid post-processing task: NV12 of kW x kH into NV12 of the same size.
    std::vector<uint8_t> task() const
    {
        std::vector<uint8_t> b(VPC_QFBC_TASK_SIZE, 0);
        auto put = [&b](u32 off, auto v) { memcpy(&b[off], &v, sizeof(v)); };
        const u32 s = VPC_QFBC_SRC, d = VPC_QFBC_DST;
        put(VPC_QFBC_SRC_WS, kW), put(VPC_QFBC_SRC_HS, kH);
        put(s + DVPP_PIC_WIDTH, kW), put(s + DVPP_PIC_HEIGHT, kH), put(s + DVPP_PIC_ALIGN_W, 16u);
        put(s + DVPP_PIC_ALIGN_H, 2u), put(s + DVPP_PIC_RAW_ADDR, src);
        put(d + DVPP_PIC_WIDTH, kW), put(d + DVPP_PIC_HEIGHT, kH), put(d + DVPP_PIC_FORMAT, 1u);
        put(d + DVPP_PIC_STRIDE_W, kW), put(d + DVPP_PIC_STRIDE_H, kH), put(d + DVPP_PIC_LUMA_DATA, dst);
        put(VPC_QFBC_CALLBACK, (uint64_t)(uintptr_t)&on_done), put(VPC_QFBC_MOD_ID, VPC_QFBC_CALLER_VDEC);
        put(VPC_QFBC_CHN, kVdec), put(VPC_QFBC_NEED, kW * kH * 3 / 2), put(VPC_QFBC_AVAIL, kW * kH * 3 / 2);
        put(VPC_QFBC_DECOMPRESS, 1u), put(VPC_QFBC_COUNT, 1u), put(VPC_QFBC_STATUS, 3u);
        return b;
    }
    // The free-queue count of the internal channel from the proc entry.
    long free_count()
    {
        std::string text = read_file("/proc/umap/vpc");
        size_t at = text.find("free_queue");
        while (at != std::string::npos && (at = text.find('\n', at)) != std::string::npos) {
            unsigned id = 0;
            long n = -1;
            if (sscanf(text.c_str() + at + 1, "%u%ld", &id, &n) != 2)
                break;
            if (id == kInternal)
                return n;
            at++;
        }
        return -1;
    }
    // Mode 0 again on the internal channel, and every core switched on.
    void restore()
    {
        qm_csc_conf c = {};
        exp(VPC_EXP_SET_CSC_PARAM, (s32(*)(u32, void *)) nullptr)(kVdec, &c);
        sim_write_file("/proc/umap/vpc", "VPC_SWITCH=0x3\n", 0);
    }
    void down()
    {
        exp(VPC_EXP_DESTROY_QFBC_CHNL, (s32(*)(u32)) nullptr)(kVdec);
        if (sys)
            proc_->close(sys);
        TearDown();
    }

    uint64_t src = 0, dst = 0;
    struct file *sys = nullptr;
    qm_csc_conf *conf = nullptr;
};

Rig *g_rig;

bool load()
{
    g_rig = new Rig;
    return g_rig->up();
}

void unload()
{
    g_rig->down();
    sim_reset();
}

// Any module's code, 0 or a negative errno.
bool clean(u32 r) { return r == 0 || (r & 0xFF000000u) == 0xA0000000u || ((s32)r >= -4095 && (s32)r < 0); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    Rig &g = *g_rig;
    const uint8_t *rest = data + 1;
    size_t n = size - 1;
    u32 got = 0;
    switch (data[0] % 4) {
    case 0: {  // a post-processing task, its callback kept
        std::vector<uint8_t> t = g.task();
        for (size_t i = 0; i + 3 <= n; i += 3) {
            size_t off = (size_t)(rest[i] | rest[i + 1] << 8) % t.size();
            if (off >= VPC_QFBC_CALLBACK && off < VPC_QFBC_CALLBACK + 8)
                continue;  // the decoder's own code
            t[off] = rest[i + 2];
        }
        void *rec = g.exp(VPC_EXP_GET_TASK_DATA_FROM_FREE, (void *(*)(u32)) nullptr)(kVdec);
        if (!rec)
            abort();
        u32 before = g_callbacks.load();
        g.proc_->enter();
        got = (u32)g.exp(VPC_EXP_ADD_QFBC_TASK, (s32(*)(void *, const void *)) nullptr)(rec, t.data());
        if (got == 0) {
            simtest::clock_released cr;
            if (!simtest::wait_until([&] { return g_callbacks.load() > before; }, "the decoder's callback"))
                abort();
        }
        if (g.exp(VPC_EXP_PUT_TASK_DATA_TO_FREE, (s32(*)(u32, void *)) nullptr)(kVdec, rec) != 0)
            abort();
        if (g_callbacks.load() != before + (got == 0 ? 1u : 0u)) {
            fprintf(stderr, "%u callbacks for one task\n", g_callbacks.load() - before);
            abort();
        }
        break;
    }
    case 1: {  // slots 6 and 7: any record, any decoder channel id
        if (n < 4)
            return 0;
        u32 chn;
        memcpy(&chn, rest, 4);
        if (!(chn & 0x100))
            chn %= 512;  // half the time a plausible id
        qm_csc_conf c = {};
        memcpy(&c, rest + 4, n - 4 < sizeof(c) ? n - 4 : sizeof(c));
        got = (u32)g.exp(VPC_EXP_SET_CSC_PARAM, (s32(*)(u32, void *)) nullptr)(chn, &c);
        if (clean(got))
            got = (u32)g.exp(VPC_EXP_GET_CSC_PARAM, (s32(*)(u32, void *)) nullptr)(chn, &c);
        break;
    }
    case 2: {  // the system device's commands 29 and 30 as a user process
        if (n < 1)
            return 0;
        memset(g.conf, 0, sizeof(*g.conf));
        memcpy(g.conf, rest + 1, n - 1 < sizeof(qm_csc_conf) ? n - 1 : sizeof(qm_csc_conf));
        if (rest[0] & 2) {  // half the time addressed to this module's channel
            g.conf->mod_id = QM_ID_VPC;
            g.conf->chn = kInternal;
        }
        got = (u32)g.proc_->ioctl(g.sys, (rest[0] & 1) ? SYS_IOC_GET_CSC : SYS_IOC_SET_CSC, g.conf);
        break;
    }
    case 3: {  // a write of any bytes to the proc entry
        std::string s((const char *)rest, n < 512 ? n : 512);
        ssize_t w = sim_write_file("/proc/umap/vpc", s, 0);
        got = w >= 0 ? 0u : (u32)w;
        break;
    }
    }
    if (!clean(got)) {
        fprintf(stderr, "answer 0x%x is neither 0, a module code nor an errno\n", got);
        abort();
    }
    g.restore();
    long fc = g.free_count();
    if (fc != (long)VPC_QFBC_QUEUE_LEN) {
        fprintf(stderr, "free queue holds %ld records\n", fc);
        abort();
    }
    if (simtest::g_bugs != 0)
        abort();
    return 0;
}
