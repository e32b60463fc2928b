// Device model, classes, platform bus, device tree and ACPI fixtures,
// register mappings and interrupts.
#include "internal.h"

#include <linux/of_platform.h>
#include <linux/of_device.h>
#include <linux/iommu.h>

#include <linux/acpi.h>
#include <linux/cpumask.h>
#include <linux/device.h>
#include <linux/dma-mapping.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/kthread.h>
#include <linux/module.h>
#include <linux/of.h>
#include <linux/platform_device.h>
#include <linux/property.h>
#include <linux/slab.h>
#include <sim/kernel.h>

#include <hw/pci.h>
#include <hw/regbank.h>
#include <hw/spi.h>

#include <arpa/inet.h>

#include <fstream>
#include <sstream>

// Models the driver-facing core of the Linux kernel in user space: devices and their managed
// resources, classes, a device tree and ACPI fixture, the platform bus, register mappings and
// interrupt lines. Loading a fixture builds nodes and then platform devices, which are probed
// against the registered drivers; registering a driver probes the devices already there, so either
// order binds. Devices, nodes and drivers share one recursive lock, while mappings and interrupt
// lines have a mutex each. Register accesses go through the mapping table to a simulated bank, and
// a raised interrupt goes through its line's descriptor to handlers and their threads.
void __sim_devnode_add(const char *name, dev_t devt, umode_t mode);
void __sim_devnode_remove(const char *name);
int __sim_sysfs_add_attr(struct kobject *kobj, const struct attribute *attr, const struct sysfs_ops *ops);

int acpi_disabled = 0;

namespace {
// Recursive because a driver's probe runs with this lock held and calls back, on the same thread,
// into functions that take it again, such as device_add or devm_kmalloc.
std::recursive_mutex g_dev_lock;
}
std::recursive_mutex &simk::dev_lock() { return g_dev_lock; }

// ---------------------------------------------------------------- devices
const char *dev_name(const struct device *dev)
{
    if (!dev)
        return "(NULL device *)";
    // The sysfs name wins once the device has its directory. Before that, init_name comes ahead of
    // the formatted sim_name, the same order in which device_add picks the name it registers.
    if (dev->kobj.name)
        return dev->kobj.name;
    return dev->init_name ? dev->init_name : dev->sim_name;
}
int dev_set_name(struct device *dev, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dev->sim_name, sizeof(dev->sim_name), fmt, ap);
    va_end(ap);
    // A device already added keeps its sysfs entry; the name it answers
    // changes, as kobject_set_name does.
    if (dev->kobj.name) {
        // The copy is made before the old name is freed, so when the allocation fails dev_name
        // still has a valid string to return.
        char *n = kstrdup(dev->sim_name, GFP_KERNEL);
        if (!n)
            return -ENOMEM;
        kfree((void *)dev->kobj.name);
        dev->kobj.name = n;
    }
    return 0;
}

namespace {
// A managed resource: a block of memory, or an action run at release.
struct devres {
    struct list_head node;
    size_t size;
    // Null for a plain memory block, where release just frees the record; otherwise it is called
    // with action_data first.
    void (*action)(void *);
    void *action_data;
    // devm_kmalloc hands out the address of this member, and devm_kfree steps back from it to the
    // record. The alignment lets a driver place ordinary structures here.
    alignas(16) unsigned char data[];
};
ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
    // The generic sysfs layer knows just the embedded kobject and attribute; container_of recovers
    // the device and its typed attribute around them. An attribute without a show function answers
    // -EIO, and dev_attr_store does the same for writes.
    auto *dev = container_of(kobj, struct device, kobj);
    auto *da = container_of(attr, struct device_attribute, attr);
    return da->show ? da->show(dev, da, buf) : -EIO;
}
ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
    auto *dev = container_of(kobj, struct device, kobj);
    auto *da = container_of(attr, struct device_attribute, attr);
    return da->store ? da->store(dev, da, buf, count) : -EIO;
}
const struct sysfs_ops s_dev_sysfs_ops = {dev_attr_show, dev_attr_store};
// Runs when the last reference to the device's kobject goes. The name is freed before dev->release
// is called, because that callback may free the memory the device lives in, as created_release
// does; nothing may touch dev after it.
void device_ktype_release(struct kobject *kobj)
{
    auto *dev = container_of(kobj, struct device, kobj);
    simk::pm_forget(dev);
    kfree(kobj->name);
    kobj->name = nullptr;
    if (dev->release)
        dev->release(dev);
}
const struct kobj_type s_device_ktype = {device_ktype_release, &s_dev_sysfs_ops, nullptr};
struct kobject *g_devices_kobj = nullptr;
struct kobject *g_class_kobj = nullptr;
struct kobject *devices_root()
{
    // Made on first use. dev_reset drops the directory and clears the pointer, so the first device
    // after a reset builds a new one; the platform and class directories work the same way.
    if (!g_devices_kobj)
        g_devices_kobj = kobject_create_and_add("devices", nullptr);
    return g_devices_kobj;
}
struct kobject *g_platform_kobj = nullptr;
// /sys/devices/platform, where platform devices have their directories.
struct kobject *platform_root()
{
    if (!g_platform_kobj)
        g_platform_kobj = kobject_create_and_add("platform", devices_root());
    return g_platform_kobj;
}
struct kobject *class_root()
{
    if (!g_class_kobj)
        g_class_kobj = kobject_create_and_add("class", nullptr);
    return g_class_kobj;
}
}  // namespace

// A platform device's directory, /sys/devices/platform/<name>, which its
// driver's device attributes go into. Made as bookkeeping of the layer, so
// it never takes one of the allocations a test lets fail.
static void pdev_add_sysfs(struct platform_device *pdev)
{
    simk::injection_pause no_faults;
    struct kobject *root = platform_root();
    // A failure costs the device its directory and nothing else: the callers go on to list and
    // probe it.
    if (root && kobject_add(&pdev->dev.kobj, root, "%s", pdev->dev.sim_name) != 0)
        printk(KERN_WARNING "platform %s: no sysfs directory\n", pdev->dev.sim_name);
}
// A platform device can drive 32-bit bus addresses until its driver says
// otherwise, as the kernel sets up devices it creates.
static void pdev_dma_init(struct platform_device *pdev)
{
    pdev->platform_dma_mask = DMA_BIT_MASK(32);
    // The device holds a pointer to its streaming mask, not the mask itself, so the value is
    // stored in the platform device around it. The coherent mask is a plain field.
    pdev->dev.dma_mask = &pdev->platform_dma_mask;
    pdev->dev.coherent_dma_mask = DMA_BIT_MASK(32);
}
static void pdev_del_sysfs(struct platform_device *pdev)
{
    // pdev_free deletes the platform device directly instead of dropping a last reference, so
    // device_ktype_release does not run for it. The name that kobject_add allocated is therefore
    // freed here, and cleared so that dev_name falls back on init_name or sim_name.
    kobject_del(&pdev->dev.kobj);
    kfree(pdev->dev.kobj.name);
    pdev->dev.kobj.name = nullptr;
}

void device_initialize(struct device *dev)
{
    kobject_init(&dev->kobj, &s_device_ktype);
    // Code that keeps a device in zeroed memory and skips this call leaves the list head null.
    // That is why the managed-resource functions test sim_devres.next before they use the list.
    INIT_LIST_HEAD(&dev->sim_devres);
    // Minus one is the kernel's value for no particular NUMA node.
    dev->numa_node = -1;
}
int device_add(struct device *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    const char *name = dev->init_name ? dev->init_name : dev->sim_name;
    // An explicit parent decides where the directory goes, then the class's own directory, and a
    // device with neither lands under /sys/devices.
    struct kobject *parent = dev->parent ? &dev->parent->kobj : dev->class_ && dev->class_->sim_kobj ? dev->class_->sim_kobj : devices_root();
    int rc = kobject_add(&dev->kobj, parent, "%s", name);
    if (rc)
        return rc;
    rc = sysfs_create_groups(&dev->kobj, dev->groups);
    // The directory is taken away again, so a failed call leaves nothing registered. The reference
    // from device_initialize remains, and the caller drops it with put_device as device_create
    // does.
    if (rc) {
        kobject_del(&dev->kobj);
        return rc;
    }
    if (dev->class_)
        sysfs_create_groups(&dev->kobj, dev->class_->dev_groups);
    simk::iommu_device_added(dev);
    // A device without a device number gets no node. The class's devnode callback may return
    // another name, which is allocated memory freed here, and may change the mode from its default
    // of 0600. The node comes last, when the attributes are already in place.
    if (dev->devt) {
        umode_t mode = 0600;
        char *node = nullptr;
        if (dev->class_ && dev->class_->devnode)
            node = dev->class_->devnode(dev, &mode);
        __sim_devnode_add(node ? node : dev_name(dev), dev->devt, mode);
        kfree(node);
    }
    return 0;
}
void device_del(struct device *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    if (dev->devt) {
        umode_t mode = 0;
        char *node = nullptr;
        // The node's name is asked for again rather than remembered, so a class's devnode callback
        // has to give the same answer here as it gave in device_add; otherwise a different node
        // would be named for removal.
        if (dev->class_ && dev->class_->devnode)
            node = dev->class_->devnode(dev, &mode);
        __sim_devnode_remove(node ? node : dev_name(dev));
        kfree(node);
    }
    // Managed resources go while the device still has its IOMMU state and its directory, so that
    // release actions run against a device that is still whole.
    __sim_devres_release_all(dev);
    simk::iommu_device_removed(dev);
    kobject_del(&dev->kobj);
}
int device_register(struct device *dev)
{
    device_initialize(dev);
    return device_add(dev);
}
void device_unregister(struct device *dev)
{
    device_del(dev);
    // Drops the reference that device_initialize set up. If nobody else holds one, the release
    // chain runs here and dev is gone on return.
    put_device(dev);
}
struct device *get_device(struct device *dev)
{
    if (dev)
        kobject_get(&dev->kobj);
    return dev;
}
void put_device(struct device *dev)
{
    if (dev)
        kobject_put(&dev->kobj);
}
int device_create_file(struct device *dev, const struct device_attribute *attr)
{
    // The ops table passed along is what later turns a generic sysfs read or write into the
    // attribute's own show or store.
    return __sim_sysfs_add_attr(&dev->kobj, &attr->attr, &s_dev_sysfs_ops);
}
void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
    sysfs_remove_file(&dev->kobj, &attr->attr);
}

