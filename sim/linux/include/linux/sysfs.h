/*
 * Describes the attributes a kobject exposes as files, with macros that build attribute tables and
 * functions that add or remove them singly or in groups.
 */
#pragma once
#include <linux/kernel.h>

struct kobject;
struct attribute {
    const char *name;
    umode_t mode;
};
struct bin_attribute;
struct attribute_group {
    const char *name;
    umode_t (*is_visible)(struct kobject *, struct attribute *, int);
    struct attribute **attrs;
    struct bin_attribute **bin_attrs;
};
struct sysfs_ops {
    ssize_t (*show)(struct kobject *, struct attribute *, char *);
    ssize_t (*store)(struct kobject *, struct attribute *, const char *, size_t);
};
/* The inner braces fill a leading struct attribute, so the initialized type must hold attribute,
   show and store in that order. */
#define __ATTR(_name, _mode, _show, _store) { { #_name, (umode_t)(_mode) }, _show, _store }
/* __ATTR_RO(speed) gives the name "speed", mode 0444 and speed_show, which must already be
   declared. */
#define __ATTR_RO(_name) __ATTR(_name, 0444, _name##_show, NULL)
#define __ATTR_WO(_name) __ATTR(_name, 0200, NULL, _name##_store)
#define __ATTR_RW(_name) __ATTR(_name, 0644, _name##_show, _name##_store)
#define __ATTR_NULL { { NULL, 0 }, NULL, NULL }
/* ATTRIBUTE_GROUPS(foo) needs an array foo_attrs and defines foo_group and the null-terminated
   foo_groups. The initializer is positional, so it depends on the field order of attribute_group. */
#define ATTRIBUTE_GROUPS(_name)                                           \
    static const struct attribute_group _name##_group = { NULL, NULL, _name##_attrs, NULL }; \
    static const struct attribute_group *_name##_groups[] = { &_name##_group, NULL }

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_create_file(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr);
int sysfs_emit(char *buf, const char *fmt, ...) __printf(2, 3);
int sysfs_emit_at(char *buf, int at, const char *fmt, ...) __printf(3, 4);
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);
