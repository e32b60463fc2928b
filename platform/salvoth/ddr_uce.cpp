// DDR uncorrectable-error isolation: the memory firmware leaves the error
// position of a device in its information block; the controller's channel,
// bank, row and column become a physical address whose page goes to the
// kernel's memory-failure queue, and the error to the multi-ECC records.
#include <linux/io.h>
#include <linux/mm.h>
#include <linux/string.h>

#include "salvoth.h"

// Maps an information block per device, checks that its layout is one the translation supports and
// fills a table of bit positions from it. memory_failure_handle reads an error position from the
// block, translates it with that table and passes the result on; memory_ddr_translate runs the
// same translation on coordinates given by its caller. memory_failure_pre_handle has to run first,
// and memory_failure_post_handle undoes it. g_mem_info_lock keeps a block from being unmapped
// while a reader uses it.
#define DDR_INFO_ERR_CNT 4
#define DDR_INFO_VERSION 20
#define DDR_INFO_DRAM_SIZE 24
#define DDR_INFO_DRAM_TYPE 28
#define DDR_INFO_CHN_MASK 32
#define DDR_INFO_RANK_NUM 36
#define DDR_INFO_IECC_EN 40
#define DDR_INFO_MARKER 56
#define DDR_INFO_DFX_ST10 60
#define DDR_INFO_DFX_ST11 64

#define DDR_INFO_VERSION_OK 0x5a3c0000U
#define DDR_INFO_CHN_MASK_OK 0xffffffU
#define DDR_INFO_MARKER_VALID 0x4f435552U
#define DDR_RANK_MAX 2U

enum mem_cfg_index {
    CFG_ENABLED = 0, CFG_DEV_ID, CFG_SECOND_BIT, CFG_FIXED3, CFG_FIRST_BIT, CFG_FIXED5, CFG_FIXED6, CFG_FIXED7,
    CFG_FIXED8, CFG_ROW_NUM, CFG_COL_NUM, CFG_RANK_START, CFG_RANK_BITS, CFG_BANK_START, CFG_BANK_BITS,
    CFG_ROW_START_L, CFG_ROW_BITS_L, CFG_ROW_START_H, CFG_ROW_BITS_H, CFG_COL_START_L, CFG_COL_BITS_L,
    CFG_COL_START_H, CFG_COL_BITS_H, CFG_WORDS
};

#define DDR_CHN_GROUPS 4U
#define DDR_CHN_PER_GROUP 6U
// Rows are interleave groups; the column gives the sub-channel as pos % 3 and the half of the
// group as pos / 3. Channel 22 is in row 0, column 4, hence sub-channel 1 of half 1. The numbers 0
// to 23 occur once each.
static const u32 g_chn_map[DDR_CHN_GROUPS][DDR_CHN_PER_GROUP] = {
    {20, 19, 18, 23, 22, 21},
    {12, 13, 14, 15, 16, 17},
    {8, 7, 6, 11, 10, 9},
    {0, 1, 2, 3, 4, 5},
};

static void __iomem *g_mem_info[DDR_DEV_MAX];
static u32 g_mem_cfg[DDR_DEV_MAX][CFG_WORDS];
// Remote processor 10's reports and the statistics read the blocks while the
// safety RAS stop unmaps them: the readers and the unmap take this lock.
static DEFINE_SPINLOCK(g_mem_info_lock);

// Size per rank (MiB) to row count, rank start bit and low row bits.
struct ddr_rank_geometry {
    u32 size;
    u32 row_num;
    u32 rank_start_bit;
    u32 row_bit_num_l;
};
// In these rows rank_start_bit equals 14 + row_bit_num_l, which puts the rank bit directly above
// the low row bits. A new row has to keep this, or the address fields overlap or leave a gap.
static const struct ddr_rank_geometry g_rank_geometry[] = {
    {512, 15, 25, 11}, {1024, 16, 26, 12}, {1536, 17, 27, 13}, {2048, 17, 27, 13}, {4096, 18, 28, 14},
};

// What one translation works on; on the caller's stack, since the handling
// runs in the mailbox receive context.
struct ddr_trans_info {
    u32 group;
    u32 pos;
    u32 sub_chn;
    u32 parity;
    u32 addr;
    u32 col_l, col_h, bank, row_l, row_h, rank;
    u64 local;
    u64 result;
};

// A count of 3 gives 7 and 0 gives 0; 64 is handled apart because shifting a 64-bit value by 64 is
// undefined.
static inline u64 bits_mask(u32 n)
{
    return n >= 64 ? ~0ULL : (1ULL << n) - 1;
}

