// The administrator's event configuration ("0x<code> <severity>" lines)
// into the framework's event table, and the device-up and device-down
// announcements of a registered device.
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/sort.h>
#include <linux/string.h>
#include <linux/vmalloc.h>

#include <grottel.h>
#include <helvast.h>
#include <helvast_scanf.h>

#include "../cadwenor/gornesh/torvelk3/devdrv_log.h"
#include "../cadwenor/gornesh/torvelk3/devdrv_manager.h"
#include "dms_event_config.h"

// Event codes are unsigned: 0x1 sorts before 0x90000000 (a signed
// difference would order them the other way round).
static int cmp(const void *a, const void *b)
{
    u32 x = ((const struct dms_event_config_entry *)a)->event_code;
    u32 y = ((const struct dms_event_config_entry *)b)->event_code;

    return x < y ? -1 : (x > y ? 1 : 0);
}

void dms_event_config_sort(void)
{
    u32 n = g_event_configs.config_cnt;

    if (n > DMS_EVENT_CONFIG_MAX)
        n = DMS_EVENT_CONFIG_MAX;
    sort(g_event_configs.event_configs, n, sizeof(g_event_configs.event_configs[0]), cmp, NULL);
}

static int get_file_size(u64 *size)
{
    struct file *fp;

    fp = filp_open(DMS_EVENT_CONFIG_FILE, O_RDONLY, 0);
    if (IS_ERR(fp))
        return (int)PTR_ERR(fp);
    *size = (u64)i_size_read(file_inode(fp));
    filp_close(fp, NULL);
    return 0;
}

static int read_file_to_buf(u64 size, char *buf)
{
    struct file *fp;
    loff_t pos = 0;
    ssize_t n;

    fp = filp_open(DMS_EVENT_CONFIG_FILE, O_RDONLY, 0);
    if (IS_ERR(fp)) {
        dms_err("unable to open (file: %s, errno = %ld)\n", DMS_EVENT_CONFIG_FILE, PTR_ERR(fp));
        return -EIO;
    }
    n = kernel_read(fp, buf, size, &pos);
    filp_close(fp, NULL);
    if (n < 0 || (u64)n != size) {
        dms_err("read file not success. (read bytes=%lu, file_size=%lu)\n", (unsigned long)(n < 0 ? 0 : n),
                (unsigned long)size);
        return -EIO;
    }
    return 0;
}

static bool dms_event_config_verify(u32 code, u32 severity, const struct dms_event_config_entry *entries, u32 count)
{
    u32 i;

    if (severity > DMS_EVENT_SEVERITY_MAX) {
        dms_err("severity invalid. (event_code=0x%x; severity=%u)\n", code, severity);
        return false;
    }
    for (i = 0; i < count && i < DMS_EVENT_CONFIG_MAX; i++)
        if (entries[i].event_code == code && entries[i].severity != severity) {
            dms_err("event_code repeated. (event_code=0x%x; severity=%u)\n", code, severity);
            return false;
        }
    return true;
}

int dms_parse_event_config(const char *line, u32 line_len, struct dms_event_config_entry *entry, u32 *count)
{
    u32 code = 0;
    u32 severity = 0;
    int ret;

    if (!line || line_len == 0) {
        dms_err("line_buf is NULL or size is 0\n");
        return -EINVAL;
    }
    ret = sscanf_s(line, "0x%x %u", &code, &severity);
    if (ret != 2) {
        dms_err("sscanf_s fail. (ret=%d; linecnt=%d)\n", ret, (int)*count);
        return -ENOMEM;
    }
    if (!dms_event_config_verify(code, severity, g_event_configs.event_configs, *count)) {
        dms_err("dms event_config verify failed. (ret=%d)\n", -EINVAL);
        return -EINVAL;
    }
    if (*count >= DMS_EVENT_CONFIG_MAX) {
        dms_err("The number of input event config is greater than the max array size. (max_array_size=%d)\n",
                DMS_EVENT_CONFIG_MAX);
        return -EFBIG;
    }
    entry->event_code = code;
    entry->severity = severity;
    (*count)++;
    return 0;
}