void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
    // One allocation holds the record and the caller's block, so the two are freed together and
    // the caller's pointer leads back to the record.
    auto *d = (devres *)kmalloc(sizeof(devres) + size, gfp);
    if (!d)
        return nullptr;
    d->size = size;
    d->action = nullptr;
    if (gfp & __GFP_ZERO)
        memset(d->data, 0, size);
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    if (!dev->sim_devres.next)
        INIT_LIST_HEAD(&dev->sim_devres);
    // Added at the tail, since __sim_devres_release_all works from the tail backwards.
    list_add_tail(&d->node, &dev->sim_devres);
    return d->data;
}
void devm_kfree(struct device *dev, const void *p)
{
    (void)dev;
    if (!p)
        return;
    // The pointer must be one that devm_kmalloc returned for a block not yet freed: the record's
    // header is assumed to lie directly before it, and its list links are used at once.
    auto *d = container_of((unsigned char *)const_cast<void *>(p), devres, data);
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    list_del(&d->node);
    kfree(d);
}
void __sim_devres_release_all(struct device *dev)
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    if (!dev->sim_devres.next)
        return;
    // Each pass takes the newest record, so resources go in reverse order of acquisition and one
    // may rely on those obtained before it. The record is unlinked before its action runs and the
    // tail is looked up afresh, so an action may itself add or drop managed resources of the
    // device.
    while (!list_empty(&dev->sim_devres)) {
        devres *d = list_last_entry(&dev->sim_devres, devres, node);
        list_del(&d->node);
        if (d->action)
            d->action(d->action_data);
        kfree(d);
    }
}
int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
    auto *d = (devres *)kmalloc(sizeof(devres), GFP_KERNEL);
    if (!d)
        return -ENOMEM;
    // There is no payload: the record just carries the function and its argument, which must stay
    // usable until the action runs or is removed.
    d->size = 0;
    d->action = action;
    d->action_data = data;
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    if (!dev->sim_devres.next)
        INIT_LIST_HEAD(&dev->sim_devres);
    list_add_tail(&d->node, &dev->sim_devres);
    return 0;
}
int devm_add_action_or_reset(struct device *dev, void (*action)(void *), void *data)
{
    int rc = devm_add_action(dev, action, data);
    // When the record cannot be allocated the action runs at once. The caller then just returns
    // the error and must not undo the work a second time.
    if (rc)
        action(data);
    return rc;
}
// Forgets the latest matching action; with `run`, runs it too. Whether one
// was found.
static bool devres_drop_action(struct device *dev, void (*action)(void *), void *data, bool run)
{
    devres *found = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(g_dev_lock);
        if (!dev->sim_devres.next)
            return false;
        devres *d;
        // The search goes newest first, so when the same function and argument were added twice,
        // the later record goes and the earlier one stays in its place in the release order.
        list_for_each_entry_reverse(d, &dev->sim_devres, node)
            if (d->action == action && d->action_data == data) {
                found = d;
                list_del(&d->node);
                break;
            }
    }
    if (!found)
        return false;
    // The record has left the list and this function's hold on the lock has ended, so the action
    // cannot be found again by a release that happens meanwhile.
    if (run)
        action(data);
    kfree(found);
    return true;
}
void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
    // A miss means that the pair was not registered on this device or has been released already,
    // which is a mistake of the driver, hence the warning.
    if (!devres_drop_action(dev, action, data, false))
        WARN_ON(1);
}
void devm_release_action(struct device *dev, void (*action)(void *), void *data)
{
    if (!devres_drop_action(dev, action, data, true))
        WARN_ON(1);
}

// ---------------------------------------------------------------- classes
struct kclass *class_create(struct module *owner, const char *name)
{
    auto *cls = (struct kclass *)kzalloc(sizeof(struct kclass), GFP_KERNEL);
    if (!cls)
        return (struct kclass *)ERR_PTR(-ENOMEM);
    cls->owner = owner;
    // The pointer itself is stored, so the string has to live as long as the class does.
    cls->name = name;
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    struct kobject *root = class_root();
    // Creating the directory also serves as the check for duplicates: it fails when the name is in
    // use, and the branch below finds out which kind of failure it was.
    cls->sim_kobj = root ? kobject_create_and_add(name, root) : nullptr;
    if (!cls->sim_kobj) {
        // A name in use, or no memory for the directory.
        bool taken = root && sim_path_exists((std::string("/sys/class/") + name).c_str());
        kfree(cls);
        return (struct kclass *)ERR_PTR(taken ? -EEXIST : -ENOMEM);
    }
    return cls;
}
void class_destroy(struct kclass *cls)
{
    // Takes null and error pointers too, so a cleanup path may pass on whatever class_create
    // returned.
    if (IS_ERR_OR_NULL(cls))
        return;
    kobject_put(cls->sim_kobj);
    kfree(cls);
}
namespace {
struct created_device {
    struct device dev;
};
// Devices made by device_create, so that device_destroy can find one again by class and number.
// Entries are plain pointers and hold no reference of their own.
std::vector<struct device *> g_created;
void created_release(struct device *dev) { kfree(container_of(dev, created_device, dev)); }
}  // namespace
struct device *device_create(struct kclass *cls, struct device *parent, dev_t devt, void *drvdata, const char *fmt, ...)
{
    auto *cd = (created_device *)kzalloc(sizeof(created_device), GFP_KERNEL);
    if (!cd)
        return (struct device *)ERR_PTR(-ENOMEM);
    struct device *dev = &cd->dev;
    device_initialize(dev);
    dev->class_ = cls;
    dev->parent = parent;
    dev->devt = devt;
    dev->driver_data = drvdata;
    // Has to be set before the first possible put_device, because this function is what frees the
    // whole allocation when the last reference goes.
    dev->release = created_release;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(dev->sim_name, sizeof(dev->sim_name), fmt, ap);
    va_end(ap);
    int rc = device_add(dev);
    if (rc) {
        // From device_initialize on, the memory belongs to the reference count. Dropping the
        // reference runs the release chain, which frees the name and PM state as well as the
        // block; a bare kfree would leave those behind.
        put_device(dev);
        return (struct device *)ERR_PTR(rc);
    }
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    g_created.push_back(dev);
    return dev;
}
void device_destroy(struct kclass *cls, dev_t devt)
{
    struct device *dev = nullptr;
    {
        std::lock_guard<std::recursive_mutex> g(g_dev_lock);
        // Takes the first entry in creation order that has both the class and the number, and
        // unlists it while the lock is held, so two callers cannot pick the same device. Without a
        // match nothing happens.
        for (size_t i = 0; i < g_created.size(); i++)
            if (g_created[i]->class_ == cls && g_created[i]->devt == devt) {
                dev = g_created[i];
                g_created.erase(g_created.begin() + (long)i);
                break;
            }
    }
    if (dev)
        device_unregister(dev);
}

