// Chip adapter: the chip-specific operations the ECC code reaches through
// one table, and single-register access helpers.
#include <linux/io.h>

#include "salvoth.h"

#define MEMORY_DIE1_ADDR_MIN 0x8000000000ULL  // 512 GiB: the second die's memory

int memory_get_chip_die_id(u64 pa, u32 *chip_id, u32 *die_id)
{
    *chip_id = 0;
    *die_id = pa >= MEMORY_DIE1_ADDR_MIN ? 1U : 0U;
    return 0;
}

int memory_filter_addr(u32 dev_id, u64 pa)
{
    (void)dev_id;
    (void)pa;
    return 1;  // no address is filtered
}

int memory_get_cfg(u32 dev_num)
{
    (void)dev_num;
    return 0;
}

int memory_check_mirror_addr(u64 pa, u32 dev_id)
{
    (void)pa;
    (void)dev_id;
    return 0;  // no mirrored memory
}

void hbm_mirror_cfg_iounmap(void)
{
}

static struct adapter g_adapter = {
    .get_chip_die_id = memory_get_chip_die_id,
    .filter_addr = memory_filter_addr,
    .get_cfg = memory_get_cfg,
    .check_mirror_addr = memory_check_mirror_addr,
};

struct adapter *memory_get_adapter(void)
{
    return &g_adapter;
}

int read_reg32(u64 pa, u32 *val)
{
    void __iomem *reg = ioremap(pa, sizeof(u32));

    if (reg == NULL) {
        mem_err("ioremap failed.");
        return -EINVAL;
    }
    *val = readl(reg);
    rmb();
    iounmap(reg);
    return 0;
}

int write_reg32(u64 pa, u32 val)
{
    void __iomem *reg = ioremap(pa, sizeof(u32));

    if (reg == NULL) {
        mem_err("ioremap failed.");
        return -EINVAL;
    }
    wmb();
    writel(val, reg);
    iounmap(reg);
    return 0;
}
