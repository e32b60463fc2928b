// The security-module RAS monitor: the SFC RAS interrupt is read and cleared
// in the handler, the fault work queues one event per distinct error on its
// fault node and restrains storms, and the device manager's sensor scans
// report the queued events with their texts.
#include <linux/errno.h>
#include <linux/idr.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/jiffies.h>
#include <linux/ktime.h>
#include <linux/list.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/of.h>
#include <linux/of_irq.h>
#include <linux/platform_device.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/workqueue.h>

#include "helvast.h"
#include "valdrin.h"

#define valdrin_log(level, fmt, ...) printk(level "[VALDRIN]:[%d] " fmt "\n", __LINE__, ##__VA_ARGS__)
#define valdrin_err(fmt, ...) valdrin_log(KERN_ERR, fmt, ##__VA_ARGS__)
#define valdrin_info(fmt, ...) valdrin_log(KERN_INFO, fmt, ##__VA_ARGS__)

#define VALDRIN_SFC_IRQ_NAME "int_sfc_qmss"
#define VALDRIN_DEV_ID_MAX 0xFFFF
#define VALDRIN_SCAN_PERIOD 100U
#define VALDRIN_SENSOR_NODE_TYPE 0x6FU

// ---------------------------------------------------------------- tables

static void hsm_dev_node_ops_uninit(struct dms_node *node);
static int hsm_dev_node_ops_init(struct dms_node *node);
static const struct dms_node_operations g_hsm_dev_node_ops = {hsm_dev_node_ops_init, hsm_dev_node_ops_uninit};

static struct dms_node valdrin_make_node(u8 type, const char *name, u32 id)
{
    struct dms_node n;
    memset(&n, 0, sizeof(n));
    n.node_type = type;
    strncpy(n.node_name, name, sizeof(n.node_name) - 1);
    n.capacity = 1;
    n.permission = 1;
    n.node_id = id;
    n.ops = &g_hsm_dev_node_ops;
    return n;
}

static struct dms_node g_hsm_dev_node_table[VALDRIN_NODE_NUM] = {
    valdrin_make_node(0x73, "HSM SFC", 0),
    valdrin_make_node(0x72, "HSM CRYPTO", 1),
    valdrin_make_node(0x72, "VALDRIN", 2),
    valdrin_make_node(0x72, "HSM SAFETY", 3),
};

int valdrin_falut_event_scan(u64 private_data, struct dms_sensor_event_data *data);

static struct dms_sensor_object_cfg valdrin_make_sensor(u8 type, const char *name, u64 priv)
{
    struct dms_sensor_object_cfg s;
    memset(&s, 0, sizeof(s));
    s.sensor_type = type;
    strncpy(s.sensor_name, name, sizeof(s.sensor_name) - 1);
    s.node_type = VALDRIN_SENSOR_NODE_TYPE;
    s.scan_period = VALDRIN_SCAN_PERIOD;
    s.enable = 1;
    s.scan = valdrin_falut_event_scan;
    s.private_data = priv;
    s.assert_mask = 0xFFF;
    s.deassert_mask = 0xFBF;
    return s;
}

static struct dms_sensor_object_cfg g_hsm_sensor_table[VALDRIN_NODE_NUM] = {
    valdrin_make_sensor(0xC0, "sfc_ras", 0),
    valdrin_make_sensor(0xC7, "hsm_crypto", 1),
    valdrin_make_sensor(0xC0, "valdrin", 2),
    valdrin_make_sensor(0xC3, "hsm_safety", 3),
};

static const struct valdrin_converge_row g_valdrin_converge_table[] = {
    {0x73, 0, 6, 0x80E78001, "Memory err in SFC", 0xC0, 0},
    {0x73, 0, 6, 0x80E78008, "multi ECC err in IFU", 0xC0, 8},
    {0x72, 1, 6, 0x80E58E02, "Crypto err in HSM", 0xC0, 2},
    {0x72, 1, 6, 0x80E58E03, "KMS err in HSM", 0xC0, 3},
    {0x72, 2, 6, 0x80E58E03, "Hardware err in HSM", 0xC0, 0},
    {0x72, 2, 6, 0x80E58E03, "Parity err in HSM", 0xC0, 5},
    {0x72, 2, 6, 0x80E58E03, "multi ECC err in HSM", 0xC0, 8},
    {0x72, 3, 6, 0x80E58E03, "DCLS in HSM", 0xC0, 0},
    {0x72, 3, 6, 0x80E58E03, "Reg Record err in HSM", 0xC0, 1},
};

