/*
 * Builds each log call around one format string: a level macro is joined in front of the caller's
 * text at compile time, and the pr_ macros hand the result to printk. The debug form goes to
 * __dynamic_pr_debug instead, so its output can be switched on at run time. The ratelimited forms
 * ask printk_ratelimit before they print.
 */
#pragma once
#include <linux/types.h>

#define KERN_SOH "\001"
#define KERN_EMERG KERN_SOH "0"
#define KERN_ALERT KERN_SOH "1"
#define KERN_CRIT KERN_SOH "2"
#define KERN_ERR KERN_SOH "3"
#define KERN_WARNING KERN_SOH "4"
#define KERN_NOTICE KERN_SOH "5"
#define KERN_INFO KERN_SOH "6"
#define KERN_DEBUG KERN_SOH "7"
#define KERN_DEFAULT ""
#define KERN_CONT KERN_SOH "c"

#define LOGLEVEL_EMERG 0
#define LOGLEVEL_ALERT 1
#define LOGLEVEL_CRIT 2
#define LOGLEVEL_ERR 3
#define LOGLEVEL_WARNING 4
#define LOGLEVEL_NOTICE 5
#define LOGLEVEL_INFO 6
#define LOGLEVEL_DEBUG 7
#define LOGLEVEL_DEFAULT 4

int printk(const char *fmt, ...) __printf(1, 2);
int vprintk(const char *fmt, va_list args);
// Dynamic debug: lines are kept (at the debug level) only while enabled.
bool __dynamic_debug_enabled(void);
int __dynamic_pr_debug(const char *fmt, ...) __printf(1, 2);
int printk_ratelimit(void);

#ifndef pr_fmt
// A source file that defines pr_fmt before it includes this header keeps its own version, which
// usually puts a module name in front of the text.
#define pr_fmt(fmt) fmt
#endif

// fmt must be a string literal, since it is joined to its neighbours: pr_err("x") passes "\001"
// "3" "x" as one string.
#define pr_emerg(fmt, ...) printk(KERN_EMERG pr_fmt(fmt), ##__VA_ARGS__)
#define pr_alert(fmt, ...) printk(KERN_ALERT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_crit(fmt, ...) printk(KERN_CRIT pr_fmt(fmt), ##__VA_ARGS__)
#define pr_err(fmt, ...) printk(KERN_ERR pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warn(fmt, ...) printk(KERN_WARNING pr_fmt(fmt), ##__VA_ARGS__)
#define pr_warning pr_warn
#define pr_notice(fmt, ...) printk(KERN_NOTICE pr_fmt(fmt), ##__VA_ARGS__)
#define pr_info(fmt, ...) printk(KERN_INFO pr_fmt(fmt), ##__VA_ARGS__)
// Leaves out pr_fmt, so the continued part of a line does not get the prefix a second time.
#define pr_cont(fmt, ...) printk(KERN_CONT fmt, ##__VA_ARGS__)
#define pr_debug(fmt, ...) __dynamic_pr_debug(KERN_DEBUG pr_fmt(fmt), ##__VA_ARGS__)
#define dynamic_pr_debug pr_debug
// The arguments are evaluated only when the line is let through, so they must not have side
// effects the caller relies on.
#define pr_err_ratelimited(fmt, ...) do { if (printk_ratelimit()) pr_err(fmt, ##__VA_ARGS__); } while (0)
#define pr_warn_ratelimited(fmt, ...) do { if (printk_ratelimit()) pr_warn(fmt, ##__VA_ARGS__); } while (0)
#define pr_info_ratelimited(fmt, ...) do { if (printk_ratelimit()) pr_info(fmt, ##__VA_ARGS__); } while (0)
