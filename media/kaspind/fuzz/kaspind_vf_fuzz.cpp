// Fuzzes the virtual-device manager's records as the media common module
// receives them: instance creations, destructions and VF changes of any
// content and length, over engines that fail as the input says.
//
// Input: a kind byte (bits 0-1: 0 creation, 1 destruction, 2 change; bit 7:
// the fields below come first), a failure byte (bits 0-3: the video
// decoder's, VPC's, PNG decoder's, video encoder's init fails; bit 4: the
// video decoder's update fails), then the record's bytes (zero-padded by
// the manager to its size, a longer tail cut). With bit 7 the first bytes
// are written over the record's fields instead (type, device and VF ids,
// core counts, AI CPU bitmaps, one byte each), so that short inputs reach
// the checks past the first.
// A model of the checks decides whether the record is refused (-1, no
// engine called) or reaches the engines, and what the VF's flag becomes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sim/fuzz.h>
#include <sim/kernel.h>

#include <hw/chipregs.h>
#include <linux/acpi.h>

#include "kaspind_fuzz.h"
#include "kaspind_vf.h"
#include "vdevmgr.h"

void vfe_register(u32 mask);
void vfe_fail(u32 type, u32 which, int ret);
const char *vfe_log(void);
void vfe_reset(void);

namespace {

constexpr u32 kAll = (1u << DVPP_CALC_PNGD) | (1u << DVPP_CALC_VPC) | (1u << DVPP_CALC_VDEC) | (1u << DVPP_CALC_VENC);

struct Syms {
    decltype(&vdevmgr_send_record) send;
    decltype(&vfe_fail) fail;
    decltype(&vfe_log) log;
    decltype(&vfe_reset) reset;
    decltype(&vfe_register) reg;
    decltype(&dvpp_calc_vf_is_inited) inited;
} g;
u32 g_model_inited[DVPP_VF_DEV_NUM][DVPP_VF_IDS];

bool load()
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, hw_chip_info_word(0x0A51, 1));  // chip type 0
    for (const char *m : {"mtest_sysdeps", "vdevmgr", "quintrel", "dulvarn", "hobrane", "norvick", "tenmire",
                          "ulvaris"})
        if (sim_module_load(m) != 0)
            return false;
    acpi_disabled = 1;  // the device-tree description below
    if (sim_of_load_string("/dvpp\n    compatible = \"qmdvpp,qlom-dvpp\"\n    chip-num = <1>\n") != 0)
        return false;
    if (sim_module_load("kaspind") != 0 || sim_module_load("kaspind_vf_engines_tmod") != 0) {
        for (const auto &l : sim_printk_lines())
            fprintf(stderr, "%s\n", l.text.c_str());
        return false;
    }
    g = {SYM(vdevmgr_send_record), SYM(vfe_fail), SYM(vfe_log), SYM(vfe_reset), SYM(vfe_register),
         SYM(dvpp_calc_vf_is_inited)};
    if (!g.send || !g.fail || !g.log || !g.reset || !g.reg || !g.inited)
        return false;
    g.reg(kAll);
    // Refusals are checked by their results; their lines would only slow
    // the run down.
    return sim_write_file("/proc/umap/logmpp", "all=2\n") > 0;
}

u32 get(const std::vector<u8> &rec, u32 off)
{
    u32 v;
    memcpy(&v, rec.data() + off, 4);
    return v;
}

