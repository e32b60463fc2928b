#pragma once
// The shared log page: every error text the device manager reports for a
// process is appended to a page of that process at a fixed user address,
// for its management library to show.
#include <linux/types.h>
#include <linux/compiler.h>
#include <stdarg.h>

#define SHARE_LOG_USER_ADDR 0xe0000100000UL
#define SHARE_LOG_PAGE_SIZE 4096u
#define SHARE_LOG_TAG "drvshartlogab90cd78ef56"
#define SHARE_LOG_TAG_LEN 24u
#define SHARE_LOG_TEXT_OFFSET 100u
#define SHARE_LOG_TEXT_SIZE 3996u

// The page as the process lays it out (little-endian).
struct share_log_page {
    char tag[SHARE_LOG_TAG_LEN];
    u32 size;
    u8 reserved0[12];
    u32 limit;
    u32 read_offset;
    u32 write_offset;
    u8 reserved1[48];
    char text[SHARE_LOG_TEXT_SIZE];
};

void share_log_no_kthread_or_no_interrupt_record(unsigned long user_addr, const char *fmt, ...) __printf(2, 3);
void share_log_record_by_pid(unsigned long user_addr, int pid, const char *fmt, ...) __printf(3, 4);
// The header rules and the append, on a kernel mapping of the page.
void share_log_record_sub(void *page, const char *fmt, va_list args);
