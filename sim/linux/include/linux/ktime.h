#pragma once
#include <linux/types.h>
#include <linux/jiffies.h>

#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_MSEC 1000L
#define MSEC_PER_SEC 1000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define KTIME_MAX ((s64)~((u64)1 << 63))

struct timespec64 {
    s64 tv_sec;
    long tv_nsec;
};

static inline ktime_t ktime_set(s64 secs, unsigned long nsecs) { return secs * NSEC_PER_SEC + (s64)nsecs; }
static inline ktime_t ms_to_ktime(u64 ms) { return (ktime_t)(ms * NSEC_PER_MSEC); }
static inline ktime_t us_to_ktime(u64 us) { return (ktime_t)(us * NSEC_PER_USEC); }
static inline ktime_t ns_to_ktime(u64 ns) { return (ktime_t)ns; }
static inline s64 ktime_to_ns(ktime_t kt) { return kt; }
static inline s64 ktime_to_us(ktime_t kt) { return kt / NSEC_PER_USEC; }
static inline s64 ktime_to_ms(ktime_t kt) { return kt / NSEC_PER_MSEC; }
#define ktime_add(a, b) ((a) + (b))
#define ktime_sub(a, b) ((a) - (b))
#define ktime_add_ns(kt, ns) ((kt) + (ns))
#define ktime_add_ms(kt, ms) ((kt) + (ms) * NSEC_PER_MSEC)
static inline s64 ktime_ms_delta(ktime_t later, ktime_t earlier) { return (later - earlier) / NSEC_PER_MSEC; }
static inline s64 ktime_us_delta(ktime_t later, ktime_t earlier) { return (later - earlier) / NSEC_PER_USEC; }
static inline int ktime_compare(ktime_t a, ktime_t b) { return a < b ? -1 : a > b ? 1 : 0; }

// Clocks. In virtual time they all follow the model's clock; in real time
// the monotonic and boot clocks follow CLOCK_MONOTONIC, the real-time clock
// CLOCK_REALTIME.
ktime_t ktime_get(void);
ktime_t ktime_get_boottime(void);
ktime_t ktime_get_real(void);
u64 ktime_get_ns(void);
u64 ktime_get_boot_ns(void);
u64 ktime_get_real_ns(void);
typedef s64 time64_t;
time64_t ktime_get_seconds(void);
time64_t ktime_get_real_seconds(void);
void ktime_get_real_ts64(struct timespec64 *ts);
void ktime_get_ts64(struct timespec64 *ts);
void ktime_get_boottime_ts64(struct timespec64 *ts);
u64 local_clock(void);
// The raw monotonic clock (not slewed; the layer's monotonic clock) and the
// coarse real-time clock (the real-time clock at tick resolution).
ktime_t ktime_get_raw(void);
void ktime_get_raw_ts64(struct timespec64 *ts);
void ktime_get_coarse_real_ts64(struct timespec64 *ts);
