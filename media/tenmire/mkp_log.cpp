// The media log gate: one level per module id, set through the proc entry
// "logmpp", and the "logmpp" device with its byte ring.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/sched.h>
#include <linux/string.h>

#include "tenmire_internal.h"

#define LOG_CMD_MAX 32
#define LOG_DEV_MINOR 12
#define LOG_STATE_OPENED 1
#define LOG_STATE_READING 2
#define LOG_STATE_CLOSED 4

static int g_log_level[QM_MOD_ID_MAX] = {
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
};
static u32 g_module_debug_log_level;
static u32 g_wait_data = 1;
static u32 g_state;

struct log_ring {
    u32 size;
    char *buf;
    u32 read_pos;
    u32 write_pos;
    u32 end_pos;
    osal_spinlock_t lock;
    osal_wait_t wait;
};
static struct log_ring g_log_buf;
static osal_dev_t *g_log_dev;
static osal_proc_entry_t *g_log_proc;

int qm_chk_log_level(int level, int mod_id)
{
    if (mod_id < 0 || mod_id >= QM_MOD_ID_MAX)
        return 0;
    return __atomic_load_n(&g_log_level[mod_id], __ATOMIC_RELAXED) >= level ? 1 : 0;
}
EXPORT_SYMBOL(qm_chk_log_level);

int qm_chk_debug_log_level(int a, int b)
{
    u32 bit = (u32)a + (u32)b;
    if (bit > 31)
        return 0;
    return (__atomic_load_n(&g_module_debug_log_level, __ATOMIC_RELAXED) >> bit) & 1;
}
EXPORT_SYMBOL(qm_chk_debug_log_level);

static void set_level(int mod_id, int level) { __atomic_store_n(&g_log_level[mod_id], level, __ATOMIC_RELAXED); }

void qm_seq_heading(void *seq, const char *title)
{
    char line[92];
    size_t n = strlen(title);
    memcpy(line, title, n);
    memset(line + n, '-', 91 - n);
    line[91] = '\0';
    osal_seq_printf(seq, "%s\n", line);
}

static int log_proc_show(osal_proc_entry_t *entry)
{
    void *s = entry->seqfile;
    qm_seq_heading(s, "-----LOG BUFFER STATE");
    osal_seq_printf(s, "MaxLen  ReadPos WritePos ButtPos\n");
    osal_seq_printf(s, "%3d(KB) %7d %8d %7d\n", (int)(g_log_buf.size / 1024), (int)g_log_buf.read_pos,
                    (int)g_log_buf.write_pos, (int)g_log_buf.end_pos);
    osal_seq_printf(s, "\n");
    qm_seq_heading(s, "-----CURRENT LOG LEVEL");
    osal_seq_printf(s, "-1:null, 0:emerg, 1:alert, 2:critical, 3:error(default), 4:warning, 5:notice 6:info, "
                       "7:debug\n");
    for (u32 id = 0; id < QM_MOD_ID_MAX; id++) {
        const char *name = cmpi_get_module_name(id);
        if (name)
            osal_seq_printf(s, "%s\t:  %d\n", name, g_log_level[id]);
    }
    osal_seq_printf(s, "%s:  %u\n", "ctrl_log", g_module_debug_log_level);
    return 0;
}

// Base-10 value with an optional sign, up to the first non-digit; saturates
// instead of overflowing.
static int parse_level(const char *s)
{
    bool neg = false;
    if (*s == '-' || *s == '+')
        neg = *s++ == '-';
    long long v = 0;
    while (*s >= '0' && *s <= '9') {
        if (v < 0x80000000ll)
            v = v * 10 + (*s - '0');
        s++;
    }
    if (neg)
        v = -v;
    if (v > 0x7FFFFFFFll)
        v = 0x7FFFFFFFll;
    if (v < -0x80000000ll)
        v = -0x80000000ll;
    return (int)v;
}

static int find_module_by_name(const char *key)
{
    for (u32 id = 0; id < QM_MOD_ID_MAX; id++) {
        const char *name = cmpi_get_module_name(id);
        if (name && strcmp(name, key) == 0)
            return (int)id;
    }
    return -1;
}

static int log_proc_write(osal_proc_entry_t *entry, const char *ubuf, int count, long long *ppos)
{
    if (!entry || !ubuf || !ppos || count <= 0 || *ppos >= LOG_CMD_MAX)
        return -1;
    int n = count < LOG_CMD_MAX ? count : LOG_CMD_MAX;
    char raw[LOG_CMD_MAX + 1];
    if (osal_copy_from_user(raw, ubuf, (unsigned long)n) != 0)
        return -1;
    // The text ends after the copied bytes (at most 31 of them), so a
    // command without a trailing newline keeps its last character.
    raw[n < LOG_CMD_MAX ? n : LOG_CMD_MAX - 1] = '\0';

    char cmd[LOG_CMD_MAX];
    int len = 0;
    for (int i = 0; raw[i] != '\0' && raw[i] != '\n' && len < LOG_CMD_MAX - 1; i++) {
        if (raw[i] == ' ' || raw[i] == '\t')
            continue;
        cmd[len++] = raw[i];
    }
    cmd[len] = '\0';

    char *eq = strchr(cmd, '=');
    if (!eq)
        return n;
    *eq = '\0';
    const char *key = cmd;
    const char *value = eq + 1;
    int level = parse_level(value);

    if (strcmp(key, "wait") == 0) {
        __atomic_store_n(&g_wait_data, level != 0 ? 1u : 0u, __ATOMIC_RELAXED);
        if (level == 0)
            osal_wakeup(&g_log_buf.wait);
        return n;
    }
    if (level == 0 && value[0] != '0') {
        printk("invalid value!\n");
        return n;
    }
    if (strcmp(key, "ctrl_log") == 0) {
        __atomic_store_n(&g_module_debug_log_level, (u32)level, __ATOMIC_RELAXED);
        return n;
    }
    if (level > 7) {
        printk("level: %d illegal!\n", level);
        return n;
    }
    if (strcmp(key, "all") == 0) {
        for (int id = 0; id < QM_MOD_ID_MAX; id++)
            set_level(id, level);
        return n;
    }
    int id = find_module_by_name(key);
    if (id < 0) {
        printk("%s not found in array!\n", key);
        return n;
    }
    set_level(id, level);
    int sys_level = g_log_level[QM_ID_SYS];
    osal_set_print_alloc_mem_info(sys_level > 5 ? 1 : 0, sys_level);
    return n;
}

