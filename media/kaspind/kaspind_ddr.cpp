// Low-power DDR vote. Per device a vote word (set by the engines when they
// start work) and a DDR state (raised or lowered); the low-power core is
// told with one-word asynchronous messages. Only chip type 0 with the
// low-power message service takes part.
#include <linux/atomic.h>
#include <linux/kernel.h>
#include <linux/module.h>

#include "drv_abstract.h"
#include "kaspind_ddr.h"
#include "kaspind_services.h"
#include "ulvaris.h"

#define DVPP_SYS_SLOT_CPU_ID_BY_INDEX 47
#define DVPP_DDR_STOP_POLL_US 10

struct dvpp_ddr_entry {
    u32 vote;
    u32 state;
};
// The vote and state words are written by the engines' submission paths
// and the timer without a lock; each is read and written whole.
static struct dvpp_ddr_entry g_dvpp_ddr_entry[DVPP_DDR_DEV_MAX] = {{0, DVPP_DDR_RAISED}, {0, DVPP_DDR_RAISED}};

// The active-core count of the VPC module, read in timer context: a spin
// lock guards the slot.
static dvpp_active_vpu_num_t g_active_vpu_num_callback[1];
static osal_spinlock_t g_vpu_num_mutex;
static bool g_vpu_num_lock_made;

static osal_timer_t g_dvpp_ddr_timer;
static bool g_dvpp_ddr_timer_made;
static atomic_t g_dvpp_ddr_timer_running = ATOMIC_INIT(0);
static atomic_t g_dvpp_ddr_stopping = ATOMIC_INIT(0);

static u32 dvpp_ddr_load(const u32 *w) { return __atomic_load_n(w, __ATOMIC_RELAXED); }
static void dvpp_ddr_store(u32 *w, u32 v) { __atomic_store_n(w, v, __ATOMIC_RELAXED); }

// Devices taking part: the media device count, within the vote table.
static u32 dvpp_ddr_dev_num(void)
{
    u32 n = READ_ONCE(g_device_num);
    return n < DVPP_DDR_DEV_MAX ? n : DVPP_DDR_DEV_MAX;
}

static bool dvpp_ddr_enabled(void)
{
    return kaspind_sys_chip_type() == 0;
}

int lpc_lpr52_notify(u32 dev_id, u32 cmd)
{
    int ret = drval_hal_kernel_send_ipc_to_lp_async(dev_id, DVPP_LP_CMD_GROUP, DVPP_LP_SUB_CMD, &cmd, 1);
    if (ret != 0)
        DVPP_COMM_LOG(3, "device %u, cmd is %d, send ipc to low power fail.", dev_id, (int)cmd);
    return ret;
}

void dvpp_lp_up_ddr(u32 dev_id)
{
    u32 num = READ_ONCE(g_device_num);
    if (dev_id >= num || dev_id >= DVPP_DDR_DEV_MAX) {
        DVPP_COMM_LOG(3, "device id %u should smaller than device num %u.", dev_id, num);
        return;
    }
    struct dvpp_ddr_entry *e = &g_dvpp_ddr_entry[dev_id];
    dvpp_ddr_store(&e->vote, 1);
    if (dvpp_ddr_load(&e->state) != DVPP_DDR_RAISED && lpc_lpr52_notify(dev_id, DVPP_DDR_CMD_UP) == 0)
        dvpp_ddr_store(&e->state, DVPP_DDR_RAISED);
}
EXPORT_SYMBOL(dvpp_lp_up_ddr);

static void dvpp_vpu_num_store(dvpp_active_vpu_num_t callback)
{
    unsigned long flags;
    if (!g_vpu_num_lock_made) {
        g_active_vpu_num_callback[0] = callback;
        return;
    }
    osal_spin_lock_irqsave(&g_vpu_num_mutex, &flags);
    g_active_vpu_num_callback[0] = callback;
    osal_spin_unlock_irqrestore(&g_vpu_num_mutex, &flags);
}

void dvpp_comm_register_vpu_num_callback(u32 index, dvpp_active_vpu_num_t callback)
{
    if (index == 0)
        dvpp_vpu_num_store(callback);
}
EXPORT_SYMBOL(dvpp_comm_register_vpu_num_callback);

