// JPEG sub-controller power control. A JPEG core is powered through its
// subsystem controller (clock gate, reset) and its scheduler port (whether
// the hardware scheduler may hand it work). Each core's sequence and power
// state run under the core's interrupt-safe spin lock; every register
// change is polled until its status follows.
#include <linux/kernel.h>
#include <linux/module.h>

#include "kaspind_jpeg.h"
#include "kaspind_services.h"

#define JPEG_CLK_ID_MAX 31u
#define JPEG_RST_ID_MAX 7u
#define JPEG_PORT_MAX 31u
#define JPEG_RST_FIELD 7u

enum jpeg_kind { JPEG_DEC, JPEG_ENC };

static u32 g_jpegd_state[JPEGD_CORE_MAX];
static osal_spinlock_t g_jpegd_lock[JPEGD_CORE_MAX];
static u32 g_jpegd_lock_num;
static u32 g_jpege_state[JPEGE_CORE_MAX];
static osal_spinlock_t g_jpege_lock[JPEGE_CORE_MAX];
static u32 g_jpege_lock_num;

static const char *jpeg_name(enum jpeg_kind k) { return k == JPEG_DEC ? "jpegd" : "jpege"; }

static u32 jpeg_rd(u64 base, u32 off) { return osal_readl((const volatile void *)(uintptr_t)(base + off)); }
static void jpeg_wr(u64 base, u32 off, u32 v) { osal_writel(v, (volatile void *)(uintptr_t)(base + off)); }

// Polls (base + off & mask) until it equals want: 0, or -1 at the time-out.
static int jpeg_poll(u64 base, u32 off, u32 mask, u32 want)
{
    for (int i = 0; i < JPEG_POLL_TIMES; i++) {
        if ((jpeg_rd(base, off) & mask) == want)
            return 0;
        osal_udelay(JPEG_POLL_US);
    }
    return -1;
}

// The sub-controller of a core: its own, except on chip types 0 and 1,
// where cores 2 and 3 of subsystem 1 sit behind subsystem 0's.
static int jpeg_real_subctl(const struct dvpp_module_info *m, u64 *base)
{
    u32 chip = kaspind_sys_chip_type();
    if (!((chip == 0 || chip == 1) && m->subsys_id == 1 && (m->idx_in_subsys == 2 || m->idx_in_subsys == 3))) {
        *base = m->subctrl_base;
        return 0;
    }
    bool no_slot;
    struct dvpp_device_info *info = kaspind_device_info_by_slot(&no_slot);
    if (no_slot)
        DVPP_COMM_LOG(3, "dvpp_comm_get_device_info is null!");
    else if (!info)
        DVPP_COMM_LOG(3, "Get dvpp device info error!");
    struct dvpp_module_info *sub = info ? device_get_vpu_subctl(info, m->chip_id, 0) : NULL;
    if (!sub || !sub->subctrl_base) {
        DVPP_COMM_LOG(3, "get real subctl addr fail");
        return -1;
    }
    *base = sub->subctrl_base;
    return 0;
}

// The sub-controller base for a clock (ids to 31) or reset (ids to 7)
// change of a core: 0, or -1 with the failing check's line.
static int jpeg_subctl_for(enum jpeg_kind k, const struct dvpp_module_info *m, u32 id_max, u64 *base)
{
    u32 id = m->idx_in_subsys;
    if (!m->subctrl_base) {
        DVPP_COMM_LOG(3, "%s_id %d subctrl_base_addr is null", jpeg_name(k), (int)id);
        return -1;
    }
    if (id > id_max) {
        DVPP_COMM_LOG(3, "%s_id %d error", jpeg_name(k), (int)id);
        return -1;
    }
    if (jpeg_real_subctl(m, base) != 0) {
        DVPP_COMM_LOG(3, "get subctl %u address fail", id);
        return -1;
    }
    return 0;
}

static int jpeg_set_clock(enum jpeg_kind k, const struct dvpp_module_info *m, bool on)
{
    u32 id = m->idx_in_subsys;
    u64 base;
    if (jpeg_subctl_for(k, m, JPEG_CLK_ID_MAX, &base) != 0)
        return -1;
    u32 reg = on ? JPEG_SUBCTRL_CLK_EN : JPEG_SUBCTRL_CLK_DIS;
    jpeg_wr(base, reg, jpeg_rd(base, reg) | (1u << id));
    if (jpeg_poll(base, JPEG_SUBCTRL_CLK_ST, 1u << id, on ? 1u << id : 0) != 0) {
        DVPP_COMM_LOG(3, "%s_id %d dvpp %s set clock timeout!", jpeg_name(k), (int)id, jpeg_name(k));
        return -1;
    }
    return 0;
}

