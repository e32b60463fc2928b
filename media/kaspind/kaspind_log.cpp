// Statistics hooks and error-log suppression. Every statistics entry point
// forwards to a hook of one table; only the log-suppression hooks are
// filled, with an error-number rate limiter: each log point of an instance
// prints once and is then silent for 90 seconds. Instances are addressed by
// module id and id in module (negative ids count from the end of the
// module's fixed instance range).
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>

#include "kaspind_log.h"
#include "kaspind_services.h"

#define DVPP_PFSTAT_HANDLE_ERRNO 0u

typedef int (*dvpp_pfstat_init_t)(u32 mod_id, u32 id_in_mod, u32 item_cnt);
typedef int (*dvpp_pfstat_exit_t)(u32 mod_id, u32 id_in_mod);
typedef int (*dvpp_pfstat_errno_update_t)(u32 mod_id, u32 id_in_mod, u32 item, u64 value, u32 *need_print);
typedef void (*dvpp_pfstat_value_update_t)(u32 mod_id, u32 id_in_mod, u32 item, u64 value);
typedef void (*dvpp_pfstat_count_update_t)(u32 mod_id, u32 id_in_mod, u32 item);

// The 15 hooks, three per family in the order init, update, exit.
struct dvpp_pfstat_func {
    dvpp_pfstat_init_t errno_init;
    dvpp_pfstat_errno_update_t errno_update;
    dvpp_pfstat_exit_t errno_exit;
    dvpp_pfstat_init_t latency_init;
    dvpp_pfstat_value_update_t latency_update;
    dvpp_pfstat_exit_t latency_exit;
    dvpp_pfstat_init_t per_init;
    dvpp_pfstat_value_update_t per_update;
    dvpp_pfstat_exit_t per_exit;
    dvpp_pfstat_init_t dot_init;
    dvpp_pfstat_count_update_t dot_update;
    dvpp_pfstat_exit_t dot_exit;
    dvpp_pfstat_init_t collection_init;
    dvpp_pfstat_count_update_t collection_update;
    dvpp_pfstat_exit_t collection_exit;
};
static struct dvpp_pfstat_func g_dvpp_pfstat_func;

struct dvpp_pfstat_base_attr {
    u32 handle_type;
    u32 mod_id;
    u32 inst_cnt;
};
#ifdef KASPIND_LOG_TEST_SEAM
#define DVPP_PFSTAT_ATTR_CONST
#else
#define DVPP_PFSTAT_ATTR_CONST const
#endif
static DVPP_PFSTAT_ATTR_CONST struct dvpp_pfstat_base_attr g_base_attr[] = {
    {DVPP_PFSTAT_HANDLE_ERRNO, 8, 513},  {DVPP_PFSTAT_HANDLE_ERRNO, 25, 7},  {DVPP_PFSTAT_HANDLE_ERRNO, 5, 512},
    {DVPP_PFSTAT_HANDLE_ERRNO, 35, 24},  {DVPP_PFSTAT_HANDLE_ERRNO, 7, 1027}, {DVPP_PFSTAT_HANDLE_ERRNO, 63, 24},
    {DVPP_PFSTAT_HANDLE_ERRNO, 68, 1},
};
#ifdef KASPIND_LOG_TEST_SEAM
// Tests rewrite a row's module id to build a table that meets one twice.
void kaspind_log_test_set_row_mod(u32 row, u32 mod_id)
{
    if (row < ARRAY_SIZE(g_base_attr))
        g_base_attr[row].mod_id = mod_id;
}
EXPORT_SYMBOL(kaspind_log_test_set_row_mod);
#endif

// One error-number instance: the log points' handles (one per 256
// points) and their last print times (raw monotonic microseconds, 0 =
// never printed).
struct dvpp_errno_inst {
    u32 max_item_cnt;
    u32 handle_cnt;
    void **handle_array;
    u64 *last_print_time;
};

struct dvpp_handle_info {
    struct list_head list;
    const struct dvpp_pfstat_base_attr *attr;
    struct dvpp_errno_inst *handle_inst_array;
};
static LIST_HEAD(g_handle_info_list);

// Updates of one point from several contexts are not serialised: the
// times are read and written whole so the last writer's time is kept.
static u64 dvpp_time_load(const u64 *t) { return __atomic_load_n(t, __ATOMIC_RELAXED); }
static void dvpp_time_store(u64 *t, u64 v) { __atomic_store_n(t, v, __ATOMIC_RELAXED); }

// ---------------------------------------------------------------- registry
static void dvpp_errno_inst_release(struct dvpp_errno_inst *inst)
{
    if (inst->handle_array) {
        for (u32 i = 0; i < inst->handle_cnt; i++) {
            vfree(inst->handle_array[i]);
            inst->handle_array[i] = NULL;
        }
    }
    kfree(inst->handle_array);
    vfree(inst->last_print_time);
    memset(inst, 0, sizeof(*inst));
}