static int log_open(void **private_data)
{
    (void)private_data;
    g_state = LOG_STATE_OPENED;
    return 0;
}

static int log_has_data(const void *param)
{
    (void)param;
    return g_log_buf.read_pos != g_log_buf.write_pos || __atomic_load_n(&g_state, __ATOMIC_RELAXED) == LOG_STATE_CLOSED ||
           __atomic_load_n(&g_wait_data, __ATOMIC_RELAXED) != 1;
}

static int log_read(char *ubuf, int size, long *offset, void *private_data)
{
    (void)private_data;
    if (!ubuf || !offset)
        return -1;
    __atomic_store_n(&g_state, LOG_STATE_READING, __ATOMIC_RELAXED);
    while (!log_has_data(NULL)) {
        int ret = osal_wait_timeout_interruptible(&g_log_buf.wait, log_has_data, NULL, 100);
        if (ret < 0)
            return ret;
    }
    int copied = 0;
    unsigned long flags = 0;
    while (copied < size) {
        osal_spin_lock_irqsave(&g_log_buf.lock, &flags);
        if (g_log_buf.read_pos == g_log_buf.write_pos) {
            osal_spin_unlock_irqrestore(&g_log_buf.lock, &flags);
            break;
        }
        char c = g_log_buf.buf[g_log_buf.read_pos];
        osal_spin_unlock_irqrestore(&g_log_buf.lock, &flags);
        if (osal_copy_to_user(ubuf + copied, &c, 1) != 0)
            break;
        osal_spin_lock_irqsave(&g_log_buf.lock, &flags);
        g_log_buf.read_pos++;
        if (g_log_buf.read_pos >= g_log_buf.end_pos)
            g_log_buf.read_pos = 0;
        osal_spin_unlock_irqrestore(&g_log_buf.lock, &flags);
        copied++;
        cond_resched();
    }
    return copied;
}

static int log_release(void *private_data)
{
    (void)private_data;
    __atomic_store_n(&g_state, LOG_STATE_CLOSED, __ATOMIC_RELAXED);
    __atomic_store_n(&g_wait_data, 1u, __ATOMIC_RELAXED);
    osal_wakeup(&g_log_buf.wait);
    return 0;
}

static osal_fileops_t g_log_fops = {
    .open = log_open,
    .read = log_read,
    .release = log_release,
};

int cmpi_log_init(u32 size_kb)
{
    u32 size = (size_kb >= 2 && size_kb <= 128) ? size_kb * 1024 : 64 * 1024;
    g_log_dev = osal_createdev("logmpp");
    if (!g_log_dev) {
        printk("log createdev failed!\n");
        return -1;
    }
    g_log_dev->minor = LOG_DEV_MINOR;
    g_log_dev->fops = &g_log_fops;
    if (osal_registerdevice(g_log_dev) != 0) {
        printk("log register device failed!\n");
        goto destroy_dev;
    }
    g_log_proc = osal_create_proc_entry("logmpp", NULL);
    if (!g_log_proc)
        goto deregister;
    g_log_proc->read = log_proc_show;
    g_log_proc->write = log_proc_write;
    if (osal_spin_lock_init(&g_log_buf.lock) != 0) {
        printk("spinlock init failed!\n");
        goto remove_proc;
    }
    if (osal_wait_init(&g_log_buf.wait) != 0) {
        printk("wait init failed!\n");
        goto destroy_lock;
    }
    g_log_buf.buf = (char *)osal_vmalloc(size);
    if (!g_log_buf.buf) {
        printk("log buffer %d_b malloc faild.\n", (int)size);
        goto destroy_wait;
    }
    g_log_buf.size = size;
    g_log_buf.end_pos = size;
    g_log_buf.read_pos = 0;
    g_log_buf.write_pos = 0;
    return 0;

destroy_wait:
    osal_wait_destroy(&g_log_buf.wait);
destroy_lock:
    osal_spin_lock_destroy(&g_log_buf.lock);
remove_proc:
    osal_remove_proc_entry("logmpp", NULL);
    g_log_proc = NULL;
deregister:
    osal_deregisterdevice(g_log_dev);
destroy_dev:
    osal_destroydev(g_log_dev);
    g_log_dev = NULL;
    return -1;
}

void cmpi_log_exit(void)
{
    osal_vfree(g_log_buf.buf);
    g_log_buf.buf = NULL;
    g_log_buf.size = 0;
    g_log_buf.end_pos = 0;
    g_log_buf.read_pos = 0;
    g_log_buf.write_pos = 0;
    osal_wait_destroy(&g_log_buf.wait);
    osal_spin_lock_destroy(&g_log_buf.lock);
    osal_remove_proc_entry("logmpp", NULL);
    g_log_proc = NULL;
    osal_deregisterdevice(g_log_dev);
    osal_destroydev(g_log_dev);
    g_log_dev = NULL;
}