void dvpp_comm_unregister_vpu_num_callback(u32 index)
{
    if (index == 0)
        dvpp_vpu_num_store(NULL);
}
EXPORT_SYMBOL(dvpp_comm_unregister_vpu_num_callback);

static u32 dvpp_active_vpu_num(u32 dev_id)
{
    unsigned long flags;
    u32 n = 0;
    osal_spin_lock_irqsave(&g_vpu_num_mutex, &flags);
    if (g_active_vpu_num_callback[0])
        n = g_active_vpu_num_callback[0](dev_id);
    osal_spin_unlock_irqrestore(&g_vpu_num_mutex, &flags);
    return n;
}

static void dvpp_lp_low_ddr_timer(unsigned long data)
{
    (void)data;
    atomic_inc(&g_dvpp_ddr_timer_running);
    for (u32 d = 0; d < dvpp_ddr_dev_num(); d++) {
        struct dvpp_ddr_entry *e = &g_dvpp_ddr_entry[d];
        u32 active = dvpp_active_vpu_num(d);
        if (dvpp_ddr_load(&e->state) == DVPP_DDR_RAISED && dvpp_ddr_load(&e->vote) == 0 && active == 0 &&
            lpc_lpr52_notify(d, DVPP_DDR_CMD_LOW) == 0)
            dvpp_ddr_store(&e->state, DVPP_DDR_LOWERED);
        dvpp_ddr_store(&e->vote, 0);
    }
    // The stop waits for this callback and must not find it armed again.
    if (!atomic_read(&g_dvpp_ddr_stopping))
        osal_set_timer_on_cpu(&g_dvpp_ddr_timer, DVPP_DDR_PERIOD_MS);
    atomic_dec(&g_dvpp_ddr_timer_running);
}

static u32 dvpp_ddr_timer_cpu(void)
{
    void **t = (void **)cmpi_get_module_func_by_id(QM_ID_SYS);
    if (!t || !t[DVPP_SYS_SLOT_CPU_ID_BY_INDEX])
        return 0;
    return ((u32(*)(u32, u32, u32))t[DVPP_SYS_SLOT_CPU_ID_BY_INDEX])(0, 0, 0);
}

void load_ddr_adjust_freq_func(void)
{
    if (!dvpp_ddr_enabled() || !drval_dynamic_power_ctrl_support())
        return;
    int ret = osal_spin_lock_init(&g_vpu_num_mutex);
    if (ret != 0) {
        DVPP_COMM_LOG(3, "init g_vpu_num_mutex failed! ret = %d", ret);
        return;
    }
    g_vpu_num_lock_made = true;
    for (u32 d = 0; d < dvpp_ddr_dev_num(); d++) {
        dvpp_ddr_store(&g_dvpp_ddr_entry[d].vote, 0);
        dvpp_ddr_store(&g_dvpp_ddr_entry[d].state, DVPP_DDR_RAISED);
        lpc_lpr52_notify(d, DVPP_DDR_CMD_START);
    }
    atomic_set(&g_dvpp_ddr_stopping, 0);
    g_dvpp_ddr_timer.function = dvpp_lp_low_ddr_timer;
    g_dvpp_ddr_timer.data = 0;
    g_dvpp_ddr_timer.cpu = dvpp_ddr_timer_cpu();
    if (osal_timer_init(&g_dvpp_ddr_timer) != 0)
        return;
    g_dvpp_ddr_timer_made = true;
    osal_set_timer_on_cpu(&g_dvpp_ddr_timer, DVPP_DDR_PERIOD_MS);
}

void unload_ddr_adjust_freq_func(void)
{
    if (!dvpp_ddr_enabled())
        return;
    for (u32 d = 0; d < dvpp_ddr_dev_num(); d++)
        lpc_lpr52_notify(d, DVPP_DDR_CMD_STOP);
    atomic_set(&g_dvpp_ddr_stopping, 1);
    while (atomic_read(&g_dvpp_ddr_timer_running) != 0)
        osal_udelay(DVPP_DDR_STOP_POLL_US);
    if (g_dvpp_ddr_timer_made) {
        osal_del_timer(&g_dvpp_ddr_timer);
        osal_timer_destroy(&g_dvpp_ddr_timer);
        g_dvpp_ddr_timer_made = false;
    }
    if (g_vpu_num_lock_made) {
        g_vpu_num_lock_made = false;
        osal_spin_lock_destroy(&g_vpu_num_mutex);
    }
}
