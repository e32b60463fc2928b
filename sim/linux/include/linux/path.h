/*
 * Pairs a mount with a dentry, reference-counted through path_get and path_put.
 */
#pragma once
#include <linux/mount.h>

struct path {
    struct vfsmount *mnt;
    struct dentry *dentry;
};
void path_get(const struct path *path);
void path_put(const struct path *path);
