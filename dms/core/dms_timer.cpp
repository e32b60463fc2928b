// The periodic timer service. The tick walks the task list under RCU and
// takes no lock; registration and removal serialise on the node mutex and
// removal waits for a grace period and the task's work before freeing.
#include <linux/errno.h>
#include <linux/hrtimer.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rculist.h>
#include <linux/rcupdate.h>
#include <linux/slab.h>
#include <linux/workqueue.h>

#include <helvast.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "dms_init.h"
#include "dms_timer.h"

#define DMS_TIMER_WQ_NAME_LEN 32

struct dms_timer_node {
    struct list_head list;
    u32 node_id;
    u32 expire_steps;
    u32 steps_left;
    u64 data;
    void (*func)(u64 data);
    struct work_struct work;
    struct workqueue_struct *wq;
    u32 run_mode;
};

static struct {
    struct list_head task_list;
    struct mutex node_lock;
    atomic_t task_num;
    u16 node_ids[DMS_TIMER_TASK_MAX];
    struct hrtimer timer;
    struct workqueue_struct *common_wq;
} g_timer;

static void dms_timer_callback_delay(struct work_struct *work)
{
    struct dms_timer_node *node = container_of(work, struct dms_timer_node, work);

    node->func(node->data);
}

static enum hrtimer_restart dms_timer_irq_handler(struct hrtimer *timer)
{
    struct dms_timer_node *node;

    rcu_read_lock();
    list_for_each_entry_rcu(node, &g_timer.task_list, list) {
        if (node->steps_left <= 1) {
            node->steps_left = node->expire_steps;
            if (node->run_mode == DMS_TIMER_RUN_IRQ)
                node->func(node->data);
            else if (node->wq)
                queue_work(node->wq, &node->work);
            else
                queue_work(g_timer.common_wq, &node->work);
        } else {
            node->steps_left--;
        }
    }
    rcu_read_unlock();
    hrtimer_forward_now(timer, ms_to_ktime(DMS_TIMER_STEP_MS));
    return HRTIMER_RESTART;
}

// The lowest free id slot, marked used: the id, or -1 when full.
static int dms_timer_take_id(void)
{
    int i;

    for (i = 0; i < DMS_TIMER_TASK_MAX; i++)
        if (g_timer.node_ids[i] == DMS_TIMER_ID_FREE) {
            g_timer.node_ids[i] = (u16)i;
            return i;
        }
    return -1;
}

static int dms_timer_node_init(const struct dms_timer_task *task, struct dms_timer_node *node)
{
    char name[DMS_TIMER_WQ_NAME_LEN];
    u32 first;
    int id;
    int ret;

    id = dms_timer_take_id();
    if (id < 0) {
        dms_err("Timer task list is full.\n");
        return -ENOSPC;
    }
    node->node_id = (u32)id;
    node->expire_steps = task->expire_ms / DMS_TIMER_STEP_MS;
    first = task->offset_ms >= task->expire_ms ? 0 : (task->expire_ms - task->offset_ms) / DMS_TIMER_STEP_MS;
    node->steps_left = first ? first : 1;
    node->data = task->data;
    node->func = task->func;
    node->run_mode = task->run_mode;
    INIT_WORK(&node->work, dms_timer_callback_delay);
    node->wq = NULL;
    if (task->run_mode == DMS_TIMER_RUN_ORDERED_WQ || task->run_mode == DMS_TIMER_RUN_HIGHPRI_WQ) {
        ret = snprintf_s(name, sizeof(name), sizeof(name) - 1, "dms_timer_%u", node->node_id);
        if (ret < 0) {
            g_timer.node_ids[id] = DMS_TIMER_ID_FREE;
            dms_err("Call snprintf_s failed. (node_id=%u; ret=%d)\n", node->node_id, ret);
            return -EFAULT;
        }
        if (task->run_mode == DMS_TIMER_RUN_ORDERED_WQ)
            node->wq = alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, name);
        else
            node->wq = alloc_workqueue("%s", WQ_HIGHPRI, 1, name);
        if (!node->wq) {
            g_timer.node_ids[id] = DMS_TIMER_ID_FREE;
            dms_err("Timer task queue is NULL.\n");
            return -ENOMEM;
        }
    }
    return 0;
}