static void dvpp_handle_registry_free(void)
{
    struct dvpp_handle_info *n, *tmp;
    list_for_each_entry_safe(n, tmp, &g_handle_info_list, list) {
        list_del(&n->list);
        // Instances their modules never closed go with the registry.
        if (n->handle_inst_array)
            for (u32 i = 0; i < n->attr->inst_cnt; i++)
                dvpp_errno_inst_release(&n->handle_inst_array[i]);
        kfree(n->handle_inst_array);
        kfree(n);
    }
    INIT_LIST_HEAD(&g_handle_info_list);
}

static struct dvpp_handle_info *dvpp_handle_find_node(u32 mod_id)
{
    struct dvpp_handle_info *n;
    list_for_each_entry(n, &g_handle_info_list, list) {
        if (n->attr->mod_id == mod_id)
            return n;
    }
    return NULL;
}

static int dvpp_handle_registry_build(void)
{
    for (u32 i = 0; i < ARRAY_SIZE(g_base_attr); i++) {
        const struct dvpp_pfstat_base_attr *a = &g_base_attr[i];
        if (dvpp_handle_find_node(a->mod_id)) {
            DVPP_COMM_LOG(3, "handle type %u mod %u index %u has existed", a->handle_type, a->mod_id, i);
            dvpp_handle_registry_free();
            return -1;
        }
        struct dvpp_handle_info *n = (struct dvpp_handle_info *)kzalloc(sizeof(*n), GFP_KERNEL);
        if (!n) {
            DVPP_COMM_LOG(3, "handle type %u mod %u index %u malloc handle_info fail", a->handle_type, a->mod_id, i);
            dvpp_handle_registry_free();
            return -1;
        }
        u64 size = (u64)a->inst_cnt * sizeof(struct dvpp_errno_inst);
        n->handle_inst_array = (struct dvpp_errno_inst *)kzalloc(size, GFP_KERNEL);
        if (!n->handle_inst_array) {
            DVPP_COMM_LOG(3, "handle type %u mod %u index %u malloc handle_inst array fail, inst_cnt %u size %llu",
                          a->handle_type, a->mod_id, i, a->inst_cnt, (unsigned long long)size);
            kfree(n);
            dvpp_handle_registry_free();
            return -1;
        }
        n->attr = a;
        list_add_tail(&n->list, &g_handle_info_list);
        DVPP_COMM_LOG(7, "handle type %u mod %u index %u regist to list success", a->handle_type, a->mod_id, i);
    }
    return 0;
}

// The instance of (module, id in module), or null (logged).
static struct dvpp_errno_inst *dvpp_handle_find_inst(u32 mod_id, u32 id_in_mod)
{
    struct dvpp_handle_info *n = dvpp_handle_find_node(mod_id);
    if (!n) {
        DVPP_COMM_LOG(3, "handle type %u mod %u not exist", DVPP_PFSTAT_HANDLE_ERRNO, mod_id);
        return NULL;
    }
    s64 idx = (s32)id_in_mod;
    if (idx < 0)
        idx += n->attr->inst_cnt;
    if (!n->handle_inst_array || idx < 0 || idx >= n->attr->inst_cnt) {
        DVPP_COMM_LOG(3, "handle type %u mod %u inst attr or handle_inst_array is null", DVPP_PFSTAT_HANDLE_ERRNO,
                      mod_id);
        return NULL;
    }
    return &n->handle_inst_array[idx];
}

