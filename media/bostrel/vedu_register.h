// The records with which the encoder cores are registered with the channel
// scheduler: the core count by chip, the per-core list `vedu_get_info`
// hands out, and one device's node array and header. Core i of device d is
// global core d × 3 + i, named "VEDU_" and that number.
#ifndef MEDIA_BOSTREL_VEDU_REGISTER_H
#define MEDIA_BOSTREL_VEDU_REGISTER_H

#include <linux/types.h>

#include "vedu_power.h"
#include "zelbrin.h"

#define VEDU_NODES_PER_DEV 3u
#define VEDU_CHNL_TYPE 5u
#define VEDU_MAX_CHN 256
#define VEDU_REG_TIME_OUT 666u

struct vedu_info_elem {
    u32 valid;
    u32 irq;
    u64 enc_base;
    u64 ext_addr;
};

// Encoder cores a chip has: 0 on chip types 4 and 5, 6 on 0, on 2 one on
// FPGA else 3, on 3 one on FPGA else 2, otherwise 3.
u32 vedu_core_count_by_chip(u32 chip_type, u32 fpga);

// Fills `out[0..n)` from the address table: the first min(count, n)
// elements valid. Returns that number (0 for a null list or n = 0).
u32 vedu_get_info(u32 chip_type, u32 fpga, const struct vedu_core_addr *table, struct vedu_info_elem *out, u32 n);

// Fills the node array and header of device `dev` whose cores are the
// first `per_dev` of its three (more are not registered). Nodes keep
// position i even when an earlier core is invalid. Returns the number of
// valid nodes, also written to the header.
u32 vedu_fill_device(u32 dev, u32 per_dev, const struct vedu_core_addr *table, const struct vedu_info_elem *list,
                     const struct chnl_vpu_ops *ops, struct chnl_vpu_node nodes[VEDU_NODES_PER_DEV],
                     struct chnl_vpu_info *hdr);

#endif