// Takes the pointers out of the table under the lock but unmaps after releasing it, because
// iounmap may sleep. Readers that get the lock later find null pointers and cleared enable words.
static void memory_unmap_info_blocks(void)
{
    void __iomem *blk[DDR_DEV_MAX];
    unsigned long flags;
    u32 d;

    spin_lock_irqsave(&g_mem_info_lock, flags);
    for (d = 0; d < DDR_DEV_MAX; d++) {
        blk[d] = g_mem_info[d];
        g_mem_info[d] = NULL;
        g_mem_cfg[d][CFG_ENABLED] = 0;
    }
    spin_unlock_irqrestore(&g_mem_info_lock, flags);
    for (d = 0; d < DDR_DEV_MAX; d++) {
        if (blk[d] != NULL)
            iounmap(blk[d]);
    }
}

// The table is searched by size per rank: 4096 with 2 ranks is 2048, which selects 17 rows bits,
// rank start 27 and 13 low row bits.
static const struct ddr_rank_geometry *ddr_geometry_of(u32 dram_size, u32 rank_num)
{
    u32 i;

    if (rank_num == 0)
        return NULL;
    for (i = 0; i < ARRAY_SIZE(g_rank_geometry); i++) {
        if (g_rank_geometry[i].size == dram_size / rank_num)
            return &g_rank_geometry[i];
    }
    return NULL;
}

// *geo may be used after a true result alone.
static bool memory_check_info_block(void __iomem *blk, const struct ddr_rank_geometry **geo)
{
    u32 version = readl((u8 __iomem *)blk + DDR_INFO_VERSION);
    u32 rank_num = readl((u8 __iomem *)blk + DDR_INFO_RANK_NUM);
    u32 iecc_en = readl((u8 __iomem *)blk + DDR_INFO_IECC_EN);
    u32 chn_mask = readl((u8 __iomem *)blk + DDR_INFO_CHN_MASK);
    u32 dram_type = readl((u8 __iomem *)blk + DDR_INFO_DRAM_TYPE);
    u32 dram_size = readl((u8 __iomem *)blk + DDR_INFO_DRAM_SIZE);

    if (version != DDR_INFO_VERSION_OK) {
        mem_info("version(%x) not correct", version);
        return false;
    }
    if (rank_num > DDR_RANK_MAX) {
        mem_info("rank_num(%x) not correct", rank_num);
        return false;
    }
    if (iecc_en != 1) {
        mem_info("iecc_en(%x) not enable", iecc_en);
        return false;
    }
    if (chn_mask != DDR_INFO_CHN_MASK_OK) {
        mem_info("chn_mask(%x) not support", chn_mask);
        return false;
    }
    if (dram_type != 0) {
        mem_info("dram_type(%x) not support", dram_type);
        return false;
    }
    // A rank count of 0 has no size per rank: refused here, never divided by.
    *geo = ddr_geometry_of(dram_size, rank_num);
    if (*geo == NULL) {
        mem_info("dram_size(%x) not support", dram_size);
        return false;
    }
    return true;
}

static void memory_fill_cfg(u32 dev, u32 rank_num, const struct ddr_rank_geometry *geo)
{
    u32 *cfg = g_mem_cfg[dev];

    memset(cfg, 0, sizeof(g_mem_cfg[dev]));
    cfg[CFG_ENABLED] = 1;
    cfg[CFG_DEV_ID] = dev;
    cfg[CFG_SECOND_BIT] = 10;
    cfg[CFG_FIXED3] = 1;
    cfg[CFG_FIRST_BIT] = 9;
    cfg[CFG_FIXED5] = 1;
    cfg[CFG_FIXED6] = 1;
    cfg[CFG_FIXED7] = 2;
    cfg[CFG_FIXED8] = 1;
    cfg[CFG_ROW_NUM] = geo->row_num;
    cfg[CFG_COL_NUM] = 10;
    cfg[CFG_RANK_START] = geo->rank_start_bit;
    // One rank needs 0 bits and two need 1, which holds because the block check allows at most
    // DDR_RANK_MAX ranks.
    cfg[CFG_RANK_BITS] = rank_num - 1;
    cfg[CFG_BANK_START] = 9;
    cfg[CFG_BANK_BITS] = 3;
    cfg[CFG_ROW_START_L] = 14;
    cfg[CFG_ROW_BITS_L] = geo->row_bit_num_l;
    // The high row bits follow the rank bit: with a rank start of 27 they begin at 27 for one rank
    // and at 28 for two.
    cfg[CFG_ROW_START_H] = rank_num - 1 + geo->rank_start_bit;
    cfg[CFG_ROW_BITS_H] = 4;
    cfg[CFG_COL_START_L] = 1;
    cfg[CFG_COL_BITS_L] = 8;
    cfg[CFG_COL_START_H] = 12;
    cfg[CFG_COL_BITS_H] = 2;
    mem_info("static infomations");
    mem_info("row_num\t\t:%u", cfg[CFG_ROW_NUM]);
    mem_info("col_num\t\t:%u", cfg[CFG_COL_NUM]);
    mem_info("rank_start_bit\t:%u", cfg[CFG_RANK_START]);
    mem_info("rank_bit_num\t:%u", cfg[CFG_RANK_BITS]);
    mem_info("bank_start_bit\t:%u", cfg[CFG_BANK_START]);
    mem_info("bank_bit_num\t:%u", cfg[CFG_BANK_BITS]);
    mem_info("col_start_bit_l\t:%u", cfg[CFG_COL_START_L]);
    mem_info("col_bit_num_l\t:%u", cfg[CFG_COL_BITS_L]);
    mem_info("col_start_bit_h\t:%u", cfg[CFG_COL_START_H]);
    mem_info("col_bit_num_h\t:%u", cfg[CFG_COL_BITS_H]);
    mem_info("row_start_bit_l\t:%u", cfg[CFG_ROW_START_L]);
    mem_info("row_bit_num_l\t:%u", cfg[CFG_ROW_BITS_L]);
    mem_info("row_start_bit_h\t:%u", cfg[CFG_ROW_START_H]);
    mem_info("row_bit_num_h\t:%u", cfg[CFG_ROW_BITS_H]);
}