// ---------------------------------------------------------------- error-number handles
static int dvpp_pfstat_errno_init(u32 mod_id, u32 id_in_mod, u32 item_cnt)
{
    int id = (int)id_in_mod;
    struct dvpp_errno_inst *inst = dvpp_handle_find_inst(mod_id, id_in_mod);
    if (!inst) {
        DVPP_COMM_LOG(3, "handle_type %u mod_id %u id_in_mod %d find handle inst fail", DVPP_PFSTAT_HANDLE_ERRNO,
                      mod_id, id);
        return -1;
    }
    if (item_cnt == 0) {
        DVPP_COMM_LOG(3, "max_item_cnt is zero");
        goto init_fail;
    }
    // A second init without an exit replaces the instance: the old arrays
    // are released first.
    dvpp_errno_inst_release(inst);
    {
        u32 handle_cnt = DIV_ROUND_UP(item_cnt, DVPP_PFSTAT_ITEMS_PER_HANDLE);
        inst->handle_array = (void **)kcalloc(handle_cnt, sizeof(void *), GFP_KERNEL);
        if (!inst->handle_array) {
            DVPP_COMM_LOG(3, "malloc handle_array fail");
            goto init_fail;
        }
        inst->max_item_cnt = item_cnt;
        inst->handle_cnt = handle_cnt;
        inst->last_print_time = (u64 *)vzalloc((unsigned long)item_cnt * sizeof(u64));
        if (!inst->last_print_time) {
            DVPP_COMM_LOG(3, "malloc print time array fail");
            dvpp_errno_inst_release(inst);
            goto init_fail;
        }
        for (u32 i = 0; i < handle_cnt; i++) {
            inst->handle_array[i] = vzalloc(4);
            if (!inst->handle_array[i]) {
                DVPP_COMM_LOG(3, "mod_id %u id_in_mod %d, vmalloc error", mod_id, id);
                DVPP_COMM_LOG(3, "mod_id %u id_in_mod %d, handle %u create fail, ret %d", mod_id, id, i, -1);
                DVPP_COMM_LOG(3, "mod_id %u id_in_mod %d  handle_type %u, create_handle fail", mod_id, id,
                              DVPP_PFSTAT_HANDLE_ERRNO);
                dvpp_errno_inst_release(inst);
                return -1;
            }
        }
    }
    DVPP_COMM_LOG(7, "mod_id %u id_in_mod %d  handle_type %u, init success", mod_id, id, DVPP_PFSTAT_HANDLE_ERRNO);
    return 0;

init_fail:
    DVPP_COMM_LOG(3, "handle_type %u mod_id %u id_in_mod %d init handle inst fail", DVPP_PFSTAT_HANDLE_ERRNO, mod_id,
                  id);
    return -1;
}

static int dvpp_pfstat_errno_exit(u32 mod_id, u32 id_in_mod)
{
    struct dvpp_errno_inst *inst = dvpp_handle_find_inst(mod_id, id_in_mod);
    if (!inst) {
        DVPP_COMM_LOG(3, "handle_type %u mod_id %u id_in_mod %d find handle inst fail", DVPP_PFSTAT_HANDLE_ERRNO,
                      mod_id, (int)id_in_mod);
        return -1;
    }
    dvpp_errno_inst_release(inst);
    return 0;
}

static int dvpp_pfstat_errno_update(u32 mod_id, u32 id_in_mod, u32 item, u64 value, u32 *need_print)
{
    (void)value;  // the error-number handle keeps nothing per update
    int id = (int)id_in_mod;
    if (!need_print) {
        DVPP_COMM_LOG(3, "mod_id %u id_in_mod %d, need_print ptr is null", mod_id, id);
        return -1;
    }
    struct dvpp_errno_inst *inst = dvpp_handle_find_inst(mod_id, id_in_mod);
    bool found = false;
    if (inst) {
        if (item >= inst->max_item_cnt) {
            DVPP_COMM_LOG(3, "item_index %u is invalid, should be [0, %u)", item, inst->max_item_cnt);
        } else if (!inst->handle_array[item / DVPP_PFSTAT_ITEMS_PER_HANDLE]) {
            DVPP_COMM_LOG(3, "handle is null, item_index %u, handle index %u", item,
                          item / DVPP_PFSTAT_ITEMS_PER_HANDLE);
        } else {
            found = true;
        }
    }
    if (!found) {
        DVPP_COMM_LOG(3, "mod_id %u id_in_mod %d, not exist handle, check item index %u", mod_id, id, item);
        return -1;
    }
    osal_timespec64_t ts;
    osal_ktime_get_raw_ts64(&ts);
    u64 now = (u64)ts.tv_sec * 1000000ull + (u64)ts.tv_nsec / 1000ull;
    u64 *slot = &inst->last_print_time[item];
    u64 last = dvpp_time_load(slot);
    if (last != 0 && now - last <= DVPP_LOG_SUPPRESSION_US)
        return 0;
    // 0 marks a point never printed, so a print at clock 0 is kept as 1.
    dvpp_time_store(slot, now ? now : 1);
    *need_print = 1;
    return 0;
}

// ---------------------------------------------------------------- entry points
int log_suppression_init(u32 mod_id, u32 id_in_mod, u32 item_cnt)
{
    dvpp_pfstat_init_t f = READ_ONCE(g_dvpp_pfstat_func.errno_init);
    return f ? f(mod_id, id_in_mod, item_cnt) : 0;
}
EXPORT_SYMBOL(log_suppression_init);

void log_suppression_exit(u32 mod_id, u32 id_in_mod)
{
    dvpp_pfstat_exit_t f = READ_ONCE(g_dvpp_pfstat_func.errno_exit);
    if (f)
        f(mod_id, id_in_mod);
}
EXPORT_SYMBOL(log_suppression_exit);

