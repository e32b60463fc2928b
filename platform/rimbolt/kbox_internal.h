#pragma once
// State and helpers shared by the crash box's area code and its device.
#include <linux/atomic.h>
#include <linux/printk.h>
#include <linux/semaphore.h>
#include <linux/types.h>

#include "rimbolt.h"

struct file;

// Set while this module prints, so that its own messages never reach the
// box through a console that feeds kbox_log_write.
extern atomic_t g_drv_printk_flag;

#define kbox_log(level, fmt, ...)                                          \
    do {                                                                   \
        atomic_set(&g_drv_printk_flag, 1);                                 \
        printk(level "[kbox drv] " fmt "\n", ##__VA_ARGS__);               \
        atomic_set(&g_drv_printk_flag, 0);                                 \
    } while (0)
#define kbox_err(fmt, ...) kbox_log(KERN_ERR, fmt, ##__VA_ARGS__)
#define kbox_info(fmt, ...) kbox_log(KERN_INFO, fmt, ##__VA_ARGS__)

extern void *g_kbox_va_start;
extern unsigned long g_kbox_phy_start;
extern unsigned long g_kbox_size;
extern struct semaphore g_kbox_sem;

static inline struct kbox_manage_area *kbox_manage(void) { return (struct kbox_manage_area *)g_kbox_va_start; }
static inline u8 *kbox_data(void) { return (u8 *)g_kbox_va_start + KBOX_DATA_OFFSET; }
static inline u32 kbox_data_size(void) { return (u32)(g_kbox_size - KBOX_DATA_OFFSET); }

// A slot whose start and lengths lie inside the data ring (the only ones
// whose data may be read back).
bool kbox_slot_fits(const struct kbox_log_slot *slot);

// Area side (kbox_area.cpp).
int kbox_query_reset(struct kbox_query_req *req);
// Writes the record logs to "kbox.txt" in the open export directory `dir`.
int kbox_export_dev_info(u32 reset_type, u32 occurrence, struct file *dir);
int kbox_export_memory_image(void);
// The export file's path built by the export request, for messages.
extern char kbox_log_path[KBOX_PATH_LEN];

// Device side (kbox_dev.cpp).
int kbox_dev_init(void);
void kbox_dev_fini(void);
int kbox_proc_init(void);
void kbox_proc_fini(void);
int kbox_write_file_data(struct file *file, const u8 *src, u32 len, loff_t *pos, const char *path);
struct file *kbox_open_file(const char *path, umode_t mode);