// A device whose block fails the check stays mapped but disabled, and the loop goes on; a failed
// ioremap undoes the earlier devices and ends the setup. Expects that no block is mapped yet,
// since it overwrites the pointers.
int memory_failure_pre_handle(void)
{
    const struct ddr_rank_geometry *geo = NULL;
    u32 dev_num = 0, d;
    int ret = devdrv_get_devnum(&dev_num);

    if (ret != 0) {
        mem_err("Get dev_num failed. (ret=%d)", ret);
        return ret;
    }
    dev_num = min(dev_num, DDR_DEV_MAX);
    memset(g_mem_cfg, 0, sizeof(g_mem_cfg));
    for (d = 0; d < dev_num; d++) {
        void __iomem *blk = ioremap(DDR_INFO_BASE + d * DDR_CHIP_STRIDE, DDR_INFO_LEN);
        unsigned long flags;
        bool ok;

        if (blk == NULL) {
            mem_err("ioremap ddr memory info failed.");
            memory_unmap_info_blocks();
            return -1;
        }
        ok = memory_check_info_block(blk, &geo);
        if (!ok)
            mem_info("no need ddr isolation feature.");
        spin_lock_irqsave(&g_mem_info_lock, flags);
        g_mem_info[d] = blk;
        if (ok)
            memory_fill_cfg(d, readl((u8 __iomem *)blk + DDR_INFO_RANK_NUM), geo);
        else
            g_mem_cfg[d][CFG_ENABLED] = 0;
        spin_unlock_irqrestore(&g_mem_info_lock, flags);
    }
    return 0;
}

int memory_failure_post_handle(void)
{
    memory_unmap_info_blocks();
    memset(g_mem_cfg, 0, sizeof(g_mem_cfg));
    return 0;
}

// A result of 0 can also mean that the device is out of range, disabled or unmapped.
u32 memory_failure_multi_ecc_count(u32 dev_id)
{
    unsigned long flags;
    u32 cnt = 0;

    if (dev_id >= DDR_DEV_MAX)
        return 0;
    spin_lock_irqsave(&g_mem_info_lock, flags);
    if (g_mem_cfg[dev_id][CFG_ENABLED] != 0 && g_mem_info[dev_id] != NULL)
        cnt = readl((u8 __iomem *)g_mem_info[dev_id] + DDR_INFO_ERR_CNT);
    spin_unlock_irqrestore(&g_mem_info_lock, flags);
    return cnt;
}

static bool ddr_lookup_intlv(u32 channel, struct ddr_trans_info *t)
{
    u32 g, j;

    for (g = 0; g < DDR_CHN_GROUPS; g++) {
        for (j = 0; j < DDR_CHN_PER_GROUP; j++) {
            if (g_chn_map[g][j] == channel) {
                t->group = g;
                t->pos = j;
                return true;
            }
        }
    }
    return false;
}

// Moves the bits from pos upwards by one place and leaves 0 at pos: 0b1011 with pos 2 becomes
// 0b10011.
static u64 ddr_insert_zero_bit(u64 n, u32 pos)
{
    return (n & bits_mask(pos)) | ((n >> pos) << (pos + 1));
}

