// The media base module's entry: brings up the registry, the buffer pools,
// the log device, the profiling hooks and the per-process memory table in
// order (undoing the done steps on a failure), plus the profiling hooks of
// the engines and the register accessors.
#include <linux/module.h>

#include "tenmire_internal.h"
#include "vb.h"

#define DVPP_PROFILE_FUNCS 5

static dvpp_profile_func_t g_dvpp_profile_func[DVPP_PROFILE_FUNCS];

int dvpp_profile_init(void) { return 0; }
void dvpp_profile_exit(void) {}

void dvpp_profile_regist_profile_func(u32 index, dvpp_profile_func_t func)
{
    if (index < DVPP_PROFILE_FUNCS)
        __atomic_store_n(&g_dvpp_profile_func[index], func, __ATOMIC_RELEASE);
}
EXPORT_SYMBOL(dvpp_profile_regist_profile_func);

void dvpp_profile_unregist_profile_func(u32 index)
{
    if (index < DVPP_PROFILE_FUNCS)
        __atomic_store_n(&g_dvpp_profile_func[index], (dvpp_profile_func_t)NULL, __ATOMIC_RELEASE);
}
EXPORT_SYMBOL(dvpp_profile_unregist_profile_func);

#define DVPP_PROFILE_CALLER(engine, index)                                                     \
    int dvpp_##engine##_profile_func(struct dvpp_profile_record rec)                          \
    {                                                                                          \
        dvpp_profile_func_t fn = __atomic_load_n(&g_dvpp_profile_func[index], __ATOMIC_ACQUIRE); \
        if (!fn) {                                                                             \
            BASE_LOG(3, #engine " g_dvpp_profile_func is null");                               \
            return -1;                                                                         \
        }                                                                                      \
        return fn(rec);                                                                        \
    }                                                                                          \
    EXPORT_SYMBOL(dvpp_##engine##_profile_func)

DVPP_PROFILE_CALLER(jpegd, 0);
DVPP_PROFILE_CALLER(jpege, 1);
DVPP_PROFILE_CALLER(vpc, 2);
DVPP_PROFILE_CALLER(vdec, 3);
DVPP_PROFILE_CALLER(venc, 4);

u32 reg_rd(const volatile void *addr)
{
    if (!addr)
        return 0;
    u32 v = *(const volatile u32 *)addr;
    osal_rmb();
    return v;
}
EXPORT_SYMBOL(reg_rd);

void reg_wr(volatile void *addr, u32 value)
{
    if (!addr)
        return;
    osal_wmb();
    *(volatile u32 *)addr = value;
}
EXPORT_SYMBOL(reg_wr);

static int comm_init(void)
{
    MKP_LOG(6, "load tenmire enter");
    u64 start = osal_sched_clock();
    if (cmpi_mod_init() != 0) {
        MKP_LOG(3, "cmpi_mod_init failed!");
        return -1;
    }
    if (vb_init() != 0) {
        MKP_LOG(3, "vb_init failed!");
        goto mod_exit;
    }
    if (cmpi_log_init(0) != 0) {
        MKP_LOG(3, "log_init failed!");
        goto pools_exit;
    }
    if (dvpp_profile_init() != 0)
        goto log_exit;
    MKP_LOG(6, "load tenmire ... OK!cost time %lluns", (unsigned long long)(osal_sched_clock() - start));
    return 0;

log_exit:
    cmpi_log_exit();
pools_exit:
    vb_exit();
mod_exit:
    cmpi_mod_exit();
    return -1;
}

static void comm_exit(void)
{
    dvpp_profile_exit();
    cmpi_log_exit();
    vb_exit();
    cmpi_mod_exit();
    MKP_LOG(6, "Unload tenmire ... OK!");
}

static int __init tenmire_init(void)
{
    if (comm_init() != 0)
        return -1;
    if (dvpp_mem_global_init() != 0) {
        comm_exit();
        return -1;
    }
    return 0;
}

// Pools still alive at unload free their memory through the per-process
// table, so that table goes after the pools.
static void __exit tenmire_exit(void)
{
    comm_exit();
    dvpp_mem_global_uninit();
}

module_init(tenmire_init);
module_exit(tenmire_exit);
MODULE_LICENSE("GPL");
