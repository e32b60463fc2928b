// Fuzzes the records of an H.264 or JPEG channel through "venc": creation
// with both attributes (a JPEG channel in each stream-buffer mode), start,
// the plain and extended sends (every extended row; JPEG pictures with an
// output buffer), get and put with pack arrays, the buffer query, the JPEG
// and codec parameter commands (each set over what its get gave), poll, stop and
// destroy, in any order on one file of a process whose device-shared memory
// holds the pictures; attribute changes (also to a new size), proc writes
// (taken, or refused with -EINVAL and nothing changed) and shows. The
// encoder cores are taken from the scheduler, so sent pictures stay queued. Every answer is 0, -1, an errno or one of the
// layer's codes; after the owner's close no channel, codec channel or
// picture is left, and no output buffer of a JPEG picture stays mapped.
//
// Input: steps of 12 bytes: an operation byte, then 11 bytes that choose
// and fill fields of the operation's record over a valid base.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <hw/chipregs.h>
#ifdef VENC_FUZZ_JPEG_CORES
#include <hw/jpege_core.h>
#endif
#include <hw/media_desc.h>
#include <hw/vedu_core.h>

#include <sim/fuzz.h>
#include <sim/kernel.h>
#include <sim/user_fixed.h>

#include <linux/acpi.h>
#include <linux/share_pool.h>
#include <linux/ktime.h>
#include <linux/module.h>

#include "h264e.h"
#include "jelmark.h"
#include "ruskent.h"
#include "mtest_sysdeps.h"
#include "tenmire.h"
#include "ulvaris.h"
#include "venc_chn.h"
#include "zelbrin.h"

