// Service whitelist, the image signature setting and the CPU queries.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/string.h>

#include "user_cfg_internal.h"

#define WL_TAG "whitelist"
#define WL_LOG(lvl, fmt, ...)                                                                              \
    printk(lvl "[torvel] [%s] [%s %d] <%s:%d:%d> " fmt "\n", WL_TAG, __func__, __LINE__, current->comm, \
           current->tgid, current->pid, ##__VA_ARGS__)
#define wl_err(fmt, ...) WL_LOG(KERN_ERR, "[ERROR] " fmt, ##__VA_ARGS__)

#define WL_MAX_NAMES 50U
#define WL_PATH_LEN 4096U
#define UC_DEV_NUM_SYMBOL "torvel_ctl_get_dev_num"
#define UC_CPUSET_READ_MAX 63

struct whitelist_entry {
    const char *path;
    const char *account;
    u32 uid;
};

static const struct whitelist_entry g_white_list[] = {
    {"/var/quastel", "KtoDmUser", 1101},
    {"/var/nostrel", "KtoLumUser", 1000},
    {"/var/harvelt", "KtoLumUser", 1000},
    {"/var/ovrapin", "KtoLumUser", 1000},
};

struct user_cfg_sign {
    u32 sign;
    struct mutex sign_mutex;
};
static struct user_cfg_sign g_sign_type;

static u32 g_cpu_nums_cfg[UC_MAX_DEV][USER_CFG_CPU_NUMBER_FIELDS];
static u8 g_cpu_nums_cfg_flg;
static u8 g_cpu_nums_logged;
// Serialises the one-time fill of the table and its readers.
static DEFINE_MUTEX(g_cpu_nums_lock);

// The executable of the calling user process; kernel threads (no mm of
// their own) have none.
static struct file *whitelist_get_exe(void)
{
    struct file *exe;

    if (current->mm == NULL) {
        wl_err("The active_mm parameter is NULL.");
        return NULL;
    }
    exe = get_task_exe_file(current);
    if (exe == NULL)
        wl_err("The exe_file parameter is NULL.");
    return exe;
}

static int whitelist_get_cur_process_name(char *name, size_t size)
{
    struct file *exe = whitelist_get_exe();
    const char *dname;

    if (exe == NULL)
        return -1;
    if (exe->f_path_dentry == NULL || exe->f_path_dentry->d_name == NULL) {
        wl_err("The exe_file f_path_dentry is NULL.");
        fput(exe);
        return -1;
    }
    dname = exe->f_path_dentry->d_name;
    strscpy(name, dname, size);
    fput(exe);
    return 0;
}

static int whitelist_check_process_name(const char **names, u32 count, char *name, size_t size)
{
    int ret = whitelist_get_cur_process_name(name, size);
    u32 i;

    if (ret != 0) {
        wl_err("The whitelist_get_cur_process_name failed. (ret=%d)", ret);
        goto fail;
    }
    for (i = 0; i < count; i++)
        if (strlen(names[i]) == strlen(name) && strcmp(names[i], name) == 0)
            return 0;
    wl_err("Process name not in whitelist.");
    ret = -1;
fail:
    wl_err("The whitelist_check_process_name failed. (ret=%d)", ret);
    return -1;
}

// The executable's path from the initial mount namespace's root, so that a
// program in another namespace cannot pass by placing a file at a listed path.
static int whitelist_get_current_path(char *buf, int len, char **path)
{
    struct file *exe = whitelist_get_exe();
    char *res;

    if (exe == NULL)
        return -1;
    res = d_absolute_path(&exe->f_path, buf, len);
    fput(exe);
    if (IS_ERR_OR_NULL(res)) {
        wl_err("The res is err or null. (errno=%ld)", PTR_ERR(res));
        return -1;
    }
    *path = res;
    return 0;
}

static int whitelist_match_uid_path(const char *name, const char *path)
{
    u32 uid = current_cred()->uid.val;
    size_t i;

    for (i = 0; i < ARRAY_SIZE(g_white_list); i++) {
        const char *base;
        if (g_white_list[i].uid != uid)
            continue;
        base = strrchr(g_white_list[i].path, '/');
        base = base != NULL ? base + 1 : g_white_list[i].path;
        if (strcmp(base, name) == 0 && strcmp(g_white_list[i].path, path) == 0)
            return 0;
    }
    wl_err("match fail. (proc name=\"%s\";path=\"%s\";uid=%u)", name, path, uid);
    return -ENXIO;
}

static int whitelist_check_process_info(void)
{
    char name[256];
    char *buf;
    char *path = NULL;
    int ret;

    ret = whitelist_get_cur_process_name(name, sizeof(name));
    if (ret != 0)
        goto fail;
    buf = (char *)uc_alloc(WL_PATH_LEN);
    if (buf == NULL) {
        wl_err("File path vmalloc failed.");
        ret = -1;
        goto fail;
    }
    ret = whitelist_get_current_path(buf, WL_PATH_LEN, &path);
    if (ret == 0)
        ret = whitelist_match_uid_path(name, path);
    uc_free(buf);
    if (ret == 0)
        return 0;
fail:
    wl_err("The whitelist_check_process_info failed. (ret=%d)", ret);
    return ret;
}

int whitelist_process_handler(const char **names, u32 count)
{
    char name[256];
    u32 i;

    if (names == NULL || count > WL_MAX_NAMES) {
        wl_err("List name para is incorrect. (name_num=%u)", count);
        return -1;
    }
    for (i = 0; i < count; i++) {
        if (names[i] == NULL) {
            wl_err("Input process name is NULL. (i=%u)", i);
            return -1;
        }
    }
    if (whitelist_check_process_name(names, count, name, sizeof(name)) != 0)
        return -1;
    return whitelist_check_process_info();
}
EXPORT_SYMBOL(whitelist_process_handler);

void devdrv_config_pss_cfg_init(u32 sign)
{
    mutex_init(&g_sign_type.sign_mutex);
    g_sign_type.sign = sign;
}

void devdrv_config_pss_cfg_uninit(void) {}

int devdrv_config_get_pss_cfg(u32 dev_id, u32 *sign)
{
    if (sign == NULL) {
        uc_err("The value of dev_id or sign is invalid. (dev_id=%u; sign_is_null=%d)", dev_id, 1);
        return -EINVAL;
    }
    mutex_lock(&g_sign_type.sign_mutex);
    *sign = g_sign_type.sign;
    mutex_unlock(&g_sign_type.sign_mutex);
    uc_notice("The sign details. (sign=%d)", (int)*sign);
    return 0;
}
EXPORT_SYMBOL(devdrv_config_get_pss_cfg);

int devdrv_config_set_pss_cfg(u32 dev_id, u32 sign)
{
    if (sign > 1) {
        uc_err("The value of dev_id or sign is invalid. (dev_id=%u; sign=%d)", dev_id, (int)sign);
        return -EINVAL;
    }
    mutex_lock(&g_sign_type.sign_mutex);
    g_sign_type.sign = sign;
    mutex_unlock(&g_sign_type.sign_mutex);
    return 0;
}
EXPORT_SYMBOL(devdrv_config_set_pss_cfg);

int devdrv_config_get_dev_num(u32 *dev_num)
{
    typedef int (*dev_num_fn)(u32 *);
    dev_num_fn fn = (dev_num_fn)__symbol_get(UC_DEV_NUM_SYMBOL);
    int ret;

    if (fn == NULL) {
        uc_err("The kallsyms_lookup_name function return NULL.");
        return -EINVAL;
    }
    ret = fn(dev_num);
    __symbol_put(UC_DEV_NUM_SYMBOL);
    if (ret != 0)
        uc_err("The get_dev_num_handle function fail. (ret=%d)", ret);
    return ret;
}

static int devdrv_config_get_cpu_cfg(u32 dev_id, u8 *buf, u32 size)
{
    char name[USER_CFG_NAME_LEN] = "cpu_num_cfg";
    u32 len = size;
    int index;
    int ret;

    if ((dev_id != 0 && dev_id != 1) || buf == NULL) {
        uc_err("Input parameter is incorrect. (device_id=%u)", dev_id);
        return -EINVAL;
    }
    index = devdrv_get_config_index_by_name(name);
    if (index < -1) {
        uc_err("The devdrv_get_config_index_by_name failed. (ret=%d)", index);
        return index;
    }
    devdrv_config_mutex_lock(dev_id);
    ret = devdrv_get_user_config_core(dev_id, (u32)index, buf, &len);
    devdrv_config_mutex_unlock(dev_id);
    if (ret != 0)
        uc_err("Devdrv get static item failed. (cfg_index=%d; ret=%d)", index, ret);
    return ret;
}

int dev_user_cfg_get_cpu_cfg(u32 dev_id, u32 *cpu_cfg, u32 size)
{
    u8 buf[16] = {0};
    int ret;

    if (size != 12) {
        uc_err("Input data size out of range. (size=%u)", size);
        return -EINVAL;
    }
    if (cpu_cfg == NULL)
        return -EINVAL;
    ret = devdrv_config_get_cpu_cfg(dev_id, buf, sizeof(buf));
    if (ret != 0) {
        uc_err("Call devdrv_config_get_cpu_cfg function fail. (device_id=%u; ret=%d)", dev_id, ret);
        return ret;
    }
    cpu_cfg[0] = buf[0];
    cpu_cfg[1] = buf[1];
    cpu_cfg[2] = buf[2];
    return 0;
}
EXPORT_SYMBOL(dev_user_cfg_get_cpu_cfg);

static int dev_user_cfg_get_cpu_num(u32 dev_id, const char *file, u32 *count)
{
    char buf[UC_CPUSET_READ_MAX + 1];
    struct file *fp;
    loff_t pos = 0;
    ssize_t n;
    char *p;
    char *elem;
    u32 i;

    *count = 0;
    fp = filp_open(file, O_RDONLY, 0);
    if (IS_ERR_OR_NULL(fp)) {
        uc_info("Opening file is abnormal. (dev_id=%u; cpu_type=\"%s\", errno=%ld.)", dev_id, file, PTR_ERR(fp));
        return -EINVAL;
    }
    n = kernel_read(fp, buf, UC_CPUSET_READ_MAX, &pos);
    filp_close(fp, NULL);
    if (n == 1) {
        uc_info("Reading file is abnormal. (dev_id=%u; cpu_type=\"%s\"; read_len=%d)", dev_id, file, (int)n);
        return 0;
    }
    if (n <= 0) {
        uc_err("File read failed. (dev_id=%u; cpu_type=\"%s\"; read_len=%d)", dev_id, file, (int)n);
        return -EINVAL;
    }
    // Only a trailing newline is dropped: a list without one keeps its last digit.
    buf[n] = '\0';
    if (buf[n - 1] == '\n')
        buf[n - 1] = '\0';
    uc_info("File read success. (dev_id=%u; cpu_group=\"%s\"; read_len=%d; buf=%s)", dev_id, file, (int)n, buf);
    p = buf;
    elem = p;
    for (i = 0; i < dev_id; i++) {
        elem = strchr(elem, ',');
        if (elem == NULL)
            break;
        elem++;
    }
    if (elem == NULL || *elem == '\0' || *elem == ',') {
        uc_err("String parse failed. (dev_id=%u; buf=\"%s\")", dev_id, buf);
        return 0;
    }
    {
        char *end = NULL;
        unsigned long a = simple_strtoul(elem, &end, 0);
        if (end != NULL && *end == '-') {
            unsigned long b = simple_strtoul(end + 1, NULL, 0);
            *count = b >= a ? (u32)(b - a + 1) : 0;
        } else {
            *count = 1;
        }
    }
    return 0;
}

static int dev_user_cfg_init_cpu_info(u32 dev_num)
{
    static const struct {
        const char *path;
        u32 field;
        const char *what;
    } groups[] = {
        {"/sys/fs/cgroup/cpuset/CtrlCPU/cpuset.cpus", 0, "Ctrl"},
        {"/sys/fs/cgroup/cpuset/DataCPU/cpuset.cpus", 2, "Data"},
        {"/sys/fs/cgroup/cpuset/AICPU/cpuset.cpus", 4, "AI"},
    };
    u32 d;
    size_t g;
    int ret;

    for (d = 0; d < dev_num && d < UC_MAX_DEV; d++) {
        uc_info("Get cpu information from cgroup config. (dev_id=%u)", d);
        for (g = 0; g < ARRAY_SIZE(groups); g++) {
            u32 n = 0;
            ret = dev_user_cfg_get_cpu_num(d, groups[g].path, &n);
            if (ret != 0) {
                uc_err("%s cpu information got failed. (dev_id=%u; ret=%d)", groups[g].what, d, ret);
                return ret;
            }
            g_cpu_nums_cfg[d][groups[g].field] = n;
            g_cpu_nums_cfg[d][groups[g].field + 1] = 1;
            uc_info("Get the cpu_num. (dev_id=%u; cpu_num=%d)", d, (int)n);
        }
    }
    g_cpu_nums_cfg_flg = 1;
    return 0;
}

int dev_user_cfg_get_cpu_number(u32 dev_id, u32 *cpu_nums)
{
    u32 dev_num = 0;
    u32 *e;
    int ret;

    if (cpu_nums == NULL) {
        uc_err("The cpu_nums_cfg is NULL.");
        return -EINVAL;
    }
    ret = devdrv_config_get_dev_num(&dev_num);
    if (ret != 0 || dev_id >= dev_num || dev_id >= UC_MAX_DEV) {
        uc_err("Get device number Failed or invalid parameter. (ret=%d; dev_id=%d; dev_num=%d)", ret, (int)dev_id,
               (int)dev_num);
        return ret != 0 ? ret : -EINVAL;
    }
    mutex_lock(&g_cpu_nums_lock);
    if (!g_cpu_nums_cfg_flg) {
        ret = dev_user_cfg_init_cpu_info(dev_num);
        if (ret != 0) {
            mutex_unlock(&g_cpu_nums_lock);
            uc_err("Failed to invoke the dev_user_cfg_init_cpu_info. (ret=%d)", ret);
            return ret;
        }
    }
    e = g_cpu_nums_cfg[dev_id];
    memcpy(cpu_nums, e, sizeof(g_cpu_nums_cfg[0]));
    if (!g_cpu_nums_logged) {
        g_cpu_nums_logged = 1;
        uc_info("Cpus number config. (ccpu_num=%u; ccpu_os_sched=%u)", e[0], e[1]);
        uc_info("Cpus number config. (dcpu_num=%u; dcpu_os_sched=%u)", e[2], e[3]);
        uc_info("Cpus number config. (aicpu_num=%u; aicpu_os_sched=%u)", e[4], e[5]);
        uc_info("Cpus number config. (tscpu_num=%u; tscpu_os_sched=%u)", e[6], e[7]);
    }
    mutex_unlock(&g_cpu_nums_lock);
    return 0;
}
EXPORT_SYMBOL(dev_user_cfg_get_cpu_number);

void devdrv_config_reset_cpu_info(void)
{
    memset(g_cpu_nums_cfg, 0, sizeof(g_cpu_nums_cfg));
    g_cpu_nums_cfg_flg = 0;
    g_cpu_nums_logged = 0;
}
