// The "devdrv_resources" attribute (mode 0600) on the owner device: an
// empty text; a written device id is only checked and logged.
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/sysfs.h>

#include "devdrv_manager_query.h"
#include "devdrv_resources.h"

// Ties a sysfs attribute in its own group to a device: reads give no bytes, and writes go to
// devdrv_resources_store_text.
static ssize_t devdrv_resources_show(struct device *dev, struct device_attribute *attr, char *buf)
{
    (void)dev;
    (void)attr;
    (void)buf;
    return 0;
}

static ssize_t devdrv_resources_store(struct device *dev, struct device_attribute *attr, const char *buf, size_t count)
{
    (void)dev;
    (void)attr;
    // sysfs takes the result as the number of bytes used or a negative errno.
    return devdrv_resources_store_text(buf, count);
}

static DEVICE_ATTR(devdrv_resources, 0600, devdrv_resources_show, devdrv_resources_store);

static struct attribute *devdrv_manager_attrs[] = {
    &dev_attr_devdrv_resources.attr,
    NULL,
};

static const struct attribute_group devdrv_manager_attr_group = {
    .name = "devdrv_manager",
    .attrs = devdrv_manager_attrs,
};

// dev must be valid here, and a negative errno means the group was not created.
int devdrv_manager_resources_sysfs_init(struct device *dev)
{
    return sysfs_create_group(&dev->kobj, &devdrv_manager_attr_group);
}

// A NULL device is accepted, so cleanup can run without one.
void devdrv_manager_resources_sysfs_exit(struct device *dev)
{
    if (dev)
        sysfs_remove_group(&dev->kobj, &devdrv_manager_attr_group);
}
