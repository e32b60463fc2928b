// The VPC stand-in: modules 7 and 63 in the registry, module 7's create
// and destroy slots recording their calls.
#include <linux/module.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "mtest_vpc.h"
#include "tenmire.h"

int g_is_depend_vpc;
EXPORT_SYMBOL(g_is_depend_vpc);

#define MAX_CHN 512
static DEFINE_SPINLOCK(g_lock);
static char g_log[16384];
static bool g_live[MAX_CHN];
static int g_fail_slot = -1, g_fail_err, g_fail_count;

static void log_word(const char *w)
{
    size_t n = strlen(g_log);
    if (n + strlen(w) + 2 < sizeof(g_log)) {
        if (n)
            g_log[n++] = ' ';
        strcpy(g_log + n, w);
    }
}

static int injected(int slot)
{
    if (g_fail_count > 0 && g_fail_slot == slot) {
        g_fail_count--;
        return g_fail_err;
    }
    return 0;
}

static int vpc_create_qfbc_chnl(u32 chn, u32 mode, u32 dev)
{
    char w[64];
    spin_lock(&g_lock);
    int r = injected(0);
    if (r == 0 && chn >= MAX_CHN)
        r = (int)0xA0078002u;
    if (r == 0 && g_live[chn])
        r = (int)0xA0078004u;
    if (r == 0)
        g_live[chn] = true;
    snprintf(w, sizeof(w), "create:%u:%u:%u", chn, mode, dev);
    log_word(w);
    spin_unlock(&g_lock);
    return r;
}

static int vpc_destroy_qfbc_chnl(u32 chn)
{
    char w[32];
    spin_lock(&g_lock);
    int r = injected(2);
    if (r == 0 && (chn >= MAX_CHN || !g_live[chn]))
        r = (int)0xA0078002u;
    if (r == 0)
        g_live[chn] = false;
    snprintf(w, sizeof(w), "destroy:%u", chn);
    log_word(w);
    spin_unlock(&g_lock);
    return r;
}

static void *g_vpc_funcs[8] = {(void *)vpc_create_qfbc_chnl, NULL, (void *)vpc_destroy_qfbc_chnl};

// Colour-conversion settings of the post-processing channels (slots 6 and
// 7): the 400-byte record as set, for a live channel; the mode (word 2) 0
// to 5 or 100. Every set is logged as "csc:<chn>:<mode>".
#define CSC_REC_LEN 400
#define CSC_MODE_OFF 8
static u8 g_csc[MAX_CHN][CSC_REC_LEN];

// An injected answer, a null record, or a channel that is not live; g_lock held.
static int csc_check(int slot, u32 chn, const void *conf)
{
    int r = injected(slot);
    if (r == 0 && !conf)
        r = (int)0xA0078006u;
    else if (r == 0 && (chn >= MAX_CHN || !g_live[chn]))
        r = (int)0xA0078002u;
    return r;
}

static int vdec_set_vpc_csc_param(u32 chn, const void *conf)
{
    char w[48];
    u32 mode = 0;
    if (conf)
        memcpy(&mode, (const u8 *)conf + CSC_MODE_OFF, 4);
    spin_lock(&g_lock);
    int r = csc_check(6, chn, conf);
    if (r == 0 && mode > 5 && mode != 100)
        r = (int)0xA0078003u;
    if (r == 0)
        memcpy(g_csc[chn], conf, CSC_REC_LEN);
    snprintf(w, sizeof(w), "csc:%u:%u", chn, mode);
    log_word(w);
    spin_unlock(&g_lock);
    return r;
}

static int vdec_get_vpc_csc_param(u32 chn, void *conf)
{
    spin_lock(&g_lock);
    int r = csc_check(7, chn, conf);
    if (r == 0) {
        // Only the settings: the caller's module and channel words stay.
        memcpy((u8 *)conf + CSC_MODE_OFF, g_csc[chn] + CSC_MODE_OFF, CSC_REC_LEN - CSC_MODE_OFF);
    }
    spin_unlock(&g_lock);
    return r;
}
static void *g_vpc_hw_funcs[1];

static int rec_init(void *arg)
{
    (void)arg;
    return 0;
}
static void rec_exit(void) {}
static int rec_magic(void) { return QM_VER_MAGIC; }
static void rec_query(int *state)
{
    if (state)
        *state = QM_MOD_STATE_IDLE;
}

static struct cmpi_module_info g_vpc_rec, g_vpc_hw_rec;
static bool g_vpc_reg, g_vpc_hw_reg;

static void fill(struct cmpi_module_info *r, const char *name, u32 id, void *funcs)
{
    memset(r, 0, sizeof(*r));
    strncpy(r->name, name, sizeof(r->name) - 1);
    r->mod_id = id;
    r->pfn_init = rec_init;
    r->pfn_exit = rec_exit;
    r->pfn_get_ver_magic = rec_magic;
    r->pfn_query_state = rec_query;
    r->export_funcs = funcs;
}

const char *mtest_vpc_log(void) { return g_log; }
EXPORT_SYMBOL(mtest_vpc_log);
void mtest_vpc_log_clear(void)
{
    spin_lock(&g_lock);
    g_log[0] = '\0';
    spin_unlock(&g_lock);
}
EXPORT_SYMBOL(mtest_vpc_log_clear);
int mtest_vpc_live(void)
{
    int n = 0;
    spin_lock(&g_lock);
    for (int i = 0; i < MAX_CHN; i++)
        n += g_live[i];
    spin_unlock(&g_lock);
    return n;
}
EXPORT_SYMBOL(mtest_vpc_live);
void mtest_vpc_fail(int slot, int err, int count)
{
    spin_lock(&g_lock);
    g_fail_slot = slot;
    g_fail_err = err;
    g_fail_count = count;
    spin_unlock(&g_lock);
}
EXPORT_SYMBOL(mtest_vpc_fail);
void mtest_vpc_unregister(bool both)
{
    if (g_vpc_reg) {
        cmpi_unregister_module(QM_ID_VPC);
        g_vpc_reg = false;
    }
    if (both && g_vpc_hw_reg) {
        cmpi_unregister_module(QM_ID_VPC_HW);
        g_vpc_hw_reg = false;
    }
}
EXPORT_SYMBOL(mtest_vpc_unregister);

static int __init mtest_vpc_init(void)
{
    g_log[0] = '\0';
    memset(g_live, 0, sizeof(g_live));
    g_fail_count = 0;
    memset(g_csc, 0, sizeof(g_csc));
    g_vpc_funcs[6] = (void *)vdec_set_vpc_csc_param;
    g_vpc_funcs[7] = (void *)vdec_get_vpc_csc_param;
    fill(&g_vpc_rec, "vpc", QM_ID_VPC, g_vpc_funcs);
    fill(&g_vpc_hw_rec, "vpc_hw", QM_ID_VPC_HW, g_vpc_hw_funcs);
    if (cmpi_register_module(&g_vpc_rec) != 0)
        return -1;
    g_vpc_reg = true;
    if (cmpi_register_module(&g_vpc_hw_rec) != 0) {
        cmpi_unregister_module(QM_ID_VPC);
        g_vpc_reg = false;
        return -1;
    }
    g_vpc_hw_reg = true;
    return 0;
}

static void __exit mtest_vpc_exit(void) { mtest_vpc_unregister(true); }

module_init(mtest_vpc_init);
module_exit(mtest_vpc_exit);
MODULE_LICENSE("GPL");