// ---------------------------------------------------------------- device tree
namespace {
// In load order with the root first. The searches by path, name and compatible string walk this
// order, so it decides which of several matching nodes is returned.
std::vector<struct device_node *> g_of_nodes;
struct device_node *g_of_root = nullptr;
std::vector<struct platform_device *> g_pdevs;
std::vector<struct platform_driver *> g_pdrvs;
std::vector<struct acpi_device *> g_acpi;
// Zero stands for a node without a phandle, so the first one handed out is 1.
u32 g_of_last_phandle = 0;

struct property *find_prop(const struct device_node *np, const char *name)
{
    // A null node simply has no properties, which lets callers pass on the result of a failed
    // lookup. The loader puts new properties at the front, so if a node names one twice, the later
    // line is found.
    for (struct property *p = np ? np->properties : nullptr; p; p = p->next)
        if (strcmp(p->name, name) == 0)
            return p;
    return nullptr;
}
void free_node(struct device_node *n)
{
    struct property *p = n->properties;
    while (p) {
        struct property *next = p->next;
        free(p->name);
        free(p->value);
        delete p;
        p = next;
    }
    // The node's name is not freed on its own: it points into full_name, or at a literal for the
    // root. Strings and values came from strdup and malloc, nodes and properties from new, and
    // each is given back the matching way.
    free(n->full_name);
    delete n;
}
std::string trim(const std::string &s)
{
    size_t a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos)
        return "";
    // Semicolons are dropped at the end but not at the start, so a fixture line may be written
    // with or without one: `reg = <1 2>;` and `reg = <1 2>` read the same.
    size_t b = s.find_last_not_of(" \t\r;");
    return s.substr(a, b - a + 1);
}
// A cell that refers to a node (`&/path`): its offset in the value and the
// path, resolved once the whole fixture is read.
struct phandle_ref {
    size_t off;
    std::string path;
};
// Parses `"a", "b"` (strings), `<1 2 0x3 &/node>` (32-bit cells, node
// references), `[01 02]` (bytes).
bool parse_value(const std::string &v, std::vector<unsigned char> *out, std::vector<phandle_ref> *refs)
{
    // An empty value leaves the loop unentered and succeeds with no bytes, which is how a property
    // without `=` becomes a flag of length zero.
    size_t i = 0;
    while (i < v.size()) {
        char c = v[i];
        if (c == ' ' || c == '\t' || c == ',') {
            i++;
        } else if (c == '"') {
            size_t e = v.find('"', i + 1);
            if (e == std::string::npos)
                return false;
            out->insert(out->end(), v.begin() + (long)i + 1, v.begin() + (long)e);
            // Each string keeps its terminator, so `"a", "b"` becomes four bytes: a, 0, b, 0.
            // of_device_is_compatible steps through a list in this form. There are no escapes, so
            // a string ends at the next quote.
            out->push_back(0);
            i = e + 1;
        } else if (c == '<' || c == '[') {
            char close = c == '<' ? '>' : ']';
            size_t e = v.find(close, i);
            if (e == std::string::npos)
                return false;
            std::istringstream cells(v.substr(i + 1, e - i - 1));
            std::string tok;
            while (cells >> tok) {
                unsigned long long x;
                if (c == '<' && tok.size() > 2 && tok[0] == '&' && tok[1] == '/') {
                    // The offset is taken before the four zero bytes are added, so it points at
                    // exactly the cell that will receive the phandle. The leading `&` is cut off
                    // and the rest is the node's path.
                    refs->push_back({out->size(), tok.substr(1)});
                    out->insert(out->end(), 4, 0);
                    continue;
                }
                if (c == '<') {
                    // Base 0 accepts decimal and 0x notation. A number that does not fit 32 bits
                    // is refused instead of being cut short.
                    if (kstrtoull(tok.c_str(), 0, &x) || x > 0xFFFFFFFFULL)
                        return false;
                    // Cells are stored most significant byte first, as in a real device tree:
                    // `<0x12>` gives the bytes 00 00 00 12.
                    u32 be = htonl((u32)x);
                    const auto *b = (const unsigned char *)&be;
                    out->insert(out->end(), b, b + 4);
                } else {
                    // Bytes are read as hexadecimal with or without a prefix, so `[10]` is the
                    // value 16, whereas `<10>` is ten.
                    if (kstrtoull(tok.c_str(), 16, &x) || x > 0xFF)
                        return false;
                    out->push_back((unsigned char)x);
                }
            }
            i = e + 1;
        } else {
            return false;
        }
    }
    return true;
}
void platform_device_probe_all(struct platform_device *pdev);
// A cell count the parent node sets for its children ("#address-cells",
// "#size-cells"); our fixtures default to two cells each.
u32 parent_cells(const struct device_node *n, const char *prop) { return simk::of_parent_cells(n, prop); }
u64 read_cells_be(const unsigned char *p, u32 cells) { return simk::of_read_cells(p, cells); }
// The device's resources from its node, as the kernel builds them at
// population: one memory resource per "reg" entry (address and size in the
// parent's cell counts), then one interrupt resource per "interrupts" cell.
void of_fill_resources(struct platform_device *pdev, const struct device_node *n)
{
    u32 ac = parent_cells(n, "#address-cells"), sc = parent_cells(n, "#size-cells");
    const struct property *reg = find_prop(n, "reg");
    const struct property *irqs = find_prop(n, "interrupts");
    // An entry is an address and a size. With two cells each it takes 4 * (2 + 2) = 16 bytes, so a
    // "reg" of 32 bytes gives two memory resources.
    size_t entry = 4 * (size_t)(ac + sc);
    // The division drops an incomplete last entry, and the test of entry avoids dividing by zero
    // when both cell counts are 0.
    size_t nmem = reg && entry ? (size_t)reg->length / entry : 0;
    size_t nirq = irqs ? (size_t)irqs->length / 4 : 0;
    if (!nmem && !nirq)
        return;
    pdev->resource = new resource[nmem + nirq]();
    for (size_t i = 0; i < nmem; i++) {
        const auto *p = (const unsigned char *)reg->value + i * entry;
        u64 start = read_cells_be(p, ac), size = read_cells_be(p + 4 * ac, sc);
        // The end of a resource is inclusive: start 0x1000 with size 0x100 ends at 0x10ff. This is
        // what resource_size adds one back to.
        pdev->resource[i] = {start, start + size - 1, n->name, IORESOURCE_MEM};
    }
    for (size_t i = 0; i < nirq; i++) {
        u64 irq = read_cells_be((const unsigned char *)irqs->value + 4 * i, 1);
        // Interrupts follow all memory entries in the array. platform_get_resource counts within
        // one type, so drivers do not notice the offset.
        pdev->resource[nmem + i] = {irq, irq, n->name, IORESOURCE_IRQ};
    }
    pdev->num_resources = (u32)(nmem + nirq);
}
bool node_okay(const struct device_node *n)
{
    const char *status = (const char *)of_get_property(n, "status", nullptr);
    // A node without a status counts as enabled; a value other than "okay" or "ok", such as
    // "disabled", keeps the loader from making a device of it.
    return !status || strcmp(status, "okay") == 0 || strcmp(status, "ok") == 0;
}
}  // namespace

bool __sim_spi_is_controller_node(const struct device_node *np);
void __sim_spi_add_controller(struct device_node *np);
void __sim_spi_add_device(struct device_node *np);

int sim_of_load_string(const char *text)
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    // The root is made by the first load and kept, so several fixtures can be loaded one after the
    // other into the same tree until a reset.
    if (!g_of_root) {
        g_of_root = new device_node();
        g_of_root->name = "";
        g_of_root->full_name = strdup("/");
        g_of_nodes.push_back(g_of_root);
    }
    std::istringstream in(text ? text : "");
    std::string line;
    struct device_node *cur = nullptr;
    // Just the nodes of this load get devices further down; those of earlier loads already had
    // their turn.
    std::vector<struct device_node *> added;
    struct fixup {
        struct property *prop;
        size_t off;
        std::string path;
        int line;
    };
    // References wait here until the text is read to its end, so a property may refer to a node
    // that is described further down.
    std::vector<fixup> fixups;
    int lineno = 0;
    while (std::getline(in, line)) {
        lineno++;
        std::string t = trim(line);
        // "# text" is a comment; an indented "#name" is a property such as
        // "#address-cells".
        if (t.empty() || (t[0] == '#' && (line[0] == '#' || t.size() == 1 || t[1] == ' ' || t[1] == '\t')))
            continue;
        // The untrimmed line is tested, so a node's path has to start in the first column, while
        // its properties may be indented.
        if (line[0] == '/') {
            cur = new device_node();
            cur->full_name = strdup(t.c_str());
            const char *slash = strrchr(cur->full_name, '/');
            // Points into full_name instead of being a copy: for /soc/uart@1000 the name is
            // uart@1000. It lives exactly as long as the full path does.
            cur->name = slash + 1;
            // The parent is the longest loaded path that prefixes this one.
            struct device_node *parent = g_of_root;
            for (auto *n : g_of_nodes) {
                size_t l = strlen(n->full_name);
                // The character after the prefix must be a slash, so /soc is no parent of /soc2/x.
                // Keeping the longest match makes /soc/bus the parent of /soc/bus/dev even though
                // /soc matches too. A node whose parent is loaded after it hangs off the nearest
                // ancestor known at that point.
                if (n != g_of_root && strncmp(n->full_name, cur->full_name, l) == 0 && cur->full_name[l] == '/' &&
                    l > strlen(parent->full_name))
                    parent = n;
            }
            cur->parent = parent;
            // New children go to the front, so walking child and sibling visits them in the
            // reverse of the order in which they were loaded.
            cur->sibling = parent->child;
            parent->child = cur;
            g_of_nodes.push_back(cur);
            added.push_back(cur);
            continue;
        }
        // Errors return before any device is made from this text. Nodes read up to that point stay
        // in the tree until the reset frees them.
        if (!cur) {
            printk(KERN_ERR "device tree fixture line %d: property outside a node\n", lineno);
            return -EINVAL;
        }
        std::string name = t, value;
        // Split at the first `=`, so a later one belongs to the value. Without one the whole line
        // is the name and the value stays empty.
        size_t eq = t.find('=');
        if (eq != std::string::npos) {
            name = trim(t.substr(0, eq));
            value = trim(t.substr(eq + 1));
        }
        std::vector<unsigned char> bytes;
        std::vector<phandle_ref> refs;
        if (!parse_value(value, &bytes, &refs)) {
            printk(KERN_ERR "device tree fixture line %d: bad value\n", lineno);
            return -EINVAL;
        }
        auto *p = new property();
        p->name = strdup(name.c_str());
        p->length = (int)bytes.size();
        // One byte more than the length, for a zero that the length does not count. String
        // functions used on a value then stop inside the buffer even when the fixture gave cells
        // or bytes.
        p->value = malloc(bytes.size() + 1);
        if (!bytes.empty())
            memcpy(p->value, bytes.data(), bytes.size());
        ((char *)p->value)[bytes.size()] = 0;
        p->next = cur->properties;
        cur->properties = p;
        for (auto &r : refs)
            fixups.push_back({p, r.off, r.path, lineno});
    }
    // Node references: the target gets a phandle (and its property) when
    // first referenced.
    for (auto &f : fixups) {
        // Takes the device lock a second time, which the recursive mutex allows. Nodes of earlier
        // loads can be targets as well.
        struct device_node *t = of_find_node_by_path(f.path.c_str());
        if (!t) {
            printk(KERN_ERR "device tree fixture line %d: no node %s\n", f.line, f.path.c_str());
            return -EINVAL;
        }
        // A node gets its number once; later references, in this load or another, reuse it. The
        // number is also added as a "phandle" property, so code that reads the property sees the
        // same value.
        if (!t->phandle) {
            t->phandle = ++g_of_last_phandle;
            auto *ph = new property();
            ph->name = strdup("phandle");
            ph->length = 4;
            ph->value = malloc(5);
            u32 be = htonl(t->phandle);
            memcpy(ph->value, &be, 4);
            ((char *)ph->value)[4] = 0;
            ph->next = t->properties;
            t->properties = ph;
        }
        u32 be = htonl(t->phandle);
        // Overwrites the four zero bytes parse_value left for this reference. The property is a
        // heap object whose address has not changed since it was noted.
        memcpy((unsigned char *)f.prop->value + f.off, &be, 4);
    }
    // Done before the devices are made, because their DMA configuration further down follows
    // "iommus" references to these nodes.
    simk::smmu_add_instances(added);
    // SPI controllers first, then their devices: neither is a platform device.
    for (auto *n : added)
        if (__sim_spi_is_controller_node(n) && node_okay(n))
            __sim_spi_add_controller(n);
    for (auto *n : added)
        if (__sim_spi_is_controller_node(n->parent) && node_okay(n))
            __sim_spi_add_device(n);
    for (auto *n : added) {
        if (!node_okay(n) || __sim_spi_is_controller_node(n) || __sim_spi_is_controller_node(n->parent))
            continue;
        // The property "acpi" holds a hardware id and turns the node into an ACPI device. A node
        // with neither this nor "compatible" is a mere container, such as a bus, and gets no
        // platform device.
        const char *hid = (const char *)of_get_property(n, "acpi", nullptr);
        if (!hid && !find_prop(n, "compatible"))
            continue;
        auto *pdev = new platform_device();
        memset(pdev, 0, sizeof(*pdev));
        pdev->name = n->name;
        // Minus one marks a device without an instance number.
        pdev->id = -1;
        device_initialize(&pdev->dev);
        pdev_dma_init(pdev);
        snprintf(pdev->dev.sim_name, sizeof(pdev->dev.sim_name), "%s", n->name);
        if (hid) {
            // The ACPI device leaves of_node null, as on a real ACPI system, so device tree
            // matching passes it by. Its properties are still reached: prop_node goes through the
            // companion to the same node. Its resource table stays empty, and platform_get_irq
            // reads the node instead.
            auto *adev = new acpi_device{n, hid};
            n->fwnode.is_acpi = 1;
            pdev->dev.acpi_companion = adev;
            pdev->dev.fwnode = &n->fwnode;
            g_acpi.push_back(adev);
        } else {
            pdev->dev.of_node = n;
            pdev->dev.fwnode = &n->fwnode;
            of_fill_resources(pdev, n);
        }
        pdev->dev.bus = &platform_bus_type;
        pdev_add_sysfs(pdev);
        // DMA configuration, as the driver core does before a probe: the
        // device's IOMMU and stream ids from its node.
        if (find_prop(n, "iommus")) {
            int rc = hid ? acpi_dma_configure(&pdev->dev, DEV_DMA_COHERENT) : of_dma_configure(&pdev->dev, n, true);
            if (rc)
                printk(KERN_WARNING "platform %s: DMA configuration failed: %d\n", pdev->dev.sim_name, rc);
        }
        // Listed before it is probed, so that a lookup such as of_find_device_by_node made from
        // inside a probe finds the device.
        g_pdevs.push_back(pdev);
        platform_device_probe_all(pdev);
    }
    return 0;
}

