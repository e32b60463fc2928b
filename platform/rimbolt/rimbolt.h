#pragma once
// The crash box: a reserved memory area that survives a warm reset, holding
// log records written by failing kernel code and reset records that tie a
// reset to its log. The layouts below are what the area holds (the black
// box reads the management header too) and what the "kbox" device's ioctls
// carry; both are fixed.
#include <linux/ioctl.h>
#include <linux/types.h>

#define KBOX_MAGIC 0x20190326ULL
#define KBOX_NOSPACE_MAGIC 0x12121212ULL
#define KBOX_MANAGE_SIZE 0x3000U
#define KBOX_RESET_OFFSET 0x2000U
#define KBOX_DATA_OFFSET 0x3000U
#define KBOX_SLOT_NUM 32U
#define KBOX_RESET_NUM 32U
#define KBOX_RESET_COUNT_MAX 8192U
#define KBOX_RESET_TYPE_MAX 9U
#define KBOX_SIZE_MIN 0x200000UL
#define KBOX_SIZE_MAX 0x8000000UL
#define KBOX_AREA_TYPE_PHYS 1UL

struct kbox_log_slot {
    u8 reserved0[8];
    u32 used_len;   // 8: bytes written to the record
    u32 free_len;   // 12: bytes it may still write before recycling
    u32 extra_len;  // 16: counted with used_len when recycled
    u32 start;      // 20: data-ring offset of the record's first byte
    u64 id;         // 24: record id given by the opener
    u8 reserved1[40];
    u64 in_use;     // 72
};

struct kbox_reset_record {
    u64 valid;  // 0: 1 for a written record
    u64 id;     // 8: id of the log record of this reset
    u8 reserved0[36];
    u32 type;   // 52: reset type 1 to 9
    u8 reserved1[32];
};

struct kbox_manage_area {
    u64 magic;             // 0
    u8 reserved0[16];
    u32 reset_offset;      // 24: 0x2000
    u32 reset_count;       // 28: reset records written, 0 to 8191
    u32 reset_seen;        // 32: 1 when load found the reset flag at 1
    u32 reset_flag;        // 36: 1 after a reset record, 2 once loaded
    u8 reserved1[32];
    u64 magic2;            // 72
    u32 data_offset;       // 80: 0x3000
    u32 cur_idx;           // 84: next slot to open
    u32 oldest_idx;        // 88: oldest slot
    u32 reserved2;
    struct kbox_log_slot slots[KBOX_SLOT_NUM];  // 96
};

static_assert(sizeof(struct kbox_log_slot) == 80, "log slot layout");
static_assert(sizeof(struct kbox_reset_record) == 88, "reset record layout");
static_assert(sizeof(struct kbox_manage_area) == 0xA60, "manage area layout");

#define KBOX_NAME_LEN 32U
#define KBOX_PATH_LEN 4096U

// Export request: the log of one record (reset type and occurrence, newest
// first) or of all records (type 0, occurrence 0) into "kbox.txt" under the
// directory given (the default one when empty).
struct kbox_export_req {
    char name[KBOX_NAME_LEN];
    u32 reset_type;
    u32 occurrence;
    char dir[KBOX_PATH_LEN];
};

// Query request: the valid reset records, newest first, and the header's
// reset indicators.
struct kbox_query_req {
    char name[KBOX_NAME_LEN];
    struct kbox_reset_record records[KBOX_RESET_NUM];
    u32 reset_seen;
    u32 reset_flag;
    u32 num;
    u32 reserved;
};

static_assert(sizeof(struct kbox_export_req) == 4136, "export request layout");
static_assert(sizeof(struct kbox_query_req) == 2864, "query request layout");

#define KBOX_IOC_MAGIC 'k'
#define KBOX_IOCTL_EXPORT _IOWR(KBOX_IOC_MAGIC, 7, struct kbox_export_req)
#define KBOX_IOCTL_QUERY _IOWR(KBOX_IOC_MAGIC, 11, struct kbox_query_req)

#define KBOX_DEFAULT_DIR "/var/log/kbox/"
#define KBOX_LOG_FILE "kbox.txt"
#define KBOX_IMAGE_PATH "/var/log/kbox/kbox.image"

// Exports to other kernel modules.
int kbox_log_open(u64 id);
int kbox_log_write(int idx, const char *buf, u32 len);
int kbox_log_close(int idx);
int kbox_write_reset(u32 type, u64 id);
u32 kbox_get_nospace_flag(void);
int kbox_try_get_spinlock_irq(u32 *lock, unsigned long *flags, int timeout_ms);
extern unsigned long g_kbox_type;
