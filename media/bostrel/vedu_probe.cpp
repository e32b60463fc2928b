/*
 * Turns the module list of the media device information into the encoder address table that the
 * power sequences and the scheduler registration index by global core number. One pass over the
 * list places each module by its device and by how many of that device's modules were kept before
 * it.
 */
#include "vedu_probe.h"

#include <linux/string.h>

#include "vedu_log.h"

u32 vedu_probe_addr(const vedu_probe_env *e, const dvpp_subsys_info *venc, vedu_core_addr *table)
{
    memset(table, 0, sizeof(*table) * VEDU_MAX_CORES);
    vedu_logf(e, 6, "enter venc process device info");
    u32 listed = venc->module_num < DVPP_MODULE_MAX ? venc->module_num : DVPP_MODULE_MAX;
    u32 per_dev[VEDU_MAX_DEV] = {0};
    u32 kept = 0;
    for (u32 n = 0; n < listed; n++) {
        const dvpp_module_info &m = venc->module_info[n];
        u32 d = m.chip_id;
        // The device number is tested first because it indexes per_dev.
        if (d >= VEDU_MAX_DEV || per_dev[d] >= VEDU_CORES_PER_DEV) {
            vedu_logf(e, 4, "venc core %u of device %u ignored: at most %u cores per device and %u devices", n, d,
                      VEDU_CORES_PER_DEV, VEDU_MAX_DEV);
            continue;
        }
        // The second core kept for device 1 lands in entry 1 × 3 + 1 = 4.
        u32 g = d * VEDU_CORES_PER_DEV + per_dev[d]++;
        vedu_core_addr &a = table[g];
        a.enc_base = m.reg_base[0];
        a.irq = m.irq;
        a.ext_addr = m.reg_phys[0];
        a.smmu_flag = m.smmu_id;
        a.ctrl_base = m.subctrl_base;
        a.sche_base = m.sche_base;
        a.subsys_id = m.subsys_id;
        a.idx_in_subsys = m.idx_in_subsys;
        a.sche_port = m.idx_in_sche;
        a.enable = m.need_enable;
        kept++;
        vedu_logf(e, 6, "vedu_%u, irq = %u, enc_base = 0x%llx, smmu_flag:%u enable:%d", g, a.irq,
                  (unsigned long long)a.enc_base, a.smmu_flag, (int)a.enable);
    }
    vedu_logf(e, 6, "venc_set_limited_core_num venc_idx:%u", kept);
    return kept;
}