int sim_of_load(const char *path)
{
    std::ifstream f(path);
    if (!f)
        return -ENOENT;
    std::stringstream ss;
    ss << f.rdbuf();
    return sim_of_load_string(ss.str().c_str());
}

struct device_node *of_find_compatible_node(struct device_node *from, const char *type, const char *compat)
{
    (void)type;
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    // The search starts after `from`, which is itself not a candidate; null starts at the
    // beginning. Passing in the previous result thus visits every match once.
    bool started = from == nullptr;
    struct device_node *found = nullptr;
    for (auto *n : g_of_nodes) {
        if (!started) {
            if (n == from)
                started = true;
            continue;
        }
        if (of_device_is_compatible(n, compat)) {
            found = n;
            break;
        }
    }
    of_node_put(from);
    return of_node_get(found);
}
struct device_node *of_find_node_by_path(const char *path)
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    for (auto *n : g_of_nodes)
        if (strcmp(n->full_name, path) == 0)
            return n;
    return nullptr;
}
struct device_node *of_find_node_by_phandle(phandle handle)
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    for (auto *n : g_of_nodes)
        if (handle && n->phandle == handle)
            return n;
    return nullptr;
}
int of_parse_phandle_with_args(const struct device_node *np, const char *list_name, const char *cells_name,
                               int index, struct of_phandle_args *out_args)
{
    const struct property *p = find_prop(np, list_name);
    if (!p || index < 0)
        return -ENOENT;
    size_t ncells = (size_t)p->length / 4;
    const auto *cells = (const unsigned char *)p->value;
    // Entries have no fixed length: each target's own cells_name property says how many arguments
    // follow its phandle. For `<&/a 1 2 &/b 7>`, where a asks for two and b for one, index 1 steps
    // over three cells and returns b with the argument 7.
    for (size_t i = 0; i < ncells;) {
        u32 ph = (u32)read_cells_be(cells + 4 * i, 1);
        struct device_node *target = of_find_node_by_phandle(ph);
        if (!target)
            return -ENOENT;
        u32 count = 0;
        // A null cells_name means a list of bare phandles, one cell per entry, as of_parse_phandle
        // uses it. A target that lacks the property makes the list unreadable, since the next
        // entry cannot be located.
        if (cells_name && of_property_read_u32(target, cells_name, &count))
            return -EINVAL;
        // Limits the count to what out_args can hold and to the cells that are left, so the copy
        // below stays inside both arrays.
        if (count > MAX_PHANDLE_ARGS || i + 1 + count > ncells)
            return -EINVAL;
        if (index-- == 0) {
            if (out_args) {
                out_args->np = target;
                out_args->args_count = (int)count;
                for (u32 k = 0; k < count; k++)
                    out_args->args[k] = (uint32_t)read_cells_be(cells + 4 * (i + 1 + k), 1);
            }
            return 0;
        }
        i += 1 + count;
    }
    return -ENOENT;
}
struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name, int index)
{
    struct of_phandle_args args;
    return of_parse_phandle_with_args(np, phandle_name, nullptr, index, &args) ? nullptr : args.np;
}
struct device_node *of_find_node_by_name(struct device_node *from, const char *name)
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    bool started = from == nullptr;
    for (auto *n : g_of_nodes) {
        if (!started) {
            started = n == from;
            continue;
        }
        if (n->name && strcmp(n->name, name) == 0)
            return n;
    }
    return nullptr;
}
struct device_node *of_get_child_by_name(const struct device_node *node, const char *name)
{
    for (struct device_node *c = node ? node->child : nullptr; c; c = c->sibling)
        if (strcmp(c->name, name) == 0)
            return c;
    return nullptr;
}
struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev)
{
    if (!node)
        return nullptr;
    // A null prev starts the walk, and each result is passed back in to go on until null is
    // returned.
    return prev ? prev->sibling : node->child;
}
// Nodes are not counted: they live until dev_reset frees the whole tree. The get and put functions
// are there so that drivers can be written as for the kernel, and a missing put has no effect
// here.
struct device_node *of_node_get(struct device_node *node) { return node; }
void of_node_put(struct device_node *node) { (void)node; }
struct property *of_find_property(const struct device_node *np, const char *name, int *lenp)
{
    struct property *p = find_prop(np, name);
    if (p && lenp)
        *lenp = p->length;
    return p;
}
const void *of_get_property(const struct device_node *node, const char *name, int *lenp)
{
    struct property *p = of_find_property(node, name, lenp);
    return p ? p->value : nullptr;
}
bool of_property_read_bool(const struct device_node *np, const char *propname) { return find_prop(np, propname) != nullptr; }
int of_device_is_compatible(const struct device_node *device, const char *compat)
{
    struct property *p = find_prop(device, "compatible");
    if (!p || !compat)
        return 0;
    // The value is a run of zero-terminated strings. The offset moves past each one and its
    // terminator, and a match at whatever position counts.
    for (int off = 0; off < p->length;) {
        const char *s = (const char *)p->value + off;
        if (strcmp(s, compat) == 0)
            return 1;
        off += (int)strlen(s) + 1;
    }
    return 0;
}
static int read_cells(const struct device_node *np, const char *propname, size_t elem, void *out, size_t n)
{
    struct property *p = find_prop(np, propname);
    if (!p)
        return -EINVAL;
    // The error tells the cases apart: -EINVAL for a missing property, -ENODATA for an empty one,
    // -EOVERFLOW for one too short. A property longer than asked for is fine, and its first n
    // elements are read.
    if (!p->value || p->length == 0)
        return -ENODATA;
    if ((size_t)p->length < elem * n)
        return -EOVERFLOW;
    const unsigned char *v = (const unsigned char *)p->value;
    for (size_t i = 0; i < n; i++) {
        if (elem == 1) {
            ((u8 *)out)[i] = v[i];
        } else if (elem == 4) {
            u32 be;
            // Copied out with memcpy because nothing promises that a position inside a property is
            // aligned for a 32-bit load.
            memcpy(&be, v + 4 * i, 4);
            ((u32 *)out)[i] = ntohl(be);
        } else {
            // A 64-bit element is two cells with the high one first: `<0x1 0x2>` reads as
            // 0x100000002.
            u32 hi, lo;
            memcpy(&hi, v + 8 * i, 4);
            memcpy(&lo, v + 8 * i + 4, 4);
            ((u64 *)out)[i] = ((u64)ntohl(hi) << 32) | ntohl(lo);
        }
    }
    return 0;
}
int of_property_read_u32_array(const struct device_node *np, const char *propname, u32 *out, size_t sz)
{
    return read_cells(np, propname, 4, out, sz);
}
int of_property_read_u64_array(const struct device_node *np, const char *propname, u64 *out, size_t sz)
{
    return read_cells(np, propname, 8, out, sz);
}
int of_property_read_u8_array(const struct device_node *np, const char *propname, u8 *out, size_t sz)
{
    return read_cells(np, propname, 1, out, sz);
}
int of_property_read_u32_index(const struct device_node *np, const char *propname, u32 index, u32 *out)
{
    u32 tmp[64];
    // All cells up to the wanted one are read into the local array, so the index is limited to 63;
    // the length check of read_cells then covers the rest.
    if (index >= 64)
        return -EOVERFLOW;
    int rc = read_cells(np, propname, 4, tmp, index + 1);
    if (!rc)
        *out = tmp[index];
    return rc;
}
int of_property_read_string(const struct device_node *np, const char *propname, const char **out_string)
{
    struct property *p = find_prop(np, propname);
    if (!p)
        return -EINVAL;
    if (!p->length)
        return -ENODATA;
    // Demands a terminator within the counted length, so raw cells without a zero byte are refused
    // with -EILSEQ. On success the caller gets a pointer into the property, not a copy; for a list
    // it is the first string.
    if (strnlen((const char *)p->value, (size_t)p->length) >= (size_t)p->length)
        return -EILSEQ;
    *out_string = (const char *)p->value;
    return 0;
}
int of_property_count_elems_of_size(const struct device_node *np, const char *propname, int elem_size)
{
    struct property *p = find_prop(np, propname);
    if (!p)
        return -EINVAL;
    // The size is checked before the remainder is taken, which would otherwise divide by zero. A
    // length that is no multiple of the element size is an error, not rounded down.
    if (elem_size <= 0 || p->length % elem_size)
        return -EINVAL;
    return p->length / elem_size;
}
const struct of_device_id *of_match_node(const struct of_device_id *matches, const struct device_node *node)
{
    // An entry with neither a compatible string nor a name ends the table. Entries that have just
    // a name are stepped over. The order of the table decides between several matches, not the
    // order of the node's strings.
    for (; matches && (matches->compatible[0] || matches->name[0]); matches++)
        if (matches->compatible[0] && of_device_is_compatible(node, matches->compatible))
            return matches;
    return nullptr;
}
const void *of_device_get_match_data(const struct device *dev)
{
    // Has an answer while a driver is attached. This includes its probe, because bind_driver sets
    // dev->driver before calling it.
    if (!dev->driver || !dev->of_node)
        return nullptr;
    const struct of_device_id *m = of_match_node(dev->driver->of_match_table, dev->of_node);
    return m ? m->data : nullptr;
}