namespace {

constexpr u32 kCreate = 0x40744500, kDestroy = 0x00004501, kStart = 0x40044504, kStop = 0x00004505;
constexpr u32 kGet = 0xC1904506, kPut = 0x41804507, kBufAddr = 0x80504509, kSend = 0x41D04513,
              kSendEx = 0x41D04514, kSetAttr = 0x40744517, kGetAttr = 0xC0744518;
// The parameter commands: {set, get, record length}. The JPEG records
// first (the compact record has no get), then the codec records of H.264
// and H.265 channels: the H.264 VUI, reference parameters, the H.265 VUI,
// prediction costs, slice split and stream copy.
constexpr struct {
    u32 set, get, len;
} kParams[9] = {{0x40C8450F, 0x80C84510, 200}, {0x42744527, 0x82744528, 628}, {0x40084529, 0, 8},
                {0x401C450D, 0x801C450E, 28},  {0x400C4511, 0x800C4512, 12},  {0x40204515, 0x80204516, 32},
                {0x40244521, 0xC0244522, 36},  {0x40184523, 0x80184524, 24},  {0x40084525, 0x80084526, 8}};
constexpr uint64_t kPool = (1ull << 47) - (1ull << 44) + (1ull << 32);  // device 0's share pool
constexpr size_t kPoolLen = 1u << 20;
constexpr size_t kBuf = 65536;

struct task_struct *g_task;
uint8_t *g_buf;   // the process's plain memory (records, pack arrays)
uint8_t *g_pool;  // its device-shared memory (pictures)
hw_media_desc *g_desc;
hw_vedu *g_vedu;
#ifdef VENC_FUZZ_JPEG_CORES
hw_engine_model *g_jpege;
#endif
void *(*g_table_of)(u32);

bool fail(const char *what)
{
    fprintf(stderr, "venc chn fuzz: %s\n", what);
    for (const sim_log_line &l : sim_printk_lines())
        fprintf(stderr, "  %s\n", l.text.c_str());
    return false;
}

void *sym(const char *name)
{
    void *p = __symbol_get(name);
    if (p)
        __symbol_put(name);
    return p;
}

u64 g_threshold() { return ((u64(*)(void))sym("venc_get_abnormal_task_threshold"))(); }
u64 g_core_map() { return ((u64(*)(void))sym("venc_proc_core_map"))(); }
u32 g_core_num() { return ((u32(*)(void))sym("venc_get_limted_core_num"))(); }

hw_engine_env model_env()
{
    hw_engine_env v{};
    v.set_line = [](void *, unsigned line, bool on) { return sim_irq_set_line(line, on); };
    v.wait = [](void *, bool (*)(void *), void *, uint64_t) {};
    v.wake = [](void *) {};
    v.now_ns = [](void *) { return (uint64_t)ktime_get_ns(); };
    return v;
}

bool load()
{
    sim_reset();
    sim_set_online_cpus(8);
    acpi_disabled = 1;
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
    for (const char *m : {"mtest_sysdeps", "dfm", "dfm_hwirq", "quintrel", "dulvarn", "hobrane", "norvick",
                          "tenmire", "ulvaris"})
        if (sim_module_load(m) != 0)
            return fail(m);
    ((decltype(&mtest_devinfo_set))sym("mtest_devinfo_set"))(0, 4, 0, 1, 4, 0xF0);
    g_table_of = (void *(*)(u32))sym("cmpi_get_module_func_by_id");
    void **sys = (void **)g_table_of(QM_ID_SYS);
    if (((int (*)(u32))sys[SYS_SET_DEVICE_NUM])(1) != 0)
        return fail("device number");
    delete g_desc;
    g_desc = new hw_media_desc;
    hw_media_desc &d = *g_desc;
    d.iommu();
    d.media(1, {});
    d.chip(0);
    d.subsys(0, 0);
    hw_media_subctrl *sc = d.subctl(0, 0);
    uint64_t sche = d.sche(0, 0, 0);
    d.smmu(0, 0, 0, 0x10);
    const uint64_t phys = 0x7C000000ULL;
    hw_engine_core_desc cd[2] = {{600, 0, 0}, {601, 0, 0}};
    hw_vedu_destroy(g_vedu);
    g_vedu = hw_vedu_create("vedu", phys, 2, 0, cd, model_env(), 0);
    if (!g_vedu)
        return fail("model");
    for (unsigned i = 0; i < 2; i++) {
        hw_vedu_wire(g_vedu, i, sc, i, hw_regbank_find(sche, 4), i);
        hw_media_desc::core_ids ids;
        ids.idx_in_subsys = i;
        ids.idx_in_sche = i;
        ids.irq = 600 + i;
        d.core_at(hw_media_desc::VENC, 0, 0, ids, phys + i * HW_VEDU_STRIDE, HW_VEDU_STRIDE);
    }
#ifdef VENC_FUZZ_JPEG_CORES
    // Two JPEG encoder cores: the scheduler registers JPEG channels only
    // with cores of their type (without the core model every JPEG creation
    // is refused).
    const uint64_t jphys = phys + 0x2000000ull;
    hw_engine_core_desc jd[2] = {{640, 0, 0}, {641, 0, 0}};
    hw_jpege_destroy(g_jpege);
    g_jpege = hw_jpege_create("jpege0", jphys, 2, 0, jd, model_env());
    if (!g_jpege)
        return fail("JPEG model");
    for (unsigned i = 0; i < 2; i++) {
        hw_media_desc::core_ids ids;
        ids.idx_in_subsys = i;
        ids.idx_in_sche = i;
        ids.irq = 640 + i;
        uint64_t b = jphys + (uint64_t)i * HW_JPEGE_STRIDE;
        d.core_windows(hw_media_desc::JPEGE, 0, 0, ids,
                       {{b + HW_JPEGE_ENC, HW_JPEGE_ENC_SIZE}, {b + HW_JPEGE_TOP, HW_JPEGE_TOP_SIZE},
                        {b + HW_JPEGE_CVDR, HW_JPEGE_CVDR_SIZE}});
    }
#endif
    if (sim_of_load_string(d.text().c_str()) != 0)
        return fail("description");
    for (const char *m : {"kaspind", "zelbrin", "pessarn", "jelmark", "bostrel", "h264e", "ruskent"})
        if (sim_module_load(m) != 0)
            return fail(m);
    // The cores leave the scheduler: pictures stay queued.
    void **chnl = (void **)g_table_of(QM_ID_CHNL);
    chnl_ctx *ctx = ((decltype(&chnl_get_ctx_by_type))chnl[CHNL_GET_CTX_BY_TYPE])(0, 0);
    if (!ctx)
        return fail("scheduler");
    for (u32 i = 0; i < 2; i++)
        if (((decltype(&chnl_disable_vpu))chnl[CHNL_DISABLE_VPU])(ctx, i) != 0)
            return fail("core");
#ifdef VENC_FUZZ_JPEG_CORES
    chnl_ctx *jctx = ((decltype(&chnl_get_ctx_by_type))chnl[CHNL_GET_CTX_BY_TYPE])(VENC_SCHED_TYPE_JPEG, 0);
    if (!jctx)
        return fail("JPEG scheduler");
    for (u32 i = 0; i < 2; i++)
        if (((decltype(&chnl_disable_vpu))chnl[CHNL_DISABLE_VPU])(jctx, i) != 0)
            return fail("JPEG core");
#endif
    sim_task_desc td;
    td.comm = "venc_fuzz";
    g_task = sim_task_create(td);
    sim_set_current(g_task);
    g_buf = (uint8_t *)aligned_alloc(4096, kBuf);
    memset(g_buf, 0, kBuf);
    sim_user_map(g_buf, kBuf);
    g_pool = (uint8_t *)aligned_alloc(4096, kPoolLen);
    memset(g_pool, 0x80, kPoolLen);
    if (sim_user_map_fixed(kPool, g_pool, kPoolLen) != 0)
        return fail("share pool");
    return true;
}

void unload()
{
    sim_set_current(g_task);
    sim_user_unmap_fixed(kPool);
    sim_user_unmap(g_buf);
    free(g_buf);
    free(g_pool);
    g_buf = g_pool = nullptr;
    sim_set_current(nullptr);
    sim_task_destroy(g_task);
    g_task = nullptr;
    sim_reset();
}

bool acceptable(long r)
{
    return r == 0 || r == -1 || (r < 0 && r >= -4095) || ((u32)r & 0xFFFF0000u) == 0xA0080000u;
}

// Two words of a step over a record at word data[0] (modulo the record's
// words), so any field is reachable.
void scatter(uint8_t *rec, size_t len, const uint8_t *data)
{
    size_t words = len / 4;
    size_t at = (size_t)data[0] % words * 4;
    memcpy(rec + at, data + 1, 4);
    if (at + 8 <= len)
        memcpy(rec + at + 4, data + 5, 4);
}

// Waits stay short: nothing is coded here, so a wait only ends at its
// time-out (0 or 1 ms; values below -1 are kept, they are refused).
void short_wait(uint8_t *rec)
{
    s32 ms;
    memcpy(&ms, rec, 4);
    if (ms >= -1)
        ms &= 1;
    memcpy(rec, &ms, 4);
}

venc_chn_attr base_attr(u32 by_frame)
{
    venc_chn_attr a = {};
    a.type = VENC_PT_H264;
    a.max_pic_width = a.pic_width = 176;
    a.max_pic_height = a.pic_height = 144;
    a.buf_size = 1u << 20;
    a.by_frame = by_frame;
    a.rc[0] = 1;
    a.rc[1] = 30;
    a.rc[2] = 1;
    a.rc[3] = 30;
    a.rc[4] = 30;
    a.rc[5] = 300;
    return a;
}

// A JPEG channel's attribute: no buffer size gives stream-buffer mode 2
// (an output buffer with each picture), a size mode 0 (or 1 in host-MPI
// mode).
venc_chn_attr jpeg_attr(u32 by_frame, bool own_buffer)
{
    venc_chn_attr a = {};
    a.type = VENC_PT_JPEG;
    a.max_pic_width = a.pic_width = 176;
    a.max_pic_height = a.pic_height = 144;
    a.buf_size = own_buffer ? 1u << 18 : 0;
    a.by_frame = by_frame;
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sim_set_current(g_task);
    int err = 0;
    struct file *f = sim_open("/dev/venc", O_RDWR, &err);
    if (!f)
        abort();
    const s32 chn = 3;
    uint8_t *attr = g_buf, *attr_ex = g_buf + 256, *rec = g_buf + 512, *arr = g_buf + 4096;
    u32 time_ref = 2;
    s32 bound = -1;
    for (size_t at = 0; at + 12 <= size && at < 12 * 64; at += 12) {
        const uint8_t *s = data + at;
        u8 op = s[0] % 13;
        const uint8_t *d = s + 1;
        long r = 0;
        switch (op) {
        case 0: {  // create, with an extended attribute when asked
            venc_chn_attr a = d[6] & 1 ? jpeg_attr(d[1] & 1, d[6] & 2) : base_attr(d[1] & 1);
            memcpy(attr, &a, sizeof(a));
            if (d[0] & 1)
                scatter(attr, sizeof(a), d + 1);
            venc_chn_attr_ex ex = {};
            static const char modes[2][8] = {"TANDRA", "HOSTMPI"};
            memcpy(ex.mode, modes[d[2] & 1], 8);
            ex.buf_addr = kPool + (kPoolLen / 2);
            ex.buf_len = 1u << 18;
            memcpy(attr_ex, &ex, sizeof(ex));
            venc_create_rec c = {};
            c.attr_addr = (u64)(uintptr_t)attr;
            c.attr_ex_addr = d[3] & 1 ? (u64)(uintptr_t)attr_ex : 0;
            if (d[3] & 2)
                scatter(attr_ex, sizeof(ex), d + 1);
            c.chn_id = d[4] & 1 ? chn : (s32)(int8_t)d[5];
            memcpy(rec, &c, sizeof(c));
            r = sim_ioctl(f, kCreate, (unsigned long)rec);
            if (r == 0)
                bound = c.chn_id;
            break;
        }
        case 1: {
            s32 n = (s32)(int8_t)d[0];
            memcpy(rec, &n, 4);
            r = sim_ioctl(f, kStart, (unsigned long)rec);
            break;
        }
        case 2:
        case 3: {  // a valid picture, then the step's bytes over the record
            venc_send_frame_info i = {};
            i.milli_sec = 0;
            i.frame.width = 176;
            i.frame.height = 144;
            i.frame.field = 1;
            i.frame.pixel_format = 1;
            i.frame.stride[0] = i.frame.stride[1] = 176;
            i.frame.vir_addr[0] = kPool;
            i.frame.vir_addr[1] = kPool + 176 * 144;
            i.frame.time_ref = time_ref += 2;
            i.ex.frame_type = 1;
            // An output buffer for a JPEG channel of mode 2 (ignored by the
            // others), past the pictures and the stream buffer.
            i.out_buf_addr = kPool + (kPoolLen / 2) + (1u << 18);
            i.out_buf_size = 1u << 16;
            memcpy(rec, &i, sizeof(i));
            scatter(rec, sizeof(i), d);
            short_wait(rec);
            r = sim_ioctl(f, op == 2 ? kSend : kSendEx, (unsigned long)rec);
            break;
        }
        case 4: {
            u8 g[400] = {};
            s32 ms = 0;
            memcpy(g, &ms, 4);
            u64 a = (u64)(uintptr_t)arr;
            memcpy(g + 8, &a, 8);
            u32 cap = d[0] % 70;
            memcpy(g + 16, &cap, 4);
            if (d[1] & 1)
                scatter(g, sizeof(g), d + 2);
            memcpy(rec, g, sizeof(g));
            short_wait(rec);
            r = sim_ioctl(f, kGet, (unsigned long)rec);
            break;
        }
        case 5: {  // put: the pack array as the last get left it, changed
            u8 p[384] = {};
            u64 a = (u64)(uintptr_t)arr;
            memcpy(p, &a, 8);
            u32 cnt = d[0] % 12;
            memcpy(p + 8, &cnt, 4);
            if (d[1] & 1)
                scatter(arr, 12 * sizeof(venc_stream_pack), d + 2);
            memcpy(rec, p, sizeof(p));
            r = sim_ioctl(f, kPut, (unsigned long)rec);
            break;
        }
        case 6:
            r = sim_ioctl(f, kBufAddr, (unsigned long)rec);
            break;
        case 7:
            r = sim_ioctl(f, kStop, (unsigned long)rec);
            break;
        case 8:
            r = sim_ioctl(f, kDestroy, (unsigned long)rec);
            break;
        case 9: {  // an attribute change over the current attribute, maybe to a new size
            venc_chn_attr a = base_attr(d[0] & 1);
            if (d[1] & 1) {
                a.pic_width = 128;
                a.pic_height = 128;
            }
            memcpy(attr, &a, sizeof(a));
            if (d[1] & 2)
                scatter(attr, sizeof(a), d + 2);
            r = sim_ioctl(f, kSetAttr, (unsigned long)attr);
            if (acceptable(r))
                r = sim_ioctl(f, kGetAttr, (unsigned long)attr);
            break;
        }
        case 10: {  // a proc write: a key and the step's bytes as its value
            static const char *const keys[4] = {"time=", "VENC_SWITCH=", "", "time"};
            std::string text = keys[d[0] & 3];
            text.append((const char *)d + 1, 10);
            u64 threshold = g_threshold(), map = g_core_map();
            ssize_t w = sim_write_file("/proc/umap/venc", text);
            if (w != (ssize_t)text.size() && w != -EINVAL) {
                fail("a proc write neither taken nor refused with -EINVAL");
                abort();
            }
            if (w == -EINVAL && (g_threshold() != threshold || g_core_map() != map)) {
                fail("a refused proc write changed the state");
                abort();
            }
            std::string shown;
            if ((d[0] & 4) && (sim_read_file("/proc/umap/venc", &shown) != 0 || shown.empty())) {
                fail("proc show");
                abort();
            }
            break;
        }
        case 11: {  // a parameter record: fetched, changed, set
            const auto &k = kParams[d[0] % 9];
            memset(rec, 0, k.len);
            if (k.get)
                r = sim_ioctl(f, k.get, (unsigned long)rec);
            if (acceptable(r)) {
                scatter(rec, k.len, d + 1);
                r = sim_ioctl(f, k.set, (unsigned long)rec);
            }
            break;
        }
        default:
            (void)sim_poll(f);
            break;
        }
        if (!acceptable(r))
            abort();
    }
    // The owner's close leaves nothing; the proc settings go back.
    sim_close(f);
    char all[64];
    snprintf(all, sizeof(all), "VENC_SWITCH=0x%llx\n", (unsigned long long)((1ull << g_core_num()) - 1));
    if (sim_write_file("/proc/umap/venc", all) <= 0 || sim_write_file("/proc/umap/venc", "time=50000\n") <= 0) {
        fail("proc settings");
        abort();
    }
    if (sim_sp_u2k_count((int)g_task->tgid) != 0) {
        fail("a buffer of the process is still mapped after its close");
        abort();
    }
    if (bound >= 0) {
        auto dfx = (venc_dfx_record *)sym("g_venc_dfx_info");
        void **h264 = (void **)g_table_of(QM_ID_H264E);
        void **jpeg = (void **)g_table_of(QM_ID_JPEGE);
        if ((dfx && dfx[bound].used) || ((u32(*)(s32))h264[H264E_DESTROY_CHN])(bound) != H264E_ERR_UNEXIST ||
            ((u32(*)(s32))jpeg[JPEGE_DESTROY_CHN])(bound) != JPEGE_ERR_UNEXIST)
            abort();
    }
    sim_printk_clear();
    return 0;
}
