// Fuzzes profiling requests: utilisation reports, the engines' profile
// entries of the base module and the system device's dump entry, with any
// device and VF ids, flags, buffers (none, empty or of any length) and
// records whose channels the engine test module fills with any state, VF
// and payload type.
//
// Input: records of 12 bytes: op (mod 9: 0 utilisation report, 1..5 the
// JPEGD, JPEGE, VPC, VDEC, VENC entries, 6 dump, 7 fill a channel, 8 set
// a core bitmap or a driver's result), device byte, VF byte, flags byte,
// u32 length (low 17 bits, 0x1FFFF = no buffer), u16 channel, two value
// bytes. A refused id must give -22 and its line; a report must fit its
// buffer with its terminator; a dump refusal must give its code.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>

#include <linux/module.h>

#include "kaspind.h"
#include "kaspind_fuzz.h"
#include "kaspind_prof.h"
#include "tests/kaspind_prof_tmod.h"
#include "ulvaris.h"

namespace {

constexpr u32 kNoBuffer = 0x1FFFF;
constexpr u32 kAllDrivers = 0x1F;

int (*g_entry[5])(dvpp_profile_record);
decltype(&dvpp_profile_func) g_util;
decltype(&kaspind_prof_tmod_dump) g_dump;
decltype(&update_prof_core_bitmap) g_bitmap;
decltype(&prof_eng_result) g_result;
dvpp_vdec_profiling *g_vdec;
dvpp_jpegd_profiling *g_jpegd;
dvpp_venc_profiling *g_venc;
dvpp_vpc_profiling *g_vpc;

bool load()
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, 1));
    for (const char *m : {"quintrel", "dulvarn", "hobrane", "norvick", "tenmire", "ulvaris", "kaspind_prof_tmod",
                          "kaspind_prof_engines_tmod"})
        if (sim_module_load(m) != 0) {
            fprintf(stderr, "load %s failed\n", m);
            return false;
        }
    SYM(kaspind_prof_tmod_reset)();
    if (SYM(kaspind_prof_tmod_start)() != 0)
        return false;
    SYM(prof_eng_register)(kAllDrivers, true);
    g_entry[0] = SYM(dvpp_jpegd_profile_func);
    g_entry[1] = SYM(dvpp_jpege_profile_func);
    g_entry[2] = SYM(dvpp_vpc_profile_func);
    g_entry[3] = SYM(dvpp_vdec_profile_func);
    g_entry[4] = SYM(dvpp_venc_profile_func);
    g_util = SYM(dvpp_profile_func);
    g_dump = SYM(kaspind_prof_tmod_dump);
    g_bitmap = SYM(update_prof_core_bitmap);
    g_result = SYM(prof_eng_result);
    g_vdec = SYM(prof_eng_vdec)();
    g_jpegd = SYM(prof_eng_jpegd)();
    g_venc = SYM(prof_eng_venc)();
    g_vpc = SYM(prof_eng_vpc)();
    for (auto *e : g_entry)
        if (!e)
            return false;
    return g_util && g_dump && g_bitmap && g_result;
}

void unload()
{
    SYM(prof_eng_register)(kAllDrivers, false);
    SYM(kaspind_prof_tmod_stop)();
    sim_reset();
}

u32 rd32(const uint8_t *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

void fill(u32 chn, u8 a, u8 b)
{
    const u32 state = a & 3;  // 1 = created; the others must never print
    const u32 vf = b % 12;    // VF ids past 8 included
    const u32 c = chn % DVPP_PROF_CHN_NUM;
    g_vdec->state[c] = state;
    g_vdec->vf_id[c] = vf;
    g_vdec->type[c] = a;
    g_vdec->interlaced[c] = b;
    g_vdec->width[c] = (u64)chn << 20;
    g_jpegd->state[c] = state;
    g_jpegd->vf_id[c] = vf;
    g_jpegd->in_pixel_format[c] = b;
    g_venc->state[c] = state;
    g_venc->vf_id[c] = vf;
    g_venc->type[c] = (a & 4) ? 26 : a;
    g_venc->stage_max[c][b % DVPP_PROF_VENC_STAGES] = 0xFFFFFFFFu;
    const u32 v = chn % DVPP_PROF_VPC_CHN_NUM;
    g_vpc->state[v] = state;
    g_vpc->vf_id[v] = vf;
    g_vpc->func_type[v] = b;
    g_vpc->ioctl[v] = ~0ull;
}

// The report in buf of len bytes answered ret: a refusal or text that ends
// with its terminator inside the buffer.
void check_text(int ret, const std::vector<char> &buf, u32 len)
{
    if (ret < 0) {
        if (ret != -22 && ret != -95)
            abort();
        return;
    }
    if ((u32)ret >= len || buf[(size_t)ret] != '\0' || strlen(buf.data()) != (size_t)ret)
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
    for (size_t at = 0; at + 12 <= size; at += 12) {
        const uint8_t *r = data + at;
        const u32 op = r[0] % 9;
        const u32 dev = r[1] < 240 ? r[1] % 4 : 0xFFFFFF00u | r[1];
        const u32 vf = r[2] < 240 ? r[2] % 12 : 0xFFFFFF00u | r[2];
        const u32 len = rd32(r + 4) & 0x1FFFF;
        const u32 chn = (u32)r[8] | (u32)r[9] << 8;
        // The buffer exists with exactly its length, so any write past it
        // is caught.
        std::vector<char> buf(len == kNoBuffer ? 0 : len);
        char *p = len == kNoBuffer ? nullptr : buf.data();
        const bool bad_ids = dev > 1 || vf > 8 || p == nullptr;
        if (op <= 5) {
            dvpp_profile_req req{};
            req.device_id = dev;
            req.vf_id = vf;
            req.flags = r[3];
            req.buf = p;
            req.buf_len = len == kNoBuffer ? rd32(r + 4) : len;
            int ret;
            if (op == 0) {
                ret = g_util(&req);
            } else {
                dvpp_profile_record rec;
                memcpy(rec.data, &req, sizeof(req));
                ret = g_entry[op - 1](rec);
            }
            if (bad_ids) {
                if (ret != -22)
                    abort();
            } else {
                check_text(ret, buf, len);
            }
        } else if (op == 6) {
            static const u32 kMods[] = {5, 7, 8, 11, 14};
            const u32 mod = r[3] < 200 ? kMods[r[3] % 5] : r[3];
            // Either the buffer's own length or one past the limit (refused
            // before the buffer is touched).
            const u64 dlen = r[10] & 1 ? 0x40001ull + rd32(r + 4) : len;
            const u32 code = g_dump(mod, p, dlen);
            const bool known = mod == 5 || mod == 7 || mod == 8 || mod == 11 || mod == 14;
            if (p == nullptr) {
                if (code != 0xA0028006u)
                    abort();
            } else if (dlen > 0x40000 || !known) {
                if (code != 0xA0028003u)
                    abort();
            } else if (code != 0 && code != (u32)-1 && code != (u32)-22 && code != (u32)-95) {
                abort();
            }
        } else if (op == 7) {
            fill(chn, r[10], r[11]);
        } else {
            if (r[10] & 1)
                g_result(r[11] % 5, (r[11] & 0x80) ? -1 : 0);
            else
                g_bitmap(r[11] % 6, r[1] % 3, r[2] % 10, rd32(r + 4) ^ chn);
            SYM(kaspind_prof_tmod_task_cnt)(4 + r[11] % 4, r[1] % 2, rd32(r + 4));
        }
    }
    return 0;
}