struct acpi_device *ACPI_COMPANION(const struct device *dev) { return dev ? dev->acpi_companion : nullptr; }
bool has_acpi_companion(const struct device *dev) { return ACPI_COMPANION(dev) != nullptr; }
static const struct device_node *prop_node(struct device *dev)
{
    if (!dev)
        return nullptr;
    // The one place where device tree and ACPI devices meet: the device_property functions ask
    // here for the node and work alike for both. A device with neither gives null, which the read
    // functions turn into -ENXIO.
    if (dev->of_node)
        return dev->of_node;
    return dev->acpi_companion ? dev->acpi_companion->node : nullptr;
}
bool device_property_present(struct device *dev, const char *propname) { return find_prop(prop_node(dev), propname) != nullptr; }
int device_property_read_u32_array(struct device *dev, const char *propname, u32 *val, size_t nval)
{
    const struct device_node *np = prop_node(dev);
    return np ? of_property_read_u32_array(np, propname, val, nval) : -ENXIO;
}
int device_property_read_u64_array(struct device *dev, const char *propname, u64 *val, size_t nval)
{
    const struct device_node *np = prop_node(dev);
    return np ? of_property_read_u64_array(np, propname, val, nval) : -ENXIO;
}
int device_property_read_u8_array(struct device *dev, const char *propname, u8 *val, size_t nval)
{
    const struct device_node *np = prop_node(dev);
    return np ? of_property_read_u8_array(np, propname, val, nval) : -ENXIO;
}
int device_property_read_string(struct device *dev, const char *propname, const char **val)
{
    const struct device_node *np = prop_node(dev);
    return np ? of_property_read_string(np, propname, val) : -ENXIO;
}
struct fwnode_handle *dev_fwnode(struct device *dev) { return dev ? dev->fwnode : nullptr; }

// ---------------------------------------------------------------- platform bus
bool simk::fw_match(const struct device_driver *drv, const struct device *dev)
{
    // The device tree table is tried first. The ACPI table is compared with the companion's
    // hardware id and ends at an empty id.
    if (dev->of_node && of_match_node(drv->of_match_table, dev->of_node))
        return true;
    if (dev->acpi_companion)
        for (const struct acpi_device_id *id = drv->acpi_match_table; id && id->id[0]; id++)
            if (strcmp(id->id, dev->acpi_companion->hid) == 0)
                return true;
    return false;
}
int simk::bind_driver(struct device *dev, struct device_driver *drv, const std::function<int()> &probe)
{
    // Set before the probe runs, since the probe may ask for data that depends on it, such as the
    // match data.
    dev->driver = drv;
    int rc = probe();
    if (rc) {
        // Whatever the probe acquired as a managed resource is returned before the driver's
        // pointers are cleared, so release actions can still read them. Afterwards the device is
        // unbound and another driver may try it.
        __sim_devres_release_all(dev);
        dev->driver = nullptr;
        dev->driver_data = nullptr;
        // -ENODEV and -ENXIO are the ordinary way for a driver to decline a device, so they pass
        // without a message.
        if (rc != -ENODEV && rc != -ENXIO)
            printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), rc);
        simk::pm_forget(dev);
    } else {
        simk::pm_bound(dev);
    }
    return rc;
}
void simk::unbind_driver(struct device *dev, const std::function<void()> &remove)
{
    if (!dev->driver)
        return;
    // The order mirrors the binding: the driver's remove runs with its managed resources still in
    // place, and these go afterwards. The DMA check follows the release, so what release actions
    // give back is no longer counted as held by the driver.
    simk::pm_unbind_begin(dev);
    remove();
    simk::pm_unbound(dev);
    __sim_devres_release_all(dev);
    simk::dma_check_unbound(dev, dev->driver->name);
    dev->driver = nullptr;
    dev->driver_data = nullptr;
}

namespace {
void try_probe(struct platform_driver *drv, struct platform_device *pdev)
{
    const struct platform_device_id *id;
    // A bound device is skipped, so it does no harm to offer a device to every driver, or a driver
    // to every device.
    if (pdev->dev.driver || !simk::bus_match(&drv->driver, &pdev->dev, drv->id_table, pdev->name, &id))
        return;
    // Stored before the probe, which may read the matched entry. A driver without a probe function
    // counts as bound successfully.
    pdev->id_entry = id;
    simk::bind_driver(&pdev->dev, &drv->driver, [&] { return drv->probe ? drv->probe(pdev) : 0; });
}
void platform_unbind(struct platform_device *pdev)
{
    // The device must be bound: container_of on a null driver would give a meaningless pointer.
    // Both callers test this first.
    auto *drv = container_of(pdev->dev.driver, struct platform_driver, driver);
    simk::unbind_driver(&pdev->dev, [&] {
        if (drv->remove)
            drv->remove(pdev);
    });
}
void platform_device_probe_all(struct platform_device *pdev)
{
    // Drivers are tried in the order they registered. Once one binds, try_probe turns the others
    // away; when a probe fails, the next one gets its chance.
    for (auto *drv : g_pdrvs)
        try_probe(drv, pdev);
}
}  // namespace

int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    for (auto *d : g_pdrvs)
        if (d == drv || (drv->driver.name && d->driver.name && strcmp(d->driver.name, drv->driver.name) == 0))
            return -EBUSY;
    // Lets a test make registration fail. It comes before the first change, so the failing call
    // leaves no trace.
    if (simk::alloc_should_fail())
        return -ENOMEM;
    drv->driver.owner = owner;
    g_pdrvs.push_back(drv);
    // Works on a copy, because a probe may register or unregister platform devices and so change
    // g_pdevs during the loop. A device added by a probe is offered to all drivers when it is
    // registered, as this one is in the list already.
    std::vector<struct platform_device *> devs = g_pdevs;
    for (auto *pdev : devs)
        try_probe(drv, pdev);
    // A failed probe does not fail the registration: the driver stays and can bind devices that
    // appear later.
    return 0;
}
// System shutdown: the shutdown hook of every bound platform device's
// driver, newest device first.
void sim_system_shutdown(void)
{
    // The calls are collected under the lock and made after it is released, so a shutdown hook
    // that waits for another thread does not block one that needs the device lock.
    std::vector<std::pair<struct platform_driver *, struct platform_device *>> calls;
    {
        std::lock_guard<std::recursive_mutex> g(g_dev_lock);
        for (size_t i = g_pdevs.size(); i-- > 0;)
            for (auto *drv : g_pdrvs)
                if (g_pdevs[i]->dev.driver == &drv->driver && drv->shutdown)
                    calls.push_back({drv, g_pdevs[i]});
    }
    for (auto &c : calls)
        c.first->shutdown(c.second);
}
void platform_driver_unregister(struct platform_driver *drv)
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    // Devices are unbound before the driver leaves the list, while its remove function may still
    // be called.
    for (auto *pdev : g_pdevs)
        if (pdev->dev.driver == &drv->driver)
            platform_unbind(pdev);
    for (size_t i = 0; i < g_pdrvs.size(); i++)
        if (g_pdrvs[i] == drv) {
            g_pdrvs.erase(g_pdrvs.begin() + (long)i);
            break;
        }
}
struct platform_device *platform_device_register_simple(const char *name, int id, const struct resource *res,
                                                        unsigned int num)
{
    auto *pdev = new platform_device();
    memset(pdev, 0, sizeof(*pdev));
    // A private copy, so the caller's string may be temporary. pdev_free gives it back.
    pdev->name = strdup(name);
    pdev->id = id;
    device_initialize(&pdev->dev);
    pdev_dma_init(pdev);
    // The name "uart" with id 2 becomes uart.2, and with a negative id it is plain uart. The plain
    // format ignores the extra argument.
    snprintf(pdev->dev.sim_name, sizeof(pdev->dev.sim_name), id >= 0 ? "%s.%d" : "%s", name, id);
    pdev->dev.bus = &platform_bus_type;
    if (num) {
        pdev->resource = new resource[num];
        // The resources are copied too, so the caller's array need not outlive the call.
        memcpy(pdev->resource, res, sizeof(struct resource) * num);
        pdev->num_resources = num;
    }
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    pdev_add_sysfs(pdev);
    g_pdevs.push_back(pdev);
    platform_device_probe_all(pdev);
    return pdev;
}
static void pdev_free(struct platform_device *pdev)
{
    simk::dma_device_gone(&pdev->dev);
    simk::iommu_device_removed(&pdev->dev);
    pdev_del_sysfs(pdev);
    // A device from a fixture borrows its name from the node, which frees it later. One with
    // neither a node nor a companion came from platform_device_register_simple and owns its copy.
    if (!pdev->dev.of_node && !pdev->dev.acpi_companion)
        free((void *)pdev->name);
    delete[] pdev->resource;
    delete pdev;
}
void platform_device_unregister(struct platform_device *pdev)
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    // The driver is detached first, while the device is still complete; then it leaves the list,
    // so no search can return it, and its memory goes last.
    if (pdev->dev.driver)
        platform_unbind(pdev);
    for (size_t i = 0; i < g_pdevs.size(); i++)
        if (g_pdevs[i] == pdev) {
            g_pdevs.erase(g_pdevs.begin() + (long)i);
            break;
        }
    pdev_free(pdev);
}
struct resource *platform_get_resource(struct platform_device *dev, unsigned int type, unsigned int num)
{
    for (u32 i = 0; i < dev->num_resources; i++)
        if ((dev->resource[i].flags & type) && num-- == 0)
            return &dev->resource[i];
    return nullptr;
}
struct platform_device *of_find_device_by_node(struct device_node *np)
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    for (auto *pdev : g_pdevs)
        if (np && pdev->dev.of_node == np)
            return pdev;
    return nullptr;
}
int platform_get_irq(struct platform_device *dev, unsigned int num)
{
    u32 irq;
    const struct device_node *np = prop_node(&dev->dev);
    // The node is asked first, which serves device tree and ACPI devices alike. Devices registered
    // from code have no node and are answered from their resource table.
    if (np && !of_property_read_u32_index(np, "interrupts", num, &irq))
        return (int)irq;
    struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
    return r ? (int)r->start : -ENXIO;
}