int get_eventinfo_from_buf(const char *buf, u64 len)
{
    char *line;
    u32 line_len = 0;
    u32 count = 0;
    u64 i;
    int ret = 0;

    line = (char *)kzalloc(DMS_EVENT_CONFIG_LINE_BUF, GFP_KERNEL);
    if (!line) {
        dms_err("kzalloc line_buf failed, (size = %d)\n", DMS_EVENT_CONFIG_LINE_BUF);
        return -ENOMEM;
    }
    for (i = 0; i < len; i++) {
        char c = buf[i];

        if (c == '#') {
            // The comment runs to the next line feed, which ends the line.
            while (i + 1 < len && buf[i + 1] != '\n')
                i++;
            continue;
        }
        if (c == '\n' || c == '\r') {
            if (line_len == 0)
                continue;
            if (line_len >= DMS_EVENT_CONFIG_LINE_BUF) {
                dms_err("line length exceed buf size.\n");
                ret = -1;
                break;
            }
            line[line_len] = '\0';
            ret = dms_parse_event_config(line, line_len,
                                         count < DMS_EVENT_CONFIG_MAX ? &g_event_configs.event_configs[count] : NULL,
                                         &count);
            if (ret) {
                // The line's own code goes back: the load reports what was
                // wrong with it (-ENOMEM, -EINVAL, -EFBIG).
                dms_err("dms_parse_event_config fail, (ret = %d, linecnt = %d)\n", ret, (int)count);
                break;
            }
            ret = memset_s(line, DMS_EVENT_CONFIG_LINE_BUF, 0, DMS_EVENT_CONFIG_LINE_BUF);
            if (ret) {
                dms_err("memset_s fail, (ret = %d)\n", ret);
                ret = -1;
                break;
            }
            line_len = 0;
            continue;
        }
        if (line_len >= DMS_EVENT_CONFIG_LINE_BUF) {
            dms_err("line length exceed buf size.\n");
            ret = -1;
            break;
        }
        line[line_len++] = c;
    }
    kfree(line);
    if (ret)
        return ret;
    g_event_configs.config_cnt = count;
    return 0;
}
EXPORT_SYMBOL(get_eventinfo_from_buf);

int get_eventinfo_from_config(void)
{
    u64 size = 0;
    char *buf;
    int ret;

    memset(&g_event_configs, 0, sizeof(g_event_configs));
    ret = get_file_size(&size);
    if (ret == -ENOENT) {
        dms_err("event config file is not exit.\n");
        return 0;
    }
    if (ret) {
        dms_err("get_file_size fail! (ret = %d)\n", ret);
        return ret;
    }
    if (size > DMS_EVENT_CONFIG_FILE_MAX) {
        dms_err("The file size(%lu) exceeds the upper limit.\n", (unsigned long)size);
        return -EFBIG;
    }
    buf = (char *)vzalloc(size + 1);
    if (!buf) {
        dms_err("kzalloc config_buf failed. (size = %lu)\n", (unsigned long)size);
        return -ENOMEM;
    }
    ret = read_file_to_buf(size, buf);
    if (ret) {
        dms_err("read file to buf failed, (ret = %d)\n", ret);
        vfree(buf);
        return ret;
    }
    buf[size] = '\n';
    ret = get_eventinfo_from_buf(buf, size + 1);
    vfree(buf);
    if (ret) {
        dms_err("get_event_info from buf failed! (ret=%d)\n", ret);
        return ret;
    }
    dms_event_config_sort();
    return 0;
}
EXPORT_SYMBOL(get_eventinfo_from_config);

int dms_get_devid_from_data(void *dev)
{
    if (!dev) {
        dms_err("Data is NULL\n");
        return -EINVAL;
    }
    return (int)devdrv_info_get_dev_id((struct devdrv_info *)dev);
}
EXPORT_SYMBOL(dms_get_devid_from_data);

static int dms_destroy_device(void *dev)
{
    struct dms_system_ctrl_block *cb = dms_get_sys_ctrl_cb();
    u32 dev_id = devdrv_info_get_dev_id((struct devdrv_info *)dev);
    int ret;

    if (!cb)
        return 0;
    ret = dms_check_device_id(dev_id);
    if (ret) {
        dms_err("dev_id out of range. (ret=%d; dev_id=%d)\n", ret, (int)dev_id);
        return ret;
    }
    WRITE_ONCE(cb->dev_cb_table[dev_id].state, DMS_DEV_STATE_ABSENT);
    WRITE_ONCE(cb->dev_cb_table[dev_id].dev_info, NULL);
    return 0;
}