// Takes the lowest bit of v alone, so callers may pass a shifted value with higher bits still set.
static u64 ddr_set_bit(u64 n, u32 pos, u32 v)
{
    return (n & ~(1ULL << pos)) | ((u64)(v & 1U) << pos);
}

// Controller coordinates to a physical address; false when the channel is in
// no interleave group.
static bool ddr_translate(const u32 *cfg, u32 dev, u32 channel, u32 col, u32 row, u32 bank, u32 rank,
                          struct ddr_trans_info *t)
{
    u32 s1 = cfg[CFG_FIRST_BIT], s2 = cfg[CFG_SECOND_BIT], i, p = 0;
    u64 m, n;

    // Repacks coordinates counted at 960 columns per bank into fields of 1024. Row 1, bank 0,
    // column 0 gives 7680 = 7 * 1024 + 512, hence row 0, bank 7, column 512, split into col_l 0
    // and col_h 2.
    t->addr = col + 960U * (row * 8U + bank);
    t->col_l = (u32)((t->addr & 0x3ffU) & bits_mask(cfg[CFG_COL_BITS_L]));
    t->col_h = (u32)(((t->addr & 0x3ffU) >> cfg[CFG_COL_BITS_L]) & bits_mask(cfg[CFG_COL_BITS_H]));
    t->bank = (u32)((t->addr >> 10) & 7U & bits_mask(cfg[CFG_BANK_BITS]));
    t->row_l = (u32)((t->addr >> 13) & bits_mask(cfg[CFG_ROW_BITS_L]));
    t->row_h = (u32)(((t->addr >> 13) >> cfg[CFG_ROW_BITS_L]) & bits_mask(cfg[CFG_ROW_BITS_H]));
    t->rank = (u32)(rank & bits_mask(cfg[CFG_RANK_BITS]));
    if (!ddr_lookup_intlv(channel, t))
        return false;
    t->sub_chn = t->pos % 3U;
    // The fields do not overlap: low column in bits 1 to 8, bank in 9 to 11, high column in 12 and
    // 13, row and rank above. The example gives 0x2000 + 0xe00 = 0x2e00.
    t->local = (u64)t->row_h << cfg[CFG_ROW_START_H] | (u64)t->bank << cfg[CFG_BANK_START] |
               (u64)t->row_l << cfg[CFG_ROW_START_L] | (u64)t->col_l << cfg[CFG_COL_START_L] |
               (u64)t->col_h << cfg[CFG_COL_START_H] | (u64)t->rank << cfg[CFG_RANK_START];
    // Three sub-channels alternate, so 512-byte piece k of one becomes slot 3k + sub_chn. Slots
    // start at bit 10, which leaves bit 9 free for the parity. On channel 0 the example is piece
    // 23, slot 69, and m is 0x11400.
    m = (t->local & 0x1ffULL) | (((t->local >> 9) * 3ULL + t->sub_chn) << 10);
    for (i = 10; i <= 21; i++)
        p ^= (u32)(m >> i) & 1U;
    // Bit 9 carries the half of the group, flipped by the parity of bits 10 to 21. Slot 69 has
    // three bits set, so half 0 yields 1 and n becomes 0x11600.
    t->parity = (t->pos / 3U) ^ p;
    n = m | (u64)t->parity << 9;
    // Bit 9 is opened before bit 10, because the second position counts in the already widened
    // value: 0x11600 becomes 0x22c00, then 0x45800.
    n = ddr_insert_zero_bit(n, s1);
    n = ddr_insert_zero_bit(n, s2);
    // The opened bits hold the group number mixed with bits 14 and 15. Channel 0 is in group 3,
    // and 0x45800 has bit 14 set and bit 15 clear, so bit 9 becomes 0 and bit 10 becomes 1:
    // 0x45c00.
    n = ddr_set_bit(n, s1, (u32)(n >> (s1 + 5)) ^ (t->group & 1U));
    n = ddr_set_bit(n, s2, (u32)(n >> (s2 + 5)) ^ ((t->group >> 1) & 1U));
    // Addresses past the first 2 GiB of a chip continue 32 GiB higher: 0x80000000 becomes
    // 0x880000000.
    if (n > 0x7fffffffULL)
        n += 0x800000000ULL;
    n += (u64)dev * DDR_CHIP_STRIDE;  // each chip's memory lies one stride above the last
    t->result = n;
    return true;
}