// ---------------------------------------------------------------- registers
namespace {
// One mapped stretch of a register bank. The address a driver holds serves as a key: accesses are
// turned into a bank and an offset and do not go through the memory at that address.
struct mapping {
    uintptr_t virt;
    size_t size;
    hw_regbank *bank;
    u64 offset;
};
std::mutex g_map_lock;
std::map<uintptr_t, mapping> g_maps;
// Bumped (under g_map_lock) by every change of g_maps: a thread's cached
// mapping from an earlier generation is not used. Every register access
// reads it: on a cache line of its own, so that nothing written beside it
// makes those reads miss.
struct alignas(64) map_generation {
    std::atomic<u64> value{1};
};
map_generation g_map_gen_line;
std::atomic<u64> &g_map_gen = g_map_gen_line.value;

// The mapping a thread used last. Drivers touch the registers of one
// mapping over and over; with the cache a register access finds it
// without taking g_map_lock, which every thread of every driver shares.
struct mapping_cache {
    // The shared generation starts at 1, so the zero in a new thread's cache does not match and
    // its first access goes to the map.
    u64 gen = 0;
    mapping m{};
};
// The library is linked, never loaded later: the thread's cache is found
// at a fixed offset, without a call per register access.
__thread mapping_cache t_map_cache __attribute__((tls_model("initial-exec")));

// Called with g_map_lock held and after g_maps has changed. The release order pairs with the
// acquire load in lookup, which then discards copies made earlier.
void map_changed_locked() { g_map_gen.fetch_add(1, std::memory_order_release); }

mapping *find_mapping(const volatile void *addr, size_t width)
{
    uintptr_t a = (uintptr_t)addr;
    // Finds the first mapping that starts beyond the address; the one before it is the candidate.
    // If there is none before it, the address lies below every mapping.
    auto it = g_maps.upper_bound(a);
    if (it == g_maps.begin())
        return nullptr;
    --it;
    // Measured from the mapping's start so that a long run cannot wrap.
    size_t at = a - it->second.virt;
    // Written as a subtraction so that no sum can overflow. With a size of 0x100, an access of 4
    // bytes at 0xfe is refused, since 4 is more than the 2 bytes left.
    if (at > it->second.size || width > it->second.size - at)
        return nullptr;
    return &it->second;
}

// The bank and its offset behind `n` bytes at `addr`, when one mapping
// holds them all; the thread's cached mapping first, then the map (which
// refills the cache). False when no mapping holds them.
bool lookup(const volatile void *addr, size_t n, hw_regbank **bank, u64 *off)
{
    mapping_cache &c = t_map_cache;
    uintptr_t a = (uintptr_t)addr;
    u64 gen = g_map_gen.load(std::memory_order_acquire);
    // The same bounds test as in find_mapping, applied to the thread's own copy. No lock is
    // needed, because the copy belongs to this thread and the generation says whether it still
    // holds.
    if (c.gen == gen && a >= c.m.virt && a - c.m.virt <= c.m.size && n <= c.m.size - (a - c.m.virt)) {
        *bank = c.m.bank;
        *off = c.m.offset + (a - c.m.virt);
        return true;
    }
    std::lock_guard<std::mutex> g(g_map_lock);
    mapping *m = find_mapping(addr, n);
    if (!m)
        return false;
    // Read again under the lock, since the value loaded above may be older than the map just
    // searched. Generation and copy then belong together.
    c.gen = g_map_gen.load(std::memory_order_relaxed);
    c.m = *m;
    *bank = m->bank;
    *off = m->offset + (a - m->virt);
    return true;
}

// The bank and its offset behind a run of `n` bytes at `addr`, when one
// mapping holds the whole run. False otherwise: the caller goes byte by
// byte, so that every byte outside a mapping faults as a byte access does.
bool find_run(const volatile void *addr, size_t n, hw_regbank **bank, u64 *off) { return lookup(addr, n, bank, off); }
u64 io_read(const volatile void *addr, unsigned width)
{
    hw_regbank *bank;
    u64 off;
    // An access outside every mapping is reported as the kernel would report the fault, and the
    // read then yields all ones, cut to the access width by the caller: 0xff from readb, 0xffff
    // from readw.
    if (!lookup(addr, width, &bank, &off)) {
        char buf[96];
        snprintf(buf, sizeof(buf), "Unable to handle kernel paging request at %p (register read)", (const void *)addr);
        simk::report_bug(buf);
        return ~0ULL;
    }
    return hw_regbank_access_read(bank, off, width);
}
void io_write(volatile void *addr, u64 v, unsigned width)
{
    hw_regbank *bank;
    u64 off;
    // A write that hits no mapping is reported and then dropped; no bank sees it.
    if (!lookup(addr, width, &bank, &off)) {
        char buf[96];
        snprintf(buf, sizeof(buf), "Unable to handle kernel paging request at %p (register write)", (void *)addr);
        simk::report_bug(buf);
        return;
    }
    hw_regbank_access_write(bank, off, v, width);
}
}  // namespace

void __iomem *ioremap(phys_addr_t phys, size_t size)
{
    might_sleep();
    hw_regbank *bank = hw_regbank_find(phys, size);
    if (!bank || size == 0)
        return nullptr;
    u64 off = phys - hw_regbank_phys(bank);
    // The first mapping of a place uses the address of the bank's own storage as its cookie.
    uint8_t *virt = hw_regbank_storage(bank) + off;
    std::lock_guard<std::mutex> g(g_map_lock);
    if (g_maps.count((uintptr_t)virt)) {
        // A second mapping of the same place gets its own cookie.
        auto *shadow = (uint8_t *)kmalloc(size, GFP_KERNEL);
        if (!shadow)
            return nullptr;
        virt = shadow;
    }
    g_maps[(uintptr_t)virt] = {(uintptr_t)virt, size, bank, off};
    map_changed_locked();
    // Tells the bank that it is mapped once more; iounmap gives this back.
    hw_regbank_map_get(bank);
    return virt;
}
void __iomem *ioremap_cache(phys_addr_t phys, size_t size) { return ioremap(phys, size); }
void __iomem *ioremap_wc(phys_addr_t phys, size_t size) { return ioremap(phys, size); }
void iounmap(volatile void __iomem *addr)
{
    if (!addr)
        return;
    std::lock_guard<std::mutex> g(g_map_lock);
    // The address has to be the start of a mapping, exactly as ioremap returned it. One from the
    // middle, or one already unmapped, is reported.
    auto it = g_maps.find((uintptr_t)addr);
    if (it == g_maps.end()) {
        simk::report_bug("iounmap: address was not mapped");
        return;
    }
    hw_regbank *bank = it->second.bank;
    // Worked out before the entry is erased, because the iterator is not valid after that.
    uint8_t *storage = hw_regbank_storage(bank) + it->second.offset;
    g_maps.erase(it);
    map_changed_locked();
    hw_regbank_map_put(bank);
    // An address other than the bank's storage is a cookie allocated for a second mapping, and is
    // freed here. The storage itself belongs to the bank.
    if ((uint8_t *)addr != storage)
        kfree((void *)addr);
}
void __iomem *devm_ioremap(struct device *dev, resource_size_t offset, resource_size_t size)
{
    (void)dev;
    return ioremap(offset, size);
}
void __iomem *devm_ioremap_resource(struct device *dev, const struct resource *res)
{
    // Failures come back as error pointers, not as null, so callers test with IS_ERR. A missing
    // resource arrives here as null, which is how devm_platform_ioremap_resource reports a bad
    // index as -EINVAL.
    if (!res)
        return ERR_PTR(-EINVAL);
    void __iomem *p = devm_ioremap(dev, res->start, resource_size(res));
    return p ? p : ERR_PTR(-ENOMEM);
}
void __iomem *devm_platform_ioremap_resource(struct platform_device *pdev, unsigned int index)
{
    return devm_ioremap_resource(&pdev->dev, platform_get_resource(pdev, IORESOURCE_MEM, index));
}
void *memremap(resource_size_t offset, size_t size, unsigned long flags)
{
    (void)flags;
    return ioremap(offset, size);
}
void memunmap(void *addr) { iounmap(addr); }
u8 readb(const volatile void __iomem *addr) { return (u8)io_read(addr, 1); }
u16 readw(const volatile void __iomem *addr) { return (u16)io_read(addr, 2); }
u32 readl(const volatile void __iomem *addr) { return (u32)io_read(addr, 4); }
u64 readq(const volatile void __iomem *addr) { return io_read(addr, 8); }
void writeb(u8 v, volatile void __iomem *addr) { io_write(addr, v, 1); }
void writew(u16 v, volatile void __iomem *addr) { io_write(addr, v, 2); }
void writel(u32 v, volatile void __iomem *addr) { io_write(addr, v, 4); }
void writeq(u64 v, volatile void __iomem *addr) { io_write(addr, v, 8); }
// The bulk copies are runs of byte accesses: one look-up and one pass over
// the bank for a run inside one mapping, each byte read, written and logged
// as readb and writeb do it. A run that leaves its mapping goes byte by
// byte, each unmapped byte faulting on its own.
namespace {
template <typename Bulk, typename Byte>
void io_run(const volatile void *addr, size_t count, Bulk bulk, Byte byte)
{
    hw_regbank *bank;
    u64 off;
    // A count of zero returns before the address is looked at, so it raises no fault even when
    // nothing is mapped there.
    if (!count)
        return;
    if (find_run(addr, count, &bank, &off)) {
        bulk(bank, off);
        return;
    }
    for (size_t i = 0; i < count; i++)
        byte(i);
}
}  // namespace
void memcpy_fromio(void *to, const volatile void __iomem *from, size_t count)
{
    io_run(
        from, count, [&](hw_regbank *bank, u64 off) { hw_regbank_access_read_bytes(bank, off, to, count); },
        [&](size_t i) { ((u8 *)to)[i] = readb((const volatile u8 *)from + i); });
}
void memcpy_toio(volatile void __iomem *to, const void *from, size_t count)
{
    io_run(
        to, count, [&](hw_regbank *bank, u64 off) { hw_regbank_access_write_bytes(bank, off, from, count); },
        [&](size_t i) { writeb(((const u8 *)from)[i], (volatile u8 *)to + i); });
}
void memset_io(volatile void __iomem *addr, int value, size_t count)
{
    io_run(
        addr, count, [&](hw_regbank *bank, u64 off) { hw_regbank_access_fill_bytes(bank, off, (u8)value, count); },
        [&](size_t i) { writeb((u8)value, (volatile u8 *)addr + i); });
}