// The device and VF ids after the external-id translation, and whether
// they name a VF of the one device.
bool ids_ok(u32 dev, u32 vf, u32 *d, u32 *v)
{
    if (dev >= 32) {
        vf = (dev & 15) + 1;
        dev = (dev - 32) >> 4;
    }
    *d = dev;
    *v = vf;
    return dev < 1 && vf >= 1 && vf <= DVPP_VF_ID_MAX;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    sim_fuzz_start(load);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2)
        return 0;
    int which = (data[0] & 3) % 3;
    bool fields = data[0] & 0x80;
    u8 fail = data[1];
    size_t rec_size = which == VDEVMGR_VF_UPDATE ? ESKARN_VF_INFO_SIZE : ESKARN_INSTANCE_SIZE;
    std::vector<u8> input(data + 2, data + size);
    if (fields) {
        static const u32 inst_at[] = {DVPP_INST_TYPE, DVPP_INST_DEV_ID, DVPP_INST_VF_ID, DVPP_INST_CORE_NUM,
                                      DVPP_INST_TOTAL_CORE_NUM, DVPP_INST_AICPU_BITMAP};
        static const u32 vfi_at[] = {DVPP_VFI_DEV_ID, DVPP_VFI_VF_ID, DVPP_VFI_VF_AICPU, DVPP_VFI_VFG_AICPU};
        const u32 *at = which == VDEVMGR_VF_UPDATE ? vfi_at : inst_at;
        size_t n = which == VDEVMGR_VF_UPDATE ? 4 : 6;
        std::vector<u8> laid(rec_size, 0);
        for (size_t i = 0; i < n && i < input.size(); i++)
            laid[at[i]] = input[i];
        input = laid;
    }
    std::vector<u8> rec(rec_size, 0);
    memcpy(rec.data(), input.data(), input.size() < rec_size ? input.size() : rec_size);

    g.reset();
    g.reg(kAll);
    const u32 types[4] = {DVPP_CALC_VDEC, DVPP_CALC_VPC, DVPP_CALC_PNGD, DVPP_CALC_VENC};
    for (u32 i = 0; i < 4; i++)
        g.fail(types[i], 0, (fail >> i) & 1 ? -3 : 0);
    g.fail(DVPP_CALC_VDEC, 2, (fail & 0x10) ? -3 : 0);

    // A heap copy of exactly the input's length, so that a read past it shows.
    std::vector<u8> sent(input);
    u8 dummy = 0;
    int ret = g.send(DVPP_ESKARN_CLIENT_TYPE, which, sent.empty() ? &dummy : sent.data(), sent.size());
    std::string log = g.log();

    u32 d = 0, v = 0;
    int want;
    bool calls;
    if (which == VDEVMGR_VF_UPDATE) {
        bool ok = ids_ok(get(rec, DVPP_VFI_DEV_ID), get(rec, DVPP_VFI_VF_ID), &d, &v) &&
                  get(rec, DVPP_VFI_VF_AICPU) != 0 && get(rec, DVPP_VFI_VFG_AICPU) != 0;
        want = ok && !(fail & 0x10) ? 0 : -1;
        calls = ok;
    } else {
        u32 core = get(rec, DVPP_INST_CORE_NUM);
        u32 total = get(rec, DVPP_INST_TOTAL_CORE_NUM);
        bool ok = get(rec, DVPP_INST_TYPE) == DVPP_ESKARN_CLIENT_TYPE &&
                  ids_ok(get(rec, DVPP_INST_DEV_ID), get(rec, DVPP_INST_VF_ID), &d, &v) && core != 0 && total != 0 &&
                  total <= DVPP_VF_CORE_NUM_MAX && core <= total;
        if (!ok) {
            want = -1;
            calls = false;
        } else if (which == VDEVMGR_INSTANCE_INIT) {
            want = (fail & 0xF) ? -1 : 0;
            calls = true;
            if (want == 0)
                g_model_inited[d][v] = 1;
        } else {
            want = 0;
            calls = g_model_inited[d][v] == 1;
            g_model_inited[d][v] = 0;
        }
    }
    if (ret != want || calls != !log.empty())
        abort();
    for (u32 dev = 0; dev < DVPP_VF_DEV_NUM; dev++)
        for (u32 vf = 0; vf < DVPP_VF_IDS; vf++)
            if (g.inited(dev, vf) != g_model_inited[dev][vf])
                abort();
    return 0;
}