// cfg_dev picks the table of bit positions, dev the address offset of the chip. A bad index, null
// pa or disabled table gives -EINVAL, a channel outside the groups -ENOENT, and *pa is then left
// alone.
int memory_ddr_translate(u32 cfg_dev, u32 dev, u32 channel, u32 col, u32 row, u32 bank, u32 rank, u64 *pa)
{
    struct ddr_trans_info trans;
    unsigned long flags;
    int ret = 0;

    if (cfg_dev >= DDR_DEV_MAX || dev >= DDR_DEV_MAX || pa == NULL)
        return -EINVAL;
    memset(&trans, 0, sizeof(trans));
    spin_lock_irqsave(&g_mem_info_lock, flags);
    if (g_mem_cfg[cfg_dev][CFG_ENABLED] == 0)
        ret = -EINVAL;
    else if (!ddr_translate(g_mem_cfg[cfg_dev], dev, channel, col, row, bank, rank, &trans))
        ret = -ENOENT;
    spin_unlock_irqrestore(&g_mem_info_lock, flags);
    if (ret == 0)
        *pa = trans.result;
    return ret;
}

#define MEM_ERR_REC_LEN 80U

static void put_u16(u8 *rec, u32 off, u16 v)
{
    memcpy(rec + off, &v, sizeof(v));
}

// Runs with g_mem_info_lock held and interrupts off, so nothing called from here may sleep,
// memory_multi_ecc_record included.
static void memory_failure_handle_locked(u32 dev_id)
{
    struct ddr_trans_info trans;
    u8 rec[MEM_ERR_REC_LEN];
    u8 __iomem *blk;
    u32 st10, st11, channel, col, row, bank, rank;
    u64 valid = 0xffffffffULL, pa;
    unsigned long pfn;

    if (dev_id >= DDR_DEV_MAX || g_mem_cfg[dev_id][CFG_ENABLED] == 0 || g_mem_info[dev_id] == NULL) {
        mem_info("ioslation not support");
        return;
    }
    blk = (u8 __iomem *)g_mem_info[dev_id];
    if (readl(blk + DDR_INFO_MARKER) != DDR_INFO_MARKER_VALID) {
        mem_info("no valid iecc info, need do nothing");
        return;
    }
    st10 = readl(blk + DDR_INFO_DFX_ST10);
    st11 = readl(blk + DDR_INFO_DFX_ST11);
    mem_info("uecc_dfx_st10 0x%x, uecc_dfx_st11 0x%x", st10, st11);
    // For example, st10 = 0x16000040 is channel 22, column 64, and st11 = 0x00b01234 is row
    // 0x1234, bank 3, rank 1.
    channel = st10 >> 24;
    col = st10 & 0x7ffU;
    row = st11 & 0xffffU;
    bank = (st11 >> 20) & 7U;
    rank = (st11 >> 23) & 1U;
    memset(rec, 0, sizeof(rec));
    memcpy(rec, &valid, sizeof(valid));
    put_u16(rec, 36, (u16)(channel + 2));
    put_u16(rec, 38, (u16)bank);
    put_u16(rec, 42, (u16)row);
    put_u16(rec, 44, (u16)col);
    rec[72] = 3;
    put_u16(rec, 74, (u16)rank);
    // Consumed before the translation: a second message finds no position.
    writel(0, blk + DDR_INFO_MARKER);

    memset(&trans, 0, sizeof(trans));
    if (!ddr_translate(g_mem_cfg[dev_id], dev_id, channel, col, row, bank, rank, &trans)) {
        mem_err("lookup intlv info failed.");
        return;
    }
    pa = trans.result;
    mem_info("trans result phyaddr:0x%llx", ULL(pa));
    memcpy(rec + 16, &pa, sizeof(pa));
    // Address 0 ends the handling with neither a queued page nor a record.
    if (pa == 0)
        return;
    pfn = (unsigned long)(pa >> PAGE_SHIFT);
    // A page that is not online memory is logged instead of queued, yet its error is still
    // recorded. Queueing leaves the page handling to a work item, because memory_failure itself
    // may sleep.
    if (!pfn_valid(pfn)) {
        mem_err("invalid address in generic error data");
    } else if (present_section_nr(pfn_to_section_nr(pfn)) && online_section_nr(pfn_to_section_nr(pfn)) &&
               pfn_to_online_page(pfn) != NULL) {
        memory_failure_queue(pfn, 0);
    } else {
        mem_err("invalid online pfn");
    }
    memory_multi_ecc_record(rec);
}

void memory_failure_handle(u32 dev_id)
{
    unsigned long flags;

    spin_lock_irqsave(&g_mem_info_lock, flags);
    memory_failure_handle_locked(dev_id);
    spin_unlock_irqrestore(&g_mem_info_lock, flags);
}