// ---------------------------------------------------------------- interrupts
// One descriptor per line. Handlers of a line never run twice at once;
// free_irq, disable_irq and synchronize_irq wait for a running handler. An
// interrupt raised while the line is disabled is kept pending and
// delivered when it is enabled again (an edge once; a level line while the
// device still asserts it), from the timer thread in hard-interrupt context.
//
// A threaded handler runs on its own kernel thread ("irq/<n>-<name>") in
// process context once the primary handler returns IRQ_WAKE_THREAD (a wake
// while it runs makes it run once more). With IRQF_ONESHOT the line stays
// masked from the primary handler until the thread function returns; what
// is raised meanwhile is delivered on unmasking, as on enable_irq.
// synchronize_irq, disable_irq and free_irq also wait for the threads.
namespace {
struct irq_desc;
struct irq_thread {
    irq_desc *desc;
    irq_handler_t fn;
    void *dev;
    bool oneshot;
    // Cleared as the thread function starts, so a wake that comes while it runs sets it again and
    // leads to one more run.
    std::atomic<bool> run{false};  // woken, not yet started
    std::atomic<bool> stop{false};
    struct task_struct *task = nullptr;
};
struct irq_action {
    irq_handler_t handler;
    irq_handler_t thread_fn;
    unsigned long flags;
    const char *name;
    void *dev;
    // Shared because deliver works on a copy of the actions. The thread's record then stays alive
    // until that copy is gone, even if free_irq has removed the action from the line.
    std::shared_ptr<irq_thread> thread;
};
struct irq_desc {
    unsigned int irq;
    std::vector<irq_action> actions;
    int depth = 0;         // disable_irq nesting
    // A count and not a flag, since several oneshot handlers may share the line; the last to
    // finish unmasks it.
    int masked = 0;        // oneshot threads woken and not finished
    bool pending = false;  // raised while disabled or masked
    bool level = false;    // line asserted (level-triggered lines)
    int in_progress = 0;   // deliveries running; read under g_irq_lock
    int threads_active = 0;  // thread functions woken and not finished
    std::mutex run;        // serialises deliveries of this line
    // Delivers what was held back, from softirq work instead of from the caller of enable_irq or
    // the handler thread.
    struct tasklet_struct resend;
};
std::mutex g_irq_lock;
std::map<unsigned int, irq_desc *> g_irqs;

bool level_triggered(unsigned long flags) { return flags & (IRQF_TRIGGER_HIGH | IRQF_TRIGGER_LOW); }

void irq_resend_fn(unsigned long data);
irq_desc *desc_locked(unsigned int irq)
{
    auto it = g_irqs.find(irq);
    if (it != g_irqs.end())
        return it->second;
    // Made on first use, so a line may be disabled or asserted before a driver requests it.
    // Descriptors are kept until dev_reset, which lets callers go on using the pointer after they
    // release the lock.
    auto *d = new irq_desc();
    d->irq = irq;
    tasklet_init(&d->resend, irq_resend_fn, (unsigned long)d);
    g_irqs[irq] = d;
    return d;
}

// Runs the line's handlers in hard-interrupt context, then the threaded
// handlers they woke. The number of handlers that took it.
int deliver(irq_desc *d)
{
    std::vector<irq_action> actions;
    {
        std::lock_guard<std::mutex> g(g_irq_lock);
        if (d->actions.empty())
            return -ENOENT;
        // The interrupt is noted in a flag, not counted: three raised while the line is disabled
        // lead to one delivery later. Zero says that no handler took it now.
        if (d->depth > 0 || d->masked > 0) {
            d->pending = true;
            return 0;
        }
        // Counted under the same lock hold that copies the actions. free_irq either removed its
        // action before the copy, or sees this delivery and waits for it.
        d->in_progress++;
        actions = d->actions;
    }
    int handled = 0;
    std::vector<irq_action> wake;
    {
        // Makes a second delivery of the same line wait its turn. g_irq_lock is not held here, so
        // handlers may call functions that take it, such as disable_irq_nosync.
        std::lock_guard<std::mutex> run(d->run);
        auto &c = simk::this_ctx();
        c.hardirq++;
        unsigned long flags = __sim_local_irq_save();
        for (auto &a : actions) {
            // An action without a primary handler acts as if that handler had asked for the
            // thread.
            irqreturn_t r = a.handler ? a.handler((int)d->irq, a.dev) : IRQ_WAKE_THREAD;
            if (r == IRQ_WAKE_THREAD && a.thread)
                wake.push_back(a);
            // Waking the thread counts as handled too; IRQ_NONE alone says the interrupt was not
            // for this device.
            if (r != IRQ_NONE)
                handled++;
        }
        if (!wake.empty()) {
            {
                std::lock_guard<std::mutex> g(g_irq_lock);
                for (auto &a : wake)
                    if (!a.thread->run.exchange(true)) {
                        d->threads_active++;
                        if (a.thread->oneshot)
                            d->masked++;
                    }
            }
            // The handler threads of the line, and no other thread.
            for (auto &a : wake)
                simk::wake(a.thread.get());
        }
        __sim_local_irq_restore(flags);
        c.hardirq--;
    }
    {
        std::lock_guard<std::mutex> g(g_irq_lock);
        // Dropped after the woken threads were counted, so wait_handlers cannot find both counts
        // at zero in between.
        d->in_progress--;
    }
    // Lets waiters look at their condition again, now that the count has changed.
    simk::kick();
    return handled;
}

// Whether the line, enabled and unmasked again, has an interrupt to
// deliver (under g_irq_lock): a level line still asserted, an edge raised
// meanwhile.
bool resend_due_locked(irq_desc *d)
{
    // While something still holds the line back, pending is left set for a later call.
    if (d->depth > 0 || d->masked > 0 || d->actions.empty())
        return false;
    bool level = false;
    for (auto &a : d->actions)
        level = level || level_triggered(a.flags);
    // One level-triggered action makes the line a level line. There the current state decides: if
    // the device has dropped the line meanwhile, nothing is sent. An edge line goes by the noted
    // flag, which is used up here.
    bool resend = level ? d->level : d->pending;
    d->pending = false;
    return resend;
}

void irq_thread_stop(irq_thread *t)
{
    // The flag is set before the wake, so the thread finds it when it looks. The caller must not
    // hold g_irq_lock: kthread_stop waits for the thread, which needs that lock to finish a run.
    t->stop = true;
    simk::wake(t);
    kthread_stop(t->task);
}

int irq_thread_main(void *data)
{
    auto *t = (irq_thread *)data;
    for (;;) {
        // (wait_for looks at its condition under the layer's scheduler
        // lock, which kthread_should_stop takes: the thread has a flag.)
        simk::wait_on(t, [&] { return t->run.load() || t->stop.load(); }, -1);
        // A requested run comes before a stop: the thread exits when it finds no run left, so a
        // wake already counted in threads_active is served and no waiter is left hanging.
        if (!t->run.exchange(false)) {
            if (t->stop.load())
                return 0;
            continue;
        }
        t->fn((int)t->desc->irq, t->dev);
        bool resend = false;
        {
            std::lock_guard<std::mutex> g(g_irq_lock);
            t->desc->threads_active--;
            // The last oneshot thread to finish unmasks the line and, in the same lock hold,
            // decides whether something held back is due.
            if (t->oneshot && --t->desc->masked == 0)
                resend = resend_due_locked(t->desc);
        }
        if (resend)
            tasklet_schedule(&t->desc->resend);
        simk::kick();
    }
}

void irq_resend_fn(unsigned long data)
{
    auto *d = (irq_desc *)data;
    int softirq = simk::this_ctx().softirq;
    // The saved count is put back afterwards, so the tasklet code around this call finds its
    // context unchanged.
    simk::this_ctx().softirq = 0;  // delivered as a fresh interrupt, not from the softirq
    deliver(d);
    simk::this_ctx().softirq = softirq;
}

void wait_handlers(irq_desc *d)
{
    // Waits without a time limit until no delivery and no thread function of the line is left.
    // Called from one of the line's own handlers it would wait for itself.
    simk::wait_for([&] {
        std::lock_guard<std::mutex> g(g_irq_lock);
        return d->in_progress == 0 && d->threads_active == 0;
    }, -1);
}
}  // namespace
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn, unsigned long flags,
                         const char *name, void *dev)
{
    might_sleep();
    if (!handler && !thread_fn)
        return -EINVAL;
    // free_irq tells the handlers of a line apart by dev, so a shared one without it could not be
    // picked out.
    if ((flags & IRQF_SHARED) && !dev)
        return -EINVAL;
    // Without a primary handler only a oneshot line is safe: the device
    // would keep interrupting until the thread got to it.
    if (!handler && !(flags & IRQF_ONESHOT)) {
        pr_err("genirq: Threaded irq requested with handler=NULL and !ONESHOT for %s (irq %u)\n", name, irq);
        return -EINVAL;
    }
    std::shared_ptr<irq_thread> thread;
    irq_desc *d;
    {
        std::lock_guard<std::mutex> g(g_irq_lock);
        // The descriptor is obtained first because the thread needs it, and the lock is let go
        // because creating a thread may sleep.
        d = desc_locked(irq);
    }
    if (thread_fn) {
        thread = std::make_shared<irq_thread>();
        thread->desc = d;
        thread->fn = thread_fn;
        thread->dev = dev;
        thread->oneshot = (flags & IRQF_ONESHOT) != 0;
        thread->task = kthread_create(irq_thread_main, thread.get(), "irq/%u-%s", irq, name ? name : "");
        if (IS_ERR(thread->task))
            return (int)PTR_ERR(thread->task);
        // The thread is running before the action is installed, since an interrupt may arrive and
        // wake it as soon as the action is in the list.
        wake_up_process(thread->task);
    }
    {
        std::lock_guard<std::mutex> g(g_irq_lock);
        bool busy = false;
        for (auto &a : d->actions)
            busy = busy || !(a.flags & IRQF_SHARED) || !(flags & IRQF_SHARED);
        if (!busy) {
            d->actions.push_back({handler, thread_fn, flags, name, dev, thread});
            return 0;
        }
    }
    // The line was taken, so the thread started for it is stopped again. It was in no action, so
    // nothing can have woken it to run its function.
    if (thread)
        irq_thread_stop(thread.get());
    return -EBUSY;
}
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev)
{
    return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}