static int dms_create_device(void *dev, u32 dev_id)
{
    struct dms_system_ctrl_block *cb = dms_get_sys_ctrl_cb();
    int ret;

    ret = cb ? dms_check_device_id(dev_id) : -ENODEV;
    if (ret) {
        dms_err("dev_id out of range. (ret=%d; dev_id=%d)\n", ret, (int)dev_id);
        return ret;
    }
    WRITE_ONCE(cb->dev_cb_table[dev_id].state, DMS_DEV_STATE_PRESENT);
    WRITE_ONCE(cb->dev_cb_table[dev_id].dev_info, dev);
    return 0;
}

// Raises the events in order with the device record; stops at the first
// non-zero result.
static int dms_notify_device_events(void *dev, const u64 *events, u32 num)
{
    u32 i;
    int ret;

    for (i = 0; i < num; i++) {
        ret = dms_notifyer_call(events[i], dev);
        if (ret) {
            dms_err("notify call failed. (ret=%d; dev_id=%d)\n", ret, (int)devdrv_info_get_dev_id((struct devdrv_info *)dev));
            return ret;
        }
    }
    return 0;
}

static int dms_notify_device_up(void *dev)
{
    static const u64 events[] = {DMS_EVENT_DEVICE_UP0, DMS_EVENT_DEVICE_UP1, DMS_EVENT_DEVICE_UP2,
                                 DMS_EVENT_DEVICE_UP3};

    return dms_notify_device_events(dev, events, ARRAY_SIZE(events));
}

static int dms_notify_device_down(void *dev)
{
    static const u64 events[] = {DMS_EVENT_DEVICE_DOWN3, DMS_EVENT_DEVICE_DOWN2, DMS_EVENT_DEVICE_DOWN1,
                                 DMS_EVENT_DEVICE_DOWN0};

    return dms_notify_device_events(dev, events, ARRAY_SIZE(events));
}

int dms_device_register(void *dev)
{
    u32 dev_id;
    int ret;

    if (!dev) {
        dms_err("dev is null.\n");
        return -EINVAL;
    }
    dev_id = devdrv_info_get_dev_id((struct devdrv_info *)dev);
    ret = dms_check_device_id(dev_id);
    if (ret) {
        dms_err("dev_id out of range. (ret=%d; dev_id=%d)\n", ret, (int)dev_id);
        return ret;
    }
    ret = dms_create_device(dev, dev_id);
    if (ret) {
        dms_err("Create device control block failed.  (ret=%d; dev_id=%d)\n", ret, (int)dev_id);
        return ret;
    }
    ret = dms_notify_device_up(dev);
    if (ret) {
        (void)dms_destroy_device(dev);
        dms_err("notify call failed.  (ret=%d; dev_id=%d)\n", ret, (int)dev_id);
        return ret;
    }
    return 0;
}
EXPORT_SYMBOL(dms_device_register);

void dms_device_unregister(void *dev)
{
    u32 dev_id;
    int ret;

    if (!dev) {
        dms_err("dev is null.\n");
        return;
    }
    dev_id = devdrv_info_get_dev_id((struct devdrv_info *)dev);
    ret = dms_check_device_id(dev_id);
    if (ret) {
        dms_err("dev_id out of range. (ret=%d; dev_id=%d)\n", ret, (int)dev_id);
        return;
    }
    ret = dms_notify_device_down(dev);
    if (ret)
        dms_err("notify call failed. (ret=%d; dev_id=%d)\n", ret, (int)dev_id);
    // Also after a failed notice: the framework keeps no reference to a
    // record about to be freed.
    ret = dms_destroy_device(dev);
    if (ret)
        dms_err("Destroy device control block failed.  (ret=%d; dev_id=%d)\n", ret, (int)dev_id);
}
EXPORT_SYMBOL(dms_device_unregister);
