/*
 * Fixes the byte layout of the ECC data kept in flash, the in-memory state built around it and the
 * calls through which the module's parts share that state. An error arrives as a raw record, is
 * translated into an ecc_addr_info, and waits inside a multi_ecc_report in the state's FIFO for
 * deferred work, because receive paths cannot sleep while flash writes do. Counters, trackers and
 * queues are arrays indexed by device, so a device number has to be checked against the matching
 * limit first. The assertions at the end stop the build when a stored or queued structure changes
 * size.
 */
#pragma once
// Memory RAS module: records, state and the functions its parts share.
#include <linux/kernel.h>
#include <linux/kfifo.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/printk.h>
#include <linux/sched.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/types.h>
#include <linux/workqueue.h>

#include "cadwenor.h"

// Gives a value the exact type that %llx and %llu expect, whatever its own width.
#define ULL(x) ((unsigned long long)(x))

// ---- log lines -----------------------------------------------------------------------
#define SALVOTH_TAG "salvoth"
// The prefix is formed by joining adjacent string literals, so level, word and fmt must be
// literals; a char pointer does not compile. The name and pid come from current, which in a
// tasklet or timer is whichever task was interrupted, not the source of the message.
#define SALVOTH_LOG(level, word, fmt, ...)                                                              \
    printk(level "[torvel] [%s] [" word "] [%s %d] <%s:%d> " fmt "\n", SALVOTH_TAG, __func__, __LINE__, \
           current->comm, current->pid, ##__VA_ARGS__)
#define mem_err(fmt, ...) SALVOTH_LOG(KERN_ERR, "error", fmt, ##__VA_ARGS__)
#define mem_warn(fmt, ...) SALVOTH_LOG(KERN_WARNING, "warn", fmt, ##__VA_ARGS__)
#define mem_event(fmt, ...) SALVOTH_LOG(KERN_NOTICE, "event", fmt, ##__VA_ARGS__)
#define mem_info(fmt, ...) SALVOTH_LOG(KERN_INFO, "info", fmt, ##__VA_ARGS__)
// Arguments are evaluated only while debug output is enabled, so they must not have side effects.
#define mem_debug(fmt, ...)                                                                                     \
    do {                                                                                                        \
        if (__dynamic_debug_enabled())                                                                          \
            __dynamic_pr_debug("[torvel] [%s] [debug] [%s %d] <%s:%d> " fmt "\n", SALVOTH_TAG, __func__, __LINE__, \
                               current->comm, current->pid, ##__VA_ARGS__);                                     \
    } while (0)

// ---- chip adapter ----------------------------------------------------------------------
struct multi_ecc_report;
struct ecc_addr_info;
struct matrix_ecc_list;

// Operations that differ by chip, with the position of each noted beside it. The slot members hold
// places open: slot7 spans positions 7 to 11, which keeps get_record_capacity at 12. Dropping or
// resizing one shifts each pointer behind it.
struct adapter {
    int (*get_chip_die_id)(u64 pa, u32 *chip_id, u32 *die_id);           // 0
    int (*filter_addr)(u32 dev_id, u64 pa);                               // 1
    void *slot2;                                                           // 2
    int (*get_cfg)(u32 dev_num);                                          // 3
    int (*check_mirror_addr)(u64 pa, u32 dev_id);                         // 4
    int (*init_trans_info)(void);                                          // 5
    int (*get_multi_ecc_detail)(u32 dev_id, u64 pa, struct ecc_addr_info *out);  // 6
    void *slot7[5];                                                        // 7-11
    int (*get_record_capacity)(u32 dev_id, u32 *capacity);                // 12
    void *slot13;                                                          // 13
    int (*get_bar_info)(void);                                             // 14
    int (*get_matrix_ecc)(u32 die_id, u64 pa, struct matrix_ecc_list *out);  // 15
    int (*fill_record_ext)(struct multi_ecc_report *rec, struct matrix_ecc_list *list);  // 16
};

struct adapter *memory_get_adapter(void);
int memory_get_chip_die_id(u64 pa, u32 *chip_id, u32 *die_id);
int memory_filter_addr(u32 dev_id, u64 pa);
int memory_get_cfg(u32 dev_num);
int memory_check_mirror_addr(u64 pa, u32 dev_id);
void hbm_mirror_cfg_iounmap(void);
int read_reg32(u64 pa, u32 *val);
int write_reg32(u64 pa, u32 val);

// ---- ECC configuration data in flash ------------------------------------------------------
#define ECC_DEV_MAX 2U          // devices the in-memory state is sized for
// Four areas of 0x4000 bytes fill the 0x10000-byte block exactly, while the in-memory state covers
// two devices. Number 3 therefore names a flash area but lies beyond the arrays sized by
// ECC_DEV_MAX.
#define ECC_FLASH_DEV_MAX 4U    // device areas in the flash block
#define ECC_FLASH_OFFSET 0xF70000U
#define ECC_DATA_LEN 0x10000U
// Area d starts at ECC_FLASH_OFFSET + d * 0x4000, so device 1 begins at 0xF74000. The parts of an
// area adjoin: 0x20 + 0x1000 reaches the single-bit header at 0x1020, and 0x1040 + 0x1800 reaches
// the statistics at 0x2840. Enlarging one part means moving those behind it.
#define ECC_AREA_LEN 0x4000U
#define ECC_MULTI_REC_OFF 0x20U
#define ECC_MULTI_REC_LEN 4096U
#define ECC_SINGLE_HDR_OFF 0x1020U
#define ECC_SINGLE_REC_OFF 0x1040U
#define ECC_SINGLE_REC_LEN 6144U
#define ECC_STATS_OFF 0x2840U
#define ECC_SIGNATURE 0xA5U
#define ECC_MULTI_VERSION 2U
#define ECC_SINGLE_VERSION 1U
// A Modbus CRC over zero bytes yields its start value 0xFFFF, so this is the matching checksum of
// a header that has no records yet.
#define ECC_FRESH_CRC 0xFFFFU
// 64 records of 32 bytes take 2048 bytes, half of ECC_MULTI_REC_LEN.
#define ECC_RECORD_CAPACITY 64U
#define ECC_ADDR_INFO_LEN 32U
#define ECC_SINGLE_INFO_LEN 48U
#define ECC_SINGLE_MAX 64U
#define ECC_SINGLE_BUF_LEN 6144U
#define ECC_FLASH_RETRIES 101U
#define ECC_FLASH_RETRY_MS 100U
#define ECC_FAILED_WRITE_MAX 3U

// These values are stored in the kind byte of flash records, so renumbering them would change what
// existing records mean.
enum ecc_kind { ECC_KIND_ACTUAL = 0, ECC_KIND_ENUMERATED = 1, ECC_KIND_PREDICTED = 2 };
enum ecc_module_class { ECC_MODULE_OTHER = 0, ECC_MODULE_DDR = 1, ECC_MODULE_HBM = 2 };
#define ECC_TYPE_MULTI_BIT 2U

// Used both as the 32-byte flash record and as the front of a queued report. Each member falls on
// its natural alignment, so there is no hidden padding; a new field has to come out of the
// reserved ones.
struct ecc_addr_info {
    u64 physical_addr;  // 0
    u8 reserved0;       // 8
    u8 kind;            // 9
    u16 reserved1;      // 10
    u16 rank;           // 12
    u16 module_id;      // 14
    u8 type;            // 16: error type class
    u8 module_type;     // 17: module class
    u16 bank;           // 18
    u16 row;            // 20
    u16 col;            // 22
    u64 time;           // 24
};

struct hbm_multi_ecc_header {
    // The low byte is ECC_SIGNATURE and the high byte ECC_MULTI_VERSION, stored as A5 02 on a
    // little-endian machine.
    u16 sig_ver;     // 0: 0x02A5
    u8 reserved0[10];
    // Length of the records in bytes, not their number: two records give 64. The checksum covers
    // this many bytes from ECC_MULTI_REC_OFF, so length, crc and records have to change together.
    u16 length;      // 12
    u8 reserved1[8];
    u16 crc;         // 22
    u16 stat_offset; // 24
    u8 reserved2[6];
};

// Arranged unlike the multi-bit header: signature and version are separate bytes at 4 and 5 and
// the checksum is at 6, so one type cannot read both headers.
struct hbm_single_ecc_header {
    u32 count;      // 0
    u8 signature;   // 4
    u8 version;     // 5
    u16 crc;        // 6
    u8 reserved[24];
};

struct hbm_ecc_statistics {
    u32 single_total;  // 0
    u32 multi_total;   // 4
    u32 reserved;      // 8
    // At byte 12 of the block, which is 0x284C within a device's area.
    u32 recorded;      // 12
    u8 reserved1[16];
};

// First 16 bytes of the statistics block, as kept in the state record.
struct hbm_stat_copy {
    // Members follow the order of hbm_ecc_statistics; a change to the front of either structure
    // has to be made in both.
    u32 single_total;
    u32 multi_total;
    u32 reserved;
    u32 recorded;
};

// ---- multi-bit ECC reports ---------------------------------------------------------------
struct multi_ecc_report {
    // Packing removes the four bytes of tail padding that the u64 members would bring, giving 52
    // bytes instead of 56. In an array every second report then starts on a 4-byte boundary only,
    // so reach its u64 members through this type, not through a plain u64 pointer.
    struct ecc_addr_info info;  // 0
    u32 ext0;                   // 32
    u32 pid;                    // 36
    u64 ext1;                   // 40
    u32 tag;                    // 48
} __attribute__((packed));

#define MATRIX_ECC_MAX 8U
// The reports are held inline, so one list takes 4 + 8 * 52 = 420 bytes, which matters when it is
// placed on a kernel stack.
struct matrix_ecc_list {
    u32 count;
    struct multi_ecc_report recs[MATRIX_ECC_MAX];
};

// A kfifo works with a power of two of elements, so any new depth has to be one as well.
#define ECC_REPORT_FIFO_NUM 64U
#define ECC_REPORT_ELEM_LEN 52U
#define ECC_VA_INFO_MAX 640U

enum ecc_event_type { ECC_EVENT_MULTI_ADDR = 0, ECC_EVENT_25_THD = 1, ECC_EVENT_FULL_THD = 2 };

// The single link lets an event be on one list at a time, and it must be unlinked before its
// memory is freed.
struct ecc_event {
    u64 physical_addr;
    u32 dev_id;
    u32 pid;
    u8 type;
    struct list_head link;
};

struct va_info {
    u32 dev_pid;
    u32 host_pid;
    u64 va;
    u16 size;
    struct list_head link;
};

struct va_info_entry {
    u32 host_pid;
    u16 tag;
    u64 va;
    u16 size;
    struct list_head link;
};

struct unisolated_pfn {
    u32 reported;
    u32 pid;
    u64 pfn;
    struct list_head link;
};

struct pfn_queue {
    struct list_head list;
    u32 count;
    struct mutex lock;
};

// Here count comes before list, the reverse of pfn_queue, so the two queue types cannot stand in
// for each other.
struct va_queue {
    u32 count;
    struct list_head list;
    struct mutex lock;
};

// Mirror takes index 0, so these are shifted by one against ecc_kind: a predicted error has kind 2
// but counter 3. Never index multi_cnt with a kind directly.
enum ecc_counter { ECC_CNT_MIRROR = 0, ECC_CNT_ACTUAL = 1, ECC_CNT_ENUMERATED = 2, ECC_CNT_PREDICTED = 3 };

struct ecc_config_tool {
    u32 event_num;
    struct list_head multi_ecc_event_queue;
    // Mutexes may sleep, so they are for work items and feature calls. Code running in a receive
    // tasklet or timer cannot take them, which is why the FIFO has a spinlock.
    struct mutex event_lock;
    struct mutex record_lock;
    struct timer_list stat_timer;
    struct work_struct stat_work;
    struct work_struct report_work;
    bool timer_ready;
    bool works_ready;
    // Each device's receive path puts reports in: the producers share a lock.
    spinlock_t fifo_lock;
    DECLARE_KFIFO_PTR(report_fifo, struct multi_ecc_report);
    // 64 * 52 = 3328 bytes held within the state, so queuing a report needs no allocation in a
    // context that cannot sleep.
    u8 fifo_buf[ECC_REPORT_FIFO_NUM * ECC_REPORT_ELEM_LEN];
    u8 *config_data;
    // Indexed by flash area, so it has four entries where the arrays below have two.
    u8 pending[ECC_FLASH_DEV_MAX];
    u32 multi_cnt[ECC_DEV_MAX][4][2];  // [counter][0 at load, 1 running]
    struct hbm_stat_copy stat_copy[ECC_DEV_MAX];
    struct pfn_queue unisolated[ECC_DEV_MAX];
    struct va_queue va_info_queue[ECC_DEV_MAX];
};

struct single_ecc_tool {
    struct hbm_single_ecc_header header;
    u8 *records;
    u32 failed_writes;
    u8 changed;
};

extern struct ecc_config_tool *g_ecc_config_tool;

struct ecc_config_tool *hbm_get_ecc_config_tool(void);
// Despite the similar name, this returns the ecc_config_tool state; the single_ecc_tool comes from
// the next function.
struct ecc_config_tool *memory_get_single_ecc_config_tools(void);
struct single_ecc_tool *memory_get_single_ecc_tool(void);

int hbm_flash_read(u32 dev, u32 offset, u32 len, u8 *buf);
int hbm_flash_write(u32 dev, u32 offset, u32 len, u8 *buf);
int hbm_flash_erase(u32 dev, u32 offset, u32 len);
int hbm_read_sec_ecc_config_data(void);
int hbm_write_ecc_config_data(u32 dev_id);
int memory_check_device_id(u32 dev_id);
u8 *memory_get_ecc_headers_addr(u32 dev_id, u8 *data);
u8 *memory_get_isolated_records_addr(u32 dev_id, u8 *data);
struct hbm_ecc_statistics *memory_get_statistics_info_addr(u32 dev_id, u8 *data);
u32 hbm_get_current_multi_ecc_record_count(u32 dev_id);
u32 hbm_record_capacity(u32 dev_id);
int hbm_init_ecc_config_data(u32 dev_id);
int hbm_init_memory_data(u32 dev_id);
void hbm_init_multi_ecc_count(u32 dev_id);
int hbm_init_single_ecc_info(void);
void hbm_free_single_ecc_info(void);
int hbm_clear_single_ecc_info(u32 dev_id);
void hbm_write_single_ecc_data_to_flash(void);
u32 hbm_get_single_ecc_addr_count(u32 dev_id);
int hbm_get_one_single_ecc_info(u32 dev_id, u32 index, u8 *out);
int wait_single_ecc_data_resource(void);
void release_single_ecc_data_resource(void);

// ---- multi-bit ECC flow (record, report work, tracking, sensors) -----------------------------
void memory_multi_ecc_record(const void *mem_err);
// The record is passed untyped and without a length, so the caller must supply every byte that is
// read; the tests build one of 80 bytes.
int hbm_translate_mem_err(const void *mem_err, struct ecc_addr_info *out);
void memory_err_report_task(struct work_struct *work);
int hbm_add_ecc_event(struct ecc_event *event);
void period_check_ecc_pfns(void);
void hbm_isolated_pfn_queue_init(void);
void hbm_isolated_pfn_queue_free(void);
void hbm_pa_va_info_queue_free(u32 die_id);
int hbm_unisolated_multi_ecc_event_scan(u64 private_data, struct dms_sensor_event_data *data);
int hbm_multi_ecc_fault_event_scan(u64 private_data, struct dms_sensor_event_data *data);

// ---- statistics, thresholds, record queries ----------------------------------------------------
void hbm_statistics_timer(struct timer_list *t);
// Runs from a workqueue and may sleep, unlike the timer callback above, which runs in softirq
// context.
void statistics_update_task(struct work_struct *work);
void hbm_update_ecc_aggregate_record(u32 dev_id);
void hbm_check_statistic_to_bbox(u32 dev_id);
int hbm_get_isolated_page_statistics(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int hbm_clear_isolated_info(void *feature, char *in, u32 in_len, char *out, u32 out_len);
int hbm_get_ecc_record_info(void *feature, char *in, u32 in_len, char *out, u32 out_len);
void hbm_ecc_stats_reset(void);
// Counted in raw jiffies, so the real period depends on HZ: 5 seconds at 250, but 1.25 seconds at
// 1000.
#define HBM_STAT_PERIOD_JIFFIES 1250U

// ---- DDR uncorrectable-error isolation ----------------------------------------------------
#define DDR_INFO_BASE 0xc6f13c00ULL
#define DDR_INFO_LEN 128U
// Distance between the address ranges of neighbouring devices; the block of device 1 is thus at
// 0x80c6f13c00.
#define DDR_CHIP_STRIDE 0x8000000000ULL
#define DDR_DEV_MAX 4U
int memory_failure_pre_handle(void);
int memory_failure_post_handle(void);
void memory_failure_handle(u32 dev_id);
// The physical address that controller coordinates of device `dev` name,
// translated with the DDR configuration read for device `cfg_dev`: 0, or
// -EINVAL for a device out of range or without a configuration, -ENOENT for
// a channel in no interleave group.
int memory_ddr_translate(u32 cfg_dev, u32 dev, u32 channel, u32 col, u32 row, u32 bank, u32 rank, u64 *pa);
// The memory failure part's error counter of the device, 0 when it does not count.
u32 memory_failure_multi_ecc_count(u32 dev_id);

// ---- fault records of the collector -------------------------------------------------------
// The node types the safety RAS takes from the fault collector.
extern const u32 *const g_safety_ras_fpdc_type;
// Number of elements in the list, not its size in bytes.
extern const u32 g_safety_ras_fpdc_size;

// ---- start and stop ----------------------------------------------------------------------------
int memory_safety_ras_init(void);
void memory_safety_ras_exit(void);
int ecc_isolation_init(void);
void ecc_isolation_exit(void);
int memory_feature_table_register(struct dms_feature_def *table, u32 size);
void memory_feature_table_unregister(struct dms_feature_def *table, u32 size);

static_assert(sizeof(struct ecc_addr_info) == 32, "ecc_addr_info");
static_assert(sizeof(struct hbm_multi_ecc_header) == 32, "multi header");
static_assert(offsetof(struct hbm_multi_ecc_header, crc) == 22, "multi header crc");
static_assert(sizeof(struct hbm_single_ecc_header) == 32, "single header");
static_assert(sizeof(struct hbm_ecc_statistics) == 32, "statistics block");
static_assert(sizeof(struct multi_ecc_report) == ECC_REPORT_ELEM_LEN, "report element");
