#pragma once
// The host log driver: every line goes to its ring buffer; error lines go
// to the kernel log too. Callers format the whole line, prefix included.
#include <linux/types.h>
#include <linux/compiler.h>

// Kernel levels used by callers.
#define TAMSOLT_LEVEL_WARN 4
#define TAMSOLT_LEVEL_ERR 5
#define TAMSOLT_LEVEL_INFO 6

// Ring capacity in bytes; the oldest lines give way to new ones.
#define TAMSOLT_RING_SIZE 65536u
// Longest line kept; longer ones are cut.
#define TAMSOLT_LINE_MAX 512u

#ifdef __cplusplus
extern "C" {
#endif
// The line to the kernel log at `level` and to the ring.
void log_to_printk_and_ringbuf(int level, const char *module, const char *fmt, ...) __printf(3, 4);
// The line to the ring only.
void log_save_to_ring_buf(int level, const char *module, const char *fmt, ...) __printf(3, 4);
// Copies the ring's text (oldest line first, lines as logged) to the user
// buffer: at most `len` bytes, the newest lines kept when it is shorter.
// 0 and *out_len set, -EINVAL for a null buffer or length, -EFAULT when the
// copy fails.
int log_get_ringbuffer(char __user *buf, u32 len, u32 *out_len);

// Test control: the lines in the ring (oldest first), each with its level
// and module, and clearing it.
struct tamsolt_line {
    int level;
    char module[32];
    char text[TAMSOLT_LINE_MAX];
};
u32 tamsolt_line_count(void);
int tamsolt_line_get(u32 index, struct tamsolt_line *out);
void tamsolt_clear(void);
#ifdef __cplusplus
}
#endif
