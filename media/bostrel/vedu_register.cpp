/*
 * Prepares what the channel scheduler is told about the encoder cores. The chip type decides how
 * many entries of the address table are marked valid in the info list, and the per-device fill
 * then turns valid entries into scheduler nodes. The list must therefore be filled before the
 * nodes.
 */
#include "vedu_register.h"

#include <linux/kernel.h>
#include <linux/string.h>

u32 vedu_core_count_by_chip(u32 chip_type, u32 fpga)
{
    switch (chip_type) {
    case 4:
    case 5:
        return 0;
    case 0:
        return 6;
    case 2:
        return fpga ? 1 : 3;
    case 3:
        return fpga ? 1 : 2;
    default:
        return 3;
    }
}

u32 vedu_get_info(u32 chip_type, u32 fpga, const vedu_core_addr *table, vedu_info_elem *out, u32 n)
{
    if (!out || n == 0)
        return 0;
    u32 c = vedu_core_count_by_chip(chip_type, fpga);
    if (c > VEDU_MAX_CORES)
        c = VEDU_MAX_CORES;
    // With six cores and n = 4, four elements are valid; with three cores, the fourth is zeroed.
    u32 r = c < n ? c : n;
    for (u32 k = 0; k < n; k++) {
        out[k] = {};
        if (k < r) {
            out[k].valid = 1;
            out[k].irq = table[k].irq;
            out[k].enc_base = table[k].enc_base;
            out[k].ext_addr = table[k].ext_addr;
        }
    }
    return r;
}

u32 vedu_fill_device(u32 dev, u32 per_dev, const vedu_core_addr *table, const vedu_info_elem *list,
                     const chnl_vpu_ops *ops, chnl_vpu_node nodes[VEDU_NODES_PER_DEV], chnl_vpu_info *hdr)
{
    memset(nodes, 0, sizeof(chnl_vpu_node) * VEDU_NODES_PER_DEV);
    u32 cores = per_dev < VEDU_NODES_PER_DEV ? per_dev : VEDU_NODES_PER_DEV;
    u32 filled = 0;
    // Devices from 2 up get no nodes, which keeps `g` inside the six-entry tables.
    for (u32 i = 0; i < cores && dev < VEDU_MAX_CORES / VEDU_NODES_PER_DEV; i++) {
        u32 g = dev * VEDU_NODES_PER_DEV + i;
        if (!list[g].valid)
            continue;
        chnl_vpu_node &n = nodes[i];
        snprintf(n.name, 15, "%s%u", "VEDU_", g);
        n.vpu_id = g;
        n.irq = table[g].irq;
        n.sw = 1;
        n.reserved = 1;
        n.reg_base = table[g].enc_base;
        n.ops = *ops;
        filled++;
    }
    memset(hdr, 0, sizeof(*hdr));
    hdr->chnl_style = VEDU_CHNL_TYPE;
    hdr->vpu_num = filled;
    hdr->max_chnl_num = VEDU_MAX_CHN;
    // The header only points at the caller's array, so the nodes must live as long as the header
    // is used.
    hdr->nodes = nodes;
    hdr->device_id = dev;
    hdr->clock = VEDU_REG_TIME_OUT;
    return filled;
}
