// The proc switches and statistics of the accounted allocators.
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/uaccess.h>

#include "ka_internal.h"
#include "ka_memory_mng.h"

#define KA_PROC_DIR "ka"
// One digit and a newline, as written by echo.
#define KA_WRITE_LEN 2

static struct proc_dir_entry *s_ka_proc_dir;

static int ka_mem_stats_show(struct seq_file *m, void *v)
{
    (void)v;
    // Read once per pass, so a switch flipped while the text is being built cannot give size lines
    // to some modules and not to others.
    bool record = ka_is_enable_mem_record();
    for (u32 id = 0; id < KA_MODULE_MAX; id++) {
        struct ka_module_mem_stats *st = &g_ka_mem_mng.mods[id];
        u64 alloc_times = (u64)atomic64_read(&st->alloc_times);
        // The allocation count alone decides: a module that has seen only frees, such as a null
        // free, gets no line.
        if (alloc_times != 0)
            seq_printf(m, "Ka_mem_alloc_times_stats. (module_name=%s; cur_alloc_times=%lu; cur_free_times=%lu)\n",
                       module_str[id], (unsigned long)alloc_times, (unsigned long)atomic64_read(&st->free_times));
        if (!record)
            continue;
        for (u32 sub = 0; sub < KA_SUB_MODULE_MAX; sub++) {
            // The peak is tested rather than the current size, so a slot whose blocks have all
            // been freed still prints, with cur_size=0 beside its old peak.
            u64 peak = (u64)atomic64_read(&st->peak_size[sub]);
            if (peak != 0)
                seq_printf(m, "Ka_mem_alloc_size_stats(bytes). (module_name=%s; sub_module_type=%u; cur_size=%lu; "
                              "peak_size=%lu)\n",
                           module_str[id], sub, (unsigned long)atomic64_read(&st->cur_size[sub]), (unsigned long)peak);
        }
    }
    return 0;
}

static int ka_mem_stats_open(struct inode *inode, struct file *file)
{
    (void)inode;
    return single_open(file, ka_mem_stats_show, NULL);
}

static int ka_enable_mem_record_show(struct seq_file *m, void *v)
{
    (void)v;
    seq_printf(m, "%d\n", ka_is_enable_mem_record() ? 1 : 0);
    return 0;
}

static int ka_enable_mem_record_open(struct inode *inode, struct file *file)
{
    (void)inode;
    return single_open(file, ka_enable_mem_record_show, NULL);
}

static ssize_t ka_enable_record_ops_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    char kbuf[KA_WRITE_LEN] = {0};
    int value;
    (void)file;

    // The whole value has to arrive in one write at offset 0: "1" and "1\n\n" both fail on the
    // length.
    if (buf == NULL || pos == NULL || count != KA_WRITE_LEN || *pos != 0)
        return -EINVAL;
    if (copy_from_user(kbuf, buf, KA_WRITE_LEN) != 0)
        return -ENOMEM;
    // Overwrites the newline, so "1\n" is parsed as "1" and "x\n" fails in kstrtoint.
    kbuf[KA_WRITE_LEN - 1] = '\0';
    if (kstrtoint(kbuf, 10, &value) != 0)
        return -EFAULT;
    // 0 switches recording off, 1 to 9 switch it on. Writing 1 while it is already on still resets
    // the recorded sizes.
    ka_mem_record_status_reset(value != 0 ? 1 : 0);
    return KA_WRITE_LEN;
}

static const struct proc_ops s_ka_mem_stats_ops = {
    .proc_open = ka_mem_stats_open,
    .proc_read = seq_read,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

static const struct proc_ops s_ka_enable_record_ops = {
    .proc_open = ka_enable_mem_record_open,
    .proc_read = seq_read,
    .proc_write = ka_enable_record_ops_write,
    .proc_lseek = seq_lseek,
    .proc_release = single_release,
};

int ka_proc_fs_init(void)
{
    s_ka_proc_dir = proc_mkdir(KA_PROC_DIR, NULL);
    if (s_ka_proc_dir == NULL)
        return -ENOMEM;
    // Mode 0444 has no write bit even for the switch, so opening it for writing takes a task that
    // may override file permissions.
    if (proc_create("ka_enable_mem_record", 0444, s_ka_proc_dir, &s_ka_enable_record_ops) == NULL ||
        proc_create("ka_mem_stats", 0444, s_ka_proc_dir, &s_ka_mem_stats_ops) == NULL) {
        // Removes the directory with whatever was created in it. Clearing the pointer turns a
        // later ka_proc_fs_uninit into a no-op.
        proc_remove(s_ka_proc_dir);
        s_ka_proc_dir = NULL;
        return -ENOMEM;
    }
    return 0;
}

void ka_proc_fs_uninit(void)
{
    if (s_ka_proc_dir != NULL) {
        proc_remove(s_ka_proc_dir);
        s_ka_proc_dir = NULL;
    }
}
