#pragma once
#include <linux/kernel.h>
#include <linux/kobject.h>
#include <linux/fs.h>
#include <linux/mod_devicetable.h>
#include <linux/gfp.h>
#include <linux/pm.h>

struct device;
struct device_node;
struct fwnode_handle;
struct acpi_device;
struct module;
struct bus_type;
struct iommu_ops;
struct iommu_group;
struct dev_iommu;

// A bus: its name and the IOMMU operations bus_set_iommu gave it (the
// driver of the IOMMU that serves the bus's devices). Devices added with
// a bus that has IOMMU operations are probed by that IOMMU.
struct bus_type {
    const char *name;
    const struct iommu_ops *iommu_ops;
    void *sim;  // the layer's bookkeeping
};
// The platform bus; its IOMMU operations are those of the stand-in SMMU
// once a fixture describes one ("sim,smmu-v3", see README).
extern struct bus_type platform_bus_type;
// 0, or -EEXIST when a bus of that name is registered, -EINVAL for no name.
int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);

struct device_driver {
    const char *name;
    struct bus_type *bus;
    struct module *owner;
    const struct of_device_id *of_match_table;
    const struct acpi_device_id *acpi_match_table;
    int (*probe)(struct device *dev);
    int (*remove)(struct device *dev);
    void (*shutdown)(struct device *dev);
    const struct attribute_group **groups;
    const struct dev_pm_ops *pm;
};

// The kernel's "struct class"; the name is a keyword in C++.
struct kclass {
    const char *name;
    struct module *owner;
    char *(*devnode)(struct device *dev, umode_t *mode);
    const struct attribute_group **dev_groups;
    struct kobject *sim_kobj;
};

struct device_attribute {
    struct attribute attr;
    ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
    ssize_t (*store)(struct device *dev, struct device_attribute *attr, const char *buf, size_t count);
};
#define DEVICE_ATTR(_name, _mode, _show, _store) struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)

struct device {
    struct kobject kobj;
    struct device *parent;
    const char *init_name;
    struct bus_type *bus;
    struct device_driver *driver;
    void *driver_data;
    void *platform_data;
    struct device_node *of_node;
    struct fwnode_handle *fwnode;
    struct acpi_device *acpi_companion;
    dev_t devt;
    struct kclass *class_;
    const struct attribute_group **groups;
    void (*release)(struct device *dev);
    u64 *dma_mask;
    u64 coherent_dma_mask;
    int numa_node;
    struct dev_iommu *iommu;          // the IOMMU's description (stream ids)
    struct iommu_group *iommu_group;  // set when an IOMMU probed the device
    bool dma_coherent;
    char sim_name[64];
    struct list_head sim_devres;
};

static inline void *dev_get_drvdata(const struct device *dev) { return dev->driver_data; }
static inline void dev_set_drvdata(struct device *dev, void *data) { dev->driver_data = data; }
const char *dev_name(const struct device *dev);
int dev_set_name(struct device *dev, const char *name, ...) __printf(2, 3);
static inline int dev_to_node(struct device *dev) { return dev ? dev->numa_node : -1; }

struct kclass *class_create(struct module *owner, const char *name);
void class_destroy(struct kclass *cls);
struct device *device_create(struct kclass *cls, struct device *parent, dev_t devt, void *drvdata,
                             const char *fmt, ...) __printf(5, 6);
void device_destroy(struct kclass *cls, dev_t devt);
int device_create_file(struct device *dev, const struct device_attribute *attr);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
void device_initialize(struct device *dev);
int device_add(struct device *dev);
void device_del(struct device *dev);
int device_register(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
static inline void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp) { return devm_kmalloc(dev, size, gfp | __GFP_ZERO); }
void devm_kfree(struct device *dev, const void *p);
void __sim_devres_release_all(struct device *dev);
// Managed actions, run in reverse order when the driver is unbound.
int devm_add_action(struct device *dev, void (*action)(void *), void *data);
int devm_add_action_or_reset(struct device *dev, void (*action)(void *), void *data);
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);
void devm_release_action(struct device *dev, void (*action)(void *), void *data);

#define dev_printk(level, dev, fmt, ...) printk(level "%s: " fmt, dev_name(dev), ##__VA_ARGS__)
#define dev_err(dev, fmt, ...) dev_printk(KERN_ERR, dev, fmt, ##__VA_ARGS__)
#define dev_warn(dev, fmt, ...) dev_printk(KERN_WARNING, dev, fmt, ##__VA_ARGS__)
#define dev_info(dev, fmt, ...) dev_printk(KERN_INFO, dev, fmt, ##__VA_ARGS__)
#define dev_notice(dev, fmt, ...) dev_printk(KERN_NOTICE, dev, fmt, ##__VA_ARGS__)
#define dev_dbg(dev, fmt, ...) __dynamic_pr_debug(KERN_DEBUG "%s: " fmt, dev_name(dev), ##__VA_ARGS__)
