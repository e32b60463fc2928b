// Fuzzes the coding-parameter records of an existing H.265 channel: the
// sets of slots 15 (slice split), 17 (stream copy), 31 (VUI), 33 (reference
// parameters), 35 (their check against a GOP), 43 (intra refresh), 57
// (scene mode), 59 (channel parameters) and 63 (CU costs) over any record,
// each followed by its get. Every answer is 0 or one of the slot's codes;
// an accepted record reads back as given (the VUI's colour description
// excepted, which stays the pictures'), a refused one leaves the stored
// record as it was.
//
// Input: steps of 49 bytes (the last one may be short): a slot choice,
// then a 48-byte record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include <hw/chipregs.h>
#include <hw/media_desc.h>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <linux/acpi.h>
#include <linux/module.h>

#include "h265e_chn.h"
#include "lorvest.h"
#include "mtest_media.h"
#include "mtest_sysdeps.h"
#include "ulvaris.h"

namespace {

void **g_t;
hw_media_desc *g_desc;
struct task_struct *g_task;
venc_chn_attr g_attr;
u32 g_gop[4];
venc_stream_buf_table g_table;

void *sym(const char *name)
{
    void *p = __symbol_get(name);
    if (p)
        __symbol_put(name);
    return p;
}

bool fail(const char *what)
{
    fprintf(stderr, "h265e record fuzz: %s\n", what);
    for (const sim_log_line &l : sim_printk_lines())
        fprintf(stderr, "  %s\n", l.text.c_str());
    return false;
}

template <typename F>
F *slot(int s)
{
    return reinterpret_cast<F *>(g_t[s]);
}

bool create();

bool load()
{
    sim_reset();
    sim_set_online_cpus(8);
    acpi_disabled = 1;
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
    for (const char *m : {"mtest_sysdeps", "dfm", "dfm_hwirq", "quintrel", "dulvarn", "hobrane", "norvick",
                          "tenmire", "ulvaris", "mtest_media"})
        if (sim_module_load(m) != 0)
            return fail(m);
    ((decltype(&mtest_devinfo_set))sym("mtest_devinfo_set"))(0, 4, 0, 1, 4, 0xF0);
    auto table_of = (void *(*)(u32))sym("cmpi_get_module_func_by_id");
    void **sys = (void **)table_of(QM_ID_SYS);
    if (((int (*)(u32))sys[SYS_SET_DEVICE_NUM])(1) != 0)
        return fail("device number");
    delete g_desc;
    g_desc = new hw_media_desc;
    hw_media_desc &d = *g_desc;
    d.iommu();
    d.media(1, {});
    d.chip(0);
    d.subsys(0, 0);
    (void)d.subctl(0, 0);
    d.sche(0, 0, 0);
    d.smmu(0, 0, 0, 0x10);
    if (sim_of_load_string(d.text().c_str()) != 0)
        return fail("description");
    if (sim_module_load("kaspind") != 0)
        return fail("kaspind");
    if (((decltype(&mtest_register))sym("mtest_register"))(0, QM_ID_VEDU, "vpu", 0) != 0)
        return fail("unit record");
    if (sim_module_load("lorvest") != 0)
        return fail("lorvest");
    g_t = (void **)table_of(QM_ID_H265E);
    sim_task_desc td;
    td.comm = "h265e_fuzz";
    g_task = sim_task_create(td);
    sim_set_current(g_task);
    return create();
}

// The channel every input works on: created once (the layer's share-pool
// window gives no address back, so a channel per input would use it up),
// destroyed at exit.
bool create()
{
    g_attr = {};
    g_attr.type = 265;
    g_attr.max_pic_width = g_attr.pic_width = 352;
    g_attr.max_pic_height = g_attr.pic_height = 288;
    g_attr.buf_size = 0x20000;
    h265e_create_info ci = {};
    ci.buf_table = &g_table;
    ci.gop_attr = g_gop;
    ci.idr_qp = 40;
    ci.gop_len = 30;
    ci.tile_cnt = 1;
    ci.attr = &g_attr;
    if (slot<decltype(h265e_create_chn)>(H265E_CREATE_CHN)(0, &ci) != 0)
        return fail("create");
    return true;
}

void unload()
{
    sim_set_current(g_task);
    if (g_t && slot<decltype(h265e_destroy_chn)>(H265E_DESTROY_CHN)(0) != 0)
        fail("destroy");
    sim_set_current(nullptr);
    if (g_task)
        sim_task_destroy(g_task);
    g_task = nullptr;
    g_t = nullptr;
    sim_reset();
}

bool one_of(u32 r, std::initializer_list<u32> codes)
{
    for (u32 c : codes)
        if (r == c)
            return true;
    return false;
}

template <typename T>
void set_get(u32 (*set)(s32, const T *), u32 (*get)(s32, T *), const uint8_t *rec,
             std::initializer_list<u32> codes, bool vui = false)
{
    T in, before, out;
    memcpy(&in, rec, sizeof in);
    if (get(0, &before) != 0)
        abort();
    u32 r = set(0, &in);
    if (!one_of(r, codes))
        abort();
    if (get(0, &out) != 0)
        abort();
    if (vui) {
        // The colour description (bytes 27 to 30) stays the pictures'.
        memcpy((uint8_t *)&in + 27, (const uint8_t *)&before + 27, 4);
    }
    bool stored = memcmp(&out, &in, sizeof out) == 0, kept = memcmp(&out, &before, sizeof out) == 0;
    // A refused VUI or split (an illegal value, or a split the cores cannot
    // code) stores nothing; the VUI stays set when only the IDR request after
    // it failed.
    bool refused = r == H265E_ERR_ILLEGAL_PARAM || r == H265E_ERR_NOT_SUPPORT;
    if (refused ? !kept : !stored)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const u32 I = H265E_ERR_ILLEGAL_PARAM, N = H265E_ERR_NOT_SUPPORT, R = H265E_ERR(0x10), D = H265E_ERR(0x0D), P = H265E_ERR_NOT_PERM;
    for (size_t at = 0; at < size && at < 49 * 24; at += 49) {
        // A short last step reads zeros past the input.
        uint8_t step[49] = {};
        memcpy(step, data + at, size - at < sizeof step ? size - at : sizeof step);
        const uint8_t *a = step, *rec = a + 1;
        switch (a[0] % 9) {
        case 0:
            set_get<h265e_slice_split>(slot<decltype(h265e_set_slice_split)>(H265E_SET_SLICE_SPLIT),
                                       slot<decltype(h265e_get_slice_split)>(H265E_GET_SLICE_SPLIT), rec, {0, I, N});
            break;
        case 1:
            set_get<struct h265e_stream_copy>(slot<decltype(h265e_set_stream_copy)>(H265E_SET_STREAM_COPY),
                                              slot<decltype(h265e_get_stream_copy)>(H265E_GET_STREAM_COPY), rec, {0});
            break;
        case 2:
            set_get<h265e_vui>(slot<decltype(h265e_set_vui)>(H265E_SET_VUI), slot<decltype(h265e_get_vui)>(H265E_GET_VUI),
                               rec, {0, I, R}, true);
            break;
        case 3: {
            // The reference count only grows the pools within one frame of
            // the capacity; small records keep the pools small.
            h265e_ref_param p, out;
            memcpy(&p, rec, sizeof p);
            p.base %= 4;
            p.enhance %= 4;
            u32 gop[4];
            memcpy(gop, rec + 12, sizeof gop);
            gop[0] %= 6;
            u32 r = slot<decltype(h265e_set_ref_param)>(H265E_SET_REF_PARAM)(0, &p, gop);
            if (!one_of(r, {0, D, P}))
                abort();
            if (slot<decltype(h265e_get_ref_param)>(H265E_GET_REF_PARAM)(0, &out) != 0)
                abort();
            if (r == 0 && memcmp(&out, &p, sizeof p) != 0)
                abort();
            break;
        }
        case 4: {
            h265e_ref_param p;
            u32 gop[4];
            memcpy(&p, rec, sizeof p);
            memcpy(gop, rec + 12, sizeof gop);
            if (!one_of(slot<decltype(h265e_check_ref_param)>(H265E_CHECK_REF_PARAM)(&p, gop), {0, I}))
                abort();
            break;
        }
        case 5:
            set_get<h265e_intra_refresh>(slot<decltype(h265e_set_intra_refresh)>(H265E_SET_INTRA_REFRESH),
                                         slot<decltype(h265e_get_intra_refresh)>(H265E_GET_INTRA_REFRESH), rec, {0});
            break;
        case 6: {
            u32 mode, out = 9;
            memcpy(&mode, rec, 4);
            if (slot<decltype(h265e_set_scene_mode)>(H265E_SET_SCENE_MODE)(0, mode) != 0 ||
                slot<decltype(h265e_get_scene_mode)>(H265E_GET_SCENE_MODE)(0, &out) != 0 || out != mode)
                abort();
            // Back to a shown mode: the proc entry names modes 0 to 2.
            (void)slot<decltype(h265e_set_scene_mode)>(H265E_SET_SCENE_MODE)(0, mode % 3);
            break;
        }
        case 7: {
            u32 w[12], out[12] = {}, before[12] = {};
            memcpy(w, rec, sizeof w);
            (void)slot<decltype(h265e_get_chn_param)>(H265E_GET_CHN_PARAM)(0, before);
            u32 r = slot<decltype(h265e_set_chn_param)>(H265E_SET_CHN_PARAM)(0, w);
            if (!one_of(r, {0, 0xA0088003u, R}))
                abort();
            (void)slot<decltype(h265e_get_chn_param)>(H265E_GET_CHN_PARAM)(0, out);
            if (out[0] != (r == 0xA0088003u ? before[0] : w[0]))
                abort();
            break;
        }
        default:
            set_get<h265e_cu_pred>(slot<decltype(h265e_set_pred)>(H265E_SET_PRED),
                                   slot<decltype(h265e_get_pred)>(H265E_GET_PRED), rec, {0});
            break;
        }
    }
    // The kernel log is kept in memory: it would grow without end.
    sim_printk_clear();
    return 0;
}