static int jpeg_set_reset(enum jpeg_kind k, const struct dvpp_module_info *m, bool assert_reset)
{
    u32 id = m->idx_in_subsys;
    u64 base;
    if (jpeg_subctl_for(k, m, JPEG_RST_ID_MAX, &base) != 0)
        return -1;
    u32 reg = assert_reset ? JPEG_SUBCTRL_RST_EN : JPEG_SUBCTRL_RST_DIS;
    u32 field = JPEG_RST_FIELD << (4 * id);
    jpeg_wr(base, reg, jpeg_rd(base, reg) | field);
    if (jpeg_poll(base, JPEG_SUBCTRL_RST_ST, field, assert_reset ? field : 0) != 0) {
        DVPP_COMM_LOG(3, "%s_id %d set dvpp jpegd reset timeout!", jpeg_name(k), (int)id);
        return -1;
    }
    return 0;
}

static int jpeg_set_port(enum jpeg_kind k, u32 port, u64 sche_base, u32 value)
{
    if (!sche_base) {
        if (k == JPEG_DEC)
            DVPP_COMM_LOG(3, "port %u sch_base_addr is null", port);
        else
            DVPP_COMM_LOG(3, "jpege set port %u sch_base_addr is NULL", port);
        return -1;
    }
    if (port > JPEG_PORT_MAX) {
        if (k == JPEG_DEC)
            DVPP_COMM_LOG(3, "port %d error", (int)port);
        else
            DVPP_COMM_LOG(3, "jpege set port %d error", (int)port);
        return -1;
    }
    jpeg_wr(sche_base, JPEG_SCHE_PORT(port), value & 0xFFu);
    if (jpeg_poll(sche_base, JPEG_SCHE_PORT(port), 0xFFFFFFFFu, value & 0xFFu) != 0) {
        DVPP_COMM_LOG(3, "port %d set dvpp sche jpegd timeout!", (int)port);
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- decoder
static int jpegd_power_up_seq(const struct dvpp_module_info *m, u32 index)
{
    int ret = 0;
    if (jpeg_set_clock(JPEG_DEC, m, true) != 0) {
        DVPP_COMM_LOG(3, "dvpp subctrl jpegd clock set failed!");
        ret = -1;
    } else if (jpeg_set_port(JPEG_DEC, m->idx_in_sche, m->sche_base, 0) != 0) {
        DVPP_COMM_LOG(3, "dvpp sche jpegd set failed!");
        ret = -1;
    } else if (jpeg_set_reset(JPEG_DEC, m, false) != 0) {
        DVPP_COMM_LOG(3, "dvpp subctrl jpegd reset failed!");
        ret = -1;
    }
    if (ret)
        DVPP_COMM_LOG(3, "dvpp subctrl jpegd_%u power up failed!", index);
    return ret;
}

static int jpegd_power_down_seq(const struct dvpp_module_info *m, u32 index)
{
    int ret = 0;
    if (jpeg_set_port(JPEG_DEC, m->idx_in_sche, m->sche_base, 1) != 0) {
        DVPP_COMM_LOG(3, "dvpp sche jpegd enable failed!");
        ret = -1;
    } else if (jpeg_set_reset(JPEG_DEC, m, true) != 0) {
        DVPP_COMM_LOG(3, "dvpp subctrl reset failed!");
        ret = -1;
    } else if (jpeg_set_clock(JPEG_DEC, m, false) != 0) {
        DVPP_COMM_LOG(3, "dvpp subctrl jpegd clock set failed!");
        ret = -1;
    }
    if (ret)
        DVPP_COMM_LOG(3, "dvpp subctrl jpegd_%u power down failed!", index);
    return ret;
}

static int jpegd_power_set(u32 index, u32 up)
{
    struct dvpp_device_info *info = dvpp_comm_get_device_info();
    if (!info) {
        DVPP_COMM_LOG(7, "Get dvpp device info error!");
        return -1;
    }
    // The index must name a described core whose lock exists.
    if (index >= info->jpegd_info.module_num || index >= g_jpegd_lock_num) {
        DVPP_COMM_LOG(3, "jpegd index %u is out of range [0, %u)", index,
                      min(info->jpegd_info.module_num, g_jpegd_lock_num));
        return -1;
    }
    const struct dvpp_module_info *m = &info->jpegd_info.module_info[index];
    unsigned long flags;
    int ret = 0;
    osal_spin_lock_irqsave(&g_jpegd_lock[index], &flags);
    if (g_jpegd_state[index] == up) {
        DVPP_COMM_LOG(7, "subctrl jpegd %u clock already set up!", index);
    } else {
        ret = up ? jpegd_power_up_seq(m, index) : jpegd_power_down_seq(m, index);
        if (ret == 0)
            g_jpegd_state[index] = up;
    }
    osal_spin_unlock_irqrestore(&g_jpegd_lock[index], &flags);
    return ret;
}

int jpegd_hal_subctrl_power_up(u32 index) { return jpegd_power_set(index, 1); }
int jpegd_hal_subctrl_power_down(u32 index) { return jpegd_power_set(index, 0); }

// ---------------------------------------------------------------- encoder
static int jpege_power_up_seq(const struct dvpp_module_info *m, u32 index)
{
    u32 id = m->idx_in_subsys;
    if (jpeg_set_clock(JPEG_ENC, m, true) != 0) {
        DVPP_COMM_LOG(3, "subctrl jpege clock enable failed!");
        return -1;
    }
    DVPP_COMM_LOG(6, "dvpp_%u subctrl jpege clock enable success!", id);
    if (jpeg_set_port(JPEG_ENC, m->idx_in_sche, m->sche_base, 0) != 0) {
        DVPP_COMM_LOG(3, "dvpp_%u jpege disable failed!", id);
        return -1;
    }
    DVPP_COMM_LOG(6, "dvpp_%u sche jpege disable success!", id);
    if (jpeg_set_reset(JPEG_ENC, m, false) != 0) {
        DVPP_COMM_LOG(3, "dvpp_%u subctrl release reset failed!", id);
        return -1;
    }
    DVPP_COMM_LOG(6, "dvpp_%u subctrl jpege_%u power up success!", id, index);
    return 0;
}

static int jpege_power_down_seq(const struct dvpp_module_info *m, u32 index)
{
    u32 id = m->idx_in_subsys;
    if (jpeg_set_port(JPEG_ENC, m->idx_in_sche, m->sche_base, 1) != 0) {
        DVPP_COMM_LOG(3, "dvpp_%u jpege enable failed!", id);
        return -1;
    }
    DVPP_COMM_LOG(6, "dvpp_%u sche jpege enable success!", id);
    if (jpeg_set_reset(JPEG_ENC, m, true) != 0) {
        DVPP_COMM_LOG(3, "dvpp_%u subctrl reset failed!", id);
        return -1;
    }
    DVPP_COMM_LOG(6, "dvpp_%u subctrl reset success!", id);
    if (jpeg_set_clock(JPEG_ENC, m, false) != 0) {
        DVPP_COMM_LOG(3, "subctrl jpege clock disable failed!");
        return -1;
    }
    DVPP_COMM_LOG(6, "dvpp_%u subctrl jpege_%u power down success!", id, index);
    return 0;
}

static int jpege_power_set(struct dvpp_module_info *m, u32 index, u32 up)
{
    if (!m) {
        if (up)
            DVPP_COMM_LOG(3, "jpege subctl power up param is null!");
        else
            DVPP_COMM_LOG(3, "jpege subctl power down param is null!");
        return -1;
    }
    if (up)
        DVPP_COMM_LOG(6, "jpege_drv_subctrl_power_up jpege %u. ", index);
    else
        DVPP_COMM_LOG(6, "jpege_drv_subctrl_power_down jpege %u. ", index);
    // The index selects the state and lock: one of the described cores.
    if (index >= g_jpege_lock_num) {
        DVPP_COMM_LOG(3, "jpege index %u is out of range [0, %u)", index, g_jpege_lock_num);
        return -1;
    }
    unsigned long flags;
    int ret = 0;
    osal_spin_lock_irqsave(&g_jpege_lock[index], &flags);
    if (g_jpege_state[index] == up) {
        if (up)
            DVPP_COMM_LOG(7, "subctrl jpege %u clock already enabled!", index);
        else
            DVPP_COMM_LOG(7, "subctrl jpege %u clock already disabled!", index);
    } else {
        ret = up ? jpege_power_up_seq(m, index) : jpege_power_down_seq(m, index);
        if (ret == 0)
            g_jpege_state[index] = up;
    }
    osal_spin_unlock_irqrestore(&g_jpege_lock[index], &flags);
    return ret;
}

int jpege_hal_subctrl_power_up(struct dvpp_module_info *entry, u32 index) { return jpege_power_set(entry, index, 1); }
int jpege_hal_subctrl_power_down(struct dvpp_module_info *entry, u32 index)
{
    return jpege_power_set(entry, index, 0);
}

// ---------------------------------------------------------------- all cores
int jpeg_subsys_init(void)
{
    struct dvpp_device_info *info = dvpp_comm_get_device_info();
    if (!info) {
        DVPP_COMM_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    u32 n = info->jpegd_info.module_num, m = info->jpege_info.module_num;
    for (u32 i = 0; i < n; i++) {
        if (jpegd_hal_subctrl_power_up(i) != 0) {
            DVPP_COMM_LOG(3, "jpegd_%u_hal_subctrl_power_up failed!", i);
            while (i-- > 0)
                jpegd_hal_subctrl_power_down(i);
            return -1;
        }
    }
    for (u32 i = 0; i < m; i++) {
        if (jpege_hal_subctrl_power_up(&info->jpege_info.module_info[i], i) != 0) {
            DVPP_COMM_LOG(3, "jpege_%u_hal_subctrl_power_up failed!", i);
            while (i-- > 0)
                jpege_hal_subctrl_power_down(&info->jpege_info.module_info[i], i);
            for (u32 d = 0; d < n; d++)
                jpegd_hal_subctrl_power_down(d);
            return -1;
        }
    }
    return 0;
}

void jpeg_subsys_exit(void)
{
    bool no_slot;
    struct dvpp_device_info *info = kaspind_device_info_by_slot(&no_slot);
    if (no_slot) {
        DVPP_COMM_LOG(3, "dvpp_comm_get_device_info is null!");
        return;
    }
    if (!info) {
        DVPP_COMM_LOG(3, "Get dvpp device info error!");
        return;
    }
    for (u32 i = 0; i < info->jpegd_info.module_num; i++)
        jpegd_hal_subctrl_power_down(i);
    for (u32 i = 0; i < info->jpege_info.module_num && i < DVPP_MODULE_MAX; i++)
        jpege_hal_subctrl_power_down(&info->jpege_info.module_info[i], i);
}

// ---------------------------------------------------------------- locks
static int jpeg_locks_init(enum jpeg_kind k, osal_spinlock_t *locks, u32 *made, u32 max,
                           const struct dvpp_subsys_info *table)
{
    u32 n = table->module_num < max ? table->module_num : max;
    for (u32 i = 0; i < n; i++) {
        int ret = osal_spin_lock_init(&locks[i]);
        if (ret != 0) {
            if (k == JPEG_DEC)
                DVPP_COMM_LOG(3, "jpegd_subctrl osal_spin_lock_init failed, jpegd id:%u ret:%d", i, ret);
            else
                DVPP_COMM_LOG(3, "jpege_subctrl osal_spin_lock_init failed, jpege id:%u ret:%d", i, ret);
            while (i-- > 0)
                osal_spin_lock_destroy(&locks[i]);
            return ret;
        }
    }
    *made = n;
    return 0;
}

static void jpeg_locks_destroy(osal_spinlock_t *locks, u32 *made, u32 *state)
{
    for (u32 i = 0; i < *made; i++) {
        osal_spin_lock_destroy(&locks[i]);
        state[i] = 0;
    }
    *made = 0;
}

int jpegd_subctrl_init_clk_spinlock(void)
{
    struct dvpp_device_info *info = dvpp_comm_get_device_info();
    if (!info) {
        DVPP_COMM_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    return jpeg_locks_init(JPEG_DEC, g_jpegd_lock, &g_jpegd_lock_num, JPEGD_CORE_MAX, &info->jpegd_info);
}

int jpege_subctrl_init_clk_spinlock(void)
{
    struct dvpp_device_info *info = dvpp_comm_get_device_info();
    if (!info) {
        DVPP_COMM_LOG(3, "Get dvpp device info error!");
        return -1;
    }
    return jpeg_locks_init(JPEG_ENC, g_jpege_lock, &g_jpege_lock_num, JPEGE_CORE_MAX, &info->jpege_info);
}

void jpegd_subctrl_destory_clk_spinlock(void) { jpeg_locks_destroy(g_jpegd_lock, &g_jpegd_lock_num, g_jpegd_state); }
void jpege_subctrl_destory_clk_spinlock(void) { jpeg_locks_destroy(g_jpege_lock, &g_jpege_lock_num, g_jpege_state); }