int dms_timer_task_register(struct dms_timer_task *task, u32 *node_id)
{
    struct dms_timer_node *node;
    int ret;

    if (!task || !node_id || !task->func) {
        dms_err("Timer task param invalid. node or task is null.\n");
        return -EINVAL;
    }
    if (task->expire_ms < DMS_TIMER_STEP_MS) {
        dms_err("Timer task param invalid. expire_ms(%u) < TIMER_STEP_MS.\n", task->expire_ms);
        return -EINVAL;
    }
    if (atomic_read(&g_timer.task_num) >= DMS_TIMER_TASK_MAX) {
        dms_err("Timer task list is full.\n");
        return -ENOSPC;
    }
    mutex_lock(&g_timer.node_lock);
    node = (struct dms_timer_node *)kzalloc(sizeof(*node), GFP_ATOMIC);
    if (!node) {
        mutex_unlock(&g_timer.node_lock);
        dms_err("Timer task node malloc failed.\n");
        return -ENOMEM;
    }
    ret = dms_timer_node_init(task, node);
    if (ret) {
        mutex_unlock(&g_timer.node_lock);
        kfree(node);
        dms_err("Timer task node init failed. (ret=%d)\n", ret);
        return ret;
    }
    *node_id = node->node_id;
    list_add_tail_rcu(&node->list, &g_timer.task_list);
    atomic_inc(&g_timer.task_num);
    mutex_unlock(&g_timer.node_lock);
    dms_info("Timer register success. (node_id=%u; expire_ms=%u)\n", node->node_id, task->expire_ms);
    return 0;
}
EXPORT_SYMBOL(dms_timer_task_register);

int dms_timer_task_unregister(u32 node_id)
{
    struct dms_timer_node *node;
    struct dms_timer_node *found = NULL;

    mutex_lock(&g_timer.node_lock);
    list_for_each_entry(node, &g_timer.task_list, list)
        if (node->node_id == node_id) {
            found = node;
            break;
        }
    if (!found) {
        mutex_unlock(&g_timer.node_lock);
        dms_err("Timer node is not exist. (node_id=%u)\n", node_id);
        return -EINVAL;
    }
    atomic_dec(&g_timer.task_num);
    list_del_rcu(&found->list);
    synchronize_rcu();
    // No tick sees the node now; its last queued run ends here.
    if (found->wq) {
        flush_workqueue(found->wq);
        destroy_workqueue(found->wq);
    } else {
        flush_workqueue(g_timer.common_wq);
    }
    g_timer.node_ids[found->node_id] = DMS_TIMER_ID_FREE;
    mutex_unlock(&g_timer.node_lock);
    kfree(found);
    dms_info("Timer unregister success. (node_id=%u)\n", node_id);
    return 0;
}
EXPORT_SYMBOL(dms_timer_task_unregister);

int dms_timer_init(void)
{
    int i;

    INIT_LIST_HEAD(&g_timer.task_list);
    mutex_init(&g_timer.node_lock);
    atomic_set(&g_timer.task_num, 0);
    for (i = 0; i < DMS_TIMER_TASK_MAX; i++)
        g_timer.node_ids[i] = DMS_TIMER_ID_FREE;
    hrtimer_init(&g_timer.timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    g_timer.timer.function = dms_timer_irq_handler;
    g_timer.common_wq = alloc_workqueue("dms_timer_common", WQ_MEM_RECLAIM, 1);
    if (!g_timer.common_wq) {
        dms_err("Timer task work queue is NULL.\n");
        return -ENOMEM;
    }
    hrtimer_start(&g_timer.timer, ms_to_ktime(DMS_TIMER_STEP_MS), HRTIMER_MODE_REL);
    dms_info("Dms timer init success, start timer.\n");
    return 0;
}

void dms_timer_uninit(void)
{
    struct dms_timer_node *node, *tmp;

    mutex_lock(&g_timer.node_lock);
    hrtimer_cancel(&g_timer.timer);
    dms_info("Dms timer uninit success, cancel timer.\n");
    synchronize_rcu();
    flush_workqueue(g_timer.common_wq);
    destroy_workqueue(g_timer.common_wq);
    g_timer.common_wq = NULL;
    list_for_each_entry_safe(node, tmp, &g_timer.task_list, list) {
        list_del(&node->list);
        if (node->wq) {
            flush_workqueue(node->wq);
            destroy_workqueue(node->wq);
        }
        kfree(node);
    }
    atomic_set(&g_timer.task_num, 0);
    mutex_unlock(&g_timer.node_lock);
}
