// The "dms" sysfs group on the registry's owner device: the framework's
// diagnostic lists, shown and set through its own functions.
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/sysfs.h>

#include <grottel.h>
#include <ravelund.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "dms_init.h"

static struct device *dms_sysfs_dev;

static ssize_t dms_sysfs_feature_list_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    (void)dev;
    (void)attr;
    if (!buf) {
        dms_err("buf is NULL.\n");
        return 0;
    }
    return dms_feature_print_feature_list(buf);
}

static ssize_t dms_sysfs_node_list_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    (void)dev;
    (void)attr;
    if (!buf) {
        dms_err("buf is NULL.\n");
        return 0;
    }
    return dms_devnode_print_node_list(buf);
}

static ssize_t dms_sysfs_sensor_list_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    (void)dev;
    (void)attr;
    return dms_sensor_print_sensor_list(buf);
}

static ssize_t dms_sysfs_sensor_mask_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    (void)dev;
    (void)attr;
    (void)buf;
    return 0;
}

static ssize_t dms_sysfs_sensor_mask_store(struct device *dev, struct device_attribute *attr, const char *buf,
                                           size_t count)
{
    (void)dev;
    (void)attr;
    (void)buf;
    return (ssize_t)count;
}

// The rows that forward both directions to the framework.
#define DMS_SYSFS_FORWARD(name)                                                                             \
    static ssize_t dms_sysfs_##name##_show(struct device *dev, struct device_attribute *attr, char *buf)    \
    {                                                                                                       \
        (void)dev;                                                                                          \
        (void)attr;                                                                                         \
        return dms_event_dfx_##name##_show(buf);                                                            \
    }                                                                                                       \
    static ssize_t dms_sysfs_##name##_store(struct device *dev, struct device_attribute *attr, const char *buf, \
                                            size_t count)                                                   \
    {                                                                                                       \
        (void)dev;                                                                                          \
        (void)attr;                                                                                         \
        return dms_event_dfx_##name##_store(buf, count);                                                    \
    }
DMS_SYSFS_FORWARD(channel_flux)
DMS_SYSFS_FORWARD(convergent_diagrams)
DMS_SYSFS_FORWARD(event_list)
DMS_SYSFS_FORWARD(mask_list)

static ssize_t dms_sysfs_subscribe_handle_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    (void)dev;
    (void)attr;
    return dms_event_dfx_subscribe_handle_show(buf);
}

static ssize_t dms_sysfs_subscribe_process_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    (void)dev;
    (void)attr;
    return dms_event_dfx_subscribe_process_show(buf);
}

static struct device_attribute g_dms_sysfs_attrs[] = {
    __ATTR(feature_list, 0440, dms_sysfs_feature_list_show, NULL),
    __ATTR(node_list, 0440, dms_sysfs_node_list_show, NULL),
    __ATTR(sensor_list, 0440, dms_sysfs_sensor_list_show, NULL),
    __ATTR(sensor_trace, 0660, dms_sysfs_sensor_mask_show, dms_sysfs_sensor_mask_store),
    __ATTR(channel_flux, 0660, dms_sysfs_channel_flux_show, dms_sysfs_channel_flux_store),
    __ATTR(convergent_diagrams, 0660, dms_sysfs_convergent_diagrams_show, dms_sysfs_convergent_diagrams_store),
    __ATTR(event_list, 0660, dms_sysfs_event_list_show, dms_sysfs_event_list_store),
    __ATTR(mask_list, 0660, dms_sysfs_mask_list_show, dms_sysfs_mask_list_store),
    __ATTR(subscribe_handle, 0440, dms_sysfs_subscribe_handle_show, NULL),
    __ATTR(subscribe_process, 0440, dms_sysfs_subscribe_process_show, NULL),
};

static struct attribute *g_dms_sysfs_attr_list[] = {
    &g_dms_sysfs_attrs[0].attr, &g_dms_sysfs_attrs[1].attr, &g_dms_sysfs_attrs[2].attr, &g_dms_sysfs_attrs[3].attr,
    &g_dms_sysfs_attrs[4].attr, &g_dms_sysfs_attrs[5].attr, &g_dms_sysfs_attrs[6].attr, &g_dms_sysfs_attrs[7].attr,
    &g_dms_sysfs_attrs[8].attr, &g_dms_sysfs_attrs[9].attr, NULL,
};

static const struct attribute_group g_dms_sysfs_group = {
    .name = "dms",
    .attrs = g_dms_sysfs_attr_list,
};

void dms_sysfs_init(void)
{
    struct device *dev = pellary_intf_get_owner_device();

    dms_sysfs_dev = NULL;
    if (!dev) {
        dms_err("dms dev is NULL, sysfs init failed.\n");
        return;
    }
    if (sysfs_create_group(&dev->kobj, &g_dms_sysfs_group)) {
        dms_err("dms sysfs create group failed.\n");
        return;
    }
    dms_sysfs_dev = dev;
    dms_info("dms sysfs init.\n");
}

void dms_sysfs_uninit(void)
{
    // Only a group that was created is removed.
    if (dms_sysfs_dev)
        sysfs_remove_group(&dms_sysfs_dev->kobj, &g_dms_sysfs_group);
    dms_sysfs_dev = NULL;
}
