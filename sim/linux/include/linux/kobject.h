#pragma once
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/atomic.h>
#include <linux/sysfs.h>

struct kset;
struct sim_sysfs_dir;
struct kobject;
struct kobj_type {
    void (*release)(struct kobject *kobj);
    const struct sysfs_ops *sysfs_ops;
    const struct attribute_group **default_groups;
};
struct kobject {
    const char *name;
    struct kobject *parent;
    struct kset *kset;
    const struct kobj_type *ktype;
    atomic_t refcount;
    struct sim_sysfs_dir *sd;  // the sysfs directory, null until added
    unsigned int state_initialized : 1;
    unsigned int state_in_sysfs : 1;
};
struct kobj_attribute {
    struct attribute attr;
    ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
    ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr, const char *buf, size_t count);
};
extern const struct sysfs_ops kobj_sysfs_ops;
extern struct kobject *kernel_kobj;

// Creates a directory object below parent (null: the sysfs root).
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
void kobject_init(struct kobject *kobj, const struct kobj_type *ktype);
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
int kobject_init_and_add(struct kobject *kobj, const struct kobj_type *ktype, struct kobject *parent,
                         const char *fmt, ...) __printf(4, 5);
struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
void kobject_del(struct kobject *kobj);
static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }
int kobject_uevent(struct kobject *kobj, int action);
#define KOBJ_ADD 0
#define KOBJ_REMOVE 1
#define KOBJ_CHANGE 2