u32 log_suppression_get_need_print(u32 mod_id, u32 id_in_mod, u32 item, u64 value, u32 enable)
{
    dvpp_pfstat_errno_update_t f = READ_ONCE(g_dvpp_pfstat_func.errno_update);
    if (enable == 0 || !f)
        return 1;
    u32 need_print = 0;
    if (f(mod_id, id_in_mod, item, value, &need_print) != 0)
        return 1;
    return need_print == 1 ? 1 : 0;
}
EXPORT_SYMBOL(log_suppression_get_need_print);

#define DVPP_PFSTAT_FAMILY(name, update_args, update_call, update_t)          \
    int dvpp_##name##_init(u32 mod_id, u32 id_in_mod, u32 item_cnt)           \
    {                                                                         \
        dvpp_pfstat_init_t f = READ_ONCE(g_dvpp_pfstat_func.name##_init);     \
        return f ? f(mod_id, id_in_mod, item_cnt) : 0;                        \
    }                                                                         \
    EXPORT_SYMBOL(dvpp_##name##_init);                                        \
    void dvpp_##name##_update update_args                                     \
    {                                                                         \
        update_t f = READ_ONCE(g_dvpp_pfstat_func.name##_update);             \
        if (f)                                                                \
            f update_call;                                                    \
    }                                                                         \
    EXPORT_SYMBOL(dvpp_##name##_update);                                      \
    void dvpp_##name##_exit(u32 mod_id, u32 id_in_mod)                        \
    {                                                                         \
        dvpp_pfstat_exit_t f = READ_ONCE(g_dvpp_pfstat_func.name##_exit);     \
        if (f)                                                                \
            f(mod_id, id_in_mod);                                             \
    }                                                                         \
    EXPORT_SYMBOL(dvpp_##name##_exit);

DVPP_PFSTAT_FAMILY(latency, (u32 mod_id, u32 id_in_mod, u32 item, u64 value), (mod_id, id_in_mod, item, value),
                   dvpp_pfstat_value_update_t)
DVPP_PFSTAT_FAMILY(per, (u32 mod_id, u32 id_in_mod, u32 item, u64 value), (mod_id, id_in_mod, item, value),
                   dvpp_pfstat_value_update_t)
DVPP_PFSTAT_FAMILY(dot, (u32 mod_id, u32 id_in_mod, u32 item), (mod_id, id_in_mod, item), dvpp_pfstat_count_update_t)
DVPP_PFSTAT_FAMILY(collection, (u32 mod_id, u32 id_in_mod, u32 item), (mod_id, id_in_mod, item),
                   dvpp_pfstat_count_update_t)

// ---------------------------------------------------------------- load and unload
int load_dvpp_pfstat_func(void)
{
    if (dvpp_handle_registry_build() != 0)
        return -1;
    WRITE_ONCE(g_dvpp_pfstat_func.errno_init, dvpp_pfstat_errno_init);
    DVPP_COMM_LOG(6, "load %s success.", "dvpp_pfstat_errno_init");
    WRITE_ONCE(g_dvpp_pfstat_func.errno_exit, dvpp_pfstat_errno_exit);
    DVPP_COMM_LOG(6, "load %s success.", "dvpp_pfstat_errno_exit");
    WRITE_ONCE(g_dvpp_pfstat_func.errno_update, dvpp_pfstat_errno_update);
    DVPP_COMM_LOG(6, "load %s success.", "dvpp_pfstat_errno_update");
    return 0;
}

#if defined(KASPIND_TEST_SEAM) || defined(KASPIND_LOG_TEST_SEAM)
void kaspind_test_set_dot_hooks(dvpp_dot_init_hook_t init, dvpp_dot_update_hook_t update, dvpp_dot_exit_hook_t exit)
{
    WRITE_ONCE(g_dvpp_pfstat_func.dot_init, init);
    WRITE_ONCE(g_dvpp_pfstat_func.dot_update, update);
    WRITE_ONCE(g_dvpp_pfstat_func.dot_exit, exit);
}
EXPORT_SYMBOL(kaspind_test_set_dot_hooks);
#endif

void unload_dvpp_pfstat_func(void)
{
    WRITE_ONCE(g_dvpp_pfstat_func.dot_init, NULL);
    WRITE_ONCE(g_dvpp_pfstat_func.dot_update, NULL);
    WRITE_ONCE(g_dvpp_pfstat_func.dot_exit, NULL);
    WRITE_ONCE(g_dvpp_pfstat_func.errno_init, NULL);
    WRITE_ONCE(g_dvpp_pfstat_func.errno_update, NULL);
    WRITE_ONCE(g_dvpp_pfstat_func.errno_exit, NULL);
    dvpp_handle_registry_free();
}
