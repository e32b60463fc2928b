/*
 * Declares the mount record, which ties a root dentry and superblock to its MNT_ flag bits.
 */
#pragma once
#include <linux/types.h>

#define MNT_NOSUID 0x01
#define MNT_NODEV 0x02
#define MNT_NOEXEC 0x04
#define MNT_READONLY 0x40

struct dentry;
struct super_block;
struct vfsmount {
    struct dentry *mnt_root;
    struct super_block *mnt_sb;
    int mnt_flags;
};
bool __mnt_is_readonly(struct vfsmount *mnt);
struct mnt_namespace;
