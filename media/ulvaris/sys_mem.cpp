// The memory-zone name table: per module id one zone-name slot per
// (device, channel); a slot without a name means the default zone.
#include <linux/list.h>
#include <linux/module.h>
#include <linux/string.h>

#include "sys_internal.h"

#define SYS_MEM_TBL_MAX 0x40000000ull

static struct sys_mem_ctx g_mem_ctx[SYS_MEM_MOD_NUM];
static LIST_HEAD(g_list_mmz);

struct sys_mem_size {
    u32 mod_id;
    u32 dev_cnt;
    u32 chn_cnt;
};
static const struct sys_mem_size g_mem_sizes[] = {
    {3, 1, 1},    {5, 1, 512},  {7, 1, 1026}, {8, 4, 512}, {15, 35, 65}, {16, 12, 9},
    {20, 5, 1},   {21, 3, 2},   {22, 5, 2},   {23, 1, 6},  {24, 1, 6},   {26, 1, 128},
    {37, 1, 1},   {45, 1, 1},   {53, 8, 1},   {54, 8, 1},  {62, 268, 1},
};

static void free_tables(void)
{
    for (u32 m = 0; m < SYS_MEM_MOD_NUM; m++) {
        osal_vfree(g_mem_ctx[m].mmz_tbl);
        g_mem_ctx[m].mmz_tbl = NULL;
    }
}

int sys_init_mem_conf(void)
{
    memset(g_mem_ctx, 0, sizeof(g_mem_ctx));
    for (const struct sys_mem_size &s : g_mem_sizes) {
        g_mem_ctx[s.mod_id].dev_cnt = s.dev_cnt;
        g_mem_ctx[s.mod_id].chn_cnt = s.chn_cnt;
    }
    for (u32 m = 0; m < SYS_MEM_MOD_NUM; m++) {
        struct sys_mem_ctx *c = &g_mem_ctx[m];
        u64 bytes = (u64)c->dev_cnt * c->chn_cnt * sizeof(char *);
        if (bytes == 0)
            continue;
        if (bytes > SYS_MEM_TBL_MAX) {
            SYS_LOG(3, "malloc mem %u is greate than %llu!", (u32)bytes, SYS_MEM_TBL_MAX);
            free_tables();
            return (int)SYS_ERR_NOMEM;
        }
        c->mmz_tbl = (char **)osal_vmalloc(bytes);
        if (!c->mmz_tbl) {
            SYS_LOG(3, "no memory for mmz_tbl!");
            free_tables();
            return (int)SYS_ERR_NOMEM;
        }
        memset(c->mmz_tbl, 0, bytes);
    }
    INIT_LIST_HEAD(&g_list_mmz);
    return 0;
}

struct sys_mmz_entry {
    struct list_head list;
};

int sys_exit_mem_conf(void)
{
    free_tables();
    struct sys_mmz_entry *e, *tmp;
    list_for_each_entry_safe(e, tmp, &g_list_mmz, list) {
        list_del(&e->list);
        osal_kfree(e);
    }
    return 0;
}

struct sys_mem_ctx *sys_mem_get_ctx(u32 mod_id) { return mod_id < SYS_MEM_MOD_NUM ? &g_mem_ctx[mod_id] : NULL; }

static u32 sys_check_mem_chn(const struct media_chn *chn)
{
    if (chn->mod_id >= SYS_MEM_MOD_NUM) {
        SYS_LOG(3, "mod_id:%d is invalid !", (int)chn->mod_id);
        return SYS_ERR_ILLEGAL_PARAM;
    }
    const struct sys_mem_ctx *c = &g_mem_ctx[chn->mod_id];
    if (chn->dev_id < 0 || chn->dev_id >= (s32)c->dev_cnt || chn->chn_id < 0 || chn->chn_id >= (s32)c->chn_cnt) {
        SYS_LOG(3, "mod_id:%d mod dev or chn is invalid, dev:%d, chn:%d !", (int)chn->mod_id, chn->dev_id,
                chn->chn_id);
        return SYS_ERR_ILLEGAL_PARAM;
    }
    return 0;
}

u32 sys_get_mmz_name(const struct media_chn *chn, const char **name)
{
    if (!chn) {
        SYS_LOG(3, "chn is null!");
        return SYS_ERR_NULL_PTR;
    }
    if (!name) {
        SYS_LOG(3, "pp_mmz_name is null!");
        return SYS_ERR_NULL_PTR;
    }
    u32 ret = sys_check_mem_chn(chn);
    if (ret)
        return ret;
    const struct sys_mem_ctx *c = &g_mem_ctx[chn->mod_id];
    if (!c->mmz_tbl) {
        SYS_LOG(3, "mmz_tbl is null!");
        return SYS_ERR_NULL_PTR;
    }
    *name = c->mmz_tbl[(u32)chn->dev_id * c->chn_cnt + (u32)chn->chn_id];
    return 0;
}

u32 sys_get_mem_ddr_name(const struct media_chn *chn, struct sys_mem_ddr_names *names)
{
    if (!chn) {
        SYS_LOG(3, "chn is null!");
        return SYS_ERR_NULL_PTR;
    }
    if (!names) {
        SYS_LOG(3, "mem_ddr is null!");
        return SYS_ERR_NULL_PTR;
    }
    u32 ret = sys_check_mem_chn(chn);
    if (ret)
        return ret;
    names->num = 1;
    names->name[0] = NULL;
    const struct sys_mem_ctx *c = &g_mem_ctx[chn->mod_id];
    if (!c->mmz_tbl)
        return 0;
    for (u32 i = 0; i < c->dev_cnt * c->chn_cnt; i++) {
        const char *n = c->mmz_tbl[i];
        if (!n)
            continue;
        bool seen = false;
        for (u32 k = 1; k < names->num; k++) {
            if (names->name[k] && strcmp(names->name[k], n) == 0) {
                seen = true;
                break;
            }
        }
        if (seen)
            continue;
        if (names->num > SYS_MEM_DDR_NAMES - 1) {
            SYS_LOG(3, "mppchn para err:mod(%d),ddrnamenum:(%d) !", (int)chn->mod_id, (int)names->num);
            return SYS_ERR_NOT_PERM;
        }
        names->name[names->num++] = n;
    }
    return 0;
}
