// Fuzzes the low-power module's readers of the low-power processor's
// shared memory over arbitrary window contents (the cause record and the
// frequency ring, torn or not), together with the 24-byte feature request
// of the reduction-cause query and the profiler's sampling request, whose
// device id and lengths come from the input.
#include <cstdint>
#include <cstring>

#include "cadwenor_ctl.h"

#include <hw/lp_sharemem.h>
#include <hw/regbank.h>
#include <linux/suspend.h>
#include <sim/kernel.h>

#include "belstrin.h"
#include "ilvaron.h"
#include "yorbane.h"

namespace {

struct Input {
    u8 mode;
    u8 tears;
    u8 rsv[2];
    u32 dev_id;
    u64 buf;
    u32 buf_len;
    u32 rsv1;
    u32 sample_dev;
    u32 sample_len;
};

bool start()
{
    hw_regbank *chip = hw_regbank_create("chipinfo", BDCFG_CHIP_INFO_BASE, BDCFG_CHIP_INFO_SIZE);
    if (!chip)
        return false;
    hw_regbank_poke32(chip, BDCFG_CHIP_INFO_OFFSET, (0x7262u << 4) | 1);
    return sim_module_load("belstrin") == 0 && sim_module_load("yorbane") == 0 &&
           sim_module_load("cadwenor", "dev_num=2") == 0 &&
           sim_of_load_string("/lpm\n    compatible = \"qlom,lpm_dev_manager\"\n") == 0 &&
           sim_module_load("ilvaron") == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in;
    if (size < sizeof(in))
        return 0;
    memcpy(&in, data, sizeof(in));
    const u8 *win = data + sizeof(in);
    size_t win_len = size - sizeof(in);
    hw_lp_sharemem *mem[2] = {hw_lp_sharemem_create(0), hw_lp_sharemem_create(1)};
    if (mem[0] && mem[1]) {
        unsigned dev = in.mode & 1;
        u8 *s = hw_regbank_storage(hw_lp_sharemem_bank(mem[dev]));
        // The input's bytes over the cause record, then the ring; with mode
        // bit 1 the records get valid CRCs over what the input put there.
        size_t cause = win_len < HW_LP_CAUSE_LEN ? win_len : HW_LP_CAUSE_LEN;
        memcpy(s + HW_LP_CAUSE_OFF, win, cause);
        size_t ring = win_len - cause < HW_LP_RING_LEN ? win_len - cause : HW_LP_RING_LEN;
        memcpy(s + HW_LP_RING_OFF, win + cause, ring);
        if (in.mode & 2) {
            u32 len;
            memcpy(&len, s + HW_LP_CAUSE_OFF + 4, 4);
            if (len > 4 && len <= HW_LP_CAUSE_LEN) {
                u32 crc = hw_lp_crc16(s + HW_LP_CAUSE_OFF, len - 4);
                memcpy(s + HW_LP_CAUSE_OFF + 32, &crc, 4);
            }
            hw_lp_ring_fix_crc(mem[dev]);
        }
        hw_lp_tear(mem[dev], HW_LP_REC_CAUSE, in.tears & 3);
        hw_lp_tear(mem[dev], HW_LP_REC_RING, (in.tears >> 2) & 3);
        if (start()) {
            static u64 answer_buf[4];
            sim_user_map(answer_buf, sizeof(answer_buf));
            struct {
                u32 dev_id, sub_cmd;
                u64 buf;
                u32 buf_len, rsv;
            } req = {in.dev_id, 0x9, (in.mode & 4) ? (u64)(uintptr_t)answer_buf : in.buf, in.buf_len, 0};
            u32 answer = 0;
            u32 req_len = (in.mode & 8) ? 24 : (in.tears >> 4);
            cadwenor_test::feature_call(0x6003F, "main_cmd=0x8,sub_cmd=0x9", "quastel", &req, req_len, &answer,
                                        (in.mode & 16) ? 4 : (in.tears & 7));
            static u8 out[1024];
            prof_sample_para p{};
            p.device_id = (in.mode & 32) ? dev : in.sample_dev;
            p.buff = out;
            p.buff_len = in.sample_len % (sizeof(out) + 1);
            auto fn = CADWENOR_SYM(lpm_devmng_prof_sample_syscnt_handle);
            if (fn) {
                fn(&p);
                if (in.mode & 64)
                    sim_pm_notify(PM_POST_SUSPEND);
                fn(&p);
            }
            sim_user_unmap_all();
        }
        sim_module_unload_all();
    }
    hw_lp_sharemem_destroy(mem[0]);
    hw_lp_sharemem_destroy(mem[1]);
    sim_reset();
    return 0;
}
