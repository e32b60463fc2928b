// Fuzzes the channel scheduler's export table: a sequence of calls with
// arbitrary arguments (channel ids, types, priorities, devices, VFs, core
// indexes, styles, null callbacks) against two registered core sets whose
// cores are not enabled, so nothing runs and no call sleeps. Every answer
// must be one of the codes the slot gives; what an input registered or
// reserved goes again after it, so inputs stay independent.
//
// Input: records of 8 bytes: op, then seven argument bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/module.h>

#include "tenmire.h"
#include "ulvaris.h"
#include "zelbrin.h"

namespace {

void **g_t;
chnl_ctx *g_ctx[2];
chnl_vpu_node g_nodes[2][4];

u32 rd0(u32) { return 0; }
void nop1(u32) {}
void nop2(u32, u32) {}
void start_nop(u32, s32) {}
s32 q_yes(s32, void *) { return 1; }
s32 s_no(s32, void *) { return 1; }
s32 int_ok(s32, chnl_task_rec *) { return 0; }
void regs(s32, u64, void *) {}

template <typename F>
F *slot(int s)
{
    return reinterpret_cast<F *>(g_t[s]);
}

bool load()
{
    sim_reset();
    struct hw_chipregs regs_ = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs_, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
    for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris", "zelbrin"})
        if (sim_module_load(m) != 0)
            return false;
    auto table_of = (void *(*)(u32))__symbol_get("cmpi_get_module_func_by_id");
    if (!table_of)
        return false;
    g_t = (void **)table_of(QM_ID_CHNL);
    __symbol_put("cmpi_get_module_func_by_id");
    if (!g_t)
        return false;
    const u32 styles[2] = {0x20, 0x100};
    for (int k = 0; k < 2; k++) {
        for (u32 i = 0; i < 4; i++) {
            chnl_vpu_node &n = g_nodes[k][i];
            snprintf(n.name, sizeof(n.name), "CORE_%u", i);
            n.vpu_id = i;
            n.sw = 1;
            n.ops = {rd0, nop1, nop1, nop1, rd0, nop2, rd0, rd0, nop2, nop2, start_nop, nullptr, nullptr};
        }
        chnl_vpu_info info{styles[k], 4, 16, g_nodes[k], 0, 100};
        g_ctx[k] = slot<decltype(chnl_register_vpu)>(CHNL_REGISTER_VPU)(&info);
        if (!g_ctx[k])
            return false;
    }
    return true;
}

void unload()
{
    for (chnl_ctx *c : g_ctx)
        if (c)
            slot<decltype(chnl_unregister_vpu)>(CHNL_UNREGISTER_VPU)(c);
    sim_reset();
}

bool one_of(u32 r, std::initializer_list<u32> codes)
{
    for (u32 c : codes)
        if (r == c)
            return true;
    return false;
}

const u32 kTypes[] = {5, 8, 9, 4, 0, 10, 200};
u32 type_of(uint8_t b) { return kTypes[b % (sizeof(kTypes) / sizeof(kTypes[0]))]; }
u32 u32_of(uint8_t b) { return b < 240 ? b : 0xFFFFFF00u | b; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load, unload);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static u32 ext[64][8];
    const u32 A = CHNL_ERR_ARG, E = CHNL_ERR_EXIST, U = CHNL_ERR_UNREG, P = CHNL_ERR_NOT_PERM, F = CHNL_ERR_NO_SLOT;
    for (size_t at = 0; at + 8 <= size && at < 8 * 32; at += 8) {
        const uint8_t *a = data + at;
        s32 chn = (s32)(int16_t)(a[1] | a[2] << 8);
        u32 type = type_of(a[3]);
        u32 dev = a[4] % 3;
        switch (a[0] % 14) {
        case 0: {
            chnl_reg_info r{};
            r.type = type;
            r.priority = a[5];
            r.start_one_frame = (a[6] & 1) ? nullptr : s_no;
            r.int_proc_func = (a[6] & 2) ? nullptr : int_ok;
            r.query_one_frame = (a[6] & 4) ? nullptr : q_yes;
            r.read_regs = (a[6] & 8) ? nullptr : regs;
            r.write_regs = (a[6] & 16) ? nullptr : regs;
            r.width = a[7];
            r.height = a[7];
            r.ext_info = (a[6] & 32) ? nullptr : ext[(u32)chn % 64];
            r.device_id = dev;
            r.vf_id = a[7] % 10;
            u32 ret = slot<decltype(chnl_register)>(CHNL_REGISTER)(chn, (a[6] & 64) ? nullptr : &r);
            if (!one_of(ret, {0, A, E, F, (u32)-1}))
                abort();
            break;
        }
        case 1: {
            chnl_unreg_info u{type, nullptr, dev};
            if (!one_of(slot<decltype(chnl_unregister)>(CHNL_UNREGISTER)(chn, (a[5] & 1) ? nullptr : &u), {0, A, U}))
                abort();
            break;
        }
        case 2:
            if (!one_of(slot<decltype(chnl_stop_schedule)>(CHNL_STOP_SCHEDULE)(type, chn, dev), {0, A, U}))
                abort();
            break;
        case 3:
            if (!one_of(slot<decltype(chnl_resume_schedule)>(CHNL_RESUME_SCHEDULE)(type, chn, dev), {0, A, U, P}))
                abort();
            break;
        case 4:
            if (!one_of(slot<decltype(chnl_set_task_priority)>(CHNL_SET_TASK_PRIORITY)(dev, chn, type, u32_of(a[5]),
                                                                                       u32_of(a[6])),
                        {0, A}))
                abort();
            break;
        case 5:
            if (!one_of(slot<decltype(chnl_switch_vpu)>(CHNL_SWITCH_VPU)(dev, type, a[5] & 1, u32_of(a[6])), {0, A}))
                abort();
            break;
        case 6:
            if (!one_of((u32)slot<decltype(chnl_vpu_calc_init)>(CHNL_VPU_CALC_INIT)(type, dev, a[5] % 10, a[6] % 8),
                        {0, (u32)-1}))
                abort();
            break;
        case 7:
            if (!one_of((u32)slot<decltype(chnl_vpu_calc_uninit)>(CHNL_VPU_CALC_UNINIT)(type, dev, a[5] % 10),
                        {0, (u32)-1}))
                abort();
            break;
        case 8:
            if (slot<decltype(chnl_get_vpu_vf_id)>(CHNL_GET_VPU_VF_ID)(type, dev, u32_of(a[5])) > 9 ||
                slot<decltype(chnl_get_vpu_context_vf_id)>(CHNL_GET_VPU_CONTEXT_VF_ID)(type, dev, u32_of(a[5])) > 9)
                abort();
            break;
        case 9:
            if (slot<decltype(chnl_get_vpu_core_rate)>(CHNL_GET_VPU_CORE_RATE)(type, dev, u32_of(a[5])) > 100)
                abort();
            break;
        case 10:
            if (!one_of((u32)slot<decltype(chnl_set_wait_reset)>(CHNL_SET_WAIT_RESET)(u32_of(a[5]), a[6] & 1),
                        {0, (u32)-1}))
                abort();
            slot<decltype(chnl_set_vpu_pause)>(CHNL_SET_VPU_PAUSE)(u32_of(a[7]), (a[6] & 2) ? g_ctx[1] : nullptr);
            break;
        case 11: {
            u32 style = (u32)(a[5] | a[6] << 8);
            u32 busy = 7;
            if (slot<decltype(chnl_check_registered)>(CHNL_CHECK_REGISTERED)(style, dev) > 1)
                abort();
            slot<decltype(chnl_get_vpu_state)>(CHNL_GET_VPU_STATE)(style, &busy);
            if (busy > 1)
                abort();
            break;
        }
        case 12:
            if (!one_of(slot<decltype(chnl_schedule_at_once)>(CHNL_SCHEDULE_AT_ONCE)(type, dev, u32_of(a[5])), {0, A}))
                abort();
            break;
        case 13:
            if (!one_of((u32)slot<decltype(chnl_set_mod_schedule)>(CHNL_SET_MOD_SCHEDULE)((u32)(a[5] | a[6] << 8),
                                                                                          a[7] & 1),
                        {0, (u32)-1}))
                abort();
            break;
        }
    }
    // Back to the starting state: no channels, no reservations, every
    // core usable and idle, scheduling on.
    for (int k = 0; k < 2; k++) {
        chnl_ctx *c = g_ctx[k];
        for (int p = 0; p < 2; p++) {
            while (c->tsk_tbl.prio_q[p].count > 0) {
                const chnl_tcb_queue &q = c->tsk_tbl.prio_q[p];
                s32 i = (q.tail - 1 + q.capacity) % q.capacity;
                chn_tcb *t = q.entries[i];
                chnl_unreg_info u{t->type, nullptr, 0};
                if (slot<decltype(chnl_unregister)>(CHNL_UNREGISTER)(t->chn_id, &u) != 0)
                    abort();
            }
        }
        u32 type = k == 0 ? 5 : 8;
        for (u32 vf = 1; vf < 10; vf++)
            slot<decltype(chnl_vpu_calc_uninit)>(CHNL_VPU_CALC_UNINIT)(type, 0, vf);
        for (u32 i = 0; i < 4; i++) {
            slot<decltype(chnl_switch_vpu)>(CHNL_SWITCH_VPU)(0, type, 1, i);
            slot<decltype(chnl_set_vpu_pause)>(CHNL_SET_VPU_PAUSE)(i, c);
        }
    }
    slot<decltype(chnl_set_mod_schedule)>(CHNL_SET_MOD_SCHEDULE)(0x3FF, 1);
    return 0;
}