const void *free_irq(unsigned int irq, void *dev_id)
{
    might_sleep();
    irq_desc *d = nullptr;
    const char *name = nullptr;
    std::shared_ptr<irq_thread> thread;
    {
        std::lock_guard<std::mutex> g(g_irq_lock);
        auto it = g_irqs.find(irq);
        if (it != g_irqs.end())
            for (size_t i = 0; i < it->second->actions.size(); i++)
                if (it->second->actions[i].dev == dev_id) {
                    d = it->second;
                    name = d->actions[i].name;
                    thread = d->actions[i].thread;
                    // Removal comes first, so no new delivery picks up the handler; then running
                    // ones are waited for, and last the idle thread is stopped. Another order
                    // would let the handler start after the wait.
                    d->actions.erase(d->actions.begin() + (long)i);
                    if (d->actions.empty())
                        d->pending = false;
                    break;
                }
    }
    if (!d) {
        simk::report_bug("Trying to free already-free IRQ");
        return nullptr;
    }
    // A handler already running may still use what its driver frees next.
    wait_handlers(d);
    if (thread)
        irq_thread_stop(thread.get());
    return name;
}
void synchronize_irq(unsigned int irq)
{
    might_sleep();
    irq_desc *d;
    {
        std::lock_guard<std::mutex> g(g_irq_lock);
        auto it = g_irqs.find(irq);
        if (it == g_irqs.end())
            return;
        d = it->second;
    }
    wait_handlers(d);
}
void disable_irq_nosync(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_irq_lock);
    // Does not wait, so a handler may use it on its own line. Calls nest, and each needs its own
    // enable_irq.
    desc_locked(irq)->depth++;
}
void disable_irq(unsigned int irq)
{
    // Disabling comes first; otherwise a new delivery could start right after the wait and still
    // be running on return.
    disable_irq_nosync(irq);
    synchronize_irq(irq);
}
void enable_irq(unsigned int irq)
{
    irq_desc *d;
    {
        std::lock_guard<std::mutex> g(g_irq_lock);
        d = desc_locked(irq);
        if (d->depth == 0) {
            simk::report_bug("Unbalanced enable for IRQ");
            return;
        }
        // After two disables the first enable just lowers the depth. On the last one, a held-back
        // interrupt is delivered if the line has handlers and no oneshot thread masks it.
        if (--d->depth > 0 || !resend_due_locked(d))
            return;
    }
    tasklet_schedule(&d->resend);
}
int sim_irq_affinity(unsigned int irq)
{
    // The lowest CPU of the hint the driver set, -1 for none.
    const struct cpumask *m = sim_irq_affinity_hint(irq);
    if (!m)
        return -1;
    unsigned int cpu = cpumask_first(m);
    // An empty mask gives a number of at least NR_CPUS, which is reported as -1 like a missing
    // hint.
    return cpu < NR_CPUS ? (int)cpu : -1;
}
int sim_irq_disable_depth(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_irq_lock);
    auto it = g_irqs.find(irq);
    return it == g_irqs.end() ? 0 : it->second->depth;
}
int sim_irq_action_count(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_irq_lock);
    auto it = g_irqs.find(irq);
    return it == g_irqs.end() ? 0 : (int)it->second->actions.size();
}
bool __sim_irq_has_action(unsigned int irq)
{
    std::lock_guard<std::mutex> g(g_irq_lock);
    auto it = g_irqs.find(irq);
    return it != g_irqs.end() && !it->second->actions.empty();
}

int sim_irq_raise(unsigned int irq)
{
    irq_desc *d;
    {
        std::lock_guard<std::mutex> g(g_irq_lock);
        auto it = g_irqs.find(irq);
        if (it == g_irqs.end() || it->second->actions.empty())
            return -ENOENT;
        d = it->second;
    }
    // Returns how many handlers took the interrupt, or 0 when it was held back. deliver looks at
    // the actions again, because they may have been freed since the lock was released.
    return deliver(d);
}
int sim_irq_set_line(unsigned int irq, bool asserted)
{
    irq_desc *d;
    {
        std::lock_guard<std::mutex> g(g_irq_lock);
        d = desc_locked(irq);
        // Recorded even when nothing is delivered, because resend_due_locked reads it once the
        // line is enabled or unmasked. Releasing the line calls no handler, and asserting it makes
        // one delivery attempt.
        d->level = asserted;
        if (!asserted || d->actions.empty())
            return 0;
    }
    return deliver(d);
}

// ---------------------------------------------------------------- reset
void simk::dev_reset()
{
    std::lock_guard<std::recursive_mutex> g(g_dev_lock);
    // PCI and SPI give up their devices first, while the lists and directories below still exist.
    simk::pci_reset();
    simk::spi_reset();
    // Devices go before the ACPI companions and nodes, because they point into both and pdev_free
    // looks at those pointers to decide who owns the name.
    for (auto *pdev : g_pdevs)
        pdev_free(pdev);
    g_pdevs.clear();
    g_pdrvs.clear();
    for (auto *a : g_acpi)
        delete a;
    g_acpi.clear();
    for (auto *n : g_of_nodes)
        free_node(n);
    g_of_nodes.clear();
    g_of_root = nullptr;
    g_of_last_phandle = 0;
    g_created.clear();
    kobject_put(g_class_kobj);
    g_class_kobj = nullptr;
    // The platform directory is inside the devices directory, so it is let go first.
    kobject_put(g_platform_kobj);
    g_platform_kobj = nullptr;
    kobject_put(g_devices_kobj);
    g_devices_kobj = nullptr;
    {
        // Threads of lines a test left requested stop before their lines go.
        std::vector<std::shared_ptr<irq_thread>> threads;
        {
            std::lock_guard<std::mutex> gi(g_irq_lock);
            for (auto &kv : g_irqs)
                for (auto &a : kv.second->actions)
                    if (a.thread)
                        threads.push_back(a.thread);
        }
        // The threads are stopped without g_irq_lock, which they take to finish a run, and before
        // the descriptors they point to are deleted.
        for (auto &t : threads)
            irq_thread_stop(t.get());
        std::lock_guard<std::mutex> gi(g_irq_lock);
        for (auto &kv : g_irqs)
            delete kv.second;
        g_irqs.clear();
    }
    std::lock_guard<std::mutex> gm(g_map_lock);
    g_maps.clear();
    // Without this a thread could still use its cached mapping and reach a bank that sim_reset is
    // about to destroy.
    map_changed_locked();
}
// Clears more than the tree: interrupt lines, register mappings, PCI and SPI devices and the
// driver list go with it.
void sim_of_clear(void) { simk::dev_reset(); }

void sim_reset(void)
{
    simk::sp_reset();  // share-pool aliases left are reported while their processes exist
    simk::mm_reset();  // mappings close while their drivers are still loaded
    simk::module_reset();
    simk::iommu_reset();  // after the modules freed their own domains
    simk::pm_reset();
    simk::lockdep_reset();
    simk::rcu_reset();
    simk::notify_reset();
    simk::irqext_reset();
    simk::time_reset();
    simk::work_reset();
    // Comes after the modules, whose exit code may still unregister drivers and free interrupts
    // that this call would have taken away.
    simk::dev_reset();
    simk::pinctrl_reset();
    simk::gpio_reset();
    simk::umh_reset();
    simk::dmabuf_reset();
    simk::dma_reset();
    simk::fs_reset();
    simk::task_reset();
    simk::profile_reset();
    simk::mem_reset();
    simk::user_reset();
    simk::pmem_reset();
    simk::numa_reset();
    sim_set_online_cpus(0);
    sim_printk_clear();
    // The simulated hardware goes after the layers above it, since mappings and devices hold
    // pointers to banks until dev_reset has run.
    hw_pci_destroy_all();
    hw_regbank_destroy_all();
    hw_spi_bus_destroy_all();
    simk::random_reset();  // a layer device: registered again on the emptied file system
    simk::cgroup_proc_register();
}
