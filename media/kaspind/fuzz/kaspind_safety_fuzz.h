// The set-up the safety-fault fuzz programs share: the media stack with the
// fault-management and collector stand-ins, the safety manager's test
// module, a description of two subsystems with every block kind (each
// block with a register model at the base its safety interrupt watches)
// and the manager registered for the chip type.
#pragma once
#include <cstring>

#include <sim/kernel.h>

#include <hw/chipregs.h>
#include <hw/regbank.h>

#include <linux/io.h>

#include "dfm.h"
#include "kaspind.h"
#include "kaspind_fuzz.h"
#include "kaspind_safety_blocks.h"
#include "ulvaris.h"

struct dvpp_device_info *ksb_info(void);

namespace kaspind_safety_fuzz {

struct Block {
    u32 kind, subsys, id;
    u64 phys;
};
constexpr Block kBlocks[] = {
    {DVPP_BLK_DISP, 0, 0, 0xc8060000}, {DVPP_BLK_DISP, 1, 0, 0xca060000}, {DVPP_BLK_SMMU, 0, 0, 0xc8000000},
    {DVPP_BLK_SMMU, 1, 0, 0xca000000}, {DVPP_BLK_SCHE, 0, 0, 0xc8050000}, {DVPP_BLK_SCHE, 0, 1, 0xc8850000},
    {DVPP_BLK_SCHE, 1, 0, 0xca050000}, {DVPP_BLK_AA, 0, 0, 0xa0340000},   {DVPP_BLK_AA, 1, 0, 0xa0350000},
};
constexpr u32 kBlockNum = sizeof(kBlocks) / sizeof(kBlocks[0]);
inline void __iomem *g_maps[kBlockNum];

inline struct dvpp_subsys_info *table(struct dvpp_device_info *info, u32 kind)
{
    switch (kind) {
    case DVPP_BLK_DISP: return &info->disp_info;
    case DVPP_BLK_SMMU: return &info->smmu_info;
    case DVPP_BLK_SCHE: return &info->sche_info;
    default: return &info->aa_info;
    }
}

// Chip version 2 or 3 of the first chip model gives chip type 2 or 3.
inline bool load(u32 chip_version)
{
    sim_reset();
    struct hw_chipregs regs = hw_chipregs_create();
    hw_chipregs_set_chip_info(&regs, SYS_CHIP_INFO_WORD(SYS_CHIP_NAME_MODEL_A, chip_version));
    for (const char *m : {"cadwenor", "dfm", "kaspind_safety_fpdc", "quintrel", "dulvarn", "hobrane", "norvick", "tenmire",
                          "ulvaris", "kaspind_safety_blocks_tmod"})
        if (sim_module_load(m) != 0)
            return false;
    struct dvpp_device_info *info = SYM(ksb_info)();
    info->subctl_info.module_num = 2;
    for (u32 i = 0; i < kBlockNum; i++) {
        const Block &b = kBlocks[i];
        struct dvpp_subsys_info *t = table(info, b.kind);
        struct dvpp_module_info &e = t->module_info[t->module_num++];
        e.subsys_id = b.subsys;
        e.idx_in_subsys = b.id;
        e.scheduler_id = b.id;
        e.reg_phys[0] = b.phys;
        if (!hw_regbank_create("block", b.phys, 0x10000))
            return false;
        g_maps[i] = ioremap(b.phys, 0x10000);
        if (!g_maps[i])
            return false;
        e.reg_base[0] = (u64)(uintptr_t)g_maps[i];
    }
    *SYM(g_device_num) = 1;
    return SYM(dvpp_register_safetyfault_mgr)() == 0;
}

inline void unload()
{
    SYM(dvpp_unregister_safetyfault_mgr)();
    for (void __iomem *&m : g_maps) {
        iounmap(m);
        m = nullptr;
    }
    sim_reset();
}

}  // namespace kaspind_safety_fuzz