// Statuses whose events stay queued once reported.
static const u8 g_fault_event_record_type_table[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

static DEFINE_IDR(g_ras_dev_nums_idr);
static DEFINE_MUTEX(g_ras_idr_lock);
static int g_ras_dev_id_num = -1;

struct dms_node *get_hsm_dev_node_table(u32 index) { return index < VALDRIN_NODE_NUM ? &g_hsm_dev_node_table[index] : NULL; }
struct dms_sensor_object_cfg *get_hsm_sensor_table(u32 index)
{
    return index < VALDRIN_NODE_NUM ? &g_hsm_sensor_table[index] : NULL;
}

static int hsm_dev_node_ops_init(struct dms_node *node)
{
    valdrin_info("Init ras dev node(%s)", node->node_name);
    return 0;
}
static void hsm_dev_node_ops_uninit(struct dms_node *node) { valdrin_info("Uninit ras dev node(%s)", node->node_name); }

// Black-box hooks: this board keeps no security-module crash area.
static void iomap_bbox_addr(void) {}
static void unmap_bbox_addr(void) {}
static void hsm_crash_report_to_bbox(void) {}

void hsm_get_current_time(u64 *sec, u64 *usec)
{
    struct timespec64 ts;
    ktime_get_real_ts64(&ts);
    *sec = (u64)ts.tv_sec;
    *usec = (u64)ts.tv_nsec / 1000;
}

struct valdrin_ras_ctrl *get_ras_ctrl(void)
{
    mutex_lock(&g_ras_idr_lock);
    struct valdrin_drv_data *drv =
        g_ras_dev_id_num >= 0 ? (struct valdrin_drv_data *)idr_find(&g_ras_dev_nums_idr, g_ras_dev_id_num) : NULL;
    mutex_unlock(&g_ras_idr_lock);
    if (!drv) {
        valdrin_err("NULL drv data.");
        return NULL;
    }
    return &drv->ctrl;
}

// ---------------------------------------------------------------- events

const struct valdrin_converge_row *valdrin_parse_table_handle(const struct valdrin_fault_event *ev)
{
    for (size_t i = 0; i < ARRAY_SIZE(g_valdrin_converge_table); i++) {
        const struct valdrin_converge_row *row = &g_valdrin_converge_table[i];
        if (row->node_id != ev->node_id || row->event_type != ev->event_type)
            continue;
        if (ev->event_type == VALDRIN_EVENT_SFC_RAS ? row->status == ev->err_status : row->event_code == ev->err_status)
            return row;
    }
    return NULL;
}

int valdrin_clear_fault_event_check(const struct valdrin_converge_row *row)
{
    for (size_t i = 0; i < ARRAY_SIZE(g_fault_event_record_type_table); i++)
        if (g_fault_event_record_type_table[i] == row->status)
            return 0;
    return 1;
}

u32 valdrin_get_err_status(u32 status)
{
    switch (status & 0xC) {
    case 0x4: return 8;
    case 0x8: return 0;
    default: return 0xFFFFFFFF;
    }
}

static void valdrin_restrain(struct valdrin_irq_node *node)
{
    u64 now = (u64)ktime_get_real_seconds();
    node->restrain_count++;
    if (now < node->window_start || now > node->window_start + VALDRIN_RESTRAIN_WINDOW_S) {
        node->window_start = now;
        node->restrain_count = 0;
        return;
    }
    if (node->restrain_count > VALDRIN_RESTRAIN_COUNT) {
        node->restrain_count = 0;
        writel(node->restrain.mask_value, (u8 __iomem *)node->base + node->restrain.mask_offset);
        cancel_delayed_work(&node->enable_work);
        queue_delayed_work(system_wq, &node->enable_work, VALDRIN_RESTRAIN_DELAY_JIFFIES);
    }
}

static void valdrin_enable(struct work_struct *work)
{
    struct valdrin_irq_node *node = container_of(to_delayed_work(work), struct valdrin_irq_node, enable_work);
    writel(node->restrain.unmask_value, (u8 __iomem *)node->base + node->restrain.mask_offset);
}

static void valdrin_fault_handler(struct work_struct *work)
{
    struct valdrin_irq_node *node = container_of(work, struct valdrin_irq_node, fault_work);
    struct valdrin_fault_node *fn = node->fault_node;
    struct valdrin_fault_event *ev = (struct valdrin_fault_event *)kzalloc(sizeof(*ev), GFP_KERNEL);
    if (!ev) {
        valdrin_err("malloc event node failed.");
        return;
    }
    ev->event_type = VALDRIN_EVENT_SFC_RAS;
    ev->err_status = smp_load_acquire(&node->err_status);
    ev->extra = node->extra;
    ev->node_id = node->node_id;
    mutex_lock(&fn->lock);
    bool dup = false;
    struct valdrin_fault_event *e;
    list_for_each_entry(e, &fn->events, list)
        if (e->event_type == ev->event_type && e->err_status == ev->err_status && e->node_id == ev->node_id)
            dup = true;
    if (dup) {
        valdrin_info("fault event already exists.");
        kfree(ev);
    } else {
        list_add_tail(&ev->list, &fn->events);
        fn->event_num++;
    }
    mutex_unlock(&fn->lock);
    if (node->restrain.enabled)
        valdrin_restrain(node);
}

static irqreturn_t ras_sfc_interrupt(int irq, void *dev_id)
{
    (void)irq;
    struct valdrin_drv_data *drv = (struct valdrin_drv_data *)dev_id;
    struct valdrin_irq_node *node = &drv->irq_nodes[0];
    u32 status = readl((u8 __iomem *)node->base + VALDRIN_SFC_STATUS);
    writel(VALDRIN_SFC_CLEAR_ALL, (u8 __iomem *)node->base + VALDRIN_SFC_CLEAR);
    u32 err = valdrin_get_err_status(status);
    if (err == 0xFFFFFFFF) {
        valdrin_err("Non-ras error occurred, 0x%x.", status & 0xC);
        return IRQ_HANDLED;
    }
    smp_store_release(&node->err_status, err);
    queue_work(system_wq, &node->fault_work);
    return IRQ_HANDLED;
}

// ---------------------------------------------------------------- scan

int valdrin_falut_event_scan(u64 private_data, struct dms_sensor_event_data *data)
{
    struct valdrin_ras_ctrl *ctrl = get_ras_ctrl();
    if (!ctrl || !data) {
        valdrin_err("Null params.");
        valdrin_err("scan function params check failed.");
        return -EINVAL;
    }
    if (private_data > 0xFFFFFFFFULL) {
        valdrin_err("Invalid dev id, 0x%x.", (u32)(private_data >> 32));
        valdrin_err("scan function params check failed.");
        return -EINVAL;
    }
    u32 node_id = (u32)private_data;
    if (node_id >= ctrl->dev.node_num) {
        valdrin_err("Invalid node id, 0x%x.", node_id);
        valdrin_err("scan function params check failed.");
        return -EINVAL;
    }
    struct valdrin_fault_node *fn = &ctrl->dev.nodes[node_id];
    data->event_count = 0;
    mutex_lock(&fn->lock);
    struct valdrin_fault_event *ev, *tmp;
    list_for_each_entry_safe(ev, tmp, &fn->events, list) {
        const struct valdrin_converge_row *row = valdrin_parse_table_handle(ev);
        if (!row) {
            valdrin_err("valdrin parse table failed.");
            continue;
        }
        struct dms_sensor_event_entry *entry = &data->sensor_data[data->event_count];
        entry->event_id = row->status;
        entry->data_size = DMS_EVENT_DATA_LEN;
        if (snprintf_s(entry->event_data, DMS_EVENT_DATA_LEN, DMS_EVENT_DATA_LEN - 1, "%s, %x", row->text, ev->extra) < 0) {
            memset(entry->event_data, 0, DMS_EVENT_DATA_LEN);
            valdrin_err("sensor data memory copy failed.");
            continue;
        }
        data->event_count++;
        if (valdrin_clear_fault_event_check(row)) {
            list_del(&ev->list);
            kfree(ev);
            fn->event_num--;
        }
        if (data->event_count >= DMS_MAX_EVENT_NUM) {
            valdrin_err("event queue is full.");
            break;
        }
    }
    mutex_unlock(&fn->lock);
    return 0;
}
#ifdef VALDRIN_TEST_ENTRIES
EXPORT_SYMBOL(valdrin_falut_event_scan);
#endif

// ---------------------------------------------------------------- probe

static void valdrin_free_events(struct valdrin_fault_node *fn)
{
    struct valdrin_fault_event *ev, *tmp;
    mutex_lock(&fn->lock);
    list_for_each_entry_safe(ev, tmp, &fn->events, list) {
        list_del(&ev->list);
        kfree(ev);
    }
    fn->event_num = 0;
    mutex_unlock(&fn->lock);
}

static void valdrin_uninit_nodes(struct valdrin_fault_dev *fdev)
{
    for (u32 i = 0; i < fdev->node_num; i++) {
        struct valdrin_fault_node *fn = &fdev->nodes[i];
        if (fn->state == VALDRIN_NODE_REGISTERED) {
            dms_sensor_node_unregister(fn->dev_node);
            dms_unregister_dev_node(fn->dev_node);
            fn->state = VALDRIN_NODE_UNREGISTERED;
        }
        valdrin_free_events(fn);
    }
}

static int valdrin_init_node(struct valdrin_fault_dev *fdev)
{
    for (u32 i = 0; i < fdev->node_num; i++) {
        struct valdrin_fault_node *fn = &fdev->nodes[i];
        if (!fn->dev_node || !fn->sensor) {
            valdrin_err("NULL ras fault dev node.");
            return -EINVAL;
        }
        int ret = dms_register_dev_node(fn->dev_node);
        if (ret) {
            valdrin_err("register dms dev node failed, 0x%x.", ret);
            valdrin_err("register sensor node[%d, %d] failed, 0x%x.", 0, i, ret);
            return ret;
        }
        ret = dms_sensor_register(fn->dev_node, fn->sensor);
        if (ret) {
            valdrin_err("register sensor node(%d) failed, 0x%x.", i, ret);
            dms_sensor_node_unregister(fn->dev_node);
            dms_unregister_dev_node(fn->dev_node);
            valdrin_err("register sensor node[%d, %d] failed, 0x%x.", 0, i, ret);
            return ret;
        }
        fn->state = VALDRIN_NODE_REGISTERED;
    }
    return 0;
}

static void valdrin_init_restrain_cfg(struct valdrin_irq_node *node)
{
    node->restrain.enabled = 1;
    node->restrain.mask_value = 0;
    node->restrain.unmask_value = VALDRIN_SFC_CLEAR_ALL;
    node->restrain.mask_offset = VALDRIN_SFC_MASK;
}

static int ras_sfc_irq_init(struct device *dev, struct valdrin_drv_data *drv)
{
    (void)dev;
    struct device_node *np = of_find_compatible_node(NULL, NULL, VALDRIN_SFC_IRQ_NAME);
    if (!np) {
        valdrin_err("cannot find int_sfc_qmss irq.");
        return -ENODEV;
    }
    unsigned int irq = irq_of_parse_and_map(np, 0);
    u64 reg[2] = {0, 0};
    int ret = of_property_read_u64_array(np, "reg", reg, 2);
    of_node_put(np);
    if (ret) {
        valdrin_err("cannot read int_sfc_qmss reg info.");
        return -ENODEV;
    }
    void __iomem *base = ioremap(reg[0], reg[1]);
    if (!base) {
        valdrin_err("io map addr failed.");
        return -ENOMEM;
    }
    struct valdrin_irq_node *node = &drv->irq_nodes[0];
    node->base = base;
    node->node_id = 0;
    node->irq = irq;
    node->extra = 0;
    node->fault_node = &drv->ctrl.dev.nodes[0];
    valdrin_init_restrain_cfg(node);
    INIT_WORK(&node->fault_work, valdrin_fault_handler);
    INIT_DELAYED_WORK(&node->enable_work, valdrin_enable);
    ret = request_irq(irq, ras_sfc_interrupt, IRQF_TRIGGER_HIGH, VALDRIN_SFC_IRQ_NAME, drv);
    if (ret) {
        valdrin_err("request irq [%d] failed, 0x%x.", irq, ret);
        cancel_work_sync(&node->fault_work);
        cancel_delayed_work_sync(&node->enable_work);
        iounmap(base);
        node->base = NULL;
        return ret;
    }
    node->installed = 1;
    return 0;
}

static void valdrin_irq_uninit(struct valdrin_drv_data *drv)
{
    for (u32 i = 0; i < VALDRIN_IRQ_NODE_NUM; i++) {
        struct valdrin_irq_node *node = &drv->irq_nodes[i];
        if (!node->installed)
            continue;
        // The line first, so no handler queues the work again.
        free_irq(node->irq, drv);
        cancel_work_sync(&node->fault_work);
        cancel_delayed_work_sync(&node->enable_work);
        if (!node->shared)
            iounmap(node->base);
        node->base = NULL;
        node->installed = 0;
    }
}

static void valdrin_id_remove(int id)
{
    mutex_lock(&g_ras_idr_lock);
    idr_remove(&g_ras_dev_nums_idr, id);
    if (g_ras_dev_id_num == id)
        g_ras_dev_id_num = -1;
    mutex_unlock(&g_ras_idr_lock);
}

static int ras_service_probe(struct platform_device *pdev)
{
    struct valdrin_drv_data *drv = (struct valdrin_drv_data *)devm_kzalloc(&pdev->dev, sizeof(*drv), GFP_KERNEL);
    if (!drv) {
        valdrin_err("alloc memory for drv data failed.");
        return -ENOMEM;
    }
    drv->dev = &pdev->dev;
    mutex_lock(&g_ras_idr_lock);
    int id = idr_alloc(&g_ras_dev_nums_idr, drv, 0, VALDRIN_DEV_ID_MAX + 1, GFP_KERNEL);
    if (id < 0) {
        mutex_unlock(&g_ras_idr_lock);
        valdrin_err("No available valdrin device numbers.");
        return -ENOMEM;
    }
    mutex_unlock(&g_ras_idr_lock);

    struct valdrin_fault_dev *fdev = &drv->ctrl.dev;
    drv->ctrl.dev_num = 1;
    fdev->nodes = (struct valdrin_fault_node *)kcalloc(VALDRIN_NODE_NUM, sizeof(*fdev->nodes), GFP_KERNEL);
    if (!fdev->nodes) {
        valdrin_err("alloc memory for fault dev(%d) failed.", 0);
        valdrin_id_remove(id);
        return -EINVAL;
    }
    for (u32 j = 0; j < VALDRIN_NODE_NUM; j++) {
        struct valdrin_fault_node *fn = &fdev->nodes[j];
        fn->sensor_num = 1;
        fn->sensor = &g_hsm_sensor_table[j];
        fn->dev_node = &g_hsm_dev_node_table[j];
        fn->state = VALDRIN_NODE_UNREGISTERED;
        INIT_LIST_HEAD(&fn->events);
        mutex_init(&fn->lock);
    }
    fdev->id = 0;
    fdev->node_num = VALDRIN_NODE_NUM;
    // Published before the sensors are registered: their scans look the
    // driver data up by this id.
    mutex_lock(&g_ras_idr_lock);
    g_ras_dev_id_num = id;
    mutex_unlock(&g_ras_idr_lock);

    int ret = valdrin_init_node(fdev);
    if (!ret)
        ret = ras_sfc_irq_init(&pdev->dev, drv);
    if (ret) {
        valdrin_uninit_nodes(fdev);
        kfree(fdev->nodes);
        fdev->nodes = NULL;
        valdrin_id_remove(id);
        return ret;
    }
    platform_set_drvdata(pdev, drv);
    iomap_bbox_addr();
    hsm_crash_report_to_bbox();
    return 0;
}

static int ras_service_remove(struct platform_device *pdev)
{
    struct valdrin_drv_data *drv = (struct valdrin_drv_data *)platform_get_drvdata(pdev);
    unmap_bbox_addr();
    if (!drv)
        return 0;
    valdrin_irq_uninit(drv);
    valdrin_uninit_nodes(&drv->ctrl.dev);
    mutex_lock(&g_ras_idr_lock);
    int id = g_ras_dev_id_num;
    mutex_unlock(&g_ras_idr_lock);
    if (id >= 0)
        valdrin_id_remove(id);
    kfree(drv->ctrl.dev.nodes);
    drv->ctrl.dev.nodes = NULL;
    return 0;
}

// ---------------------------------------------------------------- module

static const struct of_device_id g_valdrin_of_match[] = {
    {.compatible = "sec,valdrin_driver"},
    {},
};

static struct platform_driver g_valdrin_driver = {
    .probe = ras_service_probe,
    .remove = ras_service_remove,
    .driver =
        {
            .name = "valdrin_driver",
            .of_match_table = g_valdrin_of_match,
        },
};

static struct platform_device *g_valdrin_plt_device;

static int __init ras_service_init(void)
{
    valdrin_info("VALDRIN Driver initialization v1..");
    int ret = platform_driver_register(&g_valdrin_driver);
    if (ret) {
        valdrin_err("platform driver register failed, 0x%x.", ret);
        return ret;
    }
    g_valdrin_plt_device = platform_device_register_simple("valdrin_driver", 1, NULL, 0);
    if (IS_ERR_OR_NULL(g_valdrin_plt_device)) {
        ret = g_valdrin_plt_device ? (int)PTR_ERR(g_valdrin_plt_device) : -ENOMEM;
        g_valdrin_plt_device = NULL;
        valdrin_err("platform device register failed, 0x%x.", ret);
        platform_driver_unregister(&g_valdrin_driver);
        return ret;
    }
    return 0;
}

static void __exit ras_service_exit(void)
{
    valdrin_info("-------VALDRIN Driver de-initialization------");
    valdrin_info("");
    valdrin_info("");
    valdrin_info("---------------------------------------------");
    platform_device_unregister(g_valdrin_plt_device);
    g_valdrin_plt_device = NULL;
    platform_driver_unregister(&g_valdrin_driver);
    idr_destroy(&g_ras_dev_nums_idr);
}

module_init(ras_service_init);
module_exit(ras_service_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("security-module RAS monitor");
