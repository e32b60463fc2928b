// Fault records of the encoder cores: interrupt-error and time-out kinds
// with their countdown, the read-back fault mask of the write-and-verify
// accesses, and the scans that report them to the device manager as sensor
// events. The services they use (chip type, clock in milliseconds, the log
// limiter, event counters, the log) come through `vedu_fault_env`.
#ifndef MEDIA_BOSTREL_VEDU_FAULT_H
#define MEDIA_BOSTREL_VEDU_FAULT_H

#include <linux/types.h>

#define VEDU_FAULT_CORES 6u
#define VEDU_FAULT_KINDS 5u
#define VEDU_FAULT_COUNTDOWN 5u
#define VEDU_SENSOR_MAX_EVENTS 16u
#define VEDU_REG_NAMES 54u

enum vedu_fault_kind {
    VEDU_KIND_BUF_FULL = 0,
    VEDU_KIND_PPFD = 1,
    VEDU_KIND_TIMEOUT = 2,
    VEDU_KIND_AXI_READ = 3,
    VEDU_KIND_AXI_WRITE = 4,
};

// One (core, kind) record of the fault-occurrence table.
struct vedu_fault_occur {
    u8 countdown;
    char name[51];
    u32 log_key;
    u32 counter_id;
    u64 occur_count;
    u64 occur_count_before_recover;
    u64 timestamp;
};

// Sensor data as the device manager reads it.
struct vedu_sensor_event {
    u32 number;
    u16 length;
    char desc[32];
    u32 pid;       // not written here
    u16 reserved;  // pads the event to 44 bytes
} __attribute__((packed));
struct vedu_sensor_data {
    u8 count;
    u8 pad[3];
    struct vedu_sensor_event ev[VEDU_SENSOR_MAX_EVENTS];
} __attribute__((packed));

struct vedu_fault_env {
    void *ctx;
    int chip_type;  // < 0: the system module cannot say
    struct vedu_fault_occur (*table)[VEDU_FAULT_KINDS];  // VEDU_FAULT_CORES rows
    u32 (*state_reg)[VEDU_FAULT_KINDS];                  // last error value per kind
    u32 *need_reset;                                     // per core
    u64 *read_reg_info;                                  // read-back fault mask per core
    u64 (*now_ms)(void *ctx);
    bool (*log_allowed)(void *ctx, u32 core, u32 key);   // the rate limiter
    void (*dot_update)(void *ctx, u32 core, u32 counter);
    void (*log)(void *ctx, int level, const char *text);
};

// The table's initial contents for every core.
void vedu_fault_table_init(struct vedu_fault_occur (*table)[VEDU_FAULT_KINDS]);
const char *vedu_reg_name(u32 bit);

void vedu_update_int_err_record(const struct vedu_fault_env *e, u32 core, u32 status);
u32 vedu_is_need_reset_after_int_proc(const struct vedu_fault_env *e, u32 core);
u32 vedu_record_is_timeout(const struct vedu_fault_env *e, u32 core, u32 timed_out);

void vedu_set_read_fault_info(const struct vedu_fault_env *e, u32 core, u32 bit, u32 occurred, u32 value);
u32 check_vedu_readback_is_occur(const struct vedu_fault_env *e, u32 core, u32 bit);
u32 is_need_report(const struct vedu_fault_env *e, u32 core);

// 0, or -22 for a null record or a core above 5.
int vedu_int_fault_event_scan(const struct vedu_fault_env *e, u32 core, struct vedu_sensor_data *data);
int vedu_readback_fault_event_scan(const struct vedu_fault_env *e, u32 core, struct vedu_sensor_data *data);

#endif
