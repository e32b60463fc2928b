/*
 * Declares platform devices and their drivers as wrappers around the generic device and
 * device_driver, which are embedded by value. Generic code passes the inner struct around, and
 * container_of recovers the wrapper from it. A driver registers, its probe receives the
 * platform_device, and it fetches registers and interrupts by index.
 */
#pragma once
#include <linux/device.h>
#include <linux/ioport.h>

struct platform_device {
    const char *name;
    int id;
    struct device dev;
    u32 num_resources;
    struct resource *resource;
    const struct platform_device_id *id_entry;
    u64 platform_dma_mask;
};
struct platform_driver {
    int (*probe)(struct platform_device *);
    int (*remove)(struct platform_device *);
    void (*shutdown)(struct platform_device *);
    struct device_driver driver;
    const struct platform_device_id *id_table;
};
#define to_platform_device(x) container_of((x), struct platform_device, dev)
/* Shares the one slot in the embedded device, so dev_get_drvdata on &pdev->dev returns the same
   pointer. */
static inline void *platform_get_drvdata(const struct platform_device *pdev) { return dev_get_drvdata(&pdev->dev); }
static inline void platform_set_drvdata(struct platform_device *pdev, void *data) { dev_set_drvdata(&pdev->dev, data); }

int __platform_driver_register(struct platform_driver *drv, struct module *owner);
/* A macro, so that THIS_MODULE is evaluated in the module of the caller. */
#define platform_driver_register(drv) __platform_driver_register(drv, THIS_MODULE)
void platform_driver_unregister(struct platform_driver *drv);
struct platform_device *platform_device_register_simple(const char *name, int id, const struct resource *res,
                                                        unsigned int num);
void platform_device_unregister(struct platform_device *pdev);
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num);
int platform_get_irq(struct platform_device *dev, unsigned int num);
void __iomem *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index);
/* Pastes drv into the names of the init and exit functions, so drv must be a plain identifier, not
   an expression. */
#define module_platform_driver(drv)                                              \
    static int __init drv##_init(void) { return platform_driver_register(&(drv)); } \
    module_init(drv##_init);                                                     \
    static void __exit drv##_exit(void) { platform_driver_unregister(&(drv)); }  \
    module_exit(drv##_exit)
